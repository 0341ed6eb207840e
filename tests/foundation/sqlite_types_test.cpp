/*
 * Checks the translation between SQLite's numeric codes and the program's own enumerations, and
 * the texts made from them. Known codes must decode to a name and back to the same number, while
 * unknown ones raise a logic_error, as they point to a programming mistake and not to a database
 * failure. The later tests fix the wording of the UserError that sqlError raises and of printed
 * values, which messages elsewhere are built from.
 */
#include "foundation/sqlite_types.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/lanternhop_exception.h"

namespace lanternhop {
namespace {

// Every result code against the name that appears in failure messages.
TEST(SqliteTypesTest, ResultCodesDecodeToTheirPrintedNames) {
  const std::pair<int, const char*> table[] = {
      {0, "ErrorOK"},          {1, "ErrorError"},        {2, "ErrorInternal"},
      {3, "ErrorPermission"},  {4, "ErrorAbort"},        {5, "ErrorBusy"},
      {6, "ErrorLocked"},      {7, "ErrorNoMemory"},     {8, "ErrorReadOnly"},
      {9, "ErrorInterrupt"},   {10, "ErrorIO"},          {11, "ErrorCorrupt"},
      {12, "ErrorNotFound"},   {13, "ErrorFull"},        {14, "ErrorCan'tOpen"},
      {15, "ErrorProtocol"},   {16, "ErrorEmpty"},       {17, "ErrorSchema"},
      {18, "ErrorTooBig"},     {19, "ErrorConstraint"},  {20, "ErrorMismatch"},
      {21, "ErrorMisuse"},     {22, "ErrorNoLargeFileSupport"},
      {23, "ErrorAuthorization"}, {24, "ErrorFormat"},   {25, "ErrorRange"},
      {26, "ErrorNotADatabase"}, {100, "ErrorRow"},      {101, "ErrorDone"},
  };
  for (const auto& [code, name] : table) {
    EXPECT_EQ(sqlite_error_name(decodeError(code)), name) << code;
    // The enumerators carry SQLite's own numbers, so a cast gives the code back without a second
    // table.
    EXPECT_EQ(static_cast<int>(decodeError(code)), code);
  }
}

TEST(SqliteTypesTest, CodesOutsideTheTableAreImpossible) {
  // The values sit just outside the accepted ranges 0 to 26 and 100 to 101. The two extended codes
  // are 256 + 10 and 256 + 14, so keeping only the low byte would wrongly accept them.
  const int impossible[] = {
      -1,   // negative
      27,   // just past the primary codes
      99,   // just before SQLITE_ROW
      102,  // just past SQLITE_DONE
      266,  // an extended code (SQLITE_IOERR_READ): never masked down to 10
      270,  // SQLITE_CANTOPEN_NOTEMPDIR, extended form of 14
  };
  for (int code : impossible) {
    try {
      decodeError(code);
      // ADD_FAILURE records the failure and lets the loop go on to the remaining codes, where FAIL
      // would leave the test.
      ADD_FAILURE() << code << " decoded";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "impossible decodeError value");
    }
  }
}

TEST(SqliteTypesTest, ColumnTypesAndTheirImpossibleCodes) {
  EXPECT_EQ(column_type_name(decodeColumnType(1)), "IntegerColumn");
  EXPECT_EQ(column_type_name(decodeColumnType(2)), "FloatColumn");
  EXPECT_EQ(column_type_name(decodeColumnType(3)), "TextColumn");
  EXPECT_EQ(column_type_name(decodeColumnType(4)), "BlobColumn");
  EXPECT_EQ(column_type_name(decodeColumnType(5)), "NullColumn");
  // 0 and 6 are the neighbours of the valid range 1 to 5.
  for (int code : {0, 6, -1}) {
    try {
      decodeColumnType(code);
      ADD_FAILURE() << code << " decoded";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "impossible decodeColumnType value");
    }
  }
}

TEST(SqliteTypesTest, FailureWithoutDatabaseEndsWithAFullStop) {
  try {
    // sqlError is expected not to return. Without a connection there is no library message to add,
    // so the text ends with a full stop where a colon would follow.
    sqlError(nullptr, "step", SQLiteError::ErrorConstraint);
    FAIL() << "sqlError returned";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "SQLite3 returned ErrorConstraint while attempting to perform step.");
    // A user error, not one of the program's own cases, printed as such.
    EXPECT_EQ(error_text(e), "user error (SQLite3 returned ErrorConstraint while attempting to perform step.)");
  }
}

TEST(SqliteTypesTest, ValuesPrintWithTheirCaseNames) {
  // The negative number is put in parentheses because it follows a case name, as in the text form
  // of Just (-3).
  EXPECT_EQ(show_sql_data(SQLInteger{-1}), "SQLInteger (-1)");
  EXPECT_EQ(show_sql_data(SQLFloat{1.5}), "SQLFloat 1.5");
  // The zero byte is shown as \NUL and the b after it is kept, so the printed text covers the full
  // length of the value.
  EXPECT_EQ(show_sql_data(SQLText{std::string("a\0b", 3)}), "SQLText \"a\\NULb\"");
  EXPECT_EQ(show_sql_data(SQLBlob{""}), "SQLBlob \"\"");
  EXPECT_EQ(show_sql_data(SQLNull{}), "SQLNull");
  EXPECT_EQ(step_result_name(StepResult::Row), "Row");
  EXPECT_EQ(step_result_name(StepResult::Done), "Done");
}

}  // namespace
}  // namespace lanternhop

// Printed names, decoding of the library's codes, and the binding's failure report.
#include "foundation/sqlite_types.h"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "foundation/lanternhop_exception.h"
#include "foundation/sqlite_binding.h"
#include "foundation/text_form.h"
#include "foundation/utf8_text.h"

namespace lanternhop {
namespace {

// Serves as the printed names and also as the list of codes decodeError accepts; a code added to
// SQLiteError needs an entry here too. It holds primary codes only: an extended code such as 517
// (5 + 2 * 256, a kind of busy) is not found. The name of 14 has an apostrophe, which the
// enumerator ErrorCantOpen cannot have.
constexpr std::array<std::pair<int, const char*>, 29> kErrorNames = {{
    {0, "ErrorOK"},
    {1, "ErrorError"},
    {2, "ErrorInternal"},
    {3, "ErrorPermission"},
    {4, "ErrorAbort"},
    {5, "ErrorBusy"},
    {6, "ErrorLocked"},
    {7, "ErrorNoMemory"},
    {8, "ErrorReadOnly"},
    {9, "ErrorInterrupt"},
    {10, "ErrorIO"},
    {11, "ErrorCorrupt"},
    {12, "ErrorNotFound"},
    {13, "ErrorFull"},
    {14, "ErrorCan'tOpen"},
    {15, "ErrorProtocol"},
    {16, "ErrorEmpty"},
    {17, "ErrorSchema"},
    {18, "ErrorTooBig"},
    {19, "ErrorConstraint"},
    {20, "ErrorMismatch"},
    {21, "ErrorMisuse"},
    {22, "ErrorNoLargeFileSupport"},
    {23, "ErrorAuthorization"},
    {24, "ErrorFormat"},
    {25, "ErrorRange"},
    {26, "ErrorNotADatabase"},
    {100, "ErrorRow"},
    {101, "ErrorDone"},
}};

// Null tells an unknown code apart, and the callers treat it differently: sqlite_error_name prints
// the number, decodeError throws.
const char* error_name_or_null(int code) {
  for (const auto& [value, name] : kErrorNames)
    if (value == code) return name;
  return nullptr;
}

std::string show_integer(std::int64_t value) {
  std::string digits = std::to_string(value);
  // Negative numbers get parentheses, so that -5 reads as "SQLInteger (-5)" after the case name.
  return value < 0 ? "(" + digits + ")" : digits;
}

std::string show_double(double value) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 0.1 gives "0.1" and 2.0 gives "2". That fits well within 64 characters, so the result's error
  // code is not looked at.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string digits(buffer, result.ptr);
  // Negative zero is not less than 0, so it prints as "-0" without parentheses.
  return value < 0 ? "(" + digits + ")" : digits;
}

}  // namespace

std::string sqlite_error_name(SQLiteError code) {
  const char* name = error_name_or_null(static_cast<int>(code));
  return name ? name : "SQLiteError " + std::to_string(static_cast<int>(code));
}

std::string column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::IntegerColumn: return "IntegerColumn";
    case ColumnType::FloatColumn: return "FloatColumn";
    case ColumnType::TextColumn: return "TextColumn";
    case ColumnType::BlobColumn: return "BlobColumn";
    case ColumnType::NullColumn: return "NullColumn";
  }
  // Reached only by a value that is none of the enumerators, which a cast can produce.
  return "ColumnType " + std::to_string(static_cast<int>(type));
}

std::string step_result_name(StepResult result) { return result == StepResult::Row ? "Row" : "Done"; }

std::string sql_data_case_name(const SQLData& value) {
  // Indexed by the variant's position, so the names must stand in the order of SQLData's
  // alternatives; reordering those without this list would print wrong names.
  static constexpr std::array<const char*, 5> kNames = {"SQLInteger", "SQLFloat", "SQLText", "SQLBlob", "SQLNull"};
  return kNames[value.index()];
}

std::string show_sql_data(const SQLData& value) {
  std::string name = sql_data_case_name(value);
  if (auto* v = std::get_if<SQLInteger>(&value)) return name + " " + show_integer(v->value);
  if (auto* v = std::get_if<SQLFloat>(&value)) return name + " " + show_double(v->value);
  if (auto* v = std::get_if<SQLText>(&value)) return name + " " + show_string(v->bytes);
  if (auto* v = std::get_if<SQLBlob>(&value)) return name + " " + show_string(v->bytes);
  // What remains is SQLNull, which has no value to show after its name.
  return name;
}

std::ostream& operator<<(std::ostream& out, SQLiteError code) { return out << sqlite_error_name(code); }
std::ostream& operator<<(std::ostream& out, ColumnType type) { return out << column_type_name(type); }
std::ostream& operator<<(std::ostream& out, StepResult result) { return out << step_result_name(result); }
// Each of these five wraps its argument in a temporary SQLData, so a single alternative prints
// just as it does inside the variant.
std::ostream& operator<<(std::ostream& out, const SQLInteger& value) { return out << show_sql_data(value); }
std::ostream& operator<<(std::ostream& out, const SQLFloat& value) { return out << show_sql_data(value); }
std::ostream& operator<<(std::ostream& out, const SQLText& value) { return out << show_sql_data(value); }
std::ostream& operator<<(std::ostream& out, const SQLBlob& value) { return out << show_sql_data(value); }
std::ostream& operator<<(std::ostream& out, const SQLNull& value) { return out << show_sql_data(value); }

SQLiteError decodeError(int code) {
  if (!error_name_or_null(code)) throw std::logic_error("impossible decodeError value");
  return static_cast<SQLiteError>(code);
}

ColumnType decodeColumnType(int code) {
  // The range is checked before the cast because sqlite::column would otherwise fall out of its
  // switch on an unknown type and return SQLNull for it.
  if (code < 1 || code > 5) throw std::logic_error("impossible decodeColumnType value");
  return static_cast<ColumnType>(code);
}

void sqlError(const Database* db, const std::string& label, SQLiteError code) {
  std::string message = "SQLite3 returned " + sqlite_error_name(code) + " while attempting to perform " + label;
  if (db != nullptr && db->is_open()) {
    // The library's message describes the latest call on the connection, so sqlError must run
    // before any other call on it.
    message += ": " + decode_utf8(sqlite3_errmsg(db->raw()));
  } else {
    message += ".";
  }
  // The code travels beside the text, so a handler can tell ErrorBusy from other failures without
  // parsing the message.
  throw SQLiteFailure(message, code);
}

}  // namespace lanternhop

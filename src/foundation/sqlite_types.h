// The values, column types, step results and result codes of the SQLite binding,
// their printed names, and the one way a failed library call is reported.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "foundation/lanternhop_exception.h"

namespace lanternhop {

class Database;

// One value bound to a parameter or read from a column. Text and blob payloads
// are raw bytes: no character encoding is applied in either direction.
struct SQLInteger {
  std::int64_t value;
  bool operator==(const SQLInteger&) const = default;
};
struct SQLFloat {
  double value;
  bool operator==(const SQLFloat&) const = default;
};
struct SQLText {
  std::string bytes;
  bool operator==(const SQLText&) const = default;
};
struct SQLBlob {
  std::string bytes;
  bool operator==(const SQLBlob&) const = default;
};
struct SQLNull {
  bool operator==(const SQLNull&) const = default;
};
using SQLData = std::variant<SQLInteger, SQLFloat, SQLText, SQLBlob, SQLNull>;

// The storage class of a column of the current row; the values are SQLite's type codes.
enum class ColumnType { IntegerColumn = 1, FloatColumn = 2, TextColumn = 3, BlobColumn = 4, NullColumn = 5 };

// The outcome of one successful step.
enum class StepResult { Row, Done };

// SQLite's primary result codes; the values are the library's codes.
enum class SQLiteError {
  ErrorOK = 0,
  ErrorError = 1,
  ErrorInternal = 2,
  ErrorPermission = 3,
  ErrorAbort = 4,
  ErrorBusy = 5,
  ErrorLocked = 6,
  ErrorNoMemory = 7,
  ErrorReadOnly = 8,
  ErrorInterrupt = 9,
  ErrorIO = 10,
  ErrorCorrupt = 11,
  ErrorNotFound = 12,
  ErrorFull = 13,
  ErrorCantOpen = 14,  // printed "ErrorCan'tOpen"
  ErrorProtocol = 15,
  ErrorEmpty = 16,
  ErrorSchema = 17,
  ErrorTooBig = 18,
  ErrorConstraint = 19,
  ErrorMismatch = 20,
  ErrorMisuse = 21,
  ErrorNoLargeFileSupport = 22,
  ErrorAuthorization = 23,
  ErrorFormat = 24,
  ErrorRange = 25,
  ErrorNotADatabase = 26,
  ErrorRow = 100,
  ErrorDone = 101,
};

// Printed names, exactly the case names ("ErrorCan'tOpen" with its apostrophe).
std::string sqlite_error_name(SQLiteError code);
std::string column_type_name(ColumnType type);
std::string step_result_name(StepResult result);
std::string sql_data_case_name(const SQLData& value);
// The case name followed, for cases with a payload, by a blank and the payload
// (texts and blobs in their quoted text form, negative numbers in parentheses).
std::string show_sql_data(const SQLData& value);

std::ostream& operator<<(std::ostream& out, SQLiteError code);
std::ostream& operator<<(std::ostream& out, ColumnType type);
std::ostream& operator<<(std::ostream& out, StepResult result);
std::ostream& operator<<(std::ostream& out, const SQLInteger& value);
std::ostream& operator<<(std::ostream& out, const SQLFloat& value);
std::ostream& operator<<(std::ostream& out, const SQLText& value);
std::ostream& operator<<(std::ostream& out, const SQLBlob& value);
std::ostream& operator<<(std::ostream& out, const SQLNull& value);

// Exact lookup of a result code; extended codes are not masked. Any code outside
// the table throws std::logic_error "impossible decodeError value".
SQLiteError decodeError(int code);

// Exact lookup of a type code 1 to 5; anything else throws std::logic_error
// "impossible decodeColumnType value".
ColumnType decodeColumnType(int code);

// A failed library call: the UserError that the binding raises, telling which result
// code it was.
class SQLiteFailure : public UserError {
 public:
  SQLiteFailure(std::string message, SQLiteError code) : UserError(std::move(message)), code_(code) {}
  SQLiteError code() const { return code_; }

 private:
  SQLiteError code_;
};

// Throws SQLiteFailure "SQLite3 returned <case> while attempting to perform <label>"
// followed by ": " and the connection's current error message when `db` is an
// open connection, or by "." otherwise. Changes nothing in the connection.
[[noreturn]] void sqlError(const Database* db, const std::string& label, SQLiteError code);

}  // namespace lanternhop

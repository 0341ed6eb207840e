// Each operation is one or two library calls and a check of the result code.
#include "foundation/sqlite_binding.h"

#include <sqlite3.h>

#include <utility>

#include "foundation/text_form.h"
#include "foundation/utf8_text.h"

namespace lanternhop {

// decodeError and decodeColumnType turn a library code into an enumerator by a plain cast, so the
// two numberings must agree. These checks stop the build where they would differ.
static_assert(SQLITE_OK == static_cast<int>(SQLiteError::ErrorOK));
static_assert(SQLITE_BUSY == static_cast<int>(SQLiteError::ErrorBusy));
static_assert(SQLITE_CANTOPEN == static_cast<int>(SQLiteError::ErrorCantOpen));
static_assert(SQLITE_NOTADB == static_cast<int>(SQLiteError::ErrorNotADatabase));
static_assert(SQLITE_ROW == static_cast<int>(SQLiteError::ErrorRow));
static_assert(SQLITE_DONE == static_cast<int>(SQLiteError::ErrorDone));
static_assert(SQLITE_INTEGER == static_cast<int>(ColumnType::IntegerColumn));
static_assert(SQLITE_NULL == static_cast<int>(ColumnType::NullColumn));

// close_v2 rather than close: a statement still alive keeps the connection as a
// zombie that the library frees with the statement, instead of leaking it.
Database::~Database() {
  // The kept statements go first, so that they do not themselves turn the connection into a
  // zombie. After a move or a release the handle is null, which the library accepts as nothing to
  // close.
  finalize_kept();
  sqlite3_close_v2(handle_);
}

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), kept_(std::move(other.kept_)) {
  // A moved-from vector may hold anything valid; clearing it makes sure the source keeps no
  // statement of a connection it no longer owns.
  other.kept_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  // Without this test a self-move would close the very connection it is meant to keep.
  if (this != &other) {
    finalize_kept();
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = std::move(other.kept_);
    other.kept_.clear();
  }
  return *this;
}

sqlite3* Database::release() {
  finalize_kept();
  return std::exchange(handle_, nullptr);
}

Statement* Database::find_kept(const std::string& sql) {
  // The text must match byte for byte: "SELECT 1" and "select 1" are two entries, each compiled on
  // its own.
  for (auto& [text, stmt] : kept_)
    if (text == sql) return &stmt;
  return nullptr;
}

// Does not look for an entry with the same text, so call it only after find_kept found none. The
// reference points into the vector and holds until the next keep or finalize_kept.
Statement& Database::keep(std::string sql, Statement stmt) {
  kept_.emplace_back(std::move(sql), std::move(stmt));
  return kept_.back().second;
}

void Database::finalize_kept() { kept_.clear(); }

// Finalizing null does nothing, so a moved-from, released or default-made statement needs no test
// here.
Statement::~Statement() { sqlite3_finalize(handle_); }

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

sqlite3_stmt* Statement::release() { return std::exchange(handle_, nullptr); }

namespace sqlite {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// Raises for every code but ErrorOK, so it suits only calls that report success that way; step,
// whose good outcomes are Row and Done, decodes its code itself. An open `db` adds the library's
// own message to the error, while null leaves just the code's name and the label.
void check(const Database* db, const std::string& label, int code) {
  SQLiteError decoded = decodeError(code);
  if (decoded != SQLiteError::ErrorOK) sqlError(db, label, decoded);
}

}  // namespace

Database open(const std::string& path) {
  std::string label = "open " + show_string(path);
  // The library would stop at a zero byte and open some other file.
  if (path.find('\0') != std::string::npos) sqlError(nullptr, label, SQLiteError::ErrorCantOpen);
  sqlite3* raw = nullptr;
  int code = sqlite3_open(path.c_str(), &raw);
  // Owned from here on, so a failed open (or an impossible code) closes it.
  Database db(raw);
  check(nullptr, label, code);
  sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs);
  return db;
}

Database open_existing(const std::string& path) {
  std::string label = "open " + show_string(path);
  if (path.find('\0') != std::string::npos) sqlError(nullptr, label, SQLiteError::ErrorCantOpen);
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE among the flags the library refuses a missing file instead of
  // making an empty database.
  int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Database db(raw);
  check(nullptr, label, code);
  sqlite3_busy_timeout(db.raw(), kBusyTimeoutMs);
  return db;
}

void close(Database& db) {
  db.finalize_kept();
  // The plain close is used here, not the close_v2 of the destructor, because it answers ErrorBusy
  // while a statement is alive instead of leaving a zombie. When that raises, the handle stays in
  // `db`, but the kept statements are already gone and are compiled again at their next use.
  check(&db, "close", sqlite3_close(db.raw()));
  // Only a successful close gives the handle up; a refused one leaves it usable.
  db.release();
}

// The null test comes first because the autocommit query needs a real connection. The library
// reports 0 while a transaction is open, hence the comparison with zero.
bool in_transaction(const Database& db) { return db.raw() != nullptr && sqlite3_get_autocommit(db.raw()) == 0; }

void set_busy_timeout(Database& db, std::chrono::milliseconds timeout) {
  check(&db, "busy timeout", sqlite3_busy_timeout(db.raw(), static_cast<int>(timeout.count())));
}

Statement prepare(Database& db, const std::string& sql) {
  std::string utf8 = encode_utf8(sql);
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db.raw(), utf8.c_str(), -1, &raw, nullptr);
  Statement stmt(raw);
  // The label carries the SQL text, so the error names the statement that failed to compile;
  // passing `db` adds the library's explanation, such as a syntax error.
  check(&db, "prepare " + show_string(sql), code);
  return stmt;
}

Statement& kept(Database& db, const std::string& sql) {
  if (Statement* found = db.find_kept(sql)) return *found;
  // prepare returns before keep is entered, so a compile error leaves the list as it was.
  return db.keep(sql, prepare(db, sql));
}

void reset(Statement& stmt) {
  // The codes repeat the last step's outcome, which its caller has had already.
  sqlite3_reset(stmt.raw());
  // A reset alone keeps the bound values. Clearing them sets each parameter back to NULL, so a
  // later use that binds fewer values does not run with old ones, and no pointer from
  // bindTextInPlace stays behind.
  sqlite3_clear_bindings(stmt.raw());
}

StepResult step(Statement& stmt) {
  // ErrorOK is not an outcome of a step, so it would raise like a failure. The error is built
  // without a connection and therefore ends after the label, as in "SQLite3 returned ErrorBusy
  // while attempting to perform step."
  SQLiteError decoded = decodeError(sqlite3_step(stmt.raw()));
  if (decoded == SQLiteError::ErrorRow) return StepResult::Row;
  if (decoded == SQLiteError::ErrorDone) return StepResult::Done;
  sqlError(nullptr, "step", decoded);
}

void finalize(Statement& stmt) {
  // The library releases the statement whatever the code says.
  check(nullptr, "finalize", sqlite3_finalize(stmt.release()));
}

void bindNull(Statement& stmt, int index) { check(nullptr, "bind null", sqlite3_bind_null(stmt.raw(), index)); }

void bindInt64(Statement& stmt, int index, std::int64_t value) {
  check(nullptr, "bind int64", sqlite3_bind_int64(stmt.raw(), index, value));
}

void bindDouble(Statement& stmt, int index, double value) {
  check(nullptr, "bind double", sqlite3_bind_double(stmt.raw(), index, value));
}

// The 64-bit length forms keep a value over 2 GiB from being silently cut; the
// library answers ErrorTooBig instead.
void bindText(Statement& stmt, int index, const std::string& bytes) {
  // SQLITE_TRANSIENT makes the library take its own copy. An empty string still has a non-null
  // data pointer and is therefore bound as empty text, not as NULL.
  check(nullptr, "bind text",
        sqlite3_bind_text64(stmt.raw(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void bindTextInPlace(Statement& stmt, int index, std::string_view bytes) {
  // SQLITE_STATIC is what leaves the bytes uncopied. A view whose data pointer is null, such as a
  // default-made one, is bound as NULL and not as empty text.
  check(nullptr, "bind text",
        sqlite3_bind_text64(stmt.raw(), index, bytes.data(), bytes.size(), SQLITE_STATIC, SQLITE_UTF8));
}

void bindBlob(Statement& stmt, int index, const std::string& bytes) {
  check(nullptr, "bind blob", sqlite3_bind_blob64(stmt.raw(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

void bind(Statement& stmt, const std::vector<SQLData>& values) {
  // Parameters count from 1 while the vector counts from 0: for {SQLInteger 7, SQLText "a"} the 7
  // goes to parameter 1 and "a" to parameter 2. With fewer values than parameters, the remaining
  // ones keep what they had, which is NULL after a reset.
  int index = 1;
  for (const SQLData& value : values) {
    if (auto* v = std::get_if<SQLInteger>(&value)) {
      bindInt64(stmt, index, v->value);
    } else if (auto* v = std::get_if<SQLFloat>(&value)) {
      bindDouble(stmt, index, v->value);
    } else if (auto* v = std::get_if<SQLText>(&value)) {
      bindText(stmt, index, v->bytes);
    } else if (auto* v = std::get_if<SQLBlob>(&value)) {
      bindBlob(stmt, index, v->bytes);
    } else {
      bindNull(stmt, index);
    }
    ++index;
  }
}

SQLData column(Statement& stmt, int index) {
  sqlite3_stmt* raw = stmt.raw();
  // The type is asked for before any value is read, because a read that converts the value makes
  // the reported type meaningless afterwards.
  switch (decodeColumnType(sqlite3_column_type(raw, index))) {
    case ColumnType::IntegerColumn:
      return SQLInteger{sqlite3_column_int64(raw, index)};
    case ColumnType::FloatColumn:
      return SQLFloat{sqlite3_column_double(raw, index)};
    case ColumnType::TextColumn: {
      // The text first, then its length in that form, as the library asks.
      const unsigned char* text = sqlite3_column_text(raw, index);
      int size = sqlite3_column_bytes(raw, index);
      if (text == nullptr) return SQLText{};
      return SQLText{std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))};
    }
    case ColumnType::BlobColumn: {
      // The value is a blob already, so reading it converts nothing and the size stays right for
      // the call after it. For a blob of length zero the library returns a null pointer; the
      // result is then an empty SQLBlob, not SQLNull.
      int size = sqlite3_column_bytes(raw, index);
      const void* bytes = sqlite3_column_blob(raw, index);
      std::string blob(static_cast<std::size_t>(size), '\0');
      if (bytes != nullptr) blob.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
      return SQLBlob{std::move(blob)};
    }
    case ColumnType::NullColumn:
      break;
  }
  return SQLNull{};
}

std::vector<SQLData> columns(Statement& stmt) {
  // The count belongs to the compiled statement, not to a row, so it says nothing about whether a
  // row is there: call this only after step returned Row.
  int count = sqlite3_column_count(stmt.raw());
  std::vector<SQLData> row;
  row.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) row.push_back(column(stmt, i));
  return row;
}

}  // namespace sqlite
}  // namespace lanternhop

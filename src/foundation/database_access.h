// The one standard way every database of the program is opened, and SQL with
// text parameters and text results.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/sqlite_binding.h"

namespace lanternhop {

// A parameter: bytes bound as TEXT, or nullopt for NULL.
using DbParameters = std::vector<std::optional<std::string>>;

// One column value of a query result, converted when first read.
class ResultValue {
 public:
  explicit ResultValue(SQLData data) : data_(std::move(data)) {}
  // nullopt for NULL, the decimal digits of an integer, the bytes of a text, zero
  // bytes included. A float or blob throws InternalError "Unexpected
  // database contents" (db_query has returned by then and logs nothing).
  std::optional<std::string> text() const;
  const SQLData& data() const { return data_; }

 private:
  SQLData data_;
};
using ResultRow = std::vector<ResultValue>;

// Raised by open_database when another process holds the database's lock: another
// lanternhop working in the same data directory, since each keeps its databases
// locked for its whole run.
class DataDirectoryInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens path_for_kind(kind, file_name) (creating directory and file), runs the
// standard PRAGMAs (exclusive locking, write-ahead log, full fsync at
// checkpoints) and leaves a 10 000 ms busy timeout in force. On failure the
// connection is closed and the error raised; a database another process holds
// (after a second's wait) raises DataDirectoryInUse "the data directory <dir> is in
// use by another lanternhop (it holds <path>); LANTERNHOP_DIRECTORY can point this
// one at another directory", with no db exception lines. Use the result from one
// thread at a time.
Database open_database(const std::string& kind, const std::string& file_name);

// Prepares the first statement of `sql`, binds the parameters to 1, 2, …, steps
// to the end and returns the rows in delivery order. The statement is finalized
// on every path. Any error is logged as the warnings "db exception: " + its text
// and "  for query: " + sql, then raised again unchanged.
std::vector<ResultRow> db_query(Database& db, const std::string& sql, const DbParameters& parameters = {});

// db_query with the rows discarded.
void db_exec(Database& db, const std::string& sql, const DbParameters& parameters = {});

// db_exec for a statement the connection runs again and again (an insert per row):
// compiled at its first use and kept by the connection (sqlite::kept), its text
// parameters read in place instead of copied. Failures are printed and raised as
// db_query's; the statement is ready for its next use on every path. `last`, when
// given, is bound after the parameters, in place too (NULL when it points nowhere).
void db_exec_kept(Database& db, const std::string& sql, const DbParameters& parameters = {});
void db_exec_kept(Database& db, const std::string& sql, const DbParameters& parameters, const std::string* last);

}  // namespace lanternhop

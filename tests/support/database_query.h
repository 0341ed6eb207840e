// Reads a database that belongs to a writer thread by queueing the query as one
// more action and waiting for its rows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/database_access.h"
#include "foundation/one_shot.h"
#include "foundation/request_context.h"

namespace lanternhop::testing {

using TextRows = std::vector<std::vector<std::optional<std::string>>>;

// Runs the query on the writer behind `push` after everything queued before it.
inline TextRows query_through_writer(const std::function<void(DatabaseAction)>& push, const std::string& sql) {
  OneShot<TextRows> rows;
  push([rows, sql](Database& db) {
    try {
      TextRows result;
      for (const ResultRow& row : db_query(db, sql)) {
        result.emplace_back();
        for (const ResultValue& value : row) result.back().push_back(value.text());
      }
      rows.fill(std::move(result));
    } catch (...) {
      rows.fail(std::current_exception());
    }
  });
  std::optional<TextRows> result = rows.wait_for(std::chrono::seconds(60));
  if (!result) throw std::runtime_error("the database writer did not answer");
  return *result;
}

}  // namespace lanternhop::testing

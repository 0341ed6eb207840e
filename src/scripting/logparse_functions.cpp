// Log-parse script functions over one open page-load database.
#include "scripting/logparse_functions.h"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/fetched_page.h"
#include "foundation/md5_hex.h"
#include "foundation/text_form.h"
#include "foundation/uri.h"
#include "foundation/uri_query.h"
#include "scripting/log_time.h"
#include "scripting/lua_function.h"

namespace lanternhop {
namespace {

// The columns of `pageloads`; a script's column name only ever selects one of these.
constexpr std::array<const char*, 11> kPageloadsColumns = {
    "idx",       "time",         "statusbefore", "statusafter",  "statebefore", "stateafter",
    "sessionid", "requestedurl", "parameters",   "retrievedurl", "pagetext",
};

// Each value after the first gets a comma in front, so one value shows as "[v]", two as "[v,w]"
// and an empty row as "[]".
std::string show_row(const std::vector<SQLData>& row) {
  std::string shown = "[";
  for (std::size_t i = 0; i < row.size(); ++i) shown += (i > 0 ? "," : "") + show_sql_data(row[i]);
  return shown + "]";
}

// Pairs are appended and never merged, so a repeated name stays in the list and is settled only
// when the table is built. A URL without a query adds nothing, while a UriParseError passes
// through to the caller.
void append_query_params(FormParams& pairs, const std::string& url) {
  if (std::optional<FormParams> query = uri_query_params(parse_uri_ref(url)))
    pairs.insert(pairs.end(), query->begin(), query->end());
}

}  // namespace

// The pointer returned is one of the array's own literals and never the script's text, which is
// what lets get_line_text join it into a statement.
const char* pageloads_column_named(const std::string& name) {
  for (const char* column : kPageloadsColumns)
    if (name == column) return column;
  return nullptr;
}

int get_log_lines(Database& db, LuaState state) {
  Statement stmt = sqlite::prepare(db, "SELECT idx FROM pageloads;");
  // The table, a position and an idx.
  ensure_stack_space(state, 3);
  lua::newtable(state);
  // Raised before each push, so the first row lands at key 1 as Lua arrays expect: rows with idx 7
  // and 9 become t[1] = 7 and t[2] = 9.
  std::int64_t position = 0;
  while (sqlite::step(stmt) == StepResult::Row) {
    std::vector<SQLData> row = sqlite::columns(stmt);
    // The size is tested first, so row[0] is never read from an empty row; a value of another type
    // also ends as nullptr.
    const SQLInteger* idx = row.size() == 1 ? std::get_if<SQLInteger>(&row[0]) : nullptr;
    if (idx == nullptr) throw UserError("a row that is not one integer: " + show_row(row));
    lua::pushinteger(state, ++position);
    lua::pushinteger(state, idx->value);
    // Takes the key and the value off the stack, which leaves the table on top again for the next
    // round.
    lua::settable(state, -3);
  }
  sqlite::finalize(stmt);
  return 1;
}

int get_line_text(Database& db, LuaState state) {
  std::int64_t idx = peek_param<std::int64_t>(state, 1);
  std::string requested = peek_param<std::string>(state, 2);
  const char* column = pageloads_column_named(requested);
  if (column == nullptr) throw_lua_error("no such log column: " + show_string(requested));
  // SQL cannot take a column name as a bound parameter, so the name is joined in and only idx is
  // bound. The check above ensures that column is not null here.
  Statement stmt = sqlite::prepare(db, std::string("SELECT ") + column + " FROM pageloads WHERE idx = ?;");
  sqlite::bind(stmt, {SQLInteger{idx}});
  // Stays 0 for a missing row and for a value that is not text: asking for "idx" where it is
  // stored as an integer gives the script no result.
  int results = 0;
  if (sqlite::step(stmt) == StepResult::Row) {
    std::vector<SQLData> row = sqlite::columns(stmt);
    if (row.size() == 1) {
      if (const SQLText* text = std::get_if<SQLText>(&row[0])) {
        ensure_stack_space(state, 1);
        lua::pushbytes(state, text->bytes);
        results = 1;
      }
    }
  }
  sqlite::finalize(stmt);
  return results;
}

int get_line_allparams(Database& db, LuaState state) {
  std::int64_t idx = peek_param<std::int64_t>(state, 1);
  Statement stmt = sqlite::prepare(db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx = ?;");
  sqlite::bind(stmt, {SQLInteger{idx}});
  if (sqlite::step(stmt) != StepResult::Row) {
    sqlite::finalize(stmt);
    return 0;
  }
  // The row is copied out before the statement is finalized, because the current row is gone
  // afterwards. The errors raised further down then leave no open statement behind.
  std::vector<SQLData> row = sqlite::columns(stmt);
  sqlite::finalize(stmt);

  // Any other column count makes both pointers null, so code past the check below can rely on
  // row[2] existing.
  const SQLText* requested = row.size() == 3 ? std::get_if<SQLText>(&row[0]) : nullptr;
  const SQLText* retrieved = row.size() == 3 ? std::get_if<SQLText>(&row[1]) : nullptr;
  if (requested == nullptr || retrieved == nullptr)
    throw UserError("row " + std::to_string(idx) + " does not hold two URL texts: " + show_row(row));
  // With x=1 in the requested URL, x=2 in the retrieved one and x=3 in the form, the list holds
  // all three pairs and the table ends with x = 3.
  FormParams pairs;
  append_query_params(pairs, requested->bytes);
  append_query_params(pairs, retrieved->bytes);
  // Unlike the URLs, parameters that are not text or do not read as a pairs list are skipped
  // without an error.
  if (const SQLText* stored = std::get_if<SQLText>(&row[2]))
    if (std::optional<FormParams> form = read_maybe<FormParams>(stored->bytes))
      pairs.insert(pairs.end(), form->begin(), form->end());
  push_byte_string_table(state, pairs);
  return 1;
}

int set_log_info(std::optional<LogInfo>& recorded, LuaState state) {
  std::int64_t player_id = peek_param<std::int64_t>(state, 1);
  std::string name = peek_param<std::string>(state, 2);
  std::int64_t ascension = peek_param<std::int64_t>(state, 3);
  std::string key = peek_param<std::string>(state, 4);
  // All four arguments have been read by now, so a call with a wrong parameter leaves the earlier
  // record as it was.
  recorded = LogInfo{player_id, std::move(name), ascension, md5_hex(key)};
  return 0;
}

int get_url_path(LuaState state) {
  std::string url = peek_param<std::string>(state, 1);
  // Declared outside the try block so that the path can be pushed after it; only the parse itself
  // is covered by the catch.
  Uri uri;
  try {
    uri = parse_uri_ref(url);
  } catch (const UriParseError&) {
    return 0;
  }
  ensure_stack_space(state, 1);
  lua::pushtext(state, uri.path);
  return 1;
}

int time_to_number(Time t0, LuaState state) {
  std::string text = peek_param<std::string>(state, 1);
  std::optional<LogInstant> time = parse_log_time(text);
  if (!time) throw_lua_error("not a logged time: " + show_string(text));
  ensure_stack_space(state, 1);
  // With t0 at 12:00:00 and a logged time of 11:59:30.5 on the same day and in the same zone, the
  // script gets -29.5.
  lua::pushnumber(state, seconds_between(t0, *time));
  return 1;
}

}  // namespace lanternhop

/*
 * Turns one handled page into a row of the page-load log without holding up the caller.
 * queue_pageload starts a thread that waits for the two statuses and builds a LogItem;
 * insert_pageload then makes the column texts in that same thread and passes a ready insert to the
 * session's writer through refWritePageLoad. The page bytes travel beside the columns as a shared
 * pointer and are bound last. Both the thread and the queued insert hold pageLoadRecords, so a
 * record stays counted across the handover from one to the other.
 */
#include "foundation/page_load_writer.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/heap_memory.h"
#include "foundation/json_writer.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/local_zone.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

// The first nine placeholders take pageload_columns in its order and the tenth takes the page
// bytes, so a change to this column list must be made there too. idx is left out because SQLite
// assigns it.
constexpr const char* kInsertPageload =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// A failed status becomes NULL in its column and its error text is not stored; the row is still
// written.
std::optional<std::string> status_text(const Outcome<JsonValue>& status) {
  if (!status.ok()) return std::nullopt;
  return write_json(*status.value);
}

std::string logged_state_text(const std::optional<StateStoreValue>& state) {
  if (!state) throw LanternhopException::Internal("Invalid state while logging");
  return state_text(*state);
}

}  // namespace

std::string local_time_text(Time time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  // floor rounds down even for times before 1970, so the remainder is never negative: -0.25 s
  // splits into second -1 and 750000 microseconds.
  auto whole = floor<seconds>(since_epoch);
  long long micros = (since_epoch - whole).count();
  std::time_t seconds_since_epoch = static_cast<std::time_t>(whole.count());
  LocalTime local_time = local_time_at(seconds_since_epoch).value_or(LocalTime{});
  const std::tm& local = local_time.fields;

  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = text;
  if (micros != 0) {
    // Padding to six digits keeps the place value before the trailing zeros go: 50000 microseconds
    // become "050000", then "05", giving ".05". As micros is not zero here, some digit always
    // remains.
    std::snprintf(text, sizeof text, "%06lld", micros);
    std::string fraction = text;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  out += ' ';
  if (!local_time.zone.empty()) {
    out += local_time.zone;
  } else {
    std::strftime(text, sizeof text, "%z", &local);
    out += text;
  }
  return out;
}

std::string state_text(const StateStoreValue& state) {
  // The text form of the list of (name, set) pairs, written from the sets in place.
  constexpr std::pair<const char*, StateSetName> kLogged[] = {
      {"character", StateSetName::Character}, {"ascension", StateSetName::Ascension}, {"day", StateSetName::Day}};
  std::string out = "[";
  for (const auto& [name, set] : kLogged) {
    // Only the opening bracket is in the text before the first pair, so a length above 1 means
    // that a comma is due.
    if (out.size() > 1) out += ',';
    out += '(';
    out += show_string(name);
    out += ',';
    text_form_detail::Form<StateSet>::show(state.set(set), 0, out);
    out += ')';
  }
  out += ']';
  return out;
}

// Raises before anything is queued when either snapshot is absent, so such a page load leaves no
// partial row.
DbParameters pageload_columns(const LogItem& item) {
  DbParameters columns;
  columns.reserve(9);
  columns.emplace_back(local_time_text(item.requestTime));
  columns.emplace_back(status_text(item.statusBefore));
  columns.emplace_back(status_text(item.statusAfter));
  columns.emplace_back(logged_state_text(item.stateBefore));
  columns.emplace_back(logged_state_text(item.stateAfter));
  columns.emplace_back(item.sessionId);
  columns.emplace_back(uri_to_string(item.requestedUri));
  columns.emplace_back(item.requestParams ? std::optional<std::string>(text_form(*item.requestParams)) : std::nullopt);
  columns.emplace_back(uri_to_string(item.retrievedUri));
  return columns;
}

void insert_pageload(const RefType& ref, LogItem item) {
  // Shared, so neither the row nor the page bytes are copied on the way to the writer.
  auto columns = std::make_shared<const DbParameters>(pageload_columns(item));
  // Counted until its writer has run or dropped the insert.
  refWritePageLoad(ref, [columns, page = std::move(item.pageText), record = ref.globalRefs.pageLoadRecords.hold()](
                            Database& db) { db_exec_kept(db, kInsertPageload, *columns, page.get()); });
}

void queue_pageload(const RefType& ref, std::function<JsonValue()> statusBefore, Time requestTime,
                    std::optional<StateStoreValue> stateBefore, Uri requestedUri,
                    std::optional<FormParams> requestParams, Uri retrievedUri,
                    std::shared_ptr<const std::string> pageText,
                    std::function<Outcome<JsonValue>()> statusAfter, std::optional<StateStoreValue> stateAfter) {
  // Found before the thread starts: it hashes the cookie with OpenSSL, which a thread
  // still waiting for the status when a short-lived process ends must not touch.
  std::optional<std::string> sessionId = connection_session_id(ref);
  // The lambda is mutable so that its body can move the captured values into the record instead of
  // copying them.
  fork_labelled("proxy:logresult", [ref, record = ref.globalRefs.pageLoadRecords.hold(),
                                    sessionId = std::move(sessionId), statusBefore = std::move(statusBefore),
                                    requestTime,
                                    stateBefore = std::move(stateBefore), requestedUri = std::move(requestedUri),
                                    requestParams = std::move(requestParams), retrievedUri = std::move(retrievedUri),
                                    pageText = std::move(pageText), statusAfter = std::move(statusAfter),
                                    stateAfter = std::move(stateAfter)]() mutable {
    // Counted now because the form is moved into the record further down, after which its size can
    // no longer be read here.
    std::size_t formBytes = 0;
    if (requestParams)
      for (const auto& [name, value] : *requestParams) formBytes += name.size() + value.size();
    try {
      // An error raised here ends the attempt before the second status is asked for, whereas a
      // failure of the second arrives as an Outcome and is logged as NULL.
      JsonValue before = statusBefore();
      Outcome<JsonValue> after = statusAfter();
      // Checked inside the try, so a missing session id is reported as a logging error from this
      // thread and not raised to the caller of queue_pageload.
      if (!sessionId) throw LanternhopException::Internal("No session id while logging");
      insert_pageload(
          ref, LogItem{requestTime, Outcome<JsonValue>::success(std::move(before)), std::move(after),
                       std::move(stateBefore), std::move(stateAfter), std::move(*sessionId), std::move(requestedUri),
                       std::move(requestParams), std::move(retrievedUri), std::move(pageText)});
    } catch (const LanternhopException& error) {
      log_error(mask_secrets("processpage logging exception: " + error.text()));
    }
    // The record was the last holder of the request's form: a large one goes back to
    // the system now.
    if (formBytes >= kLargeWorkBytes) {
      requestParams.reset();
      return_free_memory();
    }
  });
}

}  // namespace lanternhop

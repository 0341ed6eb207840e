// The page road: context preparation, the status wait and the page processor.
#include "proxy/page_processor.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <utility>
#include <variant>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/log_value_cut.h"
#include "foundation/page_load_writer.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "foundation/text_logs.h"
#include "foundation/timing_log.h"
#include "foundation/uri_query.h"
#include "game/api_access.h"
#include "game/page_fetch.h"
#include "game/state_storage.h"
#include "proxy/message_box.h"
#include "proxy/request_parameters.h"
#include "scripting/script_runs.h"

namespace lanternhop {
namespace {

// Everything the "proxy:process" thread needs, taken on the calling thread.
struct PageJob {
  RefType ref;
  Uri requestedUri;
  std::string uriText;
  std::optional<FormParams> params;
  std::function<JsonValue()> statusBefore;
  Time requestTime;
  std::optional<StateStoreValue> stateBefore;
  FetchWaiters fetch;
  // The fetch's answer steps, run first on the processing thread; empty when the
  // context's fetchPage forked its own.
  FetchAnswer answer;
  // Its script may change the session's state after the request that waits for it
  // has given up.
  WorkCount::Hold sessionWork;
};

void warn_status_failure(const std::exception& error) {
  log_warning(mask_secrets("statusfunc exception: " + error_text(error)));
}

// The status loaded behind the page, as the page-load record keeps it: a failed
// load is kept as its failure, never raised.
std::function<Outcome<JsonValue>()> status_after(const FetchWaiters& fetch) {
  return [waitStatus = fetch.waitStatus]() {
    try {
      return Outcome<JsonValue>::success(waitStatus());
    } catch (const std::exception& error) {
      warn_status_failure(error);
      return Outcome<JsonValue>::failure(std::current_exception());
    }
  };
}

std::shared_ptr<ProcessedResult> processing_exception(const std::string& uriText, const std::string& errorText) {
  log_error(mask_secrets("Exception while processing page[" + uriText + "]: " + errorText));
  return placeholder_failure("process-page.lua exception: " + errorText);
}

std::shared_ptr<ProcessedResult> script_result(const std::string& uriText, ScriptOutcome<std::string>&& outcome,
                                               const FetchedPage& reply) {
  if (std::string* page = std::get_if<std::string>(&outcome))
    return std::make_shared<ProcessedResult>(
        ProcessedResult::processed(std::move(*page), reply.pageUri, reply.pageHeaders, reply.pageStatus));
  const FailurePair& failure = std::get<FailurePair>(outcome);
  std::string detail = failure.message + "\n" + failure.traceback;
  log_error(mask_secrets("Error processing page[" + uriText + "]: " + detail));
  return std::make_shared<ProcessedResult>(
      ProcessedResult::failed(insert_page_error_box("process-page.lua error: " + detail, reply.pageBody), reply.pageUri,
                              reply.pageHeaders, reply.pageStatus));
}

std::shared_ptr<const FetchedPage> fetched_page(const PageJob& job) {
  if (!job.answer) return std::make_shared<const FetchedPage>(job.fetch.waitPage());
  return job.answer();
}

// process-page.lua with the queries of both URIs in front of the form (a query that
// both carry reaches the script twice). They go in front of the job's own list for
// the call and are taken off again: a form may be as large as a request, and the
// page-load record still needs it.
ScriptOutcome<std::string> run_process_page_script_over_form(PageJob& job, const FetchedPage& reply) {
  FormParams queries = joined_parameters(uri_query_params(job.requestedUri), uri_query_params(reply.pageUri));
  if (!job.params || queries.empty())
    return run_process_page_script(job.ref, job.requestedUri, reply.pageUri, reply.pageBody,
                                   job.params ? *job.params : queries);
  FormParams& form = *job.params;
  form.insert(form.begin(), std::make_move_iterator(queries.begin()), std::make_move_iterator(queries.end()));
  struct TakeOff {
    FormParams& form;
    std::size_t count;
    ~TakeOff() { form.erase(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(count)); }
  } take_off{form, queries.size()};
  return run_process_page_script(job.ref, job.requestedUri, reply.pageUri, reply.pageBody, form);
}

// The "proxy:process" thread's work: every std::exception becomes the failed result,
// unless the result was handed over already; the page-load record is queued after
// that, so the waiting script does not wait for it. The record takes the job's form.
void process_fetched_page(PageJob& job, const ProcessedResultSlot& resultSlot) {
  try {
    std::shared_ptr<const FetchedPage> fetched =
        log_timing(job.ref, "fetchpage: " + job.uriText, [&] { return fetched_page(job); });
    // The page's record is on its way from the game's answer on, before the reply
    // can go out, so the program's stop waits for it; a page the game never answered
    // keeps the stop waiting for nothing.
    const WorkCount::Hold record = job.ref.globalRefs.pageLoadRecords.hold();
    const FetchedPage& reply = *fetched;
    ScriptOutcome<std::string> outcome = log_timing(job.ref, "processing: " + job.uriText, [&] {
      return run_process_page_script_over_form(job, reply);
    });
    std::optional<StateStoreValue> stateAfter = readStateSnapshot(job.ref);
    resultSlot.fill(script_result(job.uriText, std::move(outcome), reply));
    // The record keeps the page as the game sent it, not the script's output.
    queue_pageload(job.ref, job.statusBefore, job.requestTime, job.stateBefore, job.requestedUri, std::move(job.params),
                   reply.pageUri, std::shared_ptr<const std::string>(fetched, &reply.pageBody), status_after(job.fetch),
                   std::move(stateAfter));
  } catch (const std::exception& error) {
    resultSlot.fill(processing_exception(job.uriText, error_text(error)));
  }
}

// fetch_game_page is overloaded, so it cannot stand as a function value itself.
FetchWaiters fetch_page(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params,
                        bool reloadStatus) {
  return fetch_game_page(ref, uri, params, reloadStatus);
}

// Whether the character's state could be loaded; every std::exception is printed.
bool load_request_state(const RefType& ref) {
  try {
    const SessionDataType& session = refSessionData(ref);
    if (!session.lastApiStatusResult.get()) {
      OneShot<JsonValue> slot = session.apiStatusSlot.get();
      load_api_page(ref, slot, load_api_status(ref));
    }
    get_api_json(ref);
    ensure_state_loaded(ref);
    return true;
  } catch (const std::exception& error) {
    log_warning(mask_secrets("loadstate exception: " + error_text(error)));
    return false;
  }
}

}  // namespace

std::function<JsonValue()> statusfunc(const RefType& ref) {
  return status_slot_wait(refSessionData(ref).apiStatusSlot.get());
}

std::function<JsonValue()> status_slot_wait(const OneShot<JsonValue>& slot) {
  return [slot] {
    try {
      return wait_for_status(slot);
    } catch (const std::exception& error) {
      warn_status_failure(error);
      throw;
    }
  };
}

std::optional<StateStoreValue> readStateSnapshot(const RefType& ref) {
  if (!can_read_state(ref)) return std::nullopt;
  StateStoreValue snapshot;
  snapshot.sets = read_state_store(ref).get().sets;
  return snapshot;
}

ProcessingRefStuff page_road_functions() { return ProcessingRefStuff{processpage, fetch_page, statusfunc}; }

RefType loadstate(const RefType& ref) {
  RefType loaded = ref;
  loaded.processingRefs = page_road_functions();
  loaded.canReadState = load_request_state(loaded);
  return loaded;
}

ProcessedResultWait processpage(const RefType& ref, const Uri& uri, std::optional<FormParams> params) {
  require_game_open(ref);
  PageJob job;
  job.ref = ref;
  job.sessionWork = refSessionData(ref).work.hold();
  job.requestedUri = uri;
  job.uriText = logged_uri_text(uri);
  job.params = std::move(params);
  // Taken before the fetch replaces the session's status slot.
  job.statusBefore = refApiStatus(ref);
  job.requestTime = refClock(ref).now();
  job.stateBefore = readStateSnapshot(ref);
  log_downloaded_file(ref, uri, job.params);
  job.answer = fetch_with_answer_on_caller([&] { job.fetch = refFetchPage(ref)(ref, uri, job.params, true); });
  if (uri.path == "/actionbar.php") {
    log_debug(mask_secrets("requested actionbar: " + job.uriText + " | " + cut_log_value(text_form(job.params))));
    refSessionData(ref).cachedActionbar.set(std::nullopt);
  }

  ProcessedResultSlot resultSlot;
  std::string uriText = job.uriText;
  fork_labelled("proxy:process",
                [job = std::move(job), resultSlot]() mutable { process_fetched_page(job, resultSlot); });
  return bounded_result_wait(resultSlot, [uriText = std::move(uriText)] {
    std::string limit = std::to_string(kResultWait.count()) + " minutes";
    return processing_exception(uriText,
                                LanternhopException::Internal("the page was not processed within " + limit).text());
  });
}

}  // namespace lanternhop

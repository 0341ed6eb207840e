// The recording request processor and the script-test context.
#include "support/processor_double.h"

#include <map>
#include <mutex>

#include "foundation/json_reader.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/text_form.h"

namespace lanternhop::testing {

// Owned through a shared_ptr, because the functions from process_request and their waiters use it
// and may outlive the ProcessorDouble.
struct ProcessorDouble::Shared {
  mutable std::mutex mutex;
  std::map<std::string, ProcessedResult> answers;
  std::vector<Request> requests;
  std::size_t waits = 0;
};

namespace {

using ResultWait = std::function<std::shared_ptr<ProcessedResult>()>;

// The page that the context's fetchPage brings, as a processed result; a failed
// fetch as a failed result whose page is the error text.
ResultWait fetch_through_context(const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
  // The fetch is asked for now, when the request is queued; the waiter holds just waitPage, so it
  // does not depend on the references passed in here.
  FetchWaiters fetch = refFetchPage(ref)(ref, uri, params, false);
  return [waitPage = fetch.waitPage]() {
    try {
      FetchedPage page = waitPage();
      return std::make_shared<ProcessedResult>(
          ProcessedResult::processed(page.pageBody, page.pageUri, page.pageHeaders, page.pageStatus));
    } catch (const std::exception& e) {
      // Turning the exception into a status 500 result lets a script's wait end with a result
      // rather than a throw.
      return std::make_shared<ProcessedResult>(ProcessedResult::failed(error_text(e), parse_uri_ref("/error"), {}, 500));
    }
  };
}

}  // namespace

ProcessorDouble::ProcessorDouble() : shared_(std::make_shared<Shared>()) {}

void ProcessorDouble::answer(const std::string& uri, ProcessedResult result) {
  std::lock_guard lock(shared_->mutex);
  // A second answer for the same URI replaces the first; requests already queued keep the result
  // they were given.
  shared_->answers.insert_or_assign(uri, std::move(result));
}

ProcessRequestFn ProcessorDouble::process_request() const {
  // Captures the shared record and not `this`, so the returned function works on after the
  // ProcessorDouble is gone.
  return [shared = shared_](const RefType& ref, const Uri& uri, const std::optional<FormParams>& params) {
    std::string text = uri_to_string(uri);
    std::optional<ProcessedResult> answer;
    {
      std::lock_guard lock(shared->mutex);
      shared->requests.push_back({text, params});
      // The answer is copied out under the lock, since another thread may replace the table entry
      // as soon as the lock is released.
      if (auto found = shared->answers.find(text); found != shared->answers.end()) answer = found->second;
    }
    ResultWait wait;
    if (answer) {
      // Made once, outside the waiter, so repeated waits get the same object; a fetched page is
      // wrapped in a new result at each wait.
      auto result = std::make_shared<ProcessedResult>(std::move(*answer));
      wait = [result] { return result; };
    } else if (refFetchPage(ref)) {
      wait = fetch_through_context(ref, uri, params);
    } else {
      auto result = std::make_shared<ProcessedResult>(
          ProcessedResult::failed("no answer for " + text, parse_uri_ref("/error"), {}, 500));
      wait = [result] { return result; };
    }
    // Counts the wait before running it, and releases the lock first: a fetch that blocks must not
    // keep other threads from recording requests or reading the counts.
    return ResultWait([shared, wait] {
      {
        std::lock_guard lock(shared->mutex);
        ++shared->waits;
      }
      return wait();
    });
  };
}

void PrintTo(const ProcessorDouble::Request& request, std::ostream* out) {
  *out << text_form(request.uri) << " " << text_form(request.params);
}

std::vector<ProcessorDouble::Request> ProcessorDouble::requests() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy taken under the lock, so the caller can go through it while requests are still
  // being added.
  return shared_->requests;
}

std::size_t ProcessorDouble::waits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waits;
}

RefType make_script_context(const ProcessorDouble& processor, const FakeCharacter& character) {
  RefType ref;
  ref.otherRefs.sessionData = make_session_data(std::chrono::system_clock::now(), nullptr);
  ref.otherRefs.connection.cookie = "PHPSESSID=scripttest";
  ref.otherRefs.connection.connectionTag = "s";
  // Parsed once and copied into the functions below, so the status stays the same for the
  // context's whole life, whatever happens to `character`.
  JsonValue status = *read_json_value(fake_status_json(character)).value;
  ref.processingRefs.getApiStatus = [status](const RefType&) -> std::function<JsonValue()> {
    return [status] { return status; };
  };
  ref.processingRefs.processRequest = processor.process_request();
  ref.canReadState = true;
  ref.globalRefs.environmentSettings.storeStateInActionbar = false;
  return ref;
}

}  // namespace lanternhop::testing

// A stand-in for a context's processRequest, so that scripts' page loads are
// tested without the proxy's page and chat processors. It records every request
// as it is queued and answers from a table by URI text; a URI not in the table is
// fetched through the context's own fetchPage (the fake game server), or, without
// one, fails with "no answer for " + the URI. Copies share one record. Thread-safe.
#pragma once

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/processed_result.h"
#include "foundation/request_context.h"
#include "support/fake_game.h"

namespace lanternhop::testing {

class ProcessorDouble {
 public:
  struct Request {
    std::string uri;  // the URI's text as it was asked for
    std::optional<FormParams> params;
    bool operator==(const Request&) const = default;
  };
  // How test failures show a request.
  friend void PrintTo(const Request& request, std::ostream* out);

  ProcessorDouble();

  // Every later request for exactly this URI text gets `result`.
  void answer(const std::string& uri, ProcessedResult result);

  // The function for a context's processingRefs: records the request at once and
  // gives back a waiter that yields the same result every time it runs.
  ProcessRequestFn process_request() const;

  std::vector<Request> requests() const;
  // How many times the waiters of all requests have run.
  std::size_t waits() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A request context for tests of script functions without a game server: fresh
// session data, the character's status as the API status, processRequest from
// the processor, state readable, and stores of the state switched off (so that
// no delayed-store thread starts unless a test switches them on).
RefType make_script_context(const ProcessorDouble& processor, const FakeCharacter& character = {});

}  // namespace lanternhop::testing

// The page handler's world for its tests: a working directory of its own for the
// scripts, the fake game (also over TLS, trusted through the test PKI), one process
// record on a manual clock, routed page contexts of sessions of that game, and the
// handler with collaborators that only record what they were asked to do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/blocking_queue.h"
#include "foundation/request_context.h"
#include "foundation/text_logs.h"
#include "game/browser_http.h"
#include "proxy/browser_request_handler.h"
#include "support/fake_game.h"
#include "support/game_context.h"
#include "support/manual_clock.h"
#include "support/shipped_resources.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lanternhop::testing {

// Returns every request's path, its query, the method and the parameters it got.
inline constexpr const char* kEchoBrowserScript =
    "return function(request)\n"
    "  return request.request_type .. ' ' .. request.request_path .. ' ' .. request.request_query .. ' ' ..\n"
    "    request.raw_input_params, '/ignored', 'text/plain'\n"
    "end";

// The reply as it goes on the wire.
inline std::string wire(const HttpResponse& response) { return response_head_text(response) + response.body; }

class PageHandlerTest : public ::testing::Test {
 protected:
  PageHandlerTest() : in_work_(work_.path()) {
    write_text_file(ca_file_, shared_test_pki().caCertPem);
    std::filesystem::create_directories(work_.path() / "logs/info");
    open_text_logs(global_, work_.path() / "logs/info");
    global_.clock = clock_;
    // No refresh is due until a test makes one due.
    global_.lastDataFileUpdate.set(clock_->now());
    write_browser_script(kEchoBrowserScript);
  }

  // Takes effect for sessions made afterwards: each has its own script instances.
  void write_browser_script(const std::string& code) { install_script_text(work_.path(), "browser-request.lua", code); }

  // A page request's context as routing makes it, on a new session of the fake game.
  // The process record says which connection kind is in use, as the proxy's does.
  RefType routed_context(std::optional<std::string> cookie, ConnectionKind kind = ConnectionKind::KeepAlive) {
    RefType ref = make_game_context(game_.base_url(), std::move(cookie), kind);
    ref.processingRefs = ProcessingRefStuff{};
    global_.useSlowHttp.set(kind == ConnectionKind::Http10);
    ref.globalRefs = global_;
    return ref;
  }
  RefType logged_in_context() { return routed_context(game_.session_cookie()); }

  HttpResponse handle(const std::string& target, const std::optional<FormParams>& form, const RefType& ref) {
    return handler_(parse_uri_ref(target), form, ref);
  }

  std::string pwd() const { return game_.character().pwd; }

  std::size_t requests_to(const std::string& path) { return game_.server().requests_to(path); }

  TempDir work_;
  ScopedWorkingDirectory in_work_;
  ScopedEnv directory_{"LANTERNHOP_DIRECTORY", work_.str().c_str()};
  ScopedEnv proxy_{"LANTERNHOP_USE_PROXY_SERVER", nullptr};
  FakeGame game_{FakeGameOptions{.tls = true}};
  std::string ca_file_ = work_.str() + "/ca.pem";
  ScopedEnv https_port_{"LANTERNHOP_HTTPS_PORT", std::to_string(game_.server().tls_port()).c_str()};
  ScopedEnv trust_{"LANTERNHOP_TLS_CA_FILE", ca_file_.c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  GlobalRefStuff global_;
  // One entry per data-file update started, and per compression started.
  BlockingQueue<bool> updates_;
  BlockingQueue<std::pair<std::string, std::int64_t>> compressions_;
  RequestHandler handler_ = browser_request_handler(BrowserRequestCollaborators{
      [updates = updates_] { updates.push(true); },
      [](const std::string&) -> ParsedLog { throw std::logic_error("no log is parsed here"); },
      [compressions = compressions_](const RefType&, const std::string& character, std::int64_t ascension) {
        compressions.push({character, ascension});
      }});
};

}  // namespace lanternhop::testing

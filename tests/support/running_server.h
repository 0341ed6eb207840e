// A whole proxy server (run_server) for tests and benchmarks: started on a free
// loopback port on a thread of its own, in a temporary data directory, with the
// connection probe and the browser launch switched off and the game server set to
// a loopback fake that nothing needs to reach, or to the game a test names. Stopped through its shutdown path.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "foundation/one_shot.h"
#include "foundation/request_context.h"
#include "proxy/server_main.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace lanternhop::testing {

class RunningServer {
 public:
  // Returns once the server listens; raises when it could not start. Handlers and
  // the update run on the server's threads and may outlive this object, so they
  // must own what they use.
  // With `gameBaseUrl` the sessions talk to that game server (a FakeGame, say)
  // instead of the idle fake.
  // `adjust` may change the collaborators (limits, thread starter) before the start.
  RunningServer(RequestHandler pageHandler, RequestHandler chatHandler, std::function<void()> updateDataFiles = {},
                const std::optional<std::string>& gameBaseUrl = std::nullopt,
                const std::function<void(ServerCollaborators&)>& adjust = {});
  // Shuts the server down when it still runs and waits for run_server to return.
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  const GlobalRefStuff& global() const { return global_; }
  const std::filesystem::path& directory() const { return dir_.path(); }

  // One GET of `target` with the extra head lines (each ending in "\r\n"); the raw reply.
  std::string get(const std::string& target, const std::string& headLines = "") const;
  // Asks for the shutdown with the right key and returns the raw reply.
  std::string shut_down() const;
  // Waits for run_server to return; false when it has not within the timeout.
  // Raises the error it ended with.
  bool wait_until_returned(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  FakeGameServer game_;
  ScopedEnv directory_;
  ScopedEnv http10_;
  ScopedEnv launch_;
  ScopedEnv public_;
  ScopedEnv server_;
  ScopedEnv proxy_;
  OneShot<bool> returned_;
  int port_ = 0;
  GlobalRefStuff global_;
  // Joined once run_server has returned: the thread's own end (OpenSSL frees its
  // per-thread random state there) must be over before the test process exits.
  std::thread thread_;

  // Joins the thread when run_server has returned, else lets it go.
  void end_thread();
};

}  // namespace lanternhop::testing

// The test server's start on a thread of its own and its stop through the shutdown path.
#include "support/running_server.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/test_browser.h"

namespace lanternhop::testing {

// Members are built in the order of their declaration, so dir_ and game_ exist before the
// variables that need their path and URL. They go away in reverse, which restores the environment
// before the directory is removed.
RunningServer::RunningServer(RequestHandler pageHandler, RequestHandler chatHandler,
                             std::function<void()> updateDataFiles, const std::optional<std::string>& gameBaseUrl,
                             const std::function<void(ServerCollaborators&)>& adjust)
    : directory_("LANTERNHOP_DIRECTORY", dir_.str().c_str()),
      http10_("LANTERNHOP_USE_HTTP10", "0"),
      launch_("LANTERNHOP_LAUNCH_BROWSER", "0"),
      public_("LANTERNHOP_LISTEN_PUBLIC", nullptr),
      server_("LANTERNHOP_SERVER", gameBaseUrl.value_or(game_.url("/")).c_str()),
      proxy_("LANTERNHOP_USE_PROXY_SERVER", nullptr) {
  std::filesystem::create_directories(dir_.path() / "logs" / "info");
  ServerCollaborators collaborators;
  collaborators.updateDataFiles = std::move(updateDataFiles);
  collaborators.useHttp10 = []() -> bool { throw std::logic_error("the connection probe ran"); };
  collaborators.textLogDirectory = dir_.path() / "logs" / "info";
  OneShot<std::pair<int, GlobalRefStuff>> listening;
  collaborators.listening = [listening](int port, const GlobalRefStuff& global) { listening.fill({port, global}); };
  // Runs after the defaults are set and can replace them. A new `listening` has to call the old
  // one, or the constructor waits out its 60 seconds and throws.
  if (adjust) adjust(collaborators);

  // A local copy lets the thread's [=] capture it without capturing `this`, since the thread may
  // be detached and outlive the object.
  OneShot<bool> returned = returned_;
  thread_ = std::thread([=] {
    try {
      run_server(pageHandler, chatHandler, [] { return 0; }, collaborators);
      returned.fill(true);
    } catch (const std::exception&) {
      // Filled before `listening`, so that when the constructor wakes with the error, end_thread
      // finds returned_ filled and joins the thread.
      returned.fail(std::current_exception());
      listening.fail(std::current_exception());
    }
  });
  std::optional<std::pair<int, GlobalRefStuff>> started;
  try {
    started = listening.wait_for(std::chrono::seconds(60));
  } catch (const std::exception&) {
    // A throwing constructor does not run this class's destructor, and destroying a joinable
    // std::thread terminates the process, so the thread is settled before the error goes on.
    end_thread();
    throw;
  }
  if (!started) {
    end_thread();
    throw std::runtime_error("the server did not start listening");
  }
  port_ = started->first;
  global_ = started->second;
}

RunningServer::~RunningServer() {
  if (!returned_.is_filled()) {
    try {
      shut_down();
    } catch (const std::exception&) {
      // Already stopping or unreachable: the wait below is what matters.
    }
  }
  try {
    wait_until_returned();
  } catch (const std::exception&) {
    // The error was the test's to see; here only the wait counts.
  }
  end_thread();
}

void RunningServer::end_thread() {
  // Once returned_ is filled the thread has little left to do and the join is short; joining a
  // server that still runs could block without end.
  if (returned_.is_filled())
    thread_.join();
  else
    thread_.detach();
}

std::string RunningServer::get(const std::string& target, const std::string& headLines) const {
  return TestBrowser::exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headLines + "\r\n");
}

std::string RunningServer::shut_down() const { return get("/lanternhop-shutdown?secretkey=" + global_.secretKey); }

bool RunningServer::wait_until_returned(std::chrono::milliseconds timeout) const {
  // The wait gives an empty optional at the timeout, so having a value at all means that
  // run_server has returned.
  return returned_.wait_for(timeout).has_value();
}

}  // namespace lanternhop::testing

// Linux stand-in for the Mac "open" command: xdg-open, detached through a double
// fork so that nothing waits for the browser and no zombie is left behind.
#include "foundation/browser_launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "foundation/console_log.h"
#include "foundation/program_search.h"
#include "foundation/stop_signals.h"

namespace lanternhop {

std::string browser_start_url(int port) { return "http://localhost:" + std::to_string(port) + "/"; }

void launch_browser(int port) {
  std::string url = browser_start_url(port);
  std::optional<std::string> program = find_program_on_path("xdg-open");
  if (!program) {
    log_info("Open " + url + " in your web browser to play.");
    return;
  }
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  std::string arg0 = "xdg-open";
  std::vector<char*> argv = {arg0.data(), url.data(), nullptr};
  const char* file = program->c_str();

  pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "start xdg-open");
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The browser gets the signals the program reads on a thread of its own.
      unblock_stop_signals();
      ::execv(file, argv.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    throw std::system_error(EAGAIN, std::generic_category(), "start xdg-open");
}

}  // namespace lanternhop

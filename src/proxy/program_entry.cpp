// The process entry; relies on the two run modes and the resources-directory
// wrapper.
#include "proxy/program_entry.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/console_log.h"
#include "foundation/heap_memory.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/resources_directory.h"
#include "foundation/process_end.h"
#include "foundation/stop_signals.h"
#include "proxy/bot_script_mode.h"
#include "proxy/proxy_mode.h"

namespace lanternhop {
namespace {

// A desktop session starts programs with a soft limit of 1024 descriptors under a
// much higher hard one; a server uses what it is allowed, so that its own bounds,
// not the soft limit, decide when browsers are turned away. Left as it is when the
// system refuses.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::optional<std::string> bot_script_argument(const std::vector<std::string>& arguments) {
  if (arguments.size() == 2 && arguments[0] == "--runbotscript") return arguments[1];
  return std::nullopt;
}

void run_program(const std::vector<std::string>& arguments) {
  // Before anything opens a file, which could otherwise take a closed stream's number.
  hold_closed_console_streams();
  // Before any thread starts, so that every thread inherits the mask.
  block_stop_signals();
  tune_memory_allocator();
  raise_open_file_limit();
  try {
    StopSignal stop;
    start_stop_signal_reader(stop);
    in_resources_directory([&] {
      std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
      if (std::optional<std::string> script = bot_script_argument(arguments))
        run_bot_script_mode(*script, stop);
      else
        runLanternhop(stop);
    });
  } catch (const std::exception& error) {
    write_console_error_line("lanternhop: " + error_text(error));
    end_process(EXIT_FAILURE);
  }
  log_info("Done! (main finished)");
  end_process(EXIT_SUCCESS);
}

}  // namespace lanternhop

// The process entry; relies on the two run modes and the resources-directory
// wrapper.
#include "proxy/program_entry.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/console_log.h"
#include "foundation/heap_memory.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/resources_directory.h"
#include "foundation/secret_mask.h"
#include "proxy/bot_script_mode.h"
#include "proxy/proxy_mode.h"

namespace lanternhop {
namespace {

// Output is flushed first: _Exit flushes nothing.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

std::optional<std::string> bot_script_argument(const std::vector<std::string>& arguments) {
  if (arguments.size() == 2 && arguments[0] == "--runbotscript") return arguments[1];
  return std::nullopt;
}

void run_program(const std::vector<std::string>& arguments) {
  tune_memory_allocator();
  try {
    in_resources_directory([&] {
      std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
      if (std::optional<std::string> script = bot_script_argument(arguments))
        run_bot_script_mode(*script);
      else
        runLanternhop();
    });
  } catch (const std::exception& error) {
    std::string line = "lanternhop: " + mask_secrets(error_text(error)) + "\n";
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    end_process(EXIT_FAILURE);
  }
  log_info("Done! (main finished)");
  end_process(EXIT_SUCCESS);
}

}  // namespace lanternhop

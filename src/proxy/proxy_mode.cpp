// Proxy mode; relies on the server main, the two request handlers, the data-file
// update with its conversion run, and the text form reader for the port.
#include "proxy/proxy_mode.h"

#include <filesystem>

#include "foundation/atomic_file_write.h"
#include "foundation/console_log.h"
#include "foundation/database_access.h"
#include "foundation/environment.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/secret_mask.h"
#include "foundation/text_form.h"
#include "proxy/browser_request_handler.h"
#include "proxy/chat_road.h"
#include "proxy/datafile_update.h"
#include "proxy/log_archive_compression.h"
#include "scripting/datafile_script.h"

namespace lanternhop {

PortSource listen_port_setting() {
  std::optional<std::string> value = lookup_env("LANTERNHOP_PORT");
  if (!value) return [] { return kDefaultPort; };
  return [text = *value] { return read_e<int>(text); };
}

void make_working_directories() {
  for (const char* directory : kWorkingDirectories) std::filesystem::create_directories(directory);
}

void prepare_working_directories() {
  std::error_code unreadable;
  if (!std::filesystem::is_regular_file(kRequiredScript, unreadable)) {
    log_warning("Trying to start without required files in the \"scripts\" directory.");
    log_warning("  Did you unzip the files correctly?");
    return;
  }
  log_info("Starting...");
  make_working_directories();
}

void runLanternhop(const StopSignal& stop) {
  try {
    remove_stale_temp_files_at_start();
    remove_stale_archive_files();
    prepare_working_directories();
    PortSource port = listen_port_setting();
    ServerCollaborators collaborators;
    collaborators.updateDataFiles = [] { update_datafiles_now(run_update_datafiles_script); };
    collaborators.stop = stop;
    run_server(handleBrowserRequest, handleChatRequest, port, collaborators);
  } catch (const DataDirectoryInUse&) {
    // Not this run failing but another one's directory: the program says so and fails.
    throw;
  } catch (const std::exception& error) {
    log_debug(mask_secrets("runLanternhop exception: " + error_text(error)));
  }
}

}  // namespace lanternhop

// State files: text-form string maps in the state directory, written atomically,
// with one lock per file name for read-change-write cycles.
#include "game/state_file.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "foundation/atomic_file_write.h"
#include "foundation/console_log.h"
#include "foundation/data_directories.h"
#include "foundation/file_bytes.h"
#include "foundation/lanternhop_exception.h"
#include "foundation/safe_file_name.h"
#include "foundation/text_form.h"

namespace lanternhop {
namespace {

constexpr const char* kStateKind = "state";

// The lock of one state file name. The table only grows: it holds one entry per
// character whose chat state was touched. Never destroyed, as detached threads
// may still use it while the process exits.
std::mutex& file_lock(const std::string& file_name) {
  static std::mutex& table_lock = *new std::mutex;
  static auto& table = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard guard(table_lock);
  auto& slot = table[file_name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}


}  // namespace

std::string chat_state_file_name(const std::string& character) {
  require_safe_file_name(character);
  return "chat-" + character + ".state";
}

StateSet read_state_file(const std::string& file_name) {
  require_safe_file_name(file_name);
  std::optional<std::string> text = read_file_bytes_if_exists(path_for_kind(kStateKind, file_name));
  if (!text) {
    log_info("State file " + file_name + " does not already exist.");
    return {};
  }
  std::optional<StateSet> map = read_maybe<StateSet>(*text);
  if (!map) throw LanternhopException::Internal("State file " + file_name + " does not hold a string map");
  return *map;
}

void write_state_file(const std::string& file_name, const std::string& text) {
  require_safe_file_name(file_name);
  write_file_atomically(path_for_kind(kStateKind, file_name), directory_for_kind(kStateKind), text);
}

StateSet update_state_file(const std::string& file_name, const std::function<void(StateSet&)>& change) {
  require_safe_file_name(file_name);
  std::lock_guard guard(file_lock(file_name));
  StateSet map = read_state_file(file_name);
  change(map);
  write_state_file(file_name, text_form(map));
  return map;
}

}  // namespace lanternhop

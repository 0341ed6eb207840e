/*
 * Builds the shared process record in layers, each outer function adding one step. The outermost
 * starts the log channels, the next reads the environment settings, and the innermost fills the
 * record field by field. The chat-log database is handed to its writer thread, so the record holds
 * no database handle, just two closures that queue work for it and close it. An exception at any
 * step leaves the caller without a record.
 */
#include "proxy/global_state.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "foundation/chat_log_writer.h"
#include "foundation/database_access.h"
#include "foundation/environment.h"
#include "foundation/text_log_file.h"
#include "foundation/text_logs.h"
#include "proxy/database_writer.h"

namespace lanternhop {
namespace {

bool initial_use_slow_http(const std::function<bool()>& useHttp10) {
  // An unset variable equals neither string, so it falls through to the callback, as does any
  // other text such as "true" or "01".
  std::optional<std::string> forced = lookup_env("LANTERNHOP_USE_HTTP10");
  if (forced == "1") return true;
  if (forced == "0") return false;
  return useHttp10();
}

}  // namespace

Database open_chat_log_database() {
  Database db = open_database("sqlite3 chatlog", "chat-log.sqlite3");
  for (const char* create : kChatLogTables) db_exec(db, create);
  return db;
}

std::string make_secret_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for the secret key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first, so byte 0x3A gives "3a"; sixteen bytes make 32 digits.
    key += kHex[b >> 4];
    key += kHex[b & 0xF];
  }
  return key;
}

GlobalRefStuff setup_global_state(const EnvironmentSettings& settings, const std::function<bool()>& useHttp10,
                                  const std::filesystem::path& textLogDirectory) {
  GlobalRefStuff global;
  global.timingDepth = Cell<std::int64_t>(0);
  global.luaScriptingBlocked = Cell<bool>(false);
  open_text_logs(global, textLogDirectory);
  global.secretKey = make_secret_key();
  // The argument is evaluated first, so a failed open or CREATE throws before the writer is
  // started.
  DatabaseQueue chatLogQueue = start_database_writer("lhn:chatlogchan", open_chat_log_database());
  global.queueChatLogAction = [chatLogQueue](DatabaseAction action) { chatLogQueue.push(std::move(action)); };
  global.closeChatLog = [chatLogQueue] { return close_through_writer(chatLogQueue); };
  global.useSlowHttp = Cell<bool>(initial_use_slow_http(useHttp10));
  // That is 16 hours 40 minutes before now, so the record starts with an update that already looks
  // old.
  global.lastDataFileUpdate = Cell<Time>(std::chrono::system_clock::now() - std::chrono::seconds(60000));
  global.environmentSettings = settings;
  return global;
}

GlobalRefStuff make_global_state(const std::function<bool()>& useHttp10,
                                 const std::filesystem::path& textLogDirectory) {
  return setup_global_state(read_environment_settings(), useHttp10, textLogDirectory);
}

ProcessLogState setup_log_channels_and_global_state(const std::function<bool()>& useHttp10,
                                                    const std::filesystem::path& textLogDirectory) {
  LogChannels channels = setup_log_channels();
  return ProcessLogState{channels, make_global_state(useHttp10, textLogDirectory)};
}

}  // namespace lanternhop

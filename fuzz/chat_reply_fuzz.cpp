// Any bytes as a chat reply from the game: classifying it and inserting its rows
// into an in-memory chat log never crashes and never lets an error escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/chat_log_writer.h"
#include "foundation/console_log.h"
#include "foundation/database_access.h"
#include "foundation/sqlite_binding.h"

namespace {

void drop_line(const std::string&) {}

lanternhop::Database& chat_database() {
  static lanternhop::Database* db = [] {
    auto* d = new lanternhop::Database(lanternhop::sqlite::open(":memory:"));
    for (const char* sql : lanternhop::kChatLogTables) lanternhop::db_exec(*d, sql);
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lanternhop::set_console_sink(&drop_line);
  lanternhop::RefType ref;
  // The writer thread is replaced by running each action at once, as it would.
  ref.globalRefs.queueChatLogAction = [](lanternhop::DatabaseAction action) {
    try {
      action(chat_database());
    } catch (const std::exception&) {
      // The writer reports a failed action and goes on; only a crash is a finding.
    }
  };
  lanternhop::log_chat_response(ref, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

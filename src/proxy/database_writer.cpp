#include "proxy/database_writer.h"

#include <memory>

#include "foundation/console_log.h"
#include "foundation/labelled_thread.h"
#include "foundation/lanternhop_exception.h"

namespace lanternhop {

DatabaseQueue start_database_writer(const std::string& label, Database db) {
  DatabaseQueue queue;
  auto database = std::make_shared<Database>(std::move(db));
  fork_labelled(label, [label, queue, database] {
    for (;;) {
      DatabaseAction action = queue.pop();
      try {
        action(*database);
      } catch (...) {
        log_warning(label + " exception: " + error_text(std::current_exception()));
      }
    }
  });
  return queue;
}

}  // namespace lanternhop

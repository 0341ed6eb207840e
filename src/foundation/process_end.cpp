/*
 * Both exits use _Exit, which skips static destructors and atexit handlers; end_process releases
 * the held console lines before flushing the streams, so that they are flushed too.
 */
#include "foundation/process_end.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/console_log.h"

namespace lanternhop {

void end_process(int status) {
  flush_held_console_lines();
  std::fflush(nullptr);
  std::_Exit(status);
}

void end_process_at_once(int status) { std::_Exit(status); }

}  // namespace lanternhop

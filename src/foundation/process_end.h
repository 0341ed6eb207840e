// The end of the process: every way out goes through here, so that nothing the
// console holds is lost and no static is destroyed under a thread still at work.
#pragma once

namespace lanternhop {

// Writes the held console lines (their summaries) and whatever waits in the
// output streams, then ends the process with `status` at once, running no static
// destructor: detached threads may still be at work.
[[noreturn]] void end_process(int status);

// For an end that nothing may hold up, such as a console nobody reads: ends the
// process with `status` at once, writing nothing that could wait (what the console
// holds and what waits in the output streams is dropped).
[[noreturn]] void end_process_at_once(int status);

}  // namespace lanternhop

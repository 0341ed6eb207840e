// How the program's heap holds on to memory: the allocator's settings, made once at
// the start, and the return of its free pages to the system after large work.
// Relies on glibc's malloc.
#pragma once

#include <cstddef>

namespace lanternhop {

// Work on this many bytes of outside input (a request's form, say) and more is
// large: once it is let go, return_free_memory.
inline constexpr std::size_t kLargeWorkBytes = 1u << 20;

// Four arenas, each keeping up to 2 MiB free at its top, and blocks of 1 MiB and
// more mapped on their own (given back as soon as they are freed). Call it before
// any thread starts.
void tune_memory_allocator();

// Gives the free pages of every arena back to the system, also those between
// blocks still in use, which the allocator keeps otherwise. Takes a moment in
// proportion to the heap: call it once large work has been let go (a huge form,
// a collection that freed much), not after every request. Thread-safe.
void return_free_memory();

}  // namespace lanternhop

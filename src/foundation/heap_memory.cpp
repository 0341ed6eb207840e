// The allocator's settings and the return of free heap pages, through glibc's
// mallopt and malloc_trim.
#include "foundation/heap_memory.h"

#include <malloc.h>

namespace lanternhop {

// glibc's defaults hand freed memory back to the system eagerly: the buffers of every
// page, freed by one thread and needed again a moment later by the next, then cost
// madvise calls and page faults each time. Four arenas, each keeping up to 2 MiB free
// at its top, bound what is kept instead; blocks of 1 MiB and more are mapped on their
// own and returned when freed. What many smaller blocks of one large piece of work
// leave free between blocks in use stays until return_free_memory.
void tune_memory_allocator() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void return_free_memory() { malloc_trim(0); }

}  // namespace lanternhop

#pragma once
// The process's heap, set up for a program whose threads build and free many megabytes of small
// objects at a time.
#include <cstddef>

namespace win::host {

// Every thread then allocates from the one main heap, which grows ahead in steps of `step` bytes,
// keeps up to twice that free rather than give it back, serves buffers below `step` itself, and
// is offered to the kernel for large pages. Its first `mappedAtStart` bytes are mapped at once, so
// that they take no fault when first touched. Call it first in main, before any thread starts;
// it is advice throughout: a host or an allocator that does not take it runs as before.
//
// Why: a thread of its own heap grows it a page at a time (a call each) and hands freed memory
// back when the top of it is free, so a thread that fills and frees a few megabytes again and
// again pays a host call and a fault for each page, each time.
void PrepareHeap(std::size_t step, std::size_t mappedAtStart);

}  // namespace win::host

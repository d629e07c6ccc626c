// Allocator settings of a long-running process.
#pragma once

namespace vek {

// Keeps memory that a burst freed inside the allocator for the next burst
// instead of handing it back to the kernel: the free top of a heap is given
// back only beyond 16 MiB, and blocks up to 8 MiB come from the heaps rather
// than from a mapping of their own (which is unmapped again on free). A page
// the kernel hands out afresh costs a page fault on its first touch; on a
// busy packet path that fault, not the work, is the slow call (thousands of
// reported shadows queued for the database, then written and freed, grow
// and shrink the heaps of the threads that queued them). The price is that
// the process keeps up to that much freed memory per heap resident.
//
// glibc's own defaults move towards similar limits once the process has
// freed a large block; this fixes them from the start. In builds that
// allocate through mimalloc (every build without a sanitizer) it tells
// mimalloc the same: freed pages stay committed, and a thread's first
// segments are committed whole when taken. Call before other threads start.
// False when the allocator refused a setting (another allocator, as under a
// sanitizer, may not know them); nothing else changes.
bool RetainFreedHeap();

}  // namespace vek

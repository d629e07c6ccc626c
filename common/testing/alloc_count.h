// Counts heap allocations for the benchmarks that report them: linking
// vek_testing_alloc_count replaces the program's operator new (and the
// matching deletes) with ones that count each call on the calling thread.
// Link it only into a benchmark that reports allocations.
#pragma once

#include <cstdint>

namespace vek::testing {

// The calls of operator new the calling thread has made so far; take the
// difference around the measured calls.
int64_t ThreadAllocations();

}  // namespace vek::testing

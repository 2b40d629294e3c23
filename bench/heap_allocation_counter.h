#ifndef QUORLIS_BENCH_HEAP_ALLOCATION_COUNTER_H
#define QUORLIS_BENCH_HEAP_ALLOCATION_COUNTER_H

namespace bench {

// Heap allocations of the whole program so far. A benchmark that links the counter gets the C
// allocator's entry points (malloc, calloc, realloc, aligned_alloc, posix_memalign) replaced by
// counting ones that forward to the C library; operator new and Eigen's aligned allocator both
// pass through them.
long heapAllocationCount();

}  // namespace bench

#endif

#ifndef QUORLIS_BENCH_HEAP_ALLOCATIONS_H
#define QUORLIS_BENCH_HEAP_ALLOCATIONS_H

// The heap allocations of the whole program so far. Linking this counter interposes the C
// allocator (malloc, calloc, realloc, aligned_alloc, posix_memalign), which operator new and
// Eigen's aligned allocator both use, and forwards every call to the C library.
long heapAllocationCount();

#endif

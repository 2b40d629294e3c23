#ifndef QUORLIS_BENCH_HEAP_ALLOCATION_COUNTER_H
#define QUORLIS_BENCH_HEAP_ALLOCATION_COUNTER_H

#include <benchmark/benchmark.h>

namespace bench {

// Heap allocations of the whole program so far. A benchmark that links the counter gets the C
// allocator's entry points (malloc, calloc, realloc, aligned_alloc, posix_memalign) replaced by
// counting ones that forward to the C library; operator new and Eigen's aligned allocator both
// pass through them.
long heapAllocationCount();

// Reports the heap allocations since `before`, per iteration, as the counter "allocations".
inline void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(heapAllocationCount() - before), benchmark::Counter::kAvgIterations);
}

// Times `call` once per iteration after one warm-up call, reporting its allocations per call.
template <class Call>
void measureWithAllocations(benchmark::State& state, Call&& call) {
  call();
  const long before = heapAllocationCount();
  for (auto _ : state) call();
  reportAllocations(state, before);
}

}  // namespace bench

#endif

#pragma once

// Heap allocations made by the process so far. Benchmarks that link alloc_counter.cpp count
// every operator new, to show that a hot path allocates nothing per frame or per tick.
long long allocation_count();

// Heap allocation counting for the performance tools. Linking alloc_count.cpp replaces the
// global operator new and delete of the whole program with versions that count every
// allocation, per thread and in total, and then defer to malloc and free.
#pragma once

#include <cstdint>

namespace veskar::bench {

struct allocCounts {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
};

// Allocations made by the calling thread so far.
allocCounts threadAllocations();
// Allocations made by every thread so far.
allocCounts processAllocations();

}  // namespace veskar::bench

// Replaces the global allocation functions. Every form of operator new funnels into
// countedAllocate, every form of delete into free; the aligned forms use aligned_alloc.
#include "common/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace veskar::bench {
namespace {

// Plain integers are enough here: a thread touches its own copy alone, so threadAllocations()
// needs no atomics. To measure a stretch of code, read it before and after on the same thread and
// subtract.
thread_local std::uint64_t threadCount = 0;
thread_local std::uint64_t threadBytes = 0;
// Relaxed order keeps each sum exact, but the two are separate atomics: a reader may see an
// allocation in totalCount before its bytes reach totalBytes.
std::atomic<std::uint64_t> totalCount{0};
std::atomic<std::uint64_t> totalBytes{0};

// Counts the size asked for, before the allocation is tried, so a request that then fails is
// counted too. Deletes never lower the figures. It must not allocate itself, or it would re-enter
// operator new.
void record(std::size_t size) {
    ++threadCount;
    threadBytes += size;
    totalCount.fetch_add(1, std::memory_order_relaxed);
    totalBytes.fetch_add(size, std::memory_order_relaxed);
}

void* countedAllocate(std::size_t size) {
    record(size);
    // malloc(0) may return null, which the check below would take for exhausted memory. One byte
    // is requested instead, while record() has counted 0 bytes.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* countedAllocateAligned(std::size_t size, std::align_val_t align) {
    record(size);
    const std::size_t alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    // For 100 bytes at alignment 64, rounded is (100 + 63) / 64 * 64 = 128. A size of 0 rounds to
    // 0, so one whole alignment unit is requested.
    void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

allocCounts threadAllocations() {
    return {threadCount, threadBytes};
}

allocCounts processAllocations() {
    return {totalCount.load(std::memory_order_relaxed), totalBytes.load(std::memory_order_relaxed)};
}

}  // namespace veskar::bench

using veskar::bench::countedAllocate;
using veskar::bench::countedAllocateAligned;

void* operator new(std::size_t size) {
    return countedAllocate(size);
}
void* operator new[](std::size_t size) {
    return countedAllocate(size);
}
// The nothrow forms must turn bad_alloc into null here, because an exception leaving a noexcept
// function ends the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return countedAllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return countedAllocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return countedAllocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return countedAllocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

// free takes memory from malloc and from aligned_alloc alike, so no delete form needs its size or
// alignment argument.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

// Memory for the engine's large scratch buffers in whole huge pages where the system offers them through
// madvise. The first write to a buffer then faults in 2 MB at a time instead of 4 KB: a fault is expensive
// (a thousand times more so in some virtual machines), and a state's buffers span tens of megabytes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace whisper {

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T) - kHugePage) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    // Map one huge page more than needed and keep the part from a huge-page boundary: every whole huge
    // page of the block can be one, and the tail past the last one takes small pages (no memory is
    // spent rounding the block up).
    const size_t length = mapped_length(n);
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const uintptr_t tail = start + length + kHugePage - (aligned + length); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint: refused means small pages
    return reinterpret_cast<T*>(aligned);
  }

  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePage) return ::operator delete(p);
    ::munmap(p, mapped_length(n));
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }

 private:
  static constexpr size_t kPage = 4096;
  static size_t mapped_length(size_t n) { return (n * sizeof(T) + kPage - 1) & ~(kPage - 1); }
};

}  // namespace whisper

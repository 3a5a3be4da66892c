// Counts heap allocations made on the current thread, for tests that prove a hot path does
// not allocate. A test program that includes this header must invoke
// KESTROVA_COUNT_ALLOCATIONS() once at namespace scope: it replaces the global operator new
// and delete of that program only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestrova::testing {

// While true, allocations on this thread are added to g_allocations.
inline thread_local bool g_counting = false;
inline thread_local int g_allocations = 0;

inline void* CountedAllocate(std::size_t n) {
  if (g_counting) ++g_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void* CountedAllocateNoThrow(std::size_t n) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace kestrova::testing

// GCC sees malloc behind operator new and warns about the matching free in operator delete.
#define KESTROVA_COUNT_ALLOCATIONS()                                                      \
  _Pragma("GCC diagnostic push")                                                          \
      _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"") void*                 \
      operator new(std::size_t n) {                                                       \
    return ::kestrova::testing::CountedAllocate(n);                                       \
  }                                                                                       \
  void* operator new[](std::size_t n) { return ::kestrova::testing::CountedAllocate(n); } \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                     \
    return ::kestrova::testing::CountedAllocateNoThrow(n);                                \
  }                                                                                       \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                   \
    return ::kestrova::testing::CountedAllocateNoThrow(n);                                \
  }                                                                                       \
  void operator delete(void* p) noexcept { std::free(p); }                                \
  void operator delete[](void* p) noexcept { std::free(p); }                              \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                   \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                 \
  void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }         \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }       \
  _Pragma("GCC diagnostic pop") using ::kestrova::testing::g_allocations;                 \
  using ::kestrova::testing::g_counting

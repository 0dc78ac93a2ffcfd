/*
 * Tallies heap requests per thread as a count, a byte total and the largest size. Requests reach
 * note_alloc either through a hook in the AddressSanitizer runtime or through replaced operator
 * new forms that allocate with malloc or aligned_alloc. AllocScope stores the first two totals
 * when it opens and subtracts them later; as the totals are thread-local, a scope must be read on
 * the thread that opened it.
 */
#include "base/testing/alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace {

// Plain integers with constant initial values need no operator new to set up, so counting inside
// it cannot recurse.
thread_local uint64_t t_allocs = 0;
thread_local uint64_t t_bytes = 0;
thread_local uint64_t t_largest = 0;

void note_alloc(std::size_t n) {
  ++t_allocs;
  t_bytes += n;
  if (n > t_largest) t_largest = n;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer runtime owns operator new; it calls these hooks on every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void on_malloc(const volatile void*, std::size_t n) { note_alloc(n); }
void on_free(const volatile void*) {}

// Runs during static initialization; requests made before that go uncounted.
const bool g_hooked = [] { return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0; }();

}  // namespace

#else

namespace {

void* counted_alloc(std::size_t n, std::size_t align) {
  note_alloc(n);
  // The tally already holds the true size 0. Asking for 1 byte keeps malloc from answering with
  // null, which the throwing forms would report as bad_alloc.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 *
  // 64 = 128, while the tally keeps 100.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// Every delete form can call free, since it releases memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif

namespace base::testing {

uint64_t allocation_count() {
#if defined(__SANITIZE_ADDRESS__)
  (void)g_hooked;
#endif
  return t_allocs;
}

uint64_t allocated_bytes() { return t_bytes; }

// A maximum cannot be had by subtraction, so opening a scope resets it, also for an outer scope
// still open on this thread.
AllocScope::AllocScope() : start_count_(allocation_count()), start_bytes_(allocated_bytes()) { t_largest = 0; }

uint64_t AllocScope::count() const { return allocation_count() - start_count_; }
uint64_t AllocScope::bytes() const { return allocated_bytes() - start_bytes_; }
uint64_t AllocScope::largest() const { return t_largest; }

}  // namespace base::testing

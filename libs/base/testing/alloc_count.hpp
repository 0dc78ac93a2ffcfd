#pragma once
// Counts the heap allocations made by the calling thread, to show that a hot path allocates nothing or that
// a decoder reserves no more than its input pays for. Under AddressSanitizer it listens through the
// sanitizer's allocation hook; otherwise linking it replaces the global operator new/delete with counting
// versions over malloc/free. A program holds only one such counter: use this one.
#include <cstddef>
#include <cstdint>

namespace base::testing {

// Allocations and bytes requested by this thread since it started.
uint64_t allocation_count();
uint64_t allocated_bytes();

class AllocScope {
 public:
  AllocScope();
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;

  // Allocations (and bytes requested) by this thread since the scope opened.
  uint64_t count() const;
  uint64_t bytes() const;
  // The largest single request by this thread since the most recent scope on this thread opened.
  uint64_t largest() const;

 private:
  uint64_t start_count_;
  uint64_t start_bytes_;
};

}  // namespace base::testing

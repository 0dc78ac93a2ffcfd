#pragma once
// Counts the heap allocations made by the calling thread while a scope is open, to show that a hot path
// allocates nothing. Under AddressSanitizer it listens through the sanitizer's allocation hook; otherwise it
// replaces the global operator new.
#include <cstddef>

namespace vorta::testing {

class AllocScope {
 public:
  AllocScope();
  ~AllocScope();
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;

  // Allocations by this thread since the scope opened.
  std::size_t count() const;

 private:
  std::size_t start_;
};

}  // namespace vorta::testing

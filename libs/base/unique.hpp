#pragma once
// The one owner of a C library's object: `base::Unique<T, free_fn>` is a std::unique_ptr whose deleter calls the
// library's own release function (`g_object_unref`, `XFree`, `pa_context_unref`, `curl_easy_cleanup` ...), never
// with a null pointer. File descriptors have their own owner, `base::Fd`.
//
//   using Bytes = base::Unique<GBytes, g_bytes_unref>;
//   Bytes b{g_bytes_new(data, size)};
#include <memory>

namespace base {

template <class T, auto Free>
struct FreeWith {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};

template <class T, auto Free>
using Unique = std::unique_ptr<T, FreeWith<T, Free>>;

}  // namespace base

#pragma once
// The one owner of a C library's object: `base::Unique<T, free_fn>` is a std::unique_ptr whose deleter calls the
// library's own release function (`g_object_unref`, `XFree`, `pa_context_unref`, `curl_easy_cleanup` ...), never
// with a null pointer. A release function that is not a plain function of the pointer (a macro, one taking the
// pointer's address) is given as a lambda, in a .cpp only: a lambda's type differs in every file.
//
//   using Bytes = base::Unique<GBytes, g_bytes_unref>;
//   Bytes b{g_bytes_new(data, size)};
//   using Frame = base::Unique<AVFrame, [](AVFrame* f) { av_frame_free(&f); }>;
//
// Handles that are values (X11 XIDs, GLib source ids) have `base::Handle` (handle.hpp); file descriptors have
// `base::Fd`.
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

// The release function of a C++ object handed to a C library as user data that the library frees through a
// callback (a GDestroyNotify):
//   g_bytes_new_with_free_func(s->data(), s->size(), base::delete_as<std::string>, s.release());
template <class T>
void delete_as(void* p) noexcept {
  delete static_cast<T*>(p);
}

}  // namespace base

#pragma once
// The one owner of a C handle that is a value rather than a pointer: an X11 pixmap, window or mode, a GLib
// source id, a GL object name, a shared-memory segment. `Free` is the library's release function (named; a
// lambda only in a .cpp), called as `Free(handle)`, or as `Free(context, handle)` when releasing needs the
// `Context` the handle was made with (the X11 connection). Never called for the `Empty` value.
//
//   using Pixmap = base::Handle<::Pixmap, XFreePixmap, Display*>;
//   Pixmap p{display, XCreatePixmap(display, root, width, height, depth)};
//   using Source = base::Handle<guint, g_source_remove>;
//   Source tick{g_timeout_add(20, on_tick, nullptr)};
//
// Pointers to a library's objects have `base::Unique` (unique.hpp); file descriptors have `base::Fd`.
#include <type_traits>
#include <utility>

namespace base {

template <class H, auto Free, class Context = void, H Empty = H{}>
class Handle {
  static constexpr bool kHasContext = !std::is_void_v<Context>;
  struct NoContext {};
  using Ctx = std::conditional_t<kHasContext, Context, NoContext>;

 public:
  Handle() = default;
  explicit Handle(H h) requires(!kHasContext) : h_(h) {}
  Handle(Ctx context, H h) requires kHasContext : context_(context), h_(h) {}
  Handle(Handle&& other) noexcept : context_(other.context_), h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      context_ = other.context_;
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  H get() const { return h_; }
  Ctx context() const requires kHasContext { return context_; }
  explicit operator bool() const { return h_ != Empty; }

  // Gives the handle up without releasing it; the owner is left empty.
  H release() { return std::exchange(h_, Empty); }

  // Releases the handle held (if any), then holds `h` (made with `context`).
  void reset() {
    const H old = release();
    if (old == Empty) return;
    if constexpr (kHasContext) {
      Free(context_, old);
    } else {
      Free(old);
    }
  }
  void reset(H h) requires(!kHasContext) {
    reset();
    h_ = h;
  }
  void reset(Ctx context, H h) requires kHasContext {
    reset();
    context_ = context;
    h_ = h;
  }

 private:
  [[no_unique_address]] Ctx context_{};
  H h_ = Empty;
};

}  // namespace base

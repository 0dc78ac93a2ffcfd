#pragma once
// The BGRA buffers a capture hands on and the pool they come from, whatever the backend that fills them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/unique.hpp"

namespace quon_os::capture {

// Buffers in flight at most per capture.
inline constexpr size_t kQueueDepth = 6;

// BGRA pixels, rows top to bottom, `stride` bytes apart. Shared ownership stands for retain and release: the
// last owner to let go gives the buffer back to its capture's pool (or frees it).
class PixelBuffer {
 public:
  PixelBuffer(uint32_t width, uint32_t height);
  // Pixels kept by `owner` (shared memory of the X server, say), rows `stride` bytes apart; the owner goes with
  // the buffer.
  PixelBuffer(uint32_t width, uint32_t height, uint32_t stride, uint8_t* pixels, std::shared_ptr<void> owner);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t stride() const { return stride_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  const std::shared_ptr<void>& owner() const { return owner_; }

  // Copies the rectangle as packed 8-bit R, G, B into `dst` (w * h * 3 bytes). False, `dst` untouched, when
  // the rectangle does not lie inside the buffer (edges summed in 64 bits).
  bool read_rgb(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst) const;

  // Which frame of which captured picture the pixels show (0: none), kept by the capture that fills the buffer.
  struct Age {
    uint64_t stream = 0;
    uint64_t frame = 0;
  };
  Age age;

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t stride_ = 0;
  // Own pixels (the first constructor), in pages of 2 MiB where the system gives them.
  base::Unique<uint8_t, ::free> bytes_;
  std::shared_ptr<void> owner_;
  uint8_t* data_ = nullptr;
};

// At most `capacity` buffers of one size out at a time. A buffer comes back when its last owner lets go; it is
// handed out again only then. The pool may go before its buffers.
class BufferPool {
 public:
  // Makes a buffer of width x height; null when it cannot.
  using Make = std::function<std::unique_ptr<PixelBuffer>(uint32_t width, uint32_t height)>;
  // Buffers of plain memory unless `make` is given.
  explicit BufferPool(size_t capacity = kQueueDepth, Make make = {});
  // A free buffer of that size (kept ones of another size are dropped), or null when all are held or a new one
  // could not be made. The most recently returned one comes first.
  std::shared_ptr<PixelBuffer> acquire(uint32_t width, uint32_t height);
  // Buffers out right now.
  size_t held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Make make_;
};

}  // namespace quon_os::capture

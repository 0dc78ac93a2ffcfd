#include "quon_os/pixel_buffer.hpp"

#include <libyuv/convert_from_argb.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace quon_os::capture {

namespace {

// Zeroed memory for n bytes of pixels. A frame of 2 MiB or more is asked for in pages of that size (transparent
// huge pages, where the system has them on request): the encoder's conversion and the copies read a frame's
// 8 MB in one pass, and in pages of 4 KiB every 4 KiB of them costs a walk of the page tables. The advice is
// given before the first write, which is when the pages are made.
uint8_t* pixel_memory(size_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t align = n >= kHuge ? kHuge : 64;
  const size_t size = (std::max<size_t>(n, 1) + align - 1) / align * align;  // a multiple of the alignment
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) throw std::bad_alloc();
  if (align == kHuge) (void)madvise(p, size, MADV_HUGEPAGE);  // a hint: small pages otherwise
  std::memset(p, 0, n);
  return static_cast<uint8_t*>(p);
}

}  // namespace

PixelBuffer::PixelBuffer(uint32_t width, uint32_t height)
    : width_(width),
      height_(height),
      stride_(width * 4),
      bytes_(pixel_memory(static_cast<size_t>(width) * height * 4)),
      data_(bytes_.get()) {}

PixelBuffer::PixelBuffer(uint32_t width, uint32_t height, uint32_t stride, uint8_t* pixels, std::shared_ptr<void> owner)
    : width_(width), height_(height), stride_(stride), owner_(std::move(owner)), data_(pixels) {}

bool PixelBuffer::read_rgb(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst) const {
  if (uint64_t{x} + w > width_ || uint64_t{y} + h > height_ || dst == nullptr) return false;
  if (w == 0 || h == 0) return true;
  // libyuv's ARGB is B, G, R, A in memory and its RAW is R, G, B: the conversion wanted, with SIMD rows.
  const uint8_t* src = data_ + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
  libyuv::ARGBToRAW(src, static_cast<int>(stride_), dst, static_cast<int>(w * 3), static_cast<int>(w),
                    static_cast<int>(h));
  return true;
}

struct BufferPool::State {
  std::mutex mu;
  size_t capacity = 0;
  size_t out = 0;
  std::vector<std::unique_ptr<PixelBuffer>> free;
};

BufferPool::BufferPool(size_t capacity, Make make) : state_(std::make_shared<State>()), make_(std::move(make)) {
  state_->capacity = capacity;
}

std::shared_ptr<PixelBuffer> BufferPool::acquire(uint32_t width, uint32_t height) {
  std::unique_ptr<PixelBuffer> buf;
  {
    std::lock_guard lock(state_->mu);
    if (state_->out >= state_->capacity) return nullptr;
    std::erase_if(state_->free, [&](const auto& b) { return b->width() != width || b->height() != height; });
    if (!state_->free.empty()) {
      buf = std::move(state_->free.back());
      state_->free.pop_back();
    }
    ++state_->out;
  }
  if (!buf) {
    buf = make_ ? make_(width, height) : std::make_unique<PixelBuffer>(width, height);
    if (!buf) {
      std::lock_guard lock(state_->mu);
      --state_->out;
      return nullptr;
    }
  }
  // The last owner's release puts the buffer back; the mutex orders its reads before our next writes.
  return std::shared_ptr<PixelBuffer>(buf.release(), [state = state_](PixelBuffer* b) {
    std::unique_ptr<PixelBuffer> back(b);
    std::lock_guard lock(state->mu);
    --state->out;
    if (state->free.size() < state->capacity) state->free.push_back(std::move(back));
  });
}

size_t BufferPool::held() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

}  // namespace quon_os::capture

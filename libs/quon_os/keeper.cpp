#include "quon_os/keeper.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <utility>

namespace quon_os::capture {

namespace {

// The rows of a width x height buffer, scaled from a picture of pw x ph, that the picture's changes reach: full
// rows, since libyuv's bilinear scaler gives a clipped band the pixels of the whole image only when the band
// spans whole rows (a band clipped in x differs at a scale of exactly one half).
damage::Damage scaled_rows(const damage::Damage& d, uint32_t pw, uint32_t ph, uint32_t width, uint32_t height) {
  damage::Damage out;
  if (d.whole()) {
    out.add_all();
    return out;
  }
  for (const damage::Rect& r : d.rects()) {
    const damage::Rect c = damage::scaled_cover(r, pw, ph, width, height);
    if (!c.empty()) out.add(damage::Rect{0, c.y, static_cast<uint16_t>(std::min<uint32_t>(width, 65535)), c.h});
  }
  return out;
}

}  // namespace

Keeper::Keeper(size_t buffers, BufferPool::Make make) : pool_(buffers, std::move(make)) {}

void Keeper::reset() {
  // A history of its own: no buffer's age counts any more.
  picture_ = damage::History();
  pending_ = damage::Damage::all();
  last_handed_ = 0;
  last_.reset();
}

void Keeper::set_picture(const uint8_t* data, uint32_t stride, uint32_t width, uint32_t height) {
  reset();
  data_ = data;
  stride_ = stride;
  width_ = width;
  height_ = height;
}

std::shared_ptr<PixelBuffer> Keeper::next(uint32_t width, uint32_t height, const damage::Damage& coming) {
  if (width == 0 || height == 0) return nullptr;
  std::shared_ptr<PixelBuffer> b = pool_.acquire(width, height);
  if (!b) return nullptr;
  const PixelBuffer* from = last_.get();
  // What is coming covers the whole buffer (as a grab of it copies it): nothing to copy first.
  const std::vector<damage::Rect> covered = coming.to_copy(width, height);
  const bool all = covered.size() == 1 && covered[0].w == width && covered[0].h == height;
  if (from != nullptr && from != b.get() && !all && from->width() == width && from->height() == height) {
    const damage::Damage since = picture_.since(b->age.stream, b->age.frame);
    for (const damage::Rect& r : since.to_copy(width, height)) {
      libyuv::ARGBCopy(from->data() + size_t{r.y} * from->stride() + size_t{r.x} * 4, static_cast<int>(from->stride()),
                       b->data() + size_t{r.y} * b->stride() + size_t{r.x} * 4, static_cast<int>(b->stride()), r.w,
                       r.h);
      counts_.copied_bytes += r.area() * 4;
    }
  }
  return b;
}

Keeper::Frame Keeper::commit(std::shared_ptr<PixelBuffer> b, const damage::Damage& written) {
  pending_ = damage::Damage();
  picture_.push(written);
  width_ = b->width();
  height_ = b->height();
  b->age = PixelBuffer::Age{picture_.stream(), picture_.newest()};
  last_ = b;
  return hand_on(std::move(b));
}

void Keeper::changed(const damage::Damage& d) { pending_.add(d); }

bool Keeper::due() const { return !pending_.empty() || last_handed_ == 0; }

void Keeper::update(PixelBuffer& b) {
  const bool same = b.width() == width_ && b.height() == height_;
  const damage::Damage since = picture_.since(b.age.stream, b.age.frame);
  const damage::Damage in_buffer = same ? since : scaled_rows(since, width_, height_, b.width(), b.height());
  for (const damage::Rect& r : in_buffer.to_copy(b.width(), b.height())) {
    if (same) {
      libyuv::ARGBCopy(data_ + size_t{r.y} * stride_ + size_t{r.x} * 4, static_cast<int>(stride_),
                       b.data() + size_t{r.y} * b.stride() + size_t{r.x} * 4, static_cast<int>(b.stride()), r.w, r.h);
    } else {
      libyuv::ARGBScaleClip(data_, static_cast<int>(stride_), static_cast<int>(width_), static_cast<int>(height_),
                            b.data(), static_cast<int>(b.stride()), static_cast<int>(b.width()),
                            static_cast<int>(b.height()), r.x, r.y, r.w, r.h, libyuv::kFilterBilinear);
    }
    counts_.copied_bytes += r.area() * 4;
  }
  b.age = PixelBuffer::Age{picture_.stream(), picture_.newest()};
}

std::optional<Keeper::Frame> Keeper::deliver(uint32_t width, uint32_t height) {
  if (data_ == nullptr || width == 0 || height == 0) return std::nullopt;
  if (!pending_.empty() || picture_.newest() == 0) {
    picture_.push(pending_);
    pending_ = damage::Damage();
  }
  std::shared_ptr<PixelBuffer> buffer = pool_.acquire(width, height);
  if (!buffer) return std::nullopt;
  update(*buffer);
  return hand_on(std::move(buffer));
}

Keeper::Frame Keeper::hand_on(std::shared_ptr<PixelBuffer> b) {
  const uint32_t width = b->width(), height = b->height();
  Frame f;
  // What changed since the last frame handed on, in this buffer's pixels.
  const bool resized = width != last_width_ || height != last_height_;
  const damage::Damage since = resized ? damage::Damage::all() : picture_.since(picture_.stream(), last_handed_);
  f.changed = width == width_ && height == height_ ? since : scaled_rows(since, width_, height_, width, height);
  handed_.push(f.changed);
  f.history = std::make_shared<const damage::History>(handed_);
  f.buffer = std::move(b);
  last_handed_ = picture_.newest();
  last_width_ = width;
  last_height_ = height;
  counts_.frames += 1;
  return f;
}

}  // namespace quon_os::capture

#pragma once
// A shared-memory XImage: the server copies a rectangle of a window straight into our memory (XShmGetImage),
// about a hundred times faster than XGetImage for a whole display. Includes Xlib: include it after the
// headers of other libraries (Xlib defines None, Status, Success... as macros).
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace quon_os::shm_image {

class ShmImage {
 public:
  // An image of width x height at the default visual (32 bits per pixel, BGRX in memory), attached to `d`.
  // The segment is marked for removal at once, so it cannot outlive the process.
  static base::Result<std::unique_ptr<ShmImage>> create(Display* d, uint32_t width, uint32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // Copies the image's size of `drawable` at (x, y) into the image. False on an X error (the rectangle
  // reaches outside the drawable, the connection is gone).
  bool grab(Drawable drawable, int x, int y);

  uint8_t* data() const { return reinterpret_cast<uint8_t*>(image_->data); }
  uint32_t stride() const { return static_cast<uint32_t>(image_->bytes_per_line); }
  uint32_t width() const { return static_cast<uint32_t>(image_->width); }
  uint32_t height() const { return static_cast<uint32_t>(image_->height); }

 private:
  ShmImage() = default;
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
};

}  // namespace quon_os::shm_image

#pragma once
// Grabbing a display's changed rectangles from the X server with MIT-SHM, straight into buffers of shared memory:
// the whole display in one request when the rectangles cover most of it, full-width rows in place when a
// rectangle is wide, each other rectangle through a scratch area the server fills and the rows of which are then
// copied. Includes Xlib: include it after the headers of other libraries.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "quon_os/damage.hpp"
#include "quon_os/x11/capture.hpp"

// Xlib last: its macros (None, Status, Success...) break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace quon_os::capture {

// What the grabs asked of the X server.
struct GrabCounts {
  uint64_t requests = 0;  // XShmGetImage calls
  uint64_t bytes = 0;     // pixel bytes the server wrote
  friend bool operator==(const GrabCounts&, const GrabCounts&) = default;
};

class Grabber {
 public:
  // Grabs of a display of width x height through connection `d` (MIT-SHM, 32 bits per pixel).
  static base::Result<std::unique_ptr<Grabber>> create(Display* d, uint32_t width, uint32_t height);
  // Detaches every segment from the server (buffers still held keep their memory).
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // A buffer of width x height in shared memory the server writes into (a pool's buffer maker); null when the
  // segment cannot be made or attached.
  std::unique_ptr<PixelBuffer> make_buffer(uint32_t width, uint32_t height);

  // Copies the rectangles `wanted` (display-local) of `root` at (x0, y0) into `into`, a buffer of the display's
  // size made by make_buffer. Answers the areas written (at least `wanted`); none on an X error (the display's
  // place changed, the connection went).
  std::optional<damage::Damage> grab(Drawable root, int x0, int y0, const damage::Damage& wanted, PixelBuffer& into);
  // The areas `grab` writes for `wanted`.
  damage::Damage area(const damage::Damage& wanted) const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const GrabCounts& counts() const { return counts_; }

  struct Segment;

 private:
  Grabber() = default;
  // One XShmGetImage of w x h at (x, y) of `root` into `seg`, rows `stride` bytes apart from byte `offset`.
  bool get(Drawable root, int x, int y, uint32_t w, uint32_t h, Segment& seg, size_t offset, uint32_t stride);
  // Detaches the segments whose buffers are gone.
  void sweep();

  Display* d_ = nullptr;
  Visual* visual_ = nullptr;
  unsigned depth_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::unique_ptr<PixelBuffer> scratch_;                             // rectangles before their rows are placed
  std::vector<std::pair<ShmSeg, std::weak_ptr<Segment>>> attached_;  // every segment made, as the server knows it
  GrabCounts counts_;
};

}  // namespace quon_os::capture

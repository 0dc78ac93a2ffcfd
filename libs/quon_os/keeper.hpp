#pragma once
// A captured display's picture and the pool buffers handed on from it, whatever the backend (X11 grabs the damaged
// rectangles; a compositor's stream would copy the rectangles its frames say changed). Each buffer remembers which
// frame of the picture it holds (its age), so a free buffer is brought up to date by copying only what changed
// since, not the whole picture.
//
// Two ways: at the display's own size the backend writes each frame's changes straight into the buffer `next`
// gives (already holding the frame before) and `commit`s it, so a frame that changed whole is written once; a
// capture smaller than the display keeps a picture of the display that the backend writes into
// (`set_picture`, `changed`), and `deliver` scales it into buffers again only in the rows a change reaches.
#include <cstdint>
#include <memory>
#include <optional>

#include "quon_os/damage.hpp"
#include "quon_os/pixel_buffer.hpp"

namespace quon_os::capture {

// What the keeper wrote into buffers: an unchanged picture moves nothing.
struct KeeperCounts {
  uint64_t frames = 0;        // buffers handed on
  uint64_t copied_bytes = 0;  // bytes written into them, copied or scaled
  friend bool operator==(const KeeperCounts&, const KeeperCounts&) = default;
};

class Keeper {
 public:
  explicit Keeper(size_t buffers = kQueueDepth, BufferPool::Make make = {});

  struct Frame {
    std::shared_ptr<PixelBuffer> buffer;
    damage::Damage changed;  // since the last frame handed on, in the buffer's pixels
    // The frames handed on up to this one, in the buffer's pixels.
    std::shared_ptr<const damage::History> history;
  };

  // ---- At the display's own size.

  // A buffer of width x height holding the last frame committed (what changed since the frame it held copied from
  // that one), into which the backend writes what changes next: `coming`, whole for the first frame. Nothing is
  // copied when `coming` covers most of the buffer (Damage::to_copy gives it whole: the backend writes all of it).
  // None when every buffer is held.
  std::shared_ptr<PixelBuffer> next(uint32_t width, uint32_t height, const damage::Damage& coming);
  // The buffer from `next`, into which the backend wrote `written`: the next frame.
  Frame commit(std::shared_ptr<PixelBuffer> buffer, const damage::Damage& written);

  // ---- Smaller than the display.

  // The picture the backend keeps up to date: BGRA rows `stride` bytes apart, the display's size. A new picture
  // counts as wholly changed. It must outlive its use here (until the next set_picture or the keeper's end).
  void set_picture(const uint8_t* data, uint32_t stride, uint32_t width, uint32_t height);
  // The backend wrote these rectangles of the picture.
  void changed(const damage::Damage& d);
  // Something changed since the last frame handed on (or the first frame is still due).
  bool due() const;

  // A buffer of width x height holding the picture as it is now (scaled with libyuv's bilinear filter when the
  // size differs), written only where it differs from the frame it held; none when there is no picture or every
  // buffer is still held (what changed waits for the next call).
  std::optional<Frame> deliver(uint32_t width, uint32_t height);

  // Forgets every buffer's age and the picture: the next frame is whole.
  void reset();

  const KeeperCounts& counts() const { return counts_; }

 private:
  // Brings `b` from the picture frame it holds to the newest.
  void update(PixelBuffer& b);
  // Records a frame handed on, showing picture frame `frame`, in `b`.
  Frame hand_on(std::shared_ptr<PixelBuffer> b);

  BufferPool pool_;
  const uint8_t* data_ = nullptr;
  uint32_t stride_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  damage::Damage pending_;    // written into the picture since the last recorded frame
  damage::History picture_;   // the picture's frames
  damage::History handed_;    // the frames handed on, in their buffers' pixels
  uint64_t last_handed_ = 0;  // the picture frame the last frame handed on showed
  uint32_t last_width_ = 0;   // its size
  uint32_t last_height_ = 0;
  std::shared_ptr<const PixelBuffer> last_;  // at the display's own size: the last frame committed
  KeeperCounts counts_;
};

}  // namespace quon_os::capture

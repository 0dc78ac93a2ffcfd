#pragma once
// What changed on a captured display from one frame to the next, kept by frame number, whatever the backend that
// learns it (X11's damage events, a compositor's damage metadata): the capture grabs only what changed into its
// own up-to-date image, and a buffer handed out earlier, or a texture holding an earlier frame, is brought up to
// date by copying only what changed after the frame it holds (its age).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quon_remote/region.hpp"

namespace quon_os::damage {

using Rect = quon_remote::region::Rect;

// The changed rectangles of a frame, merged into a few as they are added (quon_remote::region::Region), or the
// whole frame.
class Damage {
 public:
  static Damage all();

  void add(const Rect& r);  // an empty rectangle adds nothing
  void add(const Damage& d);
  void add_all();

  bool whole() const { return whole_; }
  bool empty() const { return !whole_ && region_.empty(); }
  // The rectangles (none when whole: the frame's size is not known here).
  std::span<const Rect> rects() const { return region_.rects(); }

  // The rectangles to copy for a frame of width x height: clipped to it, the whole frame as one rectangle when
  // whole or when they cover more than `most` (a fraction) of it, since one copy of the frame then costs less than
  // many pieces of it.
  std::vector<Rect> to_copy(uint32_t width, uint32_t height, double most = 0.5) const;

 private:
  quon_remote::region::Region region_;
  bool whole_ = false;
};

// The pixels of an image of `to_width` x `to_height`, scaled with a bilinear filter from one of `from_width` x
// `from_height`, that read a pixel of `r` (a rectangle of the source): its place scaled, widened by the filter's
// reach. The rectangle itself when the sizes are equal.
Rect scaled_cover(const Rect& r, uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height);

// The damage of a capture's last frames: entry n is what changed from frame n - 1 to frame n (frame 1 is whole).
// Copies are cheap (the entries are shared), so each delivered frame can carry the history as of itself.
class History {
 public:
  // Frames remembered: an age beyond it counts as the whole frame.
  static constexpr size_t kDepth = 16;

  // A history of its own: frames of another history never count as earlier frames of this one.
  History();

  // Records the next frame's damage; answers its number.
  uint64_t push(const Damage& changed);
  // The newest frame's number (0 before the first).
  uint64_t newest() const { return newest_; }
  // Identifies the capture the frames come from.
  uint64_t stream() const { return stream_; }

  // What changed after frame `frame` of stream `stream` up to the newest: the whole frame for another stream,
  // frame 0, a frame newer than the newest or one older than the frames remembered.
  Damage since(uint64_t stream, uint64_t frame) const;

 private:
  uint64_t stream_;
  uint64_t newest_ = 0;
  std::vector<std::shared_ptr<const Damage>> ring_;  // entry of frame n at n % kDepth
};

}  // namespace quon_os::damage

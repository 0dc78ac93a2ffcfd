/*
 * Keeps a process-wide table of the streams that carry news of the pointer, and answers from it
 * what the pointer looks like and where it is. Publishing adds an entry under a fresh key, and the
 * handle it returns erases that entry again. Picture and position queries share one scan, which
 * copies the live streams out under the table's lock and reads them after letting it go. The
 * picture query also remembers what it encoded last.
 */
#include "quon_os/mutter/cursor.hpp"

#include <algorithm>
#include <map>

namespace quon_os::mutter::cursor {
namespace {

struct Published {
  uint32_t display = 0;
  // Weak, so the table does not keep a stream running after its owner drops it.
  std::weak_ptr<stream::Stream> stream;
};

struct Registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, Published> streams;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: captures may withdraw at exit
  return *r;
}

uint16_t u16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

}  // namespace

Publication::~Publication() {
  // Key 0 is a handle that is empty or moved from; the registry hands out keys from 1, so it can't
  // match an entry.
  if (key_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.streams.erase(key_);
}

Publication& Publication::operator=(Publication&& other) noexcept {
  if (this != &other) {
    // The old key goes into a temporary whose destructor withdraws it, and `other` is left with 0.
    Publication gone(std::exchange(key_, std::exchange(other.key_, 0)));
  }
  return *this;
}

Publication publish(uint32_t display, const std::shared_ptr<stream::Stream>& stream) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t key = r.next++;
  r.streams[key] = Published{display, stream};
  return Publication(key);
}

std::optional<Seen> newest() {
  std::vector<std::pair<uint32_t, std::shared_ptr<stream::Stream>>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [key, p] : r.streams)
      if (auto s = p.stream.lock()) live.emplace_back(p.display, std::move(s));
  }
  std::optional<Seen> best;
  for (const auto& [display, s] : live) {
    stream::Pointer p = s->pointer();
    const auto size = s->size();
    if (!p.visible || size.width == 0 || size.height == 0) continue;
    // On equal times the earlier publication stays, as the map runs in key order.
    if (best && best->pointer.at >= p.at) continue;
    Seen seen;
    seen.display = display;
    // 960 in a stream 1920 wide gives 0.5; a pointer outside the picture is held to the edge.
    seen.x = static_cast<float>(std::clamp(double(p.x) / size.width, 0.0, 1.0));
    seen.y = static_cast<float>(std::clamp(double(p.y) / size.height, 0.0, 1.0));
    seen.pointer = std::move(p);
    best = std::move(seen);
  }
  return best;
}

std::optional<quon_remote::platform::CursorImage> MutterCursor::poll() {
  const auto seen = newest();
  if (!seen || !seen->pointer.bitmap) return std::nullopt;
  const auto& p = seen->pointer;
  std::lock_guard lock(mu_);
  // The same picture as last time needs no encoding: the phone only hears of changes.
  if (last_ && (last_ == p.bitmap || *last_ == *p.bitmap) && last_hot_x_ == p.hot_x && last_hot_y_ == p.hot_y)
    return std::nullopt;
  quon_os::cursor::Raw raw{p.bitmap->width, p.bitmap->height, u16(p.hot_x), u16(p.hot_y), p.bitmap->argb};
  auto pic = quon_os::cursor::encode(raw);
  if (!pic) return std::nullopt;
  // Remembered only once encoding worked, so a failed picture is tried again, but before the id is
  // asked for, so one that gets no id is not encoded at every poll.
  last_ = p.bitmap;
  last_hot_x_ = p.hot_x;
  last_hot_y_ = p.hot_y;
  const auto id = ids_.next(quon_os::cursor::picture_hash(*pic));
  if (!id) return std::nullopt;
  quon_remote::platform::CursorImage img;
  img.png = std::move(pic->png);
  img.shape = *id;
  img.pixel_width = u16(pic->width);
  img.pixel_height = u16(pic->height);
  img.hot_x = u16(pic->hot_x);
  img.hot_y = u16(pic->hot_y);
  img.view_width = u16(pic->view_width);
  img.view_height = u16(pic->view_height);
  return img;
}

std::optional<quon_remote::platform::CursorPos> MutterCursor::position() {
  const auto seen = newest();
  if (!seen) return std::nullopt;
  return quon_remote::platform::CursorPos{seen->display, seen->x, seen->y};
}

}  // namespace quon_os::mutter::cursor

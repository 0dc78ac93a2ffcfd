#pragma once
// The pointer for the phone link on GNOME. Mutter gives a program the pointer's picture and place only with a
// screen cast (its cursor metadata): every running capture and every virtual monitor of ours publishes its stream
// here, and the cursor source reads the newest news of the pointer among them. The pointer on a monitor nothing
// captures is not known (the phone shows the pointer only on the displays it watches, which are captured).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quon_os/mutter/stream.hpp"
#include "quon_os/x11/cursor.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::mutter::cursor {

// A stream published for the pointer; withdrawn when destroyed.
class Publication {
 public:
  Publication() = default;
  explicit Publication(uint64_t key) : key_(key) {}
  ~Publication();
  Publication(Publication&& other) noexcept : key_(std::exchange(other.key_, 0)) {}
  Publication& operator=(Publication&& other) noexcept;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

 private:
  uint64_t key_ = 0;
};

// Publishes the pointer of `stream`, which shows display `display`.
Publication publish(uint32_t display, const std::shared_ptr<stream::Stream>& stream);

// The newest visible pointer among the published streams: its display, its place normalised to the stream's
// picture, and its picture; none when no published stream shows it.
struct Seen {
  uint32_t display = 0;
  float x = 0;
  float y = 0;
  stream::Pointer pointer;
};
std::optional<Seen> newest();

class MutterCursor final : public quon_remote::platform::CursorSource {
 public:
  std::optional<quon_remote::platform::CursorImage> poll() override;
  std::optional<quon_remote::platform::CursorPos> position() override;

 private:
  std::mutex mu_;
  quon_os::cursor::PictureIds ids_;
  std::shared_ptr<const stream::Bitmap> last_;  // the picture reported last, before encoding
  int32_t last_hot_x_ = 0;
  int32_t last_hot_y_ = 0;
};

}  // namespace quon_os::mutter::cursor

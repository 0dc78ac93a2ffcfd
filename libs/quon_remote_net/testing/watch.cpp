/*
 * Feeds a fake platform with frames and sound at a steady pace, and records what a test phone
 * receives of them and when. The feeder's threads stamp deliveries with the same steady clock that
 * the display and sound watchers use for arrivals, so the times can be compared directly. The
 * display watcher's coroutine notes and acknowledges each picture message and, when decoding is
 * on, hands it through a channel to a thread that rebuilds the picture. Results shared between
 * threads are kept under each object's mutex, and the getters return copies.
 */
#include "quon_remote_net/testing/watch.hpp"

#include <algorithm>
#include <chrono>

#include "base/channel.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/wire.hpp"

namespace quon_remote_net::testing {

namespace msg = quon_remote::msg;
namespace vh = quon_remote::video::stream_head;

// The raw tick count is taken as nanoseconds, which is the tick of steady_clock in libstdc++.
uint64_t steady_ns() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }

// ---- the feeder ----

Feeder::Feeder(std::shared_ptr<quon_remote::testing::FakePlatform> fake, double fps, bool audio)
    : fake_(std::move(fake)) {
  // Cut to whole nanoseconds: 60 fps gives 16,666,666. `fps` must be above zero.
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fps));
  frames_ = std::thread([this, period] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      if (!still_.load() && fake_->deliver_frames(1) > 0) {
        std::lock_guard lock(mu_);
        // Stamped after the call, so the time includes the delivery itself; turns that delivered
        // nothing leave no entry.
        deliveries_.push_back(steady_ns());
      }
      // A late turn is not made up for: the next frame comes a period after this one at the earliest.
      next = std::max(next + period, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  if (audio) {
    audio_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      uint64_t last = 0;
      while (!stop_.load()) {
        fake_->deliver_audio(1);
        const uint64_t now = steady_ns();
        if (last != 0) {
          std::lock_guard lock(mu_);
          longest_audio_gap_ns_ = std::max(longest_audio_gap_ns_, now - last);
        }
        last = now;
        // Unlike the frames, late sound is made up for, so the average rate holds. If the turn due
        // at 0 ms ends at 12, the marks 5 and 10 have passed and two turns follow at once, then
        // the thread waits for 15.
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
      }
    });
  }
}

Feeder::~Feeder() {
  // Each thread looks at stop_ once per turn, so a join can last as long as the sleep under way.
  stop_ = true;
  frames_.join();
  if (audio_.joinable()) audio_.join();
}

// Repeated calls with true keep the first time. The frame thread reads still_ without the mutex,
// so a delivery it has already begun can still land just after this returns.
void Feeder::still(bool on) {
  std::lock_guard lock(mu_);
  still_ = on;
  if (on && !still_since_) still_since_ = steady_ns();
  if (!on) still_since_.reset();
}

std::optional<uint64_t> Feeder::still_since() const {
  std::lock_guard lock(mu_);
  return still_since_;
}

uint64_t Feeder::longest_audio_gap_ns() const {
  std::lock_guard lock(mu_);
  return longest_audio_gap_ns_;
}

std::vector<uint64_t> Feeder::deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

// ---- the display ----

struct DisplayWatch::Decoding {
  // Optional so that the destructor can drop the sender, and with it end the thread's loop, before
  // joining.
  std::optional<base::Sender<VideoMessage>> tx;
  std::thread thread;
};

DisplayWatch::DisplayWatch(bool decode) : decode_(decode) {
  if (!decode_) return;
  auto [tx, rx] = base::channel<VideoMessage>();
  decoding_ = std::make_unique<Decoding>();
  decoding_->tx.emplace(std::move(tx));
  decoding_->thread = std::thread([this, rx = std::move(rx)]() mutable {
    H264Decoder decoder;
    while (auto m = rx.recv()) {
      std::optional<Picture> picture;
      const auto* f = std::get_if<vh::Frame>(&m->head);
      if (f) {
        // Decoding is done before taking mu_, so that run() and the getters don't wait for it.
        if (auto p = decoder.decode(m->payload)) picture = std::move(*p);
      }
      std::lock_guard lock(mu_);
      bool shown = true;
      if (f) {
        shown = picture.has_value();
        if (picture) composite_.on_frame(std::move(*picture), f->key, f->dirty);
      } else if (const auto* t = std::get_if<vh::Tiles>(&m->head)) {
        // Tiles need the size from Open, so those that come before it count as undecodable. run()
        // stores open_ before it queues the messages that follow.
        shown = open_ && composite_.on_tiles(*t, m->payload, open_->width, open_->height).has_value();
      }
      if (!shown) undecodable_ += 1;
      // Counts failures as well: ten messages of which two fail give decoded 10 and undecodable 2.
      decoded_ += 1;
      if (want_ && !want_seen_at_ && composite_.picture() == *want_) want_seen_at_ = steady_ns();
    }
  });
}

DisplayWatch::~DisplayWatch() {
  if (!decoding_) return;
  decoding_->tx.reset();  // the decoder ends once the queue is drained
  decoding_->thread.join();
}

quic::Task<void> DisplayWatch::run(TestPhone* phone, VideoReader reader) {
  for (;;) {
    auto m = co_await reader.next();
    const uint64_t at = steady_ns();
    // An error and a plain end of the stream both set ended_; only the error leaves a text in
    // error_.
    if (!m || !*m) {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (!m) error_ = m.error();
      co_return;
    }
    // The payload size is taken now because the message is moved into the channel further down.
    VideoArrival a{at, 0, false, false, 0, (**m).payload.size()};
    if (const auto* o = std::get_if<vh::Open>(&(**m).head)) {
      // Open is neither listed as an arrival nor acknowledged.
      std::lock_guard lock(mu_);
      open_ = *o;
      continue;
    }
    if (const auto* f = std::get_if<vh::Frame>(&(**m).head)) {
      a.seq = f->seq;
      a.frame = true;
      a.key = f->key;
      a.age_us = f->age;
    } else if (const auto* t = std::get_if<vh::Tiles>(&(**m).head)) {
      a.seq = t->seq;
    }
    // Copied out under the lock so that the mutex is not held across the co_await below; it stays
    // 0 until an Open has come.
    uint32_t display = 0;
    {
      std::lock_guard lock(mu_);
      arrivals_.push_back(a);
      if (a.frame) frames_ += 1;
      if (open_) display = open_->display;
    }
    if (decoding_) decoding_->tx->send(std::move(**m));
    // The acknowledgement follows arrival, not decoding, so a slow decoder doesn't delay it.
    const msg::PhoneMsg ack = msg::phone_msg::Ack{display, a.seq};
    co_await phone->send(ack);
  }
}

std::optional<vh::Open> DisplayWatch::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::vector<VideoArrival> DisplayWatch::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

size_t DisplayWatch::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

size_t DisplayWatch::decoded() const {
  std::lock_guard lock(mu_);
  return decoded_;
}

size_t DisplayWatch::undecodable() const {
  std::lock_guard lock(mu_);
  return undecodable_;
}

Picture DisplayWatch::picture() const {
  std::lock_guard lock(mu_);
  return composite_.picture();
}

bool DisplayWatch::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string DisplayWatch::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// A picture already on display counts as seen at the time of this call; otherwise the decoding
// thread sets the time at the first match after a message.
void DisplayWatch::expect(Picture want) {
  std::lock_guard lock(mu_);
  want_seen_at_.reset();
  if (composite_.picture() == want) want_seen_at_ = steady_ns();
  want_ = std::move(want);
}

std::optional<uint64_t> DisplayWatch::shown_at() const {
  std::lock_guard lock(mu_);
  return want_seen_at_;
}

// ---- the sound ----

quic::Task<void> AudioWatch::run(TestPhone* phone) {
  for (;;) {
    auto d = co_await phone->read_datagram();
    if (!d) co_return;
    const uint64_t at = steady_ns();
    auto m = quon_remote::wire::decode_as<msg::HostDatagram>(*d);
    // A datagram that doesn't decode is skipped; only a failed read ends the loop.
    if (!m) continue;
    if (const auto* a = std::get_if<msg::host_datagram::Audio>(&*m)) {
      std::lock_guard lock(mu_);
      arrivals_.push_back(AudioArrival{at, a->seq, a->pts_us});
    }
  }
}

std::vector<AudioArrival> AudioWatch::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

}  // namespace quon_remote_net::testing

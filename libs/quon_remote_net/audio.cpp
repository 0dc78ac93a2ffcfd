/*
 * Streams the host's sound to a session: captured samples are cut into fixed-size blocks, encoded
 * and sent as datagrams. A request that names codecs starts a thread that builds a Sender, wraps
 * it in the platform's callback and leaves the capture's guard in the session; from then on the
 * platform's calls drive the Sender. Requests and threads share the session's audio state under
 * audio_mu, where a generation number decides which capture stays.
 */
#include "quon_remote_net/audio.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "quon_remote_net/session.hpp"

namespace quon_remote_net::audio {

namespace msg = quon_remote::msg;
namespace hm = quon_remote::msg::host_msg;

namespace {

constexpr std::string_view kTarget = "quon_remote_net::host";
constexpr int32_t kBitrate = 128'000;
constexpr uint64_t kRate = codec::SAMPLE_RATE;

// The shared object behind the platform's callback.
struct Stream {
  Stream(quic::Connection c, Sender s) : connection(std::move(c)), sender(std::move(s)) {}
  quic::Connection connection;
  std::mutex mu;  // over `sender`; taken before `stats.mu`
  Sender sender;
  host::AudioStats stats;
};

// Sets the capture up for the request of `generation` and keeps it when that request is still the latest and
// the session still open.
void audio_thread(const std::shared_ptr<host::Session>& s, uint64_t generation) {
  auto sender = Sender::create();
  if (!sender) {
    base::logger::info(kTarget, "sin sonido: {}", sender.error().message);
    s->control.send(hm::AudioStopped{});
    return;
  }
  auto guard = s->shared->platform->start_audio(callback(s->connection, std::move(*sender)));
  if (!guard) {
    base::logger::info(kTarget, "sin sonido: {}", guard.error().message);
    s->control.send(hm::AudioStopped{});
    return;
  }
  // Whichever guard loses is released after unlocking: its capture stops there.
  std::optional<quon_remote::platform::Guard> released;
  {
    std::lock_guard lock(s->audio_mu);
    // The capture was started without the lock, so a newer request may have come meanwhile: once
    // request 2 has raised the generation, the thread of request 1 drops its capture. FORMAT goes
    // out under the lock so that it cannot follow a later request's AudioStopped.
    if (s->audio.generation == generation && s->open.load()) {
      released = std::exchange(s->audio.guard, std::move(*guard));
      s->control.send(FORMAT);
    } else {
      released = std::move(*guard);
    }
  }
}

}  // namespace

base::Result<Sender> Sender::create() {
  auto enc = codec::Encoder::create();
  if (!enc) return std::unexpected(enc.error());
  if (auto r = enc->set_bitrate(kBitrate); !r) return std::unexpected(r.error());
  return Sender(std::move(*enc));
}

void Sender::push(std::span<const float> samples, uint64_t ts_us, const quic::Connection& connection,
                  host::AudioStats& stats) {
  if (pcm_.empty()) block_start_us_ = ts_us;
  size_t used = 0;
  while (used < samples.size()) {
    // A block may span calls: a remainder below PACKET_SAMPLES stays in pcm_ for the next push.
    const size_t take = std::min(codec::PACKET_SAMPLES - pcm_.size(), samples.size() - used);
    pcm_.insert(pcm_.end(), samples.begin() + static_cast<ptrdiff_t>(used),
                samples.begin() + static_cast<ptrdiff_t>(used + take));
    used += take;
    if (pcm_.size() < codec::PACKET_SAMPLES) break;
    if (auto packet = encoder_.encode(std::span<const float, codec::PACKET_SAMPLES>(pcm_.data(), pcm_.size()))) {
      // A block that fails to encode takes no number, so it leaves no gap in the sequence.
      ++seq_;
      const msg::host_datagram::Audio d{seq_, block_start_us_, std::move(*packet)};
      host::send_audio_packet(connection, stats, d);
    }
    pcm_.clear();
    // Two samples make one moment of sound, hence the half: were kRate 48,000, 960 samples used
    // would put the next block 10,000 µs after ts_us.
    block_start_us_ = ts_us + (used / 2) * 1'000'000 / kRate;
  }
}

quon_remote::platform::AudioCallback callback(quic::Connection connection, Sender sender) {
  auto st = std::make_shared<Stream>(std::move(connection), std::move(sender));
  return [st](std::span<const float> samples, uint64_t pts_us) {
    std::lock_guard lock(st->mu);
    st->sender.push(samples, pts_us, st->connection, st->stats);
  };
}

void request(const std::shared_ptr<host::Session>& s, const std::vector<msg::AudioCodec>& codecs) {
  uint64_t generation = 0;
  std::optional<quon_remote::platform::Guard> running;
  {
    std::lock_guard lock(s->audio_mu);
    // Raised even when codecs is empty, so that a start still under way finds itself outdated.
    generation = ++s->audio.generation;
    running = std::exchange(s->audio.guard, std::nullopt);
  }
  running.reset();
  if (codecs.empty()) {
    s->control.send(hm::AudioStopped{});
    return;
  }
  if (!base::try_spawn_named("quon-audio", [s, generation] { audio_thread(s, generation); })) {
    s->control.send(hm::AudioStopped{});
  }
}

}  // namespace quon_remote_net::audio

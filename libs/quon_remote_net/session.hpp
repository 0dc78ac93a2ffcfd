#pragma once
// A display session of the phone host: its shared state, the loop that lists the desktop's displays and
// applies the phone's control messages, and the session tasks on the host's run time (control writer, video
// senders, cursor, ticker, input and datagram readers).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote/qos.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/queues.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::host {

// What a display's pipeline shares with the session: its key-frame request and the condition variable its
// thread waits on.
struct PipeShared {
  std::mutex mu;
  std::condition_variable cv;
  bool key = false;
};

// The running pipeline of one watched display.
struct Pipeline {
  std::shared_ptr<PipeShared> shared;
};

// The phone's watch request of a display.
struct WatchRequest {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;
  friend bool operator==(const WatchRequest&, const WatchRequest&) = default;
};

// The system audio capture of a session and its generation.
struct AudioSlot {
  std::optional<quon_remote::platform::Guard> guard;
  uint64_t generation = 0;
};

// A virtual display this session created and removes at its end.
struct OwnDisplay {
  uint32_t id = 0;
  std::string name;
};

// One display session, shared by the session loop, its tasks, the pipelines and the audio thread.
struct Session : std::enable_shared_from_this<Session> {
  quic::Executor runtime;
  std::vector<quon_remote::msg::Codec> codecs;
  uint16_t word_a = 0;
  uint16_t word_b = 0;
  uint8_t byte_c = 0;
  bool cursor_overlay = false;
  std::shared_ptr<Shared> shared;
  quic::Connection connection;
  ControlSender control;

  std::mutex pacer_mu;
  quon_remote::qos::Pacer pacer;
  std::mutex pipelines_mu;
  std::map<uint32_t, Pipeline> pipelines;
  std::mutex own_mu;
  std::vector<OwnDisplay> own_displays;
  std::mutex audio_mu;
  AudioSlot audio;
  std::mutex watches_mu;
  std::map<uint32_t, WatchRequest> watches;
  // The input reader's sink: what it holds down is released through it at the session's end (a sink knows
  // only what it pressed itself).
  std::mutex input_mu;
  std::shared_ptr<quon_remote::platform::InputSink> input_sink;

  std::atomic<uint64_t> max_displays{0};
  std::atomic<uint32_t> resend_ticks{0};
  std::atomic<uint32_t> last_pointer_seq{0};
  std::atomic<bool> open{true};

  Session(std::shared_ptr<Shared> shared, quic::Connection connection, ControlSender control,
          const quon_remote::msg::phone_msg::Hello& hello, uint64_t max);

  // The desktop's displays for the phone: those with a size, in the platform's order, the ones this session
  // created marked `is_virtual` 2.
  std::vector<quon_remote::msg::DisplayInfo> display_list();
  // Whether the platform may add another virtual display for the phone's limit.
  bool can_add();
  // Logs the list, queues the Modes of each physical display that has some, then the Displays.
  void send_displays(const std::vector<quon_remote::msg::DisplayInfo>& list, bool can_add);
  // Wakes every waiter of every running pipeline.
  void wake_pipelines();
};

// The display list and `can_add` last sent by the display checks.
struct LastSent {
  std::vector<quon_remote::msg::DisplayInfo> list;
  bool can_add = false;
};

// A display check: sends the list when it or `can_add` changed since `last`, and updates `last`.
void send_if_changed(Session& session, LastSent& last);

// Applies one control message of the phone; false ends the session.
bool handle(Session& session, quon_remote::msg::PhoneMsg m);

// The name of the next display the session adds: "Quonix n" with the lowest n >= 1 that no display of
// `displays` and no name in `own` carries.
std::string next_display_name(const std::vector<quon_remote::msg::DisplayInfo>& displays,
                              const std::vector<OwnDisplay>& own);

// A display session from its first display list to its teardown, which ends with the connection closed with
// "bye". Runs until the phone's Bye, the control stream's end, a value or the closing of the bye channel, or
// the connection's end.
quic::Task<void> session_loop(std::shared_ptr<Shared> shared, quic::Connection connection, quic::BiStream control,
                              quon_remote::msg::phone_msg::Hello hello, uint8_t max, std::shared_ptr<ByeChannel> bye);

// ---- the session tasks ----

// Writes the control queue's messages in order; after a Bye finishes the stream and waits until the phone has
// it all (or stopped the stream). Ends on a write error or once the queue is closed and empty.
quic::Task<void> write_control(ControlReceiver queue, quic::SendStream stream);

// One watched display's video: a new unidirectional stream, `open`, then the queue's messages in order; the
// stream finishes once the producer closed the queue. A failed open or write ends the task, dropping the queue.
quic::Task<void> send_video(quic::Connection connection, quon_remote::video::stream_head::Open open,
                            VideoReceiver queue);

// The host pointer as datagrams at the cursor period, changes and one repeat only.
quic::Task<void> cursor_task(std::shared_ptr<Session> session, std::chrono::nanoseconds period);
// Pointer pictures each tick and the clipboard every sixth.
quic::Task<void> ticker(std::shared_ptr<Session> session, std::chrono::nanoseconds period);
// The phone's input stream applied to an input sink; everything held is released at its end.
quic::Task<void> input_task(std::shared_ptr<Session> session);
// The phone's pointer datagrams, newest by seq.
quic::Task<void> datagram_task(std::shared_ptr<Session> session);

}  // namespace quon_remote_net::host

#pragma once
// Motion capture on the desktop: one phone's session with the camera it opened, the phone's messages, the
// worker that walks the set-up steps, and the per-frame work of the camera's frames.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "kelpo/station.hpp"
#include "kelpo/tags.hpp"
#include "quon_os/camera.hpp"
#include "quon_remote_net/mocap.hpp"
#include "store/mocap_status.hpp"
#include "vorta/mocap.hpp"

namespace quon_app_lib::mocap {

// What frame processing owns of a session, behind the session lock.
struct FrameState {
  // `now_ns`: the monotonic clock's reading at creation, which opens the first frame-rate window.
  explicit FrameState(uint64_t now_ns) : fps_since(now_ns) {}

  std::optional<kelpo::tags::Detector> detector;  // built at the first tag-mode frame
  kelpo::station::Station station;
  std::vector<uint8_t> grey;  // the last tag-mode frame in grey, reused
  bool tags_on = false;
  std::vector<kelpo::station::Ask> pending_asks;
  uint32_t sightings_sent = 0;  // counter of the next Sightings message
  uint32_t tag_frames = 0;      // counter of the next Tags message
  uint32_t fps_frames = 0;      // frames in the current window
  uint32_t fps = 0;             // frames per second of the last closed window
  uint64_t fps_since;           // start of the current window, monotonic clock nanoseconds
  bool seeing = false;          // the last frame showed at least one target
  uint8_t seeing_sent = 2;      // `seeing` last reported to the phone; 2 = not yet
};

struct FrameOutput {
  std::vector<vorta::mocap::Message> datagrams;  // Sightings, then Tags
  std::vector<kelpo::station::Ask> asks;         // taken out of pending_asks, to be carried out
  std::optional<vorta::mocap::Message> seeing;   // Seeing, to be sent reliably
};

// One camera frame through the station and, in tag mode, the tag finder. Takes no lock and touches no camera
// or link: `now_ns` is the monotonic clock's reading, `mono_us` the phone link's clock (none when it is not
// available).
FrameOutput process_frame(FrameState& state, const quon_os::camera::CameraFrame& frame, uint64_t now_ns,
                          std::optional<uint64_t> mono_us);

// The set-up steps in the worker's order.
enum class Step : uint8_t { Camera, Lens, Pair, NoPhone, Power, Learn, Light, LightFailed, Place, Ready };

// The code the phone gets in a `Step` message.
uint8_t step_code(Step step);
// The name the status shows ("camera", "lens", ...).
std::string_view step_name(Step step);

class Session;

// The current session, if any.
struct State {
  std::mutex mu;
  std::shared_ptr<Session> current;
};

// What a session needs of the application.
struct Env {
  std::shared_ptr<State> state;
  std::shared_ptr<quon_os::camera::Backend> cameras;
  std::optional<std::filesystem::path> saved_cameras;  // "mocap.json"; none: nothing is remembered
  std::function<void(const Status&)> emit_status;      // "quon://mocap"
  base::Clock* clock = nullptr;                        // pauses and times; outlives every session
  std::function<std::optional<uint64_t>()> mono_us;    // the phone link's clock, microseconds
  // Tests only: runs in `on_frame` right after the session was taken from its weak reference.
  std::function<void()> frame_seam;
};

// What the session lock guards.
struct SessionFields : FrameState {
  using FrameState::FrameState;
  std::optional<std::string> camera_name;
  bool fixed_exposure = false;
  bool phone_here = false;
  bool moved = false;
  std::optional<uint8_t> phone_state;
  std::optional<Step> step;
  std::optional<Step> step_sent;
  uint8_t views = 0;
  uint64_t started = 0;  // monotonic nanoseconds: start of the no-phone time-out
};

// The camera a session holds, behind the camera lock.
struct CameraSlot {
  std::optional<quon_os::camera::Open> camera;  // none: closed
  std::optional<uint8_t> saved_mode;            // the exposure mode to give back on closing
  bool ended = false;                           // the session was ended: no camera is installed any more
};

// One phone's motion-capture session. The state, the receive task and the worker share it; the camera's frame
// handler holds only a weak reference. Locks: the state's lock may be held when the camera lock is taken; the
// session lock and the camera lock are never held together; neither is held across file access, sends that
// could wait, emits or sleeps.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const Env> env, std::string phone, std::shared_ptr<quon_remote_net::mocap::Inner> link);
  ~Session();  // a camera still open is closed, off the camera's own thread when released there
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the camera and keeps any camera from being installed later.
  void end();
  Status status();
  // Saves `memory` under the camera's name in "mocap.json"; nothing without a name.
  void remember(const std::optional<std::string>& camera_name, const kelpo::station::Memory& memory);
  // Closes the slot's camera and opens the camera of choice with what was remembered of it.
  void open_camera();
  // Carries out station asks: exposure on the camera, light on the phone. Takes the camera lock itself.
  void send_asks(const std::vector<kelpo::station::Ask>& asks);
  // Queues a message for the phone; Tags and Sightings as datagrams. A closed link drops it.
  void send(const vorta::mocap::Message& m);

  // True while the worker should go on: the link is open and this session is the current one.
  bool wanted() const;

  const Env& env() const { return *env_; }
  const std::string& phone() const { return phone_; }
  const std::shared_ptr<quon_remote_net::mocap::Inner>& link() const { return link_; }

  std::mutex mu;  // the session lock
  SessionFields fields;

  std::mutex camera_mu;  // the camera lock
  CameraSlot slot;

  // Monotonic nanoseconds of the last frame of the open camera (or of its opening).
  std::atomic<uint64_t> last_frame_ns{0};

 private:
  std::shared_ptr<const Env> env_;
  std::string phone_;
  std::shared_ptr<quon_remote_net::mocap::Inner> link_;
};

// Starts a session for the phone: it becomes current, then the one before is ended (its camera stopped, with the
// state's lock free), the phone gets Hello and Seeing, and the receive thread "quon-mocap-rx" and the worker thread
// "mocap" start. Answers the new session.
std::shared_ptr<Session> phone_wants(std::shared_ptr<const Env> env, std::string phone,
                                     std::shared_ptr<quon_remote_net::mocap::Inner> link);

// The receive task: the phone's messages until its channel closes, then the session's end.
void receive_from_phone(std::shared_ptr<Session> session);

// The worker: a round every 500 ms while the session is wanted.
void run_worker(std::shared_ptr<Session> session);

// The frame handler of a session's camera.
void on_frame(const std::weak_ptr<Session>& session, const quon_os::camera::CameraFrame& frame);

// How long a camera may stay without a frame before it counts as lost.
inline constexpr uint64_t kSilentCameraNs = 3'000'000'000;

}  // namespace quon_app_lib::mocap

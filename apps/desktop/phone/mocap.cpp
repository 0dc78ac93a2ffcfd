/*
 * Runs motion-capture sessions between a phone and a camera of this computer. phone_wants makes a
 * session current, ends the one before it and starts two threads: one takes the phone's messages
 * into the session's fields, the other works in rounds, opening or closing the camera, choosing
 * the step to show and emitting changed status. Frames enter through on_frame, are processed under
 * the session lock and leave over the link. `mu` guards the fields and `camera_mu` the camera
 * slot; a camera is taken out of its slot first and stopped after the lock is released.
 */
#include "phone/mocap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/num.hpp"
#include "base/thread.hpp"
#include "kelpo/sightings.hpp"
#include "quon_remote_net/host.hpp"
#include "store/files.hpp"

namespace quon_app_lib::mocap {

namespace mocap_msg = vorta::mocap;

FrameOutput process_frame(FrameState& st, const quon_os::camera::CameraFrame& frame, uint64_t now_ns,
                          std::optional<uint64_t> mono_us) {
  FrameOutput out;

  // Capture time on the phone link's clock; 0 when the clock is missing or the age reaches past its origin.
  const uint64_t age_us = static_cast<uint64_t>(std::max<int64_t>(frame.age.count(), 0)) / 1000;
  // A negative age counts as 0. With an age of 3,000,000 ns and a clock at 2000 µs, 3000 exceeds
  // 2000 and the result is 0 instead of a wrapped unsigned difference.
  const uint64_t capture_us = mono_us && age_us <= *mono_us ? *mono_us - age_us : 0;

  auto result = st.station.frame(frame.rgba, {frame.width, frame.height, 2}, static_cast<double>(capture_us) / 1000.0);
  if (result.sightings) {
    out.datagrams.push_back({mocap_msg::Sightings{st.sightings_sent++, capture_us, std::move(*result.sightings)}});
  }
  st.seeing = !result.spots.empty();

  if (st.tags_on) {
    kelpo::tags::to_grey(frame.rgba, frame.width, frame.height, st.grey);
    if (!st.detector) st.detector.emplace();
    const auto tags = kelpo::tags::find(*st.detector, st.grey, frame.width, frame.height);
    const bool saturated = kelpo::tags::saturated(tags, st.grey, frame.width, frame.height);
    mocap_msg::Tags m;
    m.counter = st.tag_frames++;
    m.time_us = capture_us;
    m.width = kelpo::sightings::limit_u16(frame.width);
    m.height = kelpo::sightings::limit_u16(frame.height);
    for (const auto& t : tags) {
      mocap_msg::Tag tag;
      // Ids above 65535 are capped, because plain truncation would turn 65536 into 0 and make it
      // pass for another tag.
      tag.id = static_cast<uint16_t>(std::min<uint32_t>(t.id, 65535));
      for (size_t k = 0; k < 4; ++k) tag.corners[k] = {t.corners[k][0], t.corners[k][1]};
      m.tags.push_back(tag);
    }
    out.datagrams.push_back({std::move(m)});
    // Called for frames without tags too, so the station also learns of misses. Its asks have to
    // join the result before the pending list is handed over below.
    const auto asks = st.station.target_seen(tags.size(), saturated);
    result.asks.insert(result.asks.end(), asks.begin(), asks.end());
  }

  // Frame rate over windows of at least one second.
  ++st.fps_frames;
  // The window closes at the first frame that is a second or more after its start: 90 frames in
  // 1,500,000,000 ns are 90 / 1.5 = 60. When frames stop coming, nothing here lowers the rate; the
  // worker resets it when it closes a silent camera.
  const uint64_t elapsed = now_ns > st.fps_since ? now_ns - st.fps_since : 0;
  if (elapsed >= 1'000'000'000) {
    const float seconds =
        static_cast<float>(elapsed / 1'000'000'000) + static_cast<float>(elapsed % 1'000'000'000) / 1e9f;
    st.fps = base::round_to<uint32_t>(static_cast<float>(st.fps_frames) / seconds);
    st.fps_frames = 0;
    st.fps_since = now_ns;
  }

  // Asks left from earlier keep their place ahead of this frame's. The clear afterwards is needed
  // because a moved-from vector has no guaranteed content.
  st.pending_asks.insert(st.pending_asks.end(), result.asks.begin(), result.asks.end());
  out.asks = std::move(st.pending_asks);
  st.pending_asks.clear();

  const uint8_t seen = st.seeing ? 1 : 0;
  const uint8_t sent = st.seeing_sent;
  st.seeing_sent = seen;
  // Only a change is reported, apart from the first frame, when `sent` is 2. The value in the
  // message is inverted: 0 for a target seen, 1 for none.
  if (sent == 2 || sent != seen)
    out.seeing = mocap_msg::Message{mocap_msg::Seeing{static_cast<uint8_t>(st.seeing ? 0 : 1)}};
  return out;
}

// ---- the session ----

namespace {

using quon_os::camera::Backend;
using quon_os::camera::Open;
using quon_remote_net::host::escape_text;

constexpr std::string_view kLog = "quon_app_lib::mocap";
constexpr uint64_t kRoundNs = 500'000'000;
// How long a session may go without a sign of the phone before the NoPhone step is shown, so that
// step doesn't flash up at every start.
constexpr uint64_t kNoPhoneNs = 2'500'000'000;
constexpr quon_os::camera::CameraSpec kWanted{640, 480, 60};

// The session whose frame handler runs on this thread right now.
thread_local const Session* t_in_frame = nullptr;

// Clears the mark on every way out of the frame handler, so that a later release on the same
// thread isn't taken for one inside a frame.
struct InFrame {
  ~InFrame() { t_in_frame = nullptr; }
};

// A camera taken out of its slot, to be stopped outside the camera lock: stopping waits for a frame in progress,
// and that frame may be waiting for the camera lock.
struct Closing {
  std::optional<Open> camera;
  std::optional<uint8_t> mode;
  std::string id;
};

Closing take_camera(CameraSlot& slot) {
  Closing c;
  if (slot.camera) {
    c.id = slot.camera->unique_id();
    c.camera = std::move(slot.camera);
    c.mode = slot.saved_mode;
  }
  // Moving from an optional leaves it engaged, so without the two resets the slot would still look
  // occupied. `ended` is left as it is.
  slot.camera.reset();
  slot.saved_mode.reset();
  return c;
}

// Stops the capture, then gives the exposure mode back.
void finish(Backend& cameras, Closing c) {
  if (!c.camera) return;
  c.camera.reset();
  if (c.mode) cameras.set_exposure_mode(c.id, *c.mode);
}

// Scales a step by 0.65333, rounded down: 100 gives 65 and 255 gives 166. Steps 0 and 1 would come
// out as 0, so they are raised to 1.
int32_t exposure_value(uint8_t step) { return step < 2 ? 1 : static_cast<int32_t>(uint32_t{step} * 65333 / 100000); }

std::string_view permission_text(int allowed) {
  if (allowed == 1) return "granted";
  if (allowed == 0) return "ask";
  return "denied";
}

// Indexed by step_code, so the order here must follow those codes and not the order of its cases:
// Learn is handled after Power there, but its code is 9 and its name stands last.
constexpr std::string_view kStepNames[] = {"camera", "lens",         "pair",  "no-phone", "power",
                                           "light",  "light-failed", "place", "ready",    "learn"};

}  // namespace

uint8_t step_code(Step step) {
  switch (step) {
    case Step::Camera:
      return 0;
    case Step::Lens:
      return 1;
    case Step::Pair:
      return 2;
    case Step::NoPhone:
      return 3;
    case Step::Power:
      return 4;
    case Step::Learn:
      return 9;
    case Step::Light:
      return 5;
    case Step::LightFailed:
      return 6;
    case Step::Place:
      return 7;
    case Step::Ready:
      return 8;
  }
  return 0;
}

std::string_view step_name(Step step) { return kStepNames[step_code(step)]; }

// Members are initialised in the order of their declaration. `fields` must be declared before
// `env_`, because it reads the clock through `env`, which is then moved from.
Session::Session(std::shared_ptr<const Env> env, std::string phone, std::shared_ptr<quon_remote_net::mocap::Inner> link)
    : fields(env->clock->now_ns()), env_(std::move(env)), phone_(std::move(phone)), link_(std::move(link)) {
  fields.started = fields.fps_since;
}

Session::~Session() {
  // No lock is needed: the last reference is gone, so no other thread can reach the slot.
  Closing c = take_camera(slot);
  if (!c.camera) return;
  if (t_in_frame != this) {
    finish(*env_->cameras, std::move(c));
    return;
  }
  // Released by the camera's own frame handler: stopping the camera here would wait for this very thread.
  base::spawn_named("quon-mocap-close",
                    [cameras = env_->cameras, c = std::move(c)]() mutable { finish(*cameras, std::move(c)); });
}

void Session::end() {
  Closing c;
  {
    std::lock_guard lock(camera_mu);
    // Set under the same lock that empties the slot. An open_camera still starting a camera finds
    // the flag afterwards and gives that camera back instead of installing it.
    slot.ended = true;
    c = take_camera(slot);
  }
  finish(*env_->cameras, std::move(c));
}

bool Session::wanted() const {
  if (!link_->alive()) return false;
  std::lock_guard lock(env_->state->mu);
  // False as soon as another session has become current, even while this one's link still lives;
  // that is how a replaced worker comes to stop.
  return env_->state->current.get() == this;
}

void Session::send(const vorta::mocap::Message& m) {
  namespace net_mocap = quon_remote_net::mocap;
  // Tags and Sightings are made anew from later frames, so they go as datagrams. The rest goes
  // reliably: a lost Step or Seeing would not be repeated until its value changed.
  const bool datagram =
      std::holds_alternative<mocap_msg::Tags>(m.kind) || std::holds_alternative<mocap_msg::Sightings>(m.kind);
  (void)link_->send(
      net_mocap::Out{datagram ? net_mocap::Out::Kind::Datagram : net_mocap::Out::Kind::Reliable, m.encode()});
}

Status Session::status() {
  Status s;
  for (auto& c : env_->cameras->list()) s.cameras.push_back(std::move(c.name));
  s.permission = permission_text(env_->cameras->allowed());
  // Taken only after the camera list and the permission have been read, so frame processing
  // doesn't wait for those backend calls.
  std::lock_guard lock(mu);
  s.phone = phone_;
  s.camera = fields.camera_name;
  if (fields.step) s.step = std::string(step_name(*fields.step));
  s.fps = fields.fps;
  s.fixed_exposure = fields.fixed_exposure;
  s.seeing = fields.seeing;
  s.views = fields.views;
  return s;
}

void Session::remember(const std::optional<std::string>& camera_name, const kelpo::station::Memory& memory) {
  if (!camera_name || !env_->saved_cameras) return;
  const SavedCamera entry(memory);
  files::update_saved_cameras(*env_->saved_cameras, [&](Saved& saved) {
    saved.cameras.insert_or_assign(*camera_name, entry);
    return true;
  });
}

void Session::open_camera() {
  Backend& cameras = *env_->cameras;
  {
    Closing c;
    bool ended;
    {
      std::lock_guard lock(camera_mu);
      c = take_camera(slot);
      // Read together with emptying the slot, so a session that has already ended goes no further
      // than closing its camera.
      ended = slot.ended;
    }
    finish(cameras, std::move(c));
    if (ended) return;
  }

  Saved saved;
  if (env_->saved_cameras) {
    files::update_saved_cameras(*env_->saved_cameras, [&](Saved& s) {
      saved = s;
      return false;
    });
  }

  const auto list = cameras.list();
  // The remembered camera is preferred by name, then the first one marked `uvc`, then the first in
  // the list. The pointer refers into `list`, which therefore has to stay unchanged until the end
  // of the method.
  const quon_os::camera::CameraInfo* chosen = nullptr;
  if (saved.camera) {
    for (const auto& c : list)
      if (c.name == *saved.camera) {
        chosen = &c;
        break;
      }
  }
  if (!chosen) {
    for (const auto& c : list)
      if (c.uvc) {
        chosen = &c;
        break;
      }
  }
  if (!chosen && !list.empty()) chosen = &list.front();
  if (!chosen) return;

  kelpo::station::Memory memory;
  if (auto it = saved.cameras.find(chosen->name); it != saved.cameras.end()) {
    const SavedCamera& e = it->second;
    // Only a full set of six colours is used. Otherwise `memory.colors` stays empty and the worker
    // will come to the Learn step.
    if (e.colors && e.colors->size() == 6) {
      std::array<kelpo::station::ColorEntry, 6> colors{};
      for (size_t i = 0; i < 6; ++i) {
        const auto& v = (*e.colors)[i];
        colors[i] = {v[0], v[1], v[2], v[3], v[4], v[5]};
      }
      memory.colors = colors;
    }
    memory.focal = e.focal;
    memory.tilt = e.tilt;
    memory.exposure = e.exposure;
    memory.gain = e.gain;
  }

  // The session owns the camera and the camera its handler, so a shared pointer in the handler
  // would close a circle and the session would never be released.
  std::weak_ptr<Session> weak = weak_from_this();
  auto open = Open::start(cameras, chosen->unique_id, kWanted,
                          [weak](const quon_os::camera::CameraFrame& f) { on_frame(weak, f); });
  if (!open) return;
  const auto info = cameras.exposure_info(chosen->unique_id);
  const bool fixed = info.has_value();
  base::logger::info(kLog, "mocap: cámara {} ({}×{} a {:.0f} p/s, exposición fija: {})", escape_text(chosen->name),
                     open->width(), open->height(), open->fps(), fixed);

  kelpo::station::Station station(memory);
  station.exposure_control = fixed;

  std::optional<uint8_t> saved_mode;
  // An exposure of 0 means none is remembered. The present mode is noted before the exposure is
  // changed, so that finish can give it back.
  if (memory.exposure != 0 && fixed) {
    saved_mode = info->mode;
    cameras.set_exposure(chosen->unique_id, exposure_value(memory.exposure));
  }

  {
    std::lock_guard lock(mu);
    fields.station = std::move(station);
    fields.camera_name = chosen->name;
    fields.fixed_exposure = fixed;
    // Belongs to the new station: if the step still needs tags, the worker finds the flag
    // different and calls target(true) on this station.
    fields.tags_on = false;
  }

  Closing old;
  Closing refused;
  {
    std::lock_guard lock(camera_mu);
    if (slot.ended) {
      // Ended while this camera was starting: it is never installed.
      refused.camera = std::move(open);
      refused.mode = saved_mode;
      refused.id = chosen->unique_id;
    } else {
      old = take_camera(slot);
      slot.camera = std::move(open);
      slot.saved_mode = saved_mode;
      // The silence check starts afresh. With the old camera's last frame time the worker could
      // close the new camera before its first frame.
      last_frame_ns = env_->clock->now_ns();
    }
  }
  finish(cameras, std::move(old));
  finish(cameras, std::move(refused));
}

void Session::send_asks(const std::vector<kelpo::station::Ask>& asks) {
  for (const auto& ask : asks) {
    if (ask.kind() == kelpo::station::Ask::Camera) {
      std::lock_guard lock(camera_mu);
      if (!slot.camera) continue;
      const std::string& id = slot.camera->unique_id();
      // The mode is noted before the first exposure change only. Later it would be the mode these
      // asks have set, and finish would restore the wrong one.
      if (!slot.saved_mode) {
        if (auto info = env_->cameras->exposure_info(id)) slot.saved_mode = info->mode;
      }
      // Done under the camera lock, because `id` refers into the camera in the slot, which another
      // thread could otherwise take out.
      env_->cameras->set_exposure(id, exposure_value(ask.bytes[1]));
    } else if (ask.kind() == 255) {
      break;
    } else {
      mocap_msg::ShowLight light;
      light.ask = ask.bytes[4];
      // An odd kind carries a colour in bytes 1 to 3; an even one sends the light without a
      // colour.
      if (ask.kind() & 1) light.color = std::array<uint8_t, 3>{ask.bytes[1], ask.bytes[2], ask.bytes[3]};
      send({light});
    }
  }
}

void on_frame(const std::weak_ptr<Session>& weak, const quon_os::camera::CameraFrame& frame) {
  InFrame mark;  // outlives `s`: a release of the last reference below happens with the mark set
  const std::shared_ptr<Session> s = weak.lock();
  if (!s) return;
  t_in_frame = s.get();
  const Env& env = s->env();
  if (env.frame_seam) env.frame_seam();

  const uint64_t now = env.clock->now_ns();
  // Stored before the frame is processed, so the time spent on processing or on waiting for `mu`
  // doesn't make the camera look silent.
  s->last_frame_ns = now;
  const std::optional<uint64_t> mono = env.mono_us ? env.mono_us() : std::nullopt;
  FrameOutput out;
  {
    std::lock_guard lock(s->mu);
    out = process_frame(s->fields, frame, now, mono);
    for (const auto& m : out.datagrams) s->send(m);
  }
  // Runs after `mu` is released, because send_asks may take the camera lock; this way neither lock
  // is held while the other is awaited.
  s->send_asks(out.asks);
  if (out.seeing) s->send(*out.seeing);
}

std::shared_ptr<Session> phone_wants(std::shared_ptr<const Env> env, std::string phone,
                                     std::shared_ptr<quon_remote_net::mocap::Inner> link) {
  base::logger::info(kLog, "mocap: {} prendió Mocap con este computador", escape_text(phone));
  auto session = std::make_shared<Session>(env, std::move(phone), std::move(link));
  std::shared_ptr<Session> before;
  {
    std::lock_guard lock(env->state->mu);
    // The new session is current before the old one ends. The old worker then sees that it isn't
    // wanted, and the old receiver, which clears `current` only if it is its own session, leaves
    // the new one in place.
    before = std::exchange(env->state->current, session);
  }
  // Stopping the old camera takes a while: the commands and the status read go on meanwhile.
  if (before) before->end();
  before.reset();

  session->send({mocap_msg::Hello{1, "es", "Linux"}});
  // 1 says that no target is seen. `seeing_sent` stays at 2, so the first frame still reports its
  // own finding.
  session->send({mocap_msg::Seeing{1}});
  base::spawn_named("quon-mocap-rx", [session]() mutable { receive_from_phone(std::move(session)); });
  base::try_spawn_named("mocap", [session]() mutable { run_worker(std::move(session)); });
  return session;
}

void receive_from_phone(std::shared_ptr<Session> session) {
  const Env& env = session->env();
  auto mono = [&env]() -> uint64_t { return env.mono_us ? env.mono_us().value_or(0) : 0; };
  while (auto bytes = session->link()->recv()) {
    // Read before decoding, and again when the Pong is built, so the phone can take the time spent
    // here out of the round trip. Without a clock both values are 0.
    const uint64_t received = mono();
    const auto m = mocap_msg::Message::decode(*bytes);
    // A message that can't be decoded is skipped and the session goes on; only an empty recv ends
    // the loop.
    if (!m) continue;
    if (const auto* ping = std::get_if<mocap_msg::Ping>(&m->kind)) {
      session->send({mocap_msg::Pong{ping->payload, received, mono()}});
    } else if (std::holds_alternative<mocap_msg::PhoneHere>(m->kind)) {
      std::lock_guard lock(session->mu);
      session->fields.phone_here = true;
    } else if (const auto* st = std::get_if<mocap_msg::PhoneState>(&m->kind)) {
      if (!st->valid) continue;
      std::lock_guard lock(session->mu);
      session->fields.phone_state = st->state;
    } else if (const auto* cal = std::get_if<mocap_msg::Calibration>(&m->kind)) {
      kelpo::station::Memory memory;
      std::optional<std::string> name;
      {
        std::lock_guard lock(session->mu);
        auto& f = session->fields;
        f.views = cal->views;
        // Without a focal length the message only reports progress, so just the view count is
        // kept. With one the calibration is complete: the count goes back to 0 and `moved` is
        // cleared.
        if (!cal->focal) continue;
        f.station.memory.focal = kelpo::station::Focal{*cal->focal, cal->width, cal->height};
        f.station.memory.tilt = cal->tilt;
        f.moved = false;
        f.views = 0;
        memory = f.station.memory;
        name = f.camera_name;
      }
      // Uses copies made under the lock, so that frames don't wait while the saved cameras are
      // updated.
      session->remember(name, memory);
    }
  }

  base::logger::info(kLog, "mocap: {} cerró Mocap", escape_text(session->phone()));
  {
    std::lock_guard lock(env.state->mu);
    // A newer session may already have taken this place and must not be removed.
    if (env.state->current == session) env.state->current.reset();
  }
  session->end();
  if (env.emit_status) env.emit_status(Status{});
}

namespace {

// One round of the worker; `last` is the status it emitted last.
void worker_round(Session& s, std::optional<Status>& last) {
  const Env& env = s.env();
  Backend& cameras = *env.cameras;

  bool closed;
  {
    std::lock_guard lock(s.camera_mu);
    closed = !s.slot.camera;
  }
  // Permission 1 opens a camera and 0 asks for leave; with any other answer the slot stays empty
  // and the step stays at Camera.
  if (closed) {
    const int allowed = cameras.allowed();
    if (allowed == 1)
      s.open_camera();
    else if (allowed == 0)
      cameras.ask();
  }

  // A camera that was unplugged or has gone silent is closed; the next round opens one again.
  const uint64_t now = env.clock->now_ns();
  Closing lost;
  {
    std::lock_guard lock(s.camera_mu);
    if (s.slot.camera) {
      // A frame may arrive after `now` was read. The `now > last_frame` test keeps the unsigned
      // difference from wrapping and a working camera from being closed.
      const uint64_t last_frame = s.last_frame_ns.load();
      if (s.slot.camera->lost() || (now > last_frame && now - last_frame >= kSilentCameraNs))
        lost = take_camera(s.slot);
    }
    closed = !s.slot.camera;
  }
  if (lost.camera) {
    finish(cameras, std::move(lost));
    bool tell = false;
    {
      std::lock_guard lock(s.mu);
      auto& f = s.fields;
      f.fps = 0;
      f.fps_frames = 0;
      f.fps_since = now;
      f.seeing = false;
      // `seeing_sent` holds the value of `seeing` last reported: 1 is the phone's state 0, a target seen.
      if (f.seeing_sent == 1) {
        // Kept in line with the message sent after the lock is released, so the next camera's
        // first frame reports a target again if it shows one.
        f.seeing_sent = 0;
        tell = true;
      }
    }
    if (tell) s.send({mocap_msg::Seeing{1}});
  }

  std::vector<mocap_msg::Message> out;
  std::vector<kelpo::station::Ask> asks;
  {
    std::lock_guard lock(s.mu);
    auto& f = s.fields;
    const auto& st = f.station;
    enum class Phase { Lighting, NoLens, Failed, Known, ToLearn };
    // The first match wins: learning in progress counts as Lighting even without a focal length,
    // and a failed run counts as Failed even when older colours are remembered.
    const Phase phase = st.learning                    ? Phase::Lighting
                        : !st.memory.focal             ? Phase::NoLens
                        : st.learn_failed              ? Phase::Failed
                        : st.memory.colors.has_value() ? Phase::Known
                                                       : Phase::ToLearn;
    std::optional<Step> step;
    // The checks run from the camera through the lens and the phone to the lights, and the first
    // thing still wanting becomes the step. A later condition, such as Ready, is reached only when
    // all those before it hold.
    if (closed) {
      step = Step::Camera;
    } else if (phase == Phase::NoLens) {
      step = Step::Lens;
    } else if (!f.phone_state && !f.phone_here) {
      // With no sign of the phone, a session 2.0 s old has no step yet, while one 2.6 s old shows
      // NoPhone.
      const uint64_t since = now > f.started ? now - f.started : 0;
      if (since > kNoPhoneNs) step = Step::NoPhone;
    } else if (!f.phone_state) {
      step = Step::Pair;
    } else if (*f.phone_state != 2) {
      step = Step::Power;
    } else if (phase == Phase::ToLearn) {
      step = Step::Learn;
    } else if (phase == Phase::Lighting) {
      step = Step::Light;
    } else if (phase == Phase::Failed) {
      step = Step::LightFailed;
    } else {
      step = st.memory.tilt && !f.moved ? Step::Ready : Step::Place;
    }
    f.step = step;

    // Tags are looked for only while the lens is being measured or the camera placed. The station
    // and the phone are told just when this changes.
    const bool on = step == Step::Lens || step == Step::Place;
    if (on != f.tags_on) {
      f.tags_on = on;
      asks = f.station.target(on);
      mocap_msg::TagMode mode{on, std::nullopt};
      if (step == Step::Place && st.memory.focal && st.frame_size) {
        // The remembered focal belongs to the width it was measured at: 600 at width 640 becomes
        // 1200 for frames 1280 wide.
        const float focal = static_cast<float>(st.frame_size->first) * st.memory.focal->focal /
                            static_cast<float>(st.memory.focal->width);
        // The phone refuses a focal that is not a positive finite number (a focal width of 0 gives one).
        if (std::isfinite(focal) && focal > 0) mode.focal = focal;
      }
      out.push_back({mode});
    }

    if (!step) {
      // Forgets the last step sent, so that the same step goes out again when it returns after a
      // gap.
      f.step_sent.reset();
    } else if (step != f.step_sent) {
      f.step_sent = step;
      out.push_back({mocap_msg::Step{step_code(*step)}});
    }
  }
  // Sent in the order collected, so a TagMode goes ahead of the Step that caused it.
  for (const auto& m : out) s.send(m);
  s.send_asks(asks);

  Status status = s.status();
  // `last` is empty in the first round, so the first status is emitted whatever it holds.
  if (!last || *last != status) {
    if (env.emit_status) env.emit_status(status);
    last = std::move(status);
  }
}

}  // namespace

// Keeps the session alive by its own reference and checks it once per round, so a replaced
// session's worker can run on for the rest of its round and the half-second sleep.
void run_worker(std::shared_ptr<Session> session) {
  std::optional<Status> last;
  while (session->wanted()) {
    worker_round(*session, last);
    session->env().clock->sleep_ns(kRoundNs);
  }
}

}  // namespace quon_app_lib::mocap

/*
 * Plays the part of a camera source with devices held in memory, so that tests can decide when
 * frames come, when a device vanishes and whether access is granted. start picks a format and
 * creates a stream, whose own thread draws frames and passes them to the handler until the stream
 * is destroyed or its device is lost. The camera and its streams share one state block, guarded by
 * a single mutex; its condition variable wakes both the stream threads and callers waiting in
 * deliver. Handlers, drawing functions and the start hook run without that mutex.
 */
#include "quon_os/testing/fake_camera.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread.hpp"

namespace quon_os::testing {

using camera::CameraInfo;

// State common to the camera and its streams. Each stream holds a shared pointer to it, so a
// stream may outlive the FakeCamera that started it.
struct FakeCamera::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Device> devices;
  std::map<std::string, bool> lost;  // by id, once lost
  // A negative value makes start fail; 0 can be raised to 1 by ask.
  int allowed = 1;
  bool grant_on_ask = true;
  int asks = 0;
  // Raised by start before the stream exists and lowered at the end of the stream's destructor, so
  // a stream whose device was lost still counts until it is destroyed.
  int running = 0;
  bool paced = true;
  // Not owned. A stream adds itself on construction and removes itself on destruction, both under
  // mu, so a pointer found here is valid while mu is held.
  std::vector<FakeStream*> streams;  // running, oldest first
  std::vector<StartRecord> starts;
  std::function<void(std::string_view)> on_start;

  // Call with mu held; the pointer leads into devices. A lost device is treated as absent.
  Device* find(std::string_view id) {
    for (auto& d : devices) {
      if (d.info.unique_id == id && !lost.count(d.info.unique_id)) return &d;
    }
    return nullptr;
  }
};

class FakeCamera::FakeStream final : public camera::Stream {
 public:
  FakeStream(std::shared_ptr<Shared> shared, std::string id, uint32_t w, uint32_t h, double fps, bool paced,
             const Device& device, const camera::FrameHandler* handler)
      : shared_(std::move(shared)),
        id_(std::move(id)),
        w_(w),
        h_(h),
        fps_(fps),
        paced_(paced),
        age_(device.age),
        draw_(device.draw),
        handler_(handler) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->streams.push_back(this);
    }
    // Started last, when every field that run reads has been set and the stream is already listed.
    thread_ = base::spawn_named_joinable("quonix.mocap.camera", [this] { run(); });
  }
  // The flag is set under the mutex so that the thread cannot miss it between its check and its
  // wait. The join happens with the mutex free, because run needs it to finish, and it guarantees
  // that the handler is not called afterwards. For the same reason a handler must not destroy its
  // own stream. The last notification releases a deliver call that waits on this stream.
  ~FakeStream() override {
    {
      std::lock_guard lock(shared_->mu);
      stop_ = true;
    }
    shared_->cv.notify_all();
    thread_.join();
    std::lock_guard lock(shared_->mu);
    --shared_->running;
    std::erase(shared_->streams, this);
    shared_->cv.notify_all();
  }
  bool lost() const override {
    std::lock_guard lock(shared_->mu);
    return shared_->lost.count(id_) > 0;
  }

  const std::string& id() const { return id_; }
  // Under shared_->mu.
  uint64_t wanted = 0;     // frames asked for by deliver (manual streams)
  uint64_t delivered = 0;  // frames the handler has taken
  bool stop_ = false;

 private:
  void run() {
    // At 30 fps this is 33,333,333 ns. The rate must be above zero, which start ensures.
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / fps_));
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0;; ++i) {
      std::optional<camera::ExposureInfo> exposure;
      {
        std::unique_lock lock(shared_->mu);
        auto done = [&] { return stop_ || shared_->lost.count(id_) > 0; };
        // A paced stream sleeps until the frame is due, and the first is due at once. A manual one
        // sleeps until deliver has asked for more frames than were handed over. Loss or stopping
        // ends either wait early.
        if (paced_)
          shared_->cv.wait_until(lock, next, done);
        else
          shared_->cv.wait(lock, [&] { return done() || wanted > delivered; });
        if (done()) return;
        // Read again for every frame, so that a changed exposure shows in the next picture drawn.
        for (const auto& d : shared_->devices)
          if (d.info.unique_id == id_) exposure = d.exposure;
      }
      const auto pixels = draw_ ? draw_(i, w_, h_, exposure) : frame_pixels(i, w_, h_);
      (*handler_)(camera::CameraFrame{age_, pixels, w_, h_});
      // Counted from the previous due time and not from now, so the rate does not drift; after a
      // slow handler the overdue frames follow without a pause.
      next += period;
      {
        std::lock_guard lock(shared_->mu);
        // Counted only once the handler has returned, which is what deliver waits for.
        ++delivered;
      }
      shared_->cv.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::string id_;
  uint32_t w_, h_;
  double fps_;
  bool paced_;
  std::chrono::nanoseconds age_;
  std::function<std::vector<uint8_t>(uint64_t, uint32_t, uint32_t, const std::optional<camera::ExposureInfo>&)> draw_;
  // Borrowed: the handler must outlive the stream.
  const camera::FrameHandler* handler_;
  std::thread thread_;
};

FakeCamera::FakeCamera(std::vector<Device> devices) : shared_(std::make_shared<Shared>()) {
  shared_->devices = std::move(devices);
}

FakeCamera::~FakeCamera() = default;

std::vector<CameraInfo> FakeCamera::list() {
  std::lock_guard lock(shared_->mu);
  std::vector<CameraInfo> out;
  for (const auto& d : shared_->devices) {
    if (!shared_->lost.count(d.info.unique_id)) out.push_back(d.info);
  }
  return out;
}

std::optional<camera::Started> FakeCamera::start(std::string_view id, camera::CameraSpec spec,
                                                 const camera::FrameHandler* handler) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(shared_->mu);
    hook = shared_->on_start;
  }
  // Runs on a copy and without the mutex, so the hook may call the camera itself. If it loses the
  // device, the lookup below fails and so does the start.
  if (hook) hook(id);
  std::unique_lock lock(shared_->mu);
  Device* d = shared_->find(id);
  if (!d || shared_->allowed < 0) return std::nullopt;
  auto choice = camera::choose_format(d->formats, spec);
  if (!choice) return std::nullopt;
  const auto& f = d->formats[choice->index];
  if (f.width == 0 || f.height == 0) return std::nullopt;
  ++shared_->running;
  // Copied, with the pacing, while the mutex is held; it must then be released, since the stream's
  // constructor locks it too. A later set_paced therefore affects only streams started after it.
  const Device device = *d;
  const bool paced = shared_->paced;
  shared_->starts.push_back({std::string(id), f.width, f.height, choice->fps});
  lock.unlock();
  // A format without a rate is paced at 30 fps, while the record and the result still report the
  // rate that was chosen.
  const double rate = choice->fps > 0 ? choice->fps : 30.0;
  auto stream = std::make_unique<FakeStream>(shared_, std::string(id), f.width, f.height, rate, paced, device, handler);
  return camera::Started{std::move(stream), f.width, f.height, choice->fps};
}

int FakeCamera::allowed() {
  std::lock_guard lock(shared_->mu);
  return shared_->allowed;
}

// Every call is counted, but only an undecided 0 can turn into 1; a negative answer stays refused.
void FakeCamera::ask() {
  std::lock_guard lock(shared_->mu);
  ++shared_->asks;
  if (shared_->allowed == 0 && shared_->grant_on_ask) shared_->allowed = 1;
}

std::optional<camera::ExposureInfo> FakeCamera::exposure_info(std::string_view id) {
  std::lock_guard lock(shared_->mu);
  Device* d = shared_->find(id);
  if (!d) return std::nullopt;
  return d->exposure;
}

// The switch to manual happens before the range check. With a range of 10 to 100, a value of 200
// returns false and keeps the current value, yet leaves the mode manual.
bool FakeCamera::set_exposure(std::string_view id, int32_t value) {
  std::lock_guard lock(shared_->mu);
  Device* d = shared_->find(id);
  if (!d || !d->exposure) return false;
  d->exposure->mode = camera::kExposureManual;
  if (value < d->exposure->min || value > d->exposure->max) return false;  // the mode stays manual
  d->exposure->current = value;
  return true;
}

bool FakeCamera::set_exposure_mode(std::string_view id, uint8_t mode) {
  std::lock_guard lock(shared_->mu);
  Device* d = shared_->find(id);
  if (!d || !d->exposure || !camera::exposure_mode_to_v4l2(mode)) return false;
  d->exposure->mode = mode;
  return true;
}

void FakeCamera::set_allowed(int answer) {
  std::lock_guard lock(shared_->mu);
  shared_->allowed = answer;
}

void FakeCamera::set_grant_on_ask(bool grant) {
  std::lock_guard lock(shared_->mu);
  shared_->grant_on_ask = grant;
}

void FakeCamera::set_paced(bool paced) {
  std::lock_guard lock(shared_->mu);
  shared_->paced = paced;
}

// Asks a manual stream for n more frames and blocks until the handler has taken them. With 3
// wanted and delivered, deliver(2) sets the target to 5. It returns false if the stream is missing
// or ends before reaching the target.
bool FakeCamera::deliver(std::string_view id, uint64_t n) {
  std::unique_lock lock(shared_->mu);
  FakeStream* s = nullptr;
  // No early exit, so the newest stream of that id is chosen.
  for (auto* x : shared_->streams)
    if (x->id() == id) s = x;
  if (!s || shared_->lost.count(std::string(id))) return false;
  s->wanted += n;
  const uint64_t target = s->wanted;
  shared_->cv.notify_all();
  // Compares addresses only and is tested first in the wait, because the stream may have been
  // destroyed meanwhile and must not be read then.
  auto gone = [&] { return std::find(shared_->streams.begin(), shared_->streams.end(), s) == shared_->streams.end(); };
  shared_->cv.wait(
      lock, [&] { return gone() || s->stop_ || shared_->lost.count(std::string(id)) || s->delivered >= target; });
  return !gone() && s->delivered >= target;
}

void FakeCamera::on_start(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(shared_->mu);
  shared_->on_start = std::move(hook);
}

std::vector<FakeCamera::StartRecord> FakeCamera::starts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->starts;
}

// Unlike exposure_info, this also answers for a lost device.
std::optional<camera::ExposureInfo> FakeCamera::exposure_now(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& d : shared_->devices)
    if (d.info.unique_id == id) return d.exposure;
  return std::nullopt;
}

int FakeCamera::asks() const {
  std::lock_guard lock(shared_->mu);
  return shared_->asks;
}

// Ends the stream's thread at its next check, but the stream stays listed until its owner destroys
// it.
void FakeCamera::lose(std::string_view id) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->lost[std::string(id)] = true;
  }
  shared_->cv.notify_all();
}

// Makes the device available to start again; a stream whose thread has already ended does not
// resume.
void FakeCamera::restore(std::string_view id) {
  std::lock_guard lock(shared_->mu);
  shared_->lost.erase(std::string(id));
}

int FakeCamera::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

// A pattern that lets a test recognise frame and position: the bytes are frame number, x, y and
// 255, each reduced modulo 256. Frame 258 at x 300, y 2 gives 2, 44, 2, 255.
std::vector<uint8_t> FakeCamera::frame_pixels(uint64_t i, uint32_t width, uint32_t height) {
  std::vector<uint8_t> px(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &px[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(i);
      p[1] = uint8_t(x);
      p[2] = uint8_t(y);
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace quon_os::testing

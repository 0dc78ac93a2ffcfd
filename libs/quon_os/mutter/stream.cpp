#include "quon_os/mutter/stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "quon_os/mutter/pipewire.hpp"

namespace quon_os::mutter::stream {

// Owner: a stream, destroyed with the loop's lock held; the daemon counts it gone.
void destroy_stream(pw_stream* s) {
  pipewire::Lock lock;  // the loop's lock is recursive: a caller may hold it already
  pw_stream_destroy(s);
  pipewire::stream_gone();
}

namespace {

// Cursor bitmaps up to this side are taken in the cursor metadata (Mutter 43 offers room for 384 x 384 only).
constexpr uint32_t kMaxCursor = 1024;
// Buffers asked for at least: the newest frame is held, the producer keeps filling the others.
constexpr int kBuffers = 4;
// Damage rectangles asked for per frame; a frame with more reports the whole frame.
constexpr uint32_t kDamageRects = 32;
// Our stream asks to lead (drive) its link with this priority, above a producer that sets none (Mutter 43).
constexpr const char* kLeadPriority = "1000";
// A pull whose cycle has not come back after this long is given up and asked again (a producer that paused).
constexpr auto kPullLost = std::chrono::milliseconds(500);

// Asks PipeWire for one cycle of a stream that leads its link: the producer hands over its oldest queued buffer.
// Nothing while the producer leads.
bool pull(pw_stream* s) {
  if (!pw_stream_is_driving(s) || pw_stream_get_state(s, nullptr) != PW_STREAM_STATE_STREAMING) return false;
  return pw_stream_trigger_process(s) >= 0;
}

constexpr size_t cursor_meta_size(uint32_t w, uint32_t h) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t{w} * h * 4;
}

// The formats asked for: BGRx or BGRA, of the wanted size (any size when none), at most `fps` per second.
const spa_pod* format_param(spa_pod_builder* b, const Stream::Wanted& w) {
  spa_rectangle fixed{w.width, w.height};
  spa_rectangle def{1920, 1080}, min{1, 1}, max{16384, 16384};
  spa_fraction variable{0, 1};
  spa_fraction top{std::max<uint32_t>(w.fps, 1), 1}, low{1, 1};
  spa_pod_frame f;
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
  spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                      0);
  if (w.width > 0 && w.height > 0) {
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&fixed), 0);
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&top), 0);
  } else {
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), 0);
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&top, &low, &top), 0);
  }
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

// The premultiplied ARGB of one bitmap pixel in `format`; straight alpha (RGBA, BGRA...) is premultiplied here.
uint32_t argb_of(uint32_t format, const uint8_t* p) {
  uint32_t r = 0, g = 0, b = 0, a = 255;
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      r = p[0], g = p[1], b = p[2], a = p[3];
      break;
    case SPA_VIDEO_FORMAT_BGRA:
      b = p[0], g = p[1], r = p[2], a = p[3];
      break;
    case SPA_VIDEO_FORMAT_ARGB:
      a = p[0], r = p[1], g = p[2], b = p[3];
      break;
    case SPA_VIDEO_FORMAT_ABGR:
      a = p[0], b = p[1], g = p[2], r = p[3];
      break;
    default:
      return 0;
  }
  r = (r * a + 127) / 255;
  g = (g * a + 127) / 255;
  b = (b * a + 127) / 255;
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// Whether a cursor bitmap's pixels, as its header places them, lie within the `room` bytes from the header on.
bool picture_fits(const spa_meta_bitmap& bm, uint64_t room) {
  const uint64_t stride = bm.stride > 0 ? uint64_t(bm.stride) : uint64_t{bm.size.width} * 4;
  const uint64_t end = uint64_t{bm.offset} + (uint64_t{bm.size.height} - 1) * stride + uint64_t{bm.size.width} * 4;
  return end <= room;
}

// Owner: the pull timer, destroyed with the loop's lock held.
void destroy_timer(spa_source* t) {
  pipewire::Lock lock;
  pw_loop_destroy_source(pw_thread_loop_get_loop(pipewire::loop()), t);
}
using TimerPtr = base::Unique<spa_source, destroy_timer>;

}  // namespace

// What the stream keeps on the PipeWire thread (under the loop's lock).
struct Stream::Listener {
  spa_hook hook{};
  pw_stream_events events{};
  // When our stream leads its link, frames move only in the cycles we ask for: one every frame period, and another
  // right after a cycle that brought a buffer (the producer may have queued more). A still screen costs a cycle a
  // frame period, in this process and the producer's; a frame waits up to one period for its cycle.
  TimerPtr timer;
  bool pulling = false;  // a cycle asked for has not come back yet
  bool brought = false;  // the cycle under way brought a buffer
  std::chrono::steady_clock::time_point pulled{};

  // Asks for the next cycle of `s` and notes it under way.
  void ask(pw_stream* s) {
    brought = false;
    pulling = pull(s);
    pulled = std::chrono::steady_clock::now();
  }
};

base::Result<std::shared_ptr<Stream>> Stream::connect(uint32_t node, Wanted wanted) {
  std::shared_ptr<Stream> s(new Stream);
  s->wanted_ = wanted;
  s->listener_ = std::make_unique<Listener>();
  auto& ev = s->listener_->events;
  ev.version = PW_VERSION_STREAM_EVENTS;
  ev.state_changed = [](void* d, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<Stream*>(d)->on_state(state, error);
  };
  ev.param_changed = [](void* d, uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) static_cast<Stream*>(d)->on_format(param);
  };
  ev.remove_buffer = [](void* d, pw_buffer* b) { static_cast<Stream*>(d)->on_remove(b); };
  ev.process = [](void* d) { static_cast<Stream*>(d)->on_process(); };
  ev.trigger_done = [](void* d) { static_cast<Stream*>(d)->on_pulled(); };

  pipewire::Lock lock;
  pw_core* core = pipewire::core();
  if (core == nullptr) return base::fail(base::ErrorKind::Unsupported, "PipeWire no contesta");
  // We lead the link where PipeWire lets us. A producer that leads queues each buffer as a cycle of its own, and
  // PipeWire 0.3 holds back or skips a buffer queued before the consumer finished the previous cycle (Mutter 43
  // sends a frame and the pointer's news within a millisecond): that frame, or the only buffer carrying a new
  // pointer picture, then stays unseen until the producer sends again. Pulled, every buffer comes, in order.
  s->stream_.reset(
      pw_stream_new(core, "quonix-capture",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                      "Screen", PW_KEY_PRIORITY_DRIVER, kLeadPriority, nullptr)));
  if (!s->stream_) return base::fail(base::ErrorKind::Io, "PipeWire no creó el flujo");
  pipewire::stream_made();
  pw_stream_add_listener(s->stream_.get(), &s->listener_->hook, &ev, s.get());
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[1] = {format_param(&b, wanted)};
  const int r = pw_stream_connect(s->stream_.get(), PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_DRIVER),
                                  params, 1);
  if (r < 0) return base::fail(base::ErrorKind::Io, fmt::format("PipeWire: {}", std::strerror(-r)));
  s->listener_->timer.reset(pw_loop_add_timer(
      pw_thread_loop_get_loop(pipewire::loop()), [](void* d, uint64_t) { static_cast<Stream*>(d)->on_tick(); },
      s.get()));
  if (!s->listener_->timer) return base::fail(base::ErrorKind::Io, "PipeWire no creó el reloj del flujo");
  s->set_period();
  return s;
}

void Stream::set_period() {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(wanted_.fps, 1));
  timespec every{static_cast<time_t>(period.count() / 1'000'000'000),
                 static_cast<long>(period.count() % 1'000'000'000)};
  pw_loop_update_timer(pw_thread_loop_get_loop(pipewire::loop()), listener_->timer.get(), &every, &every, false);
}

void Stream::on_tick() {
  Listener& l = *listener_;
  if (l.pulling && std::chrono::steady_clock::now() - l.pulled < kPullLost) return;  // one cycle at a time
  l.ask(stream_.get());
}

void Stream::on_pulled() {
  Listener& l = *listener_;
  l.pulling = false;
  if (l.brought) l.ask(stream_.get());  // drain what the producer queued meanwhile
}

Stream::~Stream() {
  // With the loop's lock held no callback runs; once the stream is destroyed none will.
  pipewire::Lock lock;
  listener_->timer.reset();
  {
    std::lock_guard g(mu_);
    held_ = nullptr;  // the stream's own buffer: it goes with the stream
  }
  stream_.reset();
}

void Stream::on_state(int state, const char* error) {
  {
    std::lock_guard lock(mu_);
    switch (static_cast<pw_stream_state>(state)) {
      case PW_STREAM_STATE_STREAMING:
        state_ = State::Streaming;
        break;
      case PW_STREAM_STATE_PAUSED:
        state_ = state_ == State::Ended ? State::Ended : State::Paused;
        break;
      case PW_STREAM_STATE_CONNECTING:
        break;
      case PW_STREAM_STATE_ERROR:
      case PW_STREAM_STATE_UNCONNECTED:
        state_ = State::Ended;
        if (error_.empty())
          error_ = error != nullptr ? fmt::format("PipeWire: {}", error) : "el flujo de pantalla terminó";
        break;
    }
  }
  cv_.notify_all();
  wake_all();
}

void Stream::on_format(const spa_pod* param) {
  if (param == nullptr) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
    {
      std::lock_guard lock(mu_);
      error_ = "el flujo de pantalla no es BGRx ni BGRA";
    }
    cv_.notify_all();  // a start waiting for the stream fails now
    return;
  }
  {
    std::lock_guard lock(mu_);
    size_ = capture::Size{info.size.width, info.size.height};
    agreed_ = true;
  }
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[4];
  params[0] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(kBuffers, kBuffers, 16), SPA_PARAM_BUFFERS_dataType,
                                 SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                 SPA_POD_CHOICE_RANGE_Int(int(cursor_meta_size(64, 64)), int(cursor_meta_size(1, 1)),
                                                          int(cursor_meta_size(kMaxCursor, kMaxCursor)))));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRects), int(sizeof(spa_meta_region)),
                               int(sizeof(spa_meta_region) * kDamageRects))));
  pw_stream_update_params(stream_.get(), params, 4);
}

void Stream::on_remove(pw_buffer* buffer) {
  std::lock_guard lock(mu_);
  if (held_ == buffer) held_ = nullptr;
}

void Stream::set_pointer(const void* meta, size_t size) {
  // The producer gave `size` bytes of cursor metadata: nothing past them is read, whatever the headers claim.
  const auto* c = static_cast<const spa_meta_cursor*>(meta);
  if (c == nullptr || size < sizeof(spa_meta_cursor) || !spa_meta_cursor_is_valid(c)) return;  // no news
  Pointer next = pointer_;
  next.x = c->position.x;
  next.y = c->position.y;
  if (c->bitmap_offset >= sizeof(spa_meta_cursor) && uint64_t{c->bitmap_offset} + sizeof(spa_meta_bitmap) <= size) {
    const auto* bm = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
    if (bm->format == 0) {
      // No new picture.
    } else if (bm->offset < sizeof(spa_meta_bitmap) || bm->size.width == 0 || bm->size.height == 0) {
      next.visible = false;  // an empty picture: the pointer is not on this stream's picture
    } else if (bm->size.width <= kMaxCursor && bm->size.height <= kMaxCursor &&
               picture_fits(*bm, size - c->bitmap_offset)) {
      auto pic = std::make_shared<Bitmap>();
      pic->width = bm->size.width;
      pic->height = bm->size.height;
      pic->argb.resize(size_t{pic->width} * pic->height);
      const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
      const size_t stride = bm->stride > 0 ? size_t(bm->stride) : size_t{pic->width} * 4;
      for (uint32_t y = 0; y < pic->height; ++y)
        for (uint32_t x = 0; x < pic->width; ++x)
          pic->argb[size_t{y} * pic->width + x] = argb_of(bm->format, px + y * stride + size_t{x} * 4);
      next.hot_x = c->hotspot.x;
      next.hot_y = c->hotspot.y;
      next.visible = true;
      if (!pointer_.bitmap || *pointer_.bitmap != *pic) next.bitmap = std::move(pic);
    }
  }
  if (next.x == pointer_.x && next.y == pointer_.y && next.visible == pointer_.visible &&
      next.bitmap == pointer_.bitmap && next.hot_x == pointer_.hot_x && next.hot_y == pointer_.hot_y)
    return;
  next.serial = pointer_.serial + 1;
  next.at = Clock::now();
  pointer_ = std::move(next);
  for (auto& w : viewers_) {
    if (auto v = w.lock()) {
      v->pending_.pointer = true;
      if (!v->pending_.since) v->pending_.since = pointer_.at;
    }
  }
}

void Stream::on_process() {
  bool changed = false;
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_.get())) {
    listener_->brought = true;
    spa_buffer* sb = b->buffer;
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    std::lock_guard lock(mu_);
    if (const spa_meta* m = spa_buffer_find_meta(sb, SPA_META_Cursor); m != nullptr && !corrupted)
      set_pointer(m->data, m->size);
    const spa_data* d = sb->n_datas > 0 ? &sb->datas[0] : nullptr;
    const bool has_frame = !corrupted && d != nullptr && d->data != nullptr && d->chunk != nullptr &&
                           d->chunk->size > 0 && (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && agreed_;
    if (!has_frame) {
      pw_stream_queue_buffer(stream_.get(), b);  // the pointer alone, or nothing usable
      changed = true;
      continue;
    }
    // The damage of this frame, in the stream's pixels; none offered means the whole frame.
    std::vector<capture::RectF> rects;
    bool whole = true;
    if (auto* meta = spa_buffer_find_meta(sb, SPA_META_VideoDamage)) {
      damage_offered_ = true;
      whole = false;
      const auto* r = static_cast<const spa_meta_region*>(meta->data);
      const size_t n = meta->size / sizeof(spa_meta_region);
      for (size_t i = 0; i < n && spa_meta_region_is_valid(&r[i]); ++i)
        rects.push_back(capture::RectF{double(r[i].region.position.x), double(r[i].region.position.y),
                                       double(r[i].region.size.width), double(r[i].region.size.height)});
      if (rects.size() >= kDamageRects) whole = true;  // the list may have been cut short
    }
    if (held_ != nullptr) pw_stream_queue_buffer(stream_.get(), held_);
    held_ = b;
    ++frames_;
    const auto now = Clock::now();
    for (auto& w : viewers_) {
      auto v = w.lock();
      if (!v) continue;
      Changes& p = v->pending_;
      p.frame = true;
      if (!p.since) p.since = now;
      if (whole || p.whole || p.rects.size() + rects.size() > capture::kMaxRects) {
        p.whole = true;
        p.rects.clear();
      } else {
        p.rects.insert(p.rects.end(), rects.begin(), rects.end());
      }
    }
    changed = true;
  }
  if (changed) {
    cv_.notify_all();
    wake_all();
  }
}

void Stream::wake_all() {
  std::lock_guard waking(wake_mu_);  // an unwatch waits until the viewers taken here are woken
  std::vector<std::shared_ptr<Viewer>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(viewers_, [](const auto& w) { return w.expired(); });
    for (auto& w : viewers_)
      if (auto v = w.lock()) live.push_back(std::move(v));
  }
  for (auto& v : live)
    if (v->wake_) v->wake_();
}

base::Result<void> Stream::wait_streaming(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  const bool done = cv_.wait_for(lock, timeout, [&] {
    return state_ == State::Ended || (state_ == State::Streaming && agreed_) || !error_.empty();
  });
  if (!error_.empty()) return base::fail(base::ErrorKind::Io, error_);
  if (state_ == State::Ended) return base::fail(base::ErrorKind::Closed, "el flujo de pantalla terminó");
  if (!done) return base::fail(base::ErrorKind::Timeout, "el flujo de pantalla no empezó");
  return {};
}

bool Stream::wait_frame(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ != nullptr || state_ == State::Ended; }) && held_ != nullptr;
}

Stream::State Stream::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

capture::Size Stream::size() const {
  std::lock_guard lock(mu_);
  return agreed_ ? size_ : capture::Size{};
}

uint64_t Stream::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool Stream::damage_offered() const {
  std::lock_guard lock(mu_);
  return damage_offered_;
}

bool Stream::resize(uint32_t width, uint32_t height, uint32_t fps) {
  if (width == 0 || height == 0) return false;
  pipewire::Lock lock;
  wanted_ = Wanted{width, height, fps};
  set_period();
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[1] = {format_param(&b, wanted_)};
  return pw_stream_update_params(stream_.get(), params, 1) >= 0;
}

std::shared_ptr<Viewer> Stream::watch(std::function<void()> wake) {
  auto v = std::make_shared<Viewer>(std::move(wake));
  std::lock_guard lock(mu_);
  if (held_ != nullptr) {
    v->pending_.frame = true;
    v->pending_.whole = true;
    v->pending_.since = Clock::now();
  }
  v->pending_.pointer = pointer_.serial > 0;
  viewers_.push_back(v);
  return v;
}

void Stream::unwatch(Viewer& viewer) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(viewers_, [&](const auto& w) { return w.expired() || w.lock().get() == &viewer; });
  }
  std::lock_guard waking(wake_mu_);  // a wake that took the viewer before has returned
}

Changes Stream::take(Viewer& viewer) {
  std::lock_guard lock(mu_);
  return std::exchange(viewer.pending_, Changes{});
}

bool Stream::read(
    const std::function<void(const uint8_t* data, uint32_t stride, uint32_t width, uint32_t height)>& fn) const {
  std::lock_guard lock(mu_);
  if (held_ == nullptr || !agreed_) return false;
  const spa_data& d = held_->buffer->datas[0];
  const uint32_t stride = d.chunk->stride > 0 ? uint32_t(d.chunk->stride) : size_.width * 4;
  const uint32_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
  if (stride < size_.width * 4 || uint64_t{offset} + uint64_t{stride} * size_.height > d.maxsize) return false;
  fn(static_cast<const uint8_t*>(d.data) + offset, stride, size_.width, size_.height);
  return true;
}

Pointer Stream::pointer() const {
  std::lock_guard lock(mu_);
  return pointer_;
}

}  // namespace quon_os::mutter::stream

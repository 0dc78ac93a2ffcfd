/*
 * Fills the renderer's port tables with closures that forward to quon_os and convert its types. A
 * capture's `start` builds the platform options and wraps the sink, so that each pixel buffer goes
 * through `frame_of` before the renderer gets it; the handle it answers comes back later through
 * `configure` and `stop`. The display and queue closures keep nothing between calls and ask the
 * platform layer each time.
 */
#include "quon_render/os_ports.hpp"

#include <memory>
#include <utility>

#include "quon_os/display.hpp"
#include "quon_os/main_queue.hpp"
#include "quon_os/screen.hpp"

namespace quon_render::os {
namespace {

// Owns the platform capture behind the renderer's opaque handle: destroying the handle, through
// the base's virtual destructor, destroys the capture with it.
struct OsCapture final : port::CaptureHandle {
  std::unique_ptr<quon_os::screen::Capture> capture;
};

}  // namespace

port::FrameRef frame_of(std::shared_ptr<const quon_os::capture::PixelBuffer> buffer,
                        std::shared_ptr<const quon_os::damage::History> history) {
  struct Held {
    port::Frame frame;
    std::shared_ptr<const quon_os::capture::PixelBuffer> buffer;
  };
  // Frame and buffer sit in one record. The returned pointer aims at the frame but counts
  // references to the whole record, so `data` stays valid until the last FrameRef goes.
  auto held = std::make_shared<Held>();
  held->frame.data = buffer->data();
  held->frame.width = buffer->width();
  held->frame.height = buffer->height();
  held->frame.stride = buffer->stride();
  held->frame.history = std::move(history);
  // Moved last, because the lines above still read through `buffer`, which is null after the move.
  held->buffer = std::move(buffer);
  return port::FrameRef(held, &held->frame);
}

port::Capture capture_port(std::string x_display) {
  port::Capture c;
  // `x_display` is captured by copy: the closure outlives this call and may start several
  // captures, each taking its own copy.
  c.start = [x_display](std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        bool cursor, port::FrameSink sink) -> std::unique_ptr<port::CaptureHandle> {
    quon_os::capture::Options o;
    o.width = width;
    o.height = height;
    o.fps = fps;
    o.show_cursor = cursor;
    o.x_display = x_display;
    auto h = std::make_unique<OsCapture>();
    h->capture =
        quon_os::screen::start(display, std::move(o),
                               [sink = std::move(sink)](std::shared_ptr<const quon_os::capture::PixelBuffer> buffer,
                                                        const quon_os::capture::FrameInfo& info) {
                                 sink(frame_of(std::move(buffer), info.history));
                               });
    // A failed start must answer null and not a handle around nothing, since `configure`
    // dereferences the inner capture without a check.
    if (!h->capture) return nullptr;
    return h;
  };
  c.configure = [](port::CaptureHandle& handle, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    // The downcast holds only for handles made by the `start` above.
    static_cast<OsCapture&>(handle).capture->configure(width, height, fps);
  };
  // Destroying the platform's capture returns once no frame handler runs or will run.
  c.stop = [](std::unique_ptr<port::CaptureHandle> handle) { handle.reset(); };
  return c;
}

port::Displays displays_port() {
  port::Displays d;
  d.list = [] {
    std::vector<port::DisplayEntry> out;
    for (const quon_os::display::DisplayInfo& i : quon_os::display::list()) out.push_back({i.id, i.is_builtin});
    return out;
  };
  d.external_ids = [](std::size_t capacity) {
    std::vector<std::uint32_t> ids = quon_os::display::external();
    // Keeps the front of the platform's list: with a capacity of 16, a list of 20 loses its last
    // 4.
    if (ids.size() > capacity) ids.resize(capacity);
    return ids;
  };
  d.name = [](std::uint32_t id) { return quon_os::display::name(id); };
  d.bounds = [](std::uint32_t id) -> std::optional<port::Bounds> {
    const auto b = quon_os::display::bounds(id);
    if (!b) return std::nullopt;
    return port::Bounds{static_cast<double>(b->x), static_cast<double>(b->y), static_cast<double>(b->width),
                        static_cast<double>(b->height)};
  };
  d.pixels = [](std::uint32_t id) -> std::optional<port::Pixels> {
    const auto p = quon_os::display::pixels(id);
    if (!p) return std::nullopt;
    return port::Pixels{p->width, p->height};
  };
  d.main_id = [] { return quon_os::display::main_id(); };
  // The port answers nothing: a refusal by the desktop goes no further.
  d.arrange = [](std::span<const std::uint32_t> ids, std::span<const std::int32_t> xs,
                 std::span<const std::int32_t> ys) { quon_os::display::arrange(ids, xs, ys, base::system_clock()); };
  return d;
}

port::MainQueue main_queue_port() {
  port::MainQueue q;
  q.post = [](std::function<void()> work) { quon_os::main_queue::post(std::move(work)); };
  return q;
}

}  // namespace quon_render::os

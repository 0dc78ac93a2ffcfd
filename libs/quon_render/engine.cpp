/*
 * Ties the monitor space, the screen captures and the compositor together. A frame ticks the
 * space, turns its windows into quads, applies the queued tile changes, renders, and then lets the
 * result steer the machine: a moved monitor rearranges the displays, and a space at rest resizes
 * the captures. Adding, removing or replacing a display updates the list, the capture and the
 * space at once but only queues the tile work, because that needs the drawing context. Those three
 * calls end by laying the machine's displays out again from the updated space.
 */
#include "quon_render/engine.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "quon_remote/display_layout.hpp"

namespace quon_render::engine {
namespace {

namespace dl = quon_remote::display_layout;
namespace quad = quon_compositor::quad;

// |a - b| of two sizes, which never wraps.
std::uint64_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// The capture is left alone while both sides moved by at most a tenth of the new size and the visibility holds.
bool close_enough(const quad::CaptureNeed& held, const quad::CaptureNeed& need) {
  // The tenth is taken of the new size, so growing and shrinking differ: 1000 to 1100 is kept (10
  // * 100 <= 1100), 1000 to 900 is not (1000 > 900). The 64-bit distance keeps the multiplication
  // from overflowing.
  return 10 * distance(held.width, need.width) <= need.width &&
         10 * distance(held.height, need.height) <= need.height && held.visible == need.visible;
}

// A display's bounds in points; zeros when the machine gives none.
port::Bounds bounds_of(const port::Displays& ports, std::uint32_t display) {
  if (!ports.bounds) return {};
  return ports.bounds(display).value_or(port::Bounds{});
}

}  // namespace

Engine::Engine(space::Space space, std::vector<ShownDisplay> displays, std::unique_ptr<render::Compositor> compositor,
               port::Displays ports, os::capture::OsDisplayCapture capture)
    : space_(std::move(space)),
      displays_(std::move(displays)),
      compositor_(std::move(compositor)),
      ports_(std::move(ports)),
      capture_(capture) {}

Engine::~Engine() {
  // This body runs before the members are destroyed, so the context made current below is still
  // current when the compositor goes.
  for (const ShownDisplay& d : displays_) capture_.stop(d.display);
  // The tiles' GL objects are deleted in the compositor's context.
  if (compositor_) compositor_->gpu().make_current();
}

FrameOut Engine::frame(std::array<float, 3> pose, std::uint64_t now_ms, const space::PointerIn& pointer,
                       scene_render::Scene overlay) {
  FrameOut out;
  // Fills only the TickOut part of the answer; `presented` is set after the render.
  static_cast<space::TickOut&>(out) = space_.tick(pose, now_ms, pointer);

  render::FrameInput input;
  input.windows.reserve(out.windows.size());
  for (space::WindowOut& w : out.windows) {
    render::QuadDraw& q = input.windows.emplace_back();
    // The exchange leaves an empty optional in the answer. A plain move would leave one that still
    // claims to hold a scene.
    q.chrome_scene = std::exchange(w.chrome_scene, std::nullopt);
    q.tile = w.tile;
    q.tile.visible = true;
    q.chrome = w.chrome;
    q.display = w.display;
    q.key = w.key;
  }
  input.overlay = std::move(overlay.draws);
  input.hits = std::move(overlay.hits);

  // Has to come before the render, so that a display added since the last frame has its tile when
  // its window is drawn.
  apply_tile_changes();
  out.presented = compositor_->render(input);

  if (std::ranges::any_of(out.events,
                          [](const space::SpaceEvent& e) { return e.kind == space::SpaceEvent::Kind::Moved; })) {
    follow_space();
  }
  // While something is moving the captures keep their size, which spares them a reconfiguration on
  // every step of the movement.
  if (!out.moving) size_captures(out.windows);
  return out;
}

void Engine::size_captures(const std::vector<space::WindowOut>& windows) {
  const render::gpu::SurfaceConfig& cfg = compositor_->gpu().config();
  // At least 1, so a surface without a size yet does not pass a zero view size on.
  const auto view_width = static_cast<float>(std::max<std::uint32_t>(cfg.width, 1));
  const auto view_height = static_cast<float>(std::max<std::uint32_t>(cfg.height, 1));

  for (const space::WindowOut& w : windows) {
    if (!shown(w.display)) continue;
    // The entry is made even when the machine gives no size, as zeros, so the question is not
    // repeated each frame. Removing or replacing the display erases the entry and so allows a new
    // question.
    auto [px, fresh] = pixels_.try_emplace(w.display);
    if (fresh && ports_.pixels) px->second = ports_.pixels(w.display).value_or(port::Pixels{});
    // A display whose width reads 0 cannot be sized: its capture stays as it was started.
    if (px->second.width == 0) continue;

    quad::ViewQuad q;
    for (std::size_t i = 0; i < 4; ++i) q.quad[i] = {w.tile.corners[i].x, w.tile.corners[i].y};
    q.wanted_width = w.tile.width_px;
    const quad::CaptureNeed need = quad::capture_need(q, px->second.width, px->second.height, view_width, view_height);

    const auto held = needs_.find(w.display);
    // Compared with the size last asked for, not with the previous frame's need, so slow drift
    // adds up: after asking for 1000, a need of 1050 is ignored but 1120 is applied (1200 > 1120).
    if (held != needs_.end() && close_enough(held->second, need)) continue;
    capture_.configure(w.display, need.width, need.height, need.visible ? fps_ : 1);
    needs_[w.display] = need;
  }
}

bool Engine::shown(std::uint32_t display) const {
  return std::ranges::any_of(displays_, [&](const ShownDisplay& d) { return d.display == display; });
}

void Engine::apply_tile_changes() {
  // Returning early leaves the current context alone on frames with nothing to change.
  if (tile_changes_.empty()) return;
  compositor_->gpu().make_current();
  // Applied in the order queued: a display removed and added again between two frames loses its
  // old tile first and then gets a new one.
  for (const TileChange& c : tile_changes_) {
    if (c.add) {
      compositor_->add_tile(c.display);
      compositor_->tiles().restart(c.display);
    } else {
      compositor_->tiles().remove(c.display);
    }
  }
  tile_changes_.clear();
}

void Engine::add_display(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t key) {
  displays_.push_back(ShownDisplay{display, width, height});
  capture_.start(display);
  tile_changes_.push_back(TileChange{true, display});
  space_.add_monitor(display, width, height, key, std::nullopt);
  // Comes last because it reads both the display list and the space, which must already agree on
  // the new display.
  follow_space();
}

void Engine::remove_display(std::uint32_t display) {
  pixels_.erase(display);
  needs_.erase(display);
  capture_.stop(display);
  tile_changes_.push_back(TileChange{false, display});
  space_.remove_monitor(display);
  // Drops every entry of this display, including the repeats that adding it twice leaves.
  std::erase_if(displays_, [&](const ShownDisplay& d) { return d.display == display; });
  follow_space();
}

void Engine::replace_display(std::uint32_t old_display, std::uint32_t new_display, std::uint32_t width,
                             std::uint32_t height) {
  const auto entry = std::ranges::find_if(displays_, [&](const ShownDisplay& d) { return d.display == old_display; });
  if (entry == displays_.end()) return;
  pixels_.erase(old_display);
  needs_.erase(old_display);
  capture_.stop(old_display);
  // A mode change keeps the display number, so no removal is queued and the tile survives until
  // the new capture's first frame.
  if (new_display != old_display) tile_changes_.push_back(TileChange{false, old_display});
  tile_changes_.push_back(TileChange{true, new_display});
  capture_.start(new_display);
  *entry = ShownDisplay{new_display, width, height};
  space_.replace_monitor(old_display, new_display, width, height);
  follow_space();
}

void Engine::follow_space() {
  std::vector<dl::Placed> placed;
  placed.reserve(displays_.size());
  for (const ShownDisplay& d : displays_) {
    const std::optional<vorta::workspace::Angular> a = space_.angular(d.display);
    // A display the space has no monitor for takes no part in the layout.
    if (!a) continue;
    const port::Bounds b = bounds_of(ports_, d.display);
    // Without usable bounds from the machine, the pixel size asked for stands in for the size in
    // points.
    const bool given = b.width > 0 && b.height > 0;
    placed.push_back(dl::Placed{given ? b.width : static_cast<double>(d.width),
                                given ? b.height : static_cast<double>(d.height), a->yaw, a->pitch, a->width, a->height,
                                d.display});
  }

  // The layout is anchored on the first built-in display, else on the main one. With neither, the
  // anchor has zero size.
  std::optional<std::uint32_t> centre;
  if (ports_.list) {
    for (const port::DisplayEntry& e : ports_.list()) {
      if (e.built_in) {
        centre = e.id;
        break;
      }
    }
  }
  if (!centre && ports_.main_id) centre = ports_.main_id();
  const port::Bounds anchor = centre ? bounds_of(ports_, *centre) : port::Bounds{};

  std::vector<os::DisplayPosition> positions;
  for (const dl::Origin& o : dl::layout_on(placed, dl::Anchor{anchor.width, anchor.height})) {
    positions.push_back(os::DisplayPosition{o.id, o.x, o.y});
  }
  os::arrange_displays(ports_, positions);
}

std::vector<Placement> Engine::arrangement() const {
  std::vector<Placement> out;
  for (const ShownDisplay& d : displays_) {
    if (std::optional<Placement> p = space_.arrangement(d.display)) out.push_back(*p);
  }
  return out;
}

std::vector<ShownDisplay> Engine::prepare_displays(std::vector<ShownDisplay> displays, const port::Displays& ports,
                                                   os::capture::OsDisplayCapture capture, base::Clock& clock) {
  const std::uint64_t start = clock.now_ns();

  std::vector<port::Bounds> sizes;
  sizes.reserve(displays.size());
  double total = 0;
  for (const ShownDisplay& d : displays) {
    sizes.push_back(bounds_of(ports, d.display));
    total += sizes.back().width;
  }
  std::vector<os::DisplayPosition> row;
  row.reserve(displays.size());
  // Centres the row on x = 0: widths of 1000 and 600 start at -800 and 200. Each y is minus the
  // display's own height, which puts the bottom edges on one line.
  double x = -total / 2;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    row.push_back(os::DisplayPosition{displays[i].display, x, -sizes[i].height});
    x += sizes[i].width;
  }
  os::arrange_displays(ports, row);

  for (const ShownDisplay& d : displays) capture.start(d.display);

  const std::uint64_t end = clock.now_ns();
  // A clock that went backwards reads as 0 ms instead of wrapping to a huge unsigned number.
  const std::uint64_t ms = end >= start ? (end - start) / 1'000'000 : 0;
  base::println("[quon][displays] TOTAL prepare: {} ms", ms);
  return displays;
}

}  // namespace quon_render::engine

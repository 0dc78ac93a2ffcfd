#pragma once
// A monitor space driven as the compositor drives it: a measurer of fixed width per character, a scripted
// clock, and a pointer aimed at the chrome controls through the rectangles of the chrome layout, carried onto
// the view through the chrome quad the tick reports.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quon_compositor/quad.hpp"
#include "quon_render/space.hpp"
#include "vorta/widgets/window_chrome.hpp"

namespace quon_render::space::fixture {

namespace wc = vorta::widgets::window_chrome;

// Half the font size per character (UTF-8 code point).
inline float measure_fixed(std::string_view text, float size) {
  float chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) chars += 1;
  }
  return chars * size * 0.5f;
}

inline Space make_space(bool spatial, std::uint8_t lang = kEnglish, float width = 1920, float height = 1080,
                        float focal = 1400) {
  return Space(width, height, focal, spatial, lang, measure_fixed);
}

inline std::vector<SpaceEvent::Kind> kinds(const std::vector<SpaceEvent>& events) {
  std::vector<SpaceEvent::Kind> out;
  for (const SpaceEvent& e : events) out.push_back(e.kind);
  return out;
}

inline const WindowOut& window_of(const TickOut& out, std::uint32_t tile) {
  for (const WindowOut& w : out.windows) {
    if (w.key == tile) return w;
  }
  ADD_FAILURE() << "no window for tile " << tile;
  return out.windows.front();
}

inline std::vector<std::uint32_t> keys(const TickOut& out) {
  std::vector<std::uint32_t> k;
  for (const WindowOut& w : out.windows) k.push_back(w.key);
  return k;
}

inline std::size_t scenes(const TickOut& out) {
  std::size_t n = 0;
  for (const WindowOut& w : out.windows) n += w.chrome_scene ? 1 : 0;
  return n;
}

inline wc::Point centre(const wc::Rect& r) { return {r.x + r.w / 2, r.y + r.h / 2}; }

// Drives one space with a scripted clock and pointer.
struct Driver {
  explicit Driver(Space& s) : space(s) {}

  Space& space;
  std::uint64_t now = 1000;
  std::array<float, 2> at{960, 540};
  TickOut last;

  TickOut frame(std::uint8_t arrange = kArrangeUp, std::uint64_t step = 16) {
    now += step;
    last = space.tick({0, 0, 0}, now, PointerIn{at, 1, arrange});
    return last;
  }
  TickOut frame_at(std::array<float, 2> p, std::uint8_t arrange = kArrangeUp) {
    at = p;
    return frame(arrange);
  }
  TickOut idle_frame() { return frame(kArrangeOff); }

  // The chrome layout of a tile as the session lays it out, with the open list kind (or none).
  wc::ChromeLayout layout(std::uint32_t tile, std::optional<wc::PickerKind> open_slot = wc::kNoPicker) {
    const WindowOut& w = window_of(last, tile);
    const wc::ChromeConfig& c = space.cached_config(tile);
    wc::PickerSlots slots{};
    for (const wc::ChromePicker& p : c.pickers)
      slots[wc::slot_of(p.kind)] = wc::PickerSlot{p.options.size(), p.anchor, p.flag};
    return wc::chrome_layout(std::nullopt, c.menu.size(), 0, slots, open_slot, w.tile.width_px, w.tile.height_px,
                             space.ui_scale, c.title_width, 0, 0);
  }

  // A point of a tile's chrome canvas on the view, through the chrome quad of the last frame.
  std::array<float, 2> on_view(std::uint32_t tile, wc::Point canvas) {
    const WindowOut& w = window_of(last, tile);
    quon_compositor::quad::Quad q;
    for (std::size_t i = 0; i < 4; ++i) q[i] = {w.chrome.corners[i].x, w.chrome.corners[i].y};
    const auto h = quon_compositor::quad::square_to_quad(q);
    if (!h) {
      ADD_FAILURE() << "degenerate chrome quad";
      return {0, 0};
    }
    const float u = canvas.x / w.chrome.width_px;
    const float v = canvas.y / w.chrome.height_px;
    const auto& m = *h;
    const float d = m[6] * u + m[7] * v + m[8];
    return {(m[0] * u + m[1] * v + m[2]) / d, (m[3] * u + m[4] * v + m[5]) / d};
  }

  // Moves onto a control of a tile's chrome, presses and releases there: three frames; answers the events of
  // all three.
  std::vector<SpaceEvent> click(std::uint32_t tile, const wc::Rect& control) {
    const std::array<float, 2> p = on_view(tile, centre(control));
    std::vector<SpaceEvent> events;
    for (std::uint8_t arrange : {kArrangeUp, kArrangeDown, kArrangeUp}) {
      frame_at(p, arrange);
      events.insert(events.end(), last.events.begin(), last.events.end());
    }
    return events;
  }

  // Rests the pointer on the tile's title until the tile's chrome is the one attached (another window's chrome
  // lets go after 350 ms away from it).
  void hover_title(std::uint32_t tile) {
    frame_at(on_view(tile, centre(layout(tile).title)));
    if (space.chrome.window == tile) return;
    frame(kArrangeUp, 400);
    frame();
    ASSERT_EQ(space.chrome.window, tile);
  }

  // Opens the tile's menu from its more button.
  void open_menu(std::uint32_t tile) {
    hover_title(tile);
    click(tile, layout(tile).more);
    ASSERT_EQ(space.chrome.mode, vorta::chrome_state::Mode::MenuOpen);
  }

  // Chooses menu row `index` of the tile.
  std::vector<SpaceEvent> choose_row(std::uint32_t tile, std::size_t index) {
    open_menu(tile);
    wc::Rect row = layout(tile).menu;
    row.y += static_cast<float>(index) * row.h / static_cast<float>(space.cached_config(tile).menu.size());
    row.h /= static_cast<float>(space.cached_config(tile).menu.size());
    return click(tile, row);
  }

  // Opens the resolution list and chooses option `index`.
  std::vector<SpaceEvent> choose_resolution(std::uint32_t tile, std::size_t index) {
    choose_row(tile, space.cached_config(tile).pickers.at(0).anchor);
    EXPECT_EQ(space.chrome.mode, vorta::chrome_state::Mode::PickerOpen);
    return click(tile, layout(tile, wc::PickerKind::List).options.at(index));
  }
};

}  // namespace quon_render::space::fixture

/*
 * Turns the monitor manager's saved state into the payload the UI shows, leaving that state
 * unchanged. The manager's current kind picks both the saved list that is read and the anchor
 * value sent out. Saved monitors and the fixed table of offered sizes go through the same shape
 * and short-name functions, so equal sizes get equal labels.
 */
#include "space/monitor_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "vorta/display_modes.hpp"

namespace quon_app_lib::space {
namespace {

// The order matters: monitor_list sets the last flag of a resolution for index 0 only, and its
// test on saved monitors spells out 1280 by 720, so the first entry and that test must change
// together.
constexpr std::array<std::pair<uint32_t, uint32_t>, 13> kSizes = {{{1280, 720},
                                                                   {1600, 900},
                                                                   {1920, 1080},
                                                                   {2560, 1440},
                                                                   {3200, 1800},
                                                                   {3840, 2160},
                                                                   {2560, 1080},
                                                                   {3440, 1440},
                                                                   {3840, 1080},
                                                                   {720, 1280},
                                                                   {900, 1600},
                                                                   {1080, 1920},
                                                                   {1440, 2560}}};

}  // namespace

std::string_view shape(uint32_t width, uint32_t height) {
  const float r = static_cast<float>(std::max<uint32_t>(width, 1)) / static_cast<float>(std::max<uint32_t>(height, 1));
  constexpr std::array<std::pair<float, std::string_view>, 4> refs = {{{16.0f / 9.0f, "standard"},
                                                                       {21.0f / 9.0f, "ultrawide"},
                                                                       {32.0f / 9.0f, "ultrawide"},
                                                                       {9.0f / 16.0f, "vertical"}}};
  std::string_view kept;
  float best = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    // The logarithm measures distance as a factor, so twice as wide and half as wide count the
    // same. For 3440x1440, r is about 2.39 and the distances are 0.30, 0.02, 0.40 and 1.45, which
    // gives "ultrawide".
    const float d = std::fabs(std::log(r / refs[i].first));
    if (i == 0 || d < best) {
      best = d;
      kept = refs[i].second;
    }
  }
  return kept;
}

payloads::MonitorList monitor_list(const quon_render::monitors::Monitors& monitors) {
  payloads::MonitorList out;
  const bool space = monitors.current_kind();
  const auto& list = space ? monitors.saved.monitors : monitors.saved.screen;
  for (const auto& m : list) {
    out.monitors.push_back({m.key, m.width, m.height, std::string(shape(m.width, m.height)),
                            vorta::display_modes::short_name(m.width, m.height), m.width == 1280 && m.height == 720,
                            monitors.not_shown.contains(m.key)});
  }
  out.room = monitors.room();
  // The room is compared with the whole count, so it acts as a total: with room 3 and 2 monitors,
  // one more fits.
  out.can_add = out.monitors.size() < out.room;
  out.can_remove = out.monitors.size() >= 2;
  out.anchor = space ? 1 : 0;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const auto [w, h] = kSizes[i];
    out.resolutions.push_back({w, h, std::string(shape(w, h)), vorta::display_modes::short_name(w, h), i == 0});
  }
  out.driver = payloads::Driver::Ready;
  return out;
}

}  // namespace quon_app_lib::space

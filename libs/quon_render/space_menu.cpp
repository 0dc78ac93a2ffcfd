// The chrome of a monitor window: its title, its menu rows and the resolution list, in the wearer's language.
#include <algorithm>
#include <array>
#include <limits>

#include "base/num.hpp"
#include "quon_render/space.hpp"

namespace quon_render::space {
namespace {

namespace wc = vorta::widgets::window_chrome;

// The resolution list stays open when an option is chosen and sends nothing while options are hovered.
constexpr bool kResolutionPickerFlag = true;
// A list option drawn as a letter.
constexpr std::uint32_t kOptionArtLetter = 1;

// Row ids carry this prefix. `menu_label` strips it before its lookup, and the resolution row and
// picker title built here add it, so they go through the same table.
constexpr std::string_view kRowPrefix = "hud.window.menu.";
constexpr float kLabelFont = 14.5f;
constexpr float kTitleFont = 15.0f;

using Texts = std::array<std::string_view, 5>;  // English, Spanish, Japanese, Chinese, Korean

// One row of the text table: the row id without its prefix, and its text per language, in the
// order of the language codes because `language` gives the index.
struct Label {
  std::string_view name;
  Texts texts;
};

constexpr std::array<Label, 4> kLabels{{
    {"close", {"Close", "Cerrar", "閉じる", "关闭", "닫기"}},
    {"center", {"Center", "Centrar", "中央に", "居中", "가운데로"}},
    {"resolution", {"Resolution", "Resolución", "解像度", "分辨率", "해상도"}},
    {"reset_size", {"Original size", "Tamaño original", "元のサイズ", "原始大小", "원래 크기"}},
}};

constexpr Texts kTitleWord{"Screen", "Pantalla", "画面", "屏幕", "화면"};
constexpr Texts kSharpest{"Sharpest", "La más nítida", "最も鮮明", "最清晰", "가장 선명"};
constexpr Texts kVertical{"Vertical", "Vertical", "縦", "竖屏", "세로"};

// Keeps the index inside `Texts`: codes 0 to 4 pass through, and 5 or more becomes 0, English.
std::size_t language(std::uint8_t lang) { return lang > kKorean ? kEnglish : lang; }

// Used for both the value on the resolution row and the options of the list, so a size is written
// the same way in both, as in "1920 × 1080".
std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

}  // namespace

// The id "hud.window.menu.close" with code 1 becomes "close" and gives "Cerrar". The view points
// at static text, so it stays valid after the call.
std::string_view menu_label(std::string_view id, std::uint8_t lang) {
  if (!id.starts_with(kRowPrefix)) return {};
  const std::string_view name = id.substr(kRowPrefix.size());
  for (const Label& l : kLabels) {
    if (l.name == name) return l.texts[language(lang)];
  }
  return {};
}

std::string_view title_word(std::uint8_t lang) { return kTitleWord[language(lang)]; }

// Exact sizes are tested before the shape: 1080 x 1920 matches none of them and is taller than
// wide, so it is named vertical. 1280 x 800 has no name and the result is empty.
std::string_view resolution_name(std::uint32_t width, std::uint32_t height, std::uint8_t lang) {
  if (width == 1280 && height == 720) return kSharpest[language(lang)];
  if (width == 1920 && height == 1080) return "Full HD";
  if (width == 2560 && height == 1440) return "QHD";
  if (width == 3840 && height == 1080) return "Ultrawide 32:9";
  if (height > width) return kVertical[language(lang)];
  return {};
}

// A height of 720 or less gives 1, 1080 gives about 0.67, 1440 gives 0.5 and 1920 gives 0.375;
// from 2880 on it stays at 0.25. The `max` keeps a height of 0 from dividing by zero.
float sharpness(std::uint32_t height) {
  return base::clamp(720.0f / static_cast<float>(std::max<std::uint32_t>(height, 1)), 0.25f, 1.0f);
}

// The order of the result is a contract: `cached_config` draws its rows in this order and
// `choose_row` builds the list again to turn a clicked index into a `Row`. An unknown tile still
// gets a menu, with 0 × 0 as its resolution.
std::vector<MenuEntry> monitor_menu(std::span<const Monitor> monitors, std::uint32_t tile) {
  const std::vector<wc::MenuRow> rows = wc::menu_rows(wc::MenuKind::VirtualMonitor, wc::MenuState{100});
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  for (const Monitor& m : monitors) {
    if (m.tile == tile) {
      width = m.width;
      height = m.height;
      break;
    }
  }

  std::vector<MenuEntry> out;
  out.reserve(rows.size() + 1);
  for (const wc::MenuRow& r : rows) {
    switch (r.action) {
      case wc::MenuAction::Center:
        out.emplace_back(Row::Center, r);
        // The resolution row is not among the library's rows; it is inserted right after Center,
        // which shifts the later rows down by one. `choose_row` goes by the `Row` beside it, not
        // by the action stored in the row.
        out.emplace_back(Row::Resolution,
                         wc::MenuRow{std::string(kRowPrefix) + "resolution", "textformat.size",
                                     size_text(width, height), false, std::nullopt, wc::MenuAction::Zoom});
        break;
      case wc::MenuAction::ResetSize:
        out.emplace_back(Row::ResetSize, r);
        break;
      case wc::MenuAction::Close:
        out.emplace_back(Row::CloseRow, r);
        break;
      default:
        break;
    }
  }
  return out;
}

// A cached entry is returned as it is. A change of language, `ui_scale`, key or resolution
// therefore shows only once the tile's entry has been erased. The reference survives insertions of
// other tiles, as `configs` is a `std::map`, but not the erasure of its own entry.
const wc::ChromeConfig& Space::cached_config(std::uint32_t tile) {
  if (auto it = configs.find(tile); it != configs.end()) return it->second;

  // A tile without a monitor still gets an entry, with number 1 and size 0 x 0, and that entry is
  // cached too.
  const Monitor* m = monitor_of_tile(tile);
  const std::uint32_t key = m != nullptr ? m->key : 1;
  const std::uint32_t width = m != nullptr ? m->width : 0;
  const std::uint32_t height = m != nullptr ? m->height : 0;

  wc::ChromeConfig c;
  c.title = std::string(title_word(lang)) + " " + std::to_string(key);
  c.icon = "desktopcomputer";

  const std::vector<MenuEntry> rows = monitor_menu(monitors, tile);
  std::optional<std::size_t> resolution_row;
  c.menu.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [kind, r] = rows[i];
    if (kind == Row::Resolution && !resolution_row) resolution_row = i;
    wc::ChromeMenuItem item;
    item.label = std::string(menu_label(r.label, lang));
    item.icon = r.icon;
    item.value = r.value;
    // Widths are measured at the scaled font size, so they hold only for the `ui_scale` at the
    // time of building.
    item.label_width = measure(item.label, kLabelFont * ui_scale);
    item.danger = r.danger;
    item.toggle = r.toggle;
    c.menu.push_back(std::move(item));
  }
  c.title_width = measure(c.title, kTitleFont * ui_scale);

  wc::ChromePicker picker;
  picker.title = std::string(menu_label(std::string(kRowPrefix) + "resolution", lang));
  picker.options.reserve(kResolutions.size());
  for (const ResolutionOption& o : kResolutions) {
    picker.options.push_back(wc::PickerOption{size_text(o.width, o.height),
                                              std::string(resolution_name(o.width, o.height, lang)), kOptionArtLetter,
                                              sharpness(o.height)});
  }
  picker.flag = kResolutionPickerFlag;
  picker.kind = kResolutionList;
  picker.accent = vorta::scene::kSelected;
  // The list is anchored to its menu row by index: with Center first, the resolution row is 1.
  // Without such a row, or with an index too large for 8 bits, the anchor is 0.
  picker.anchor = resolution_row && *resolution_row <= std::numeric_limits<std::uint8_t>::max()
                      ? static_cast<std::uint8_t>(*resolution_row)
                      : 0;
  // Marks the monitor's present size in the list. A size that is not offered leaves `selected` at
  // its default.
  for (std::size_t i = 0; i < kResolutions.size(); ++i) {
    if (kResolutions[i].width == width && kResolutions[i].height == height) {
      picker.selected = static_cast<std::uint8_t>(i);
      break;
    }
  }
  c.pickers.push_back(std::move(picker));

  return configs.emplace(tile, std::move(c)).first->second;
}

wc::ChromeConfig chrome_config(Space& space, std::uint32_t tile) { return space.cached_config(tile); }

}  // namespace quon_render::space

/*
 * Checks what a monitor's window chrome says: its title, menu rows, resolution list and the
 * measured widths of its labels. monitor_menu yields rows that carry label keys, and chrome_config
 * turns them into text in the space's language, measures them at the interface scale and keeps the
 * result per tile. Expected widths come from the fixture's measurer, which counts half the font
 * size per code point, so they can be worked out by hand. The last test follows that cache through
 * changes to monitors and optics.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quon_render/space.hpp"
#include "space_fixture.hpp"

namespace {

using namespace quon_render::space;
using namespace quon_render::space::fixture;
using vorta::widgets::window_chrome::ChromeConfig;
using vorta::widgets::window_chrome::MenuAction;

// Menu labels in row order, so that a whole menu can be compared in one expectation.
std::vector<std::string> labels(const ChromeConfig& c) {
  std::vector<std::string> out;
  for (const auto& item : c.menu) out.push_back(item.label);
  return out;
}

TEST(MonitorMenu, RowsWithTheResolutionRowAfterCenter) {
  // The 5 is the tile that monitor_menu looks up; asking for 6 below finds no monitor.
  const std::vector<Monitor> monitors{Monitor{false, 0, 5, 10, 1, 16.0f / 9.0f, 1280, 720}};
  const std::vector<MenuEntry> rows = monitor_menu(monitors, 5);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, Row::Center);
  EXPECT_EQ(rows[0].second.label, "hud.window.menu.center");
  EXPECT_EQ(rows[0].second.icon, "dot.viewfinder");
  EXPECT_EQ(rows[1].first, Row::Resolution);
  // Compares the whole row, so its value, danger mark and action are covered too. The label is
  // still a key at this stage; chrome_config supplies the words.
  EXPECT_EQ(rows[1].second,
            (vorta::widgets::window_chrome::MenuRow{"hud.window.menu.resolution", "textformat.size", "1280 × 720",
                                                    false, std::nullopt, MenuAction::Zoom}));
  EXPECT_EQ(rows[2].first, Row::ResetSize);
  EXPECT_EQ(rows[2].second.label, "hud.window.menu.reset_size");
  EXPECT_EQ(rows[2].second.icon, "arrow.counterclockwise");
  EXPECT_EQ(rows[3].first, Row::CloseRow);
  EXPECT_EQ(rows[3].second.label, "hud.window.menu.close");
  EXPECT_EQ(rows[3].second.icon, "xmark");

  // A tile without a monitor reads 0 x 0.
  EXPECT_EQ(monitor_menu(monitors, 6).at(1).second.value, "0 × 0");
}

TEST(ChromeConfigOfMonitor, SpanishTitleRowsAndResolutionList) {
  Space sp = make_space(true, kSpanish);
  const std::uint32_t tile = sp.add_monitor(10, 1920, 1080, 3, std::nullopt);
  const ChromeConfig c = chrome_config(sp, tile);

  EXPECT_EQ(c.title, "Pantalla 3");
  EXPECT_EQ(c.icon, "desktopcomputer");
  // At 1920 x 1080 the interface scale is 1.6, so the title is measured at size 24: ten characters
  // at 12 each make 120.
  EXPECT_FLOAT_EQ(c.title_width, measure_fixed("Pantalla 3", 15.0f * 1.6f));
  EXPECT_EQ(labels(c), (std::vector<std::string>{"Centrar", "Resolución", "Tamaño original", "Cerrar"}));
  EXPECT_EQ(c.menu[1].value, "1920 × 1080");
  EXPECT_EQ(c.menu[1].icon, "textformat.size");
  EXPECT_TRUE(c.menu[3].danger);
  EXPECT_FALSE(c.menu[0].danger);
  // Measured by code point, not by byte: "Resolución" counts as 10 although its accented letter
  // takes two bytes, giving 10 * 23.2 / 2 = 116.
  for (const auto& item : c.menu) EXPECT_FLOAT_EQ(item.label_width, measure_fixed(item.label, 14.5f * 1.6f));
  EXPECT_TRUE(c.badges.empty());
  EXPECT_TRUE(c.switches.empty());
  EXPECT_FALSE(c.nav_bar.has_value());

  ASSERT_EQ(c.pickers.size(), 1u);
  const auto& p = c.pickers[0];
  EXPECT_EQ(p.title, "Resolución");
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.kind, vorta::widgets::window_chrome::PickerKind::List);
  EXPECT_EQ(p.accent, vorta::scene::kAmber);
  // Index of the resolution row in the menu; the fixture opens the list by clicking the row at
  // this anchor, so the two have to agree.
  EXPECT_EQ(p.anchor, 1);
  EXPECT_EQ(p.selected, 1);  // Full HD is the current size
  struct Option {
    const char* label;
    const char* name;
    float sharpness;
  };
  // Sharpness is 720 over the height, whatever the width: 3840 x 1080 scores the same as 1920 x
  // 1080, and the upright 1080 x 1920 gets 720 / 1920 = 0.375.
  const Option expected[] = {
      {"1280 × 720", "La más nítida", 1.0f}, {"1920 × 1080", "Full HD", 720.0f / 1080.0f},
      {"2560 × 1440", "QHD", 0.5f},          {"3840 × 1080", "Ultrawide 32:9", 720.0f / 1080.0f},
      {"1080 × 1920", "Vertical", 0.375f},
  };
  ASSERT_EQ(p.options.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p.options[i].label, expected[i].label);
    EXPECT_EQ(p.options[i].description, expected[i].name);
    EXPECT_EQ(p.options[i].art, 1u);
    EXPECT_FLOAT_EQ(p.options[i].art_param, expected[i].sharpness);
  }
}

TEST(ChromeConfigOfMonitor, CurrentOptionFollowsTheMonitorsSize) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t selected;
  };
  // 1600 x 900 is not among the options and falls back to index 0, the same answer as for a real
  // 1280 x 720. The selected index alone therefore does not prove that the size matches.
  const Case cases[] = {{1600, 900, 0}, {1280, 720, 0}, {3840, 1080, 3}, {1080, 1920, 4}, {2560, 1440, 2}};
  for (const Case& c : cases) {
    Space sp = make_space(true);
    const std::uint32_t tile = sp.add_monitor(10, c.width, c.height, 1, std::nullopt);
    EXPECT_EQ(chrome_config(sp, tile).pickers.at(0).selected, c.selected) << c.width << " x " << c.height;
  }
}

TEST(ChromeConfigOfMonitor, TitlesAndLabelsInEveryLanguage) {
  struct Case {
    std::uint8_t lang;
    const char* title;
    std::vector<std::string> rows;
    const char* sharpest;
    const char* vertical;
  };
  const Case cases[] = {
      {kEnglish, "Screen 2", {"Center", "Resolution", "Original size", "Close"}, "Sharpest", "Vertical"},
      {kJapanese, "画面 2", {"中央に", "解像度", "元のサイズ", "閉じる"}, "最も鮮明", "縦"},
      {kChinese, "屏幕 2", {"居中", "分辨率", "原始大小", "关闭"}, "最清晰", "竖屏"},
      {kKorean, "화면 2", {"가운데로", "해상도", "원래 크기", "닫기"}, "가장 선명", "세로"},
      {9, "Screen 2", {"Center", "Resolution", "Original size", "Close"}, "Sharpest", "Vertical"},  // unknown: English
  };
  for (const Case& c : cases) {
    // Cast to int because a byte-sized value would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.lang));
    Space sp = make_space(true, c.lang);
    const ChromeConfig cfg = chrome_config(sp, sp.add_monitor(10, 1280, 720, 2, std::nullopt));
    EXPECT_EQ(cfg.title, c.title);
    EXPECT_EQ(labels(cfg), c.rows);
    // The list's title and the row that opens it use the same words in each language tried.
    EXPECT_EQ(cfg.pickers.at(0).title, c.rows[1]);
    EXPECT_EQ(cfg.pickers.at(0).options.at(0).description, c.sharpest);
    EXPECT_EQ(cfg.pickers.at(0).options.at(4).description, c.vertical);
    // Technical names such as this one stay the same in every language tried.
    EXPECT_EQ(cfg.pickers.at(0).options.at(2).description, "QHD");
  }
}

TEST(ChromeConfigOfMonitor, ResolutionNamesAndSharpnessFollowTheirRules) {
  // Taller than wide is enough to be called vertical, even for a size that the list does not
  // offer.
  EXPECT_EQ(resolution_name(800, 1280, kSpanish), "Vertical");
  EXPECT_EQ(resolution_name(800, 1280, kJapanese), "縦");
  // A landscape size outside the list has no name.
  EXPECT_EQ(resolution_name(1600, 900, kEnglish), "");
  EXPECT_EQ(resolution_name(720, 1280, kEnglish), "Vertical");  // only 1280 x 720 exactly is the sharpest
  // 720 / 360 would be 2, but the result is capped at 1. A height of 0 also gives 1 instead of a
  // division by zero.
  EXPECT_EQ(sharpness(360), 1.0f);
  EXPECT_EQ(sharpness(0), 1.0f);
  // 720 / 4000 is 0.18, raised to the lower limit of 0.25.
  EXPECT_EQ(sharpness(4000), 0.25f);
  // A key without a translation gives an empty label, and so does a known word without its full
  // prefix.
  EXPECT_EQ(menu_label("hud.window.menu.theater", kEnglish), "");
  EXPECT_EQ(menu_label("center", kEnglish), "");
}

TEST(ChromeConfigOfMonitor, CachedUntilOpticsOrTheMonitorChange) {
  Space sp = make_space(true, kSpanish);
  const std::uint32_t tile = sp.add_monitor(10, 1920, 1080, 3, std::nullopt);
  const std::uint32_t other = sp.add_monitor(11, 1920, 1080, 4, std::nullopt);
  // These two calls are made for their side effect: they fill the cache entries that the rest of
  // the test watches.
  chrome_config(sp, tile);
  chrome_config(sp, other);

  // The cache answers: a changed key does not show until the entry is dropped.
  sp.monitors.at(0).key = 8;
  EXPECT_EQ(chrome_config(sp, tile).title, "Pantalla 3");

  // Replacing drops only its own entry.
  sp.replace_monitor(10, 12, 1600, 900);
  EXPECT_EQ(sp.configs.count(other), 1u);
  // Replacing keeps the monitor's key, so the 8 written above appears now that the title is built
  // afresh, together with the new size.
  const ChromeConfig replaced = chrome_config(sp, tile);
  EXPECT_EQ(replaced.title, "Pantalla 8");
  EXPECT_EQ(replaced.menu.at(1).value, "1600 × 900");

  // New optics re-measure every label at the new scale.
  sp.set_optics(1280, 720, 1000);
  EXPECT_TRUE(sp.configs.empty());
  // The scale follows the view's width: 1280 / 1920 * 1.6 is about 1.067. The title is then
  // measured at size 16, and its ten characters come to 80.
  const float u = 1280.0f / 1920.0f * 1.6f;
  const ChromeConfig c = chrome_config(sp, tile);
  EXPECT_FLOAT_EQ(c.title_width, measure_fixed("Pantalla 8", 15.0f * u));
  EXPECT_FLOAT_EQ(c.menu.at(2).label_width, measure_fixed("Tamaño original", 14.5f * u));

  // A tile without a monitor: key 1, nothing current.
  const ChromeConfig none = chrome_config(sp, 77);
  EXPECT_EQ(none.title, "Pantalla 1");
  EXPECT_EQ(none.menu.at(1).value, "0 × 0");
  EXPECT_EQ(none.pickers.at(0).selected, 0);
}

}  // namespace

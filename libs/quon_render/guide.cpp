/*
 * Runs a short tutorial and draws it. The constructor picks the steps from the number of monitors
 * and works out how long the closing summary stays. Each frame turns the monitors' quads into
 * boxes, evaluates the current step against the view centre, the pointer and the arrange state,
 * and answers a view: hidden, a step in progress, the summary, or over. The scene function then
 * turns that view into nodes without touching the guide's state. Progress through the steps lives
 * in the guide object and only moves forward, and the target monitor is remembered by display
 * number so it stays the same between frames.
 */
#include "quon_render/guide.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quon_render::guide {
namespace {

using vorta::scene::NodeKind;
using vorta::scene::Rect;
using vorta::scene::SceneNode;

using Texts = std::array<std::string_view, 5>;  // en, es, ja, zh, ko

// Titles label the rows of the closing summary, and their words count towards its duration; the
// hints further down are shown while a step is running.
constexpr Texts kLookTitle{"Look to switch monitors", "Mira para cambiar de monitor", "見るだけでモニターを切り替え",
                           "看向哪里就切换到哪个显示器", "바라보면 모니터가 바뀌어요"};
constexpr Texts kMouseTitle{"The mouse moves between them", "El mouse pasa de uno a otro",
                            "マウスはモニター間を移動します", "鼠标可在显示器之间移动",
                            "마우스가 모니터 사이를 오가요"};
constexpr Texts kArrangeTitle{"Hold ⌃⌥ to arrange · ⌃⌥R recenters", "Mantén ⌃⌥ para acomodar · ⌃⌥R centra",
                              "⌃⌥ を押したまま並べ替え · ⌃⌥R で中央に", "按住 ⌃⌥ 整理 · ⌃⌥R 居中",
                              "⌃⌥를 누른 채 정리 · ⌃⌥R 가운데로"};
constexpr Texts kLookRight{"Turn your head right: your other monitor is there",
                           "Gira la cabeza a la derecha: ahí está tu otro monitor",
                           "頭を右に向けてください：もう一つのモニターがあります", "把头转向右边：另一个显示器在那里",
                           "고개를 오른쪽으로 돌려 보세요: 다른 모니터가 있어요"};
constexpr Texts kLookLeft{"Turn your head left: your other monitor is there",
                          "Gira la cabeza a la izquierda: ahí está tu otro monitor",
                          "頭を左に向けてください：もう一つのモニターがあります", "把头转向左边：另一个显示器在那里",
                          "고개를 왼쪽으로 돌려 보세요: 다른 모니터가 있어요"};
constexpr Texts kMouseHint{"Move the mouse onto this monitor", "Lleva el mouse hasta este monitor",
                           "マウスをこのモニターまで動かしてください", "把鼠标移到这个显示器上",
                           "마우스를 이 모니터로 옮겨 보세요"};
constexpr Texts kArrangeHint{"Hold ⌃⌥ and drag a monitor to move it", "Mantén ⌃⌥ y arrastra un monitor para moverlo",
                             "⌃⌥ を押したままモニターをドラッグして移動", "按住 ⌃⌥ 拖动显示器来移动它",
                             "⌃⌥를 누른 채 모니터를 끌어 옮겨 보세요"};
constexpr Texts kAllSet{"All set", "Listo", "準備完了", "完成", "준비 완료"};

// The table index of a language code: anything above Korean reads as English.
std::size_t language(std::uint8_t lang) { return lang > space::kKorean ? space::kEnglish : lang; }

// The last step leaves the switch and is answered by the final return, so a value outside the enum
// also gets a text. The hint and icon lookups follow the same pattern.
std::string_view title(Step step, std::uint8_t lang) {
  switch (step) {
    case Step::LookStep:
      return kLookTitle[language(lang)];
    case Step::MouseStep:
      return kMouseTitle[language(lang)];
    case Step::ArrangeStep:
      break;
  }
  return kArrangeTitle[language(lang)];
}

// `side` matters only to the look step: 1 picks the right-hand text, any other value the left-hand
// one.
std::string_view hint(Step step, std::uint8_t side, std::uint8_t lang) {
  switch (step) {
    case Step::LookStep:
      return side == 1 ? kLookRight[language(lang)] : kLookLeft[language(lang)];
    case Step::MouseStep:
      return kMouseHint[language(lang)];
    case Step::ArrangeStep:
      break;
  }
  return kArrangeHint[language(lang)];
}

std::string_view icon(Step step) {
  switch (step) {
    case Step::LookStep:
      return "eye";
    case Step::MouseStep:
      return "hand.point.up.left";
    case Step::ArrangeStep:
      break;
  }
  return "move";
}

// Step 1 of 3 reads "1 of 3" in English, "1 de 3" in Spanish and "1 / 3" in the other languages.
std::string counter(std::uint32_t number, std::uint32_t count, std::uint8_t lang) {
  const std::string n = std::to_string(number);
  const std::string c = std::to_string(count);
  switch (language(lang)) {
    case space::kEnglish:
      return n + " of " + c;
    case space::kSpanish:
      return n + " de " + c;
    default:
      return n + " / " + c;
  }
}

// The code point that starts at s[i] and its length in bytes. The texts are our own constants, valid UTF-8.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& c) {
  // Goes through unsigned char because char may be signed, and a byte above 0x7F would then widen
  // to a huge value and fail the range tests below.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t b0 = b(i);
  std::size_t n = 1;
  if (b0 >= 0xF0) {
    c = b0 & 0x07;
    n = 4;
  } else if (b0 >= 0xE0) {
    c = b0 & 0x0F;
    n = 3;
  } else if (b0 >= 0xC0) {
    c = b0 & 0x1F;
    n = 2;
  } else {
    c = b0;
    return 1;
  }
  // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. The size test
  // stops a cut-off sequence from reading past the end.
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (b(i + k) & 0x3F);
  return n;
}

// Runs of characters that are not Unicode white space.
std::uint64_t words(std::string_view s) {
  // "All set" counts 2. Text written without spaces counts as a single word however long it is,
  // and a lone sign such as "·" between spaces counts as one too.
  std::uint64_t count = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    i += next_code_point(s, i, c);
    const bool space = base::is_unicode_space(c);
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

// A monitor's extent on the view, in the same coordinates as the view centre. Points on the edges
// count as inside.
struct Box {
  std::uint32_t display = 0;
  Rect rect;
  float cx() const { return rect.x + rect.w / 2; }
  float cy() const { return rect.y + rect.h / 2; }
  bool contains(float x, float y) const {
    return x >= rect.x && x <= rect.x + rect.w && y >= rect.y && y <= rect.y + rect.h;
  }
};

// The axis-aligned bounding box of every monitor's tile quad.
std::vector<Box> boxes(std::span<const space::WindowOut> monitors) {
  std::vector<Box> out;
  out.reserve(monitors.size());
  for (const space::WindowOut& m : monitors) {
    const auto& p = m.tile.corners;
    // For a tilted quad the box is larger than the tile, so a point can be inside the box while
    // lying just off the monitor itself.
    float x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const SurfacePoint& q : p) {
      x0 = std::fmin(x0, q.x);
      x1 = std::fmax(x1, q.x);
      y0 = std::fmin(y0, q.y);
      y1 = std::fmax(y1, q.y);
    }
    out.push_back({m.display, {x0, y0, x1 - x0, y1 - y0}});
  }
  return out;
}

float distance(float x0, float y0, float x1, float y1) { return std::hypot(x1 - x0, y1 - y0); }

// The monitor the wearer looks at: the first one holding the view centre; else the only one; else the one whose
// centre is nearest (the first on ties). `boxes` is not empty.
std::size_t watched(const std::vector<Box>& b, float cx, float cy) {
  // Overlapping boxes are settled by list order, before any distance is compared.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].contains(cx, cy)) return i;
  }
  std::size_t best = 0;
  float best_d = distance(cx, cy, b[0].cx(), b[0].cy());
  for (std::size_t i = 1; i < b.size(); ++i) {
    const float d = distance(cx, cy, b[i].cx(), b[i].cy());
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

// An index into the box list of the current frame, valid for that frame only; the display number
// is what gets kept across frames.
struct Neighbour {
  std::size_t index = 0;
  std::uint8_t side = 1;
};

// The nearest other monitor to the right of the watched one (side 1), else the nearest not to its right (side 0).
std::optional<Neighbour> neighbour(const std::vector<Box>& b, std::size_t w) {
  // Only horizontal centres are compared. With the watched centre at 960 and others at 2000 and
  // 900, the one at 2000 wins although 900 is nearer, because the right side has priority. An
  // equal centre falls into the left group.
  const float wx = b[w].cx();
  std::optional<std::size_t> right;
  std::optional<std::size_t> left;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == w) continue;
    const float x = b[i].cx();
    if (x > wx) {
      if (!right || x - wx < b[*right].cx() - wx) right = i;
    } else if (!left || wx - x < wx - b[*left].cx()) {
      left = i;
    }
  }
  if (right) return Neighbour{*right, 1};
  if (left) return Neighbour{*left, 0};
  return std::nullopt;
}

// The pointer reaches into the given vector, so it must not outlive it.
const Box* find(const std::vector<Box>& b, std::uint32_t display) {
  for (const Box& box : b) {
    if (box.display == display) return &box;
  }
  return nullptr;
}

}  // namespace

Guide::Guide(bool look, std::size_t monitors, std::uint8_t lang) {
  // The look and mouse steps need a second monitor to go to, so with fewer than two only the
  // arrange step remains.
  if (monitors < 2) {
    steps_ = {Step::ArrangeStep};
  } else if (look) {
    steps_ = {Step::LookStep, Step::MouseStep, Step::ArrangeStep};
  } else {
    steps_ = {Step::MouseStep, Step::ArrangeStep};
  }
  std::uint64_t count = words(kAllSet[language(lang)]);
  for (Step step : steps_) count += words(title(step, lang));
  // Reading time at 238 words a minute, in milliseconds. In English with all three steps the words
  // are 2 + 4 + 5 + 7 = 18, giving 18 * 60000 / 238 = 4537. Multiplying first keeps the integer
  // division from losing precision.
  hold_ms_ = count * 60000 / 238;
}

GuideView Guide::frame(const GuideInput& in) {
  // The summary needs no monitor: it runs out even while none is shown.
  if (finished_) {
    if (in.now - *finished_ >= hold_ms_) return Over{};
    return AllSet{steps_};
  }
  const std::vector<Box> b = boxes(in.monitors);
  // Leaves the step and its target untouched, so the guide resumes where it was once a monitor is
  // back. It also ensures that the search for the watched monitor gets a non-empty list.
  if (b.empty()) return Hidden{};

  const float cx = in.view_width / 2;
  const float cy = in.view_height / 2;
  // Reads pos_ and side_ when called, so it describes whichever step the loop has reached. The
  // step number shown starts at 1.
  const auto showing = [&](float progress, const Box* target) {
    Showing s{static_cast<std::uint32_t>(pos_ + 1),
              static_cast<std::uint32_t>(steps_.size()),
              steps_[pos_],
              side_,
              progress,
              std::nullopt};
    if (target) s.target = target->rect;
    return s;
  };
  const auto pointer_on = [&](std::uint32_t display) { return in.pointer_on && in.pointer_display == display; };

  // Each pass evaluates the current step; a completed step advances and the same frame is evaluated again.
  for (;;) {
    // Steps can finish in one frame: if the wearer looks at the target while the pointer is
    // already on it, the look and mouse steps both complete and the arrange step is shown at once.
    if (pos_ >= steps_.size()) {
      finished_ = in.now;
      return AllSet{steps_};
    }
    const Step step = steps_[pos_];
    // Inside the cases, `break` means the step is complete and falls through to the advance below
    // the switch; a return means it is still running.
    switch (step) {
      case Step::LookStep: {
        // The first target is kept while its display stays listed. If it disappears, a new one is
        // chosen and the starting distance is measured again, so progress restarts.
        const Box* target = has_target_ ? find(b, target_) : nullptr;
        if (!target) {
          const std::optional<Neighbour> n = neighbour(b, watched(b, cx, cy));
          if (n) {
            target = &b[n->index];
            has_target_ = true;
            target_ = target->display;
            side_ = n->side;
            start_distance_ = distance(cx, cy, target->cx(), target->cy());
          }
        }
        // With no other monitor to look at, the step counts as complete instead of blocking the
        // guide.
        if (!target || target->contains(cx, cy)) {
          break;
        }
        float progress = 0;
        if (start_distance_ != 0) {
          // The share of the starting distance already covered: 800 at the start and 200 now gives
          // 0.75. Looking further away than at the start would go negative and is clamped to 0.
          progress = 1 - distance(cx, cy, target->cx(), target->cy()) / start_distance_;
          progress = std::fmin(std::fmax(progress, 0.0f), 1.0f);  // NaN reads as 0
        }
        return showing(progress, target);
      }
      case Step::MouseStep: {
        // The look step leaves its target in place, so the mouse is asked onto the very monitor
        // the wearer has just looked at.
        if (const Box* kept = has_target_ ? find(b, target_) : nullptr) {
          if (pointer_on(kept->display)) {
            break;
          }
          return showing(0, kept);
        }
        const std::size_t w = watched(b, cx, cy);
        const Box* target = &b[w];
        // The pointer must have somewhere to go: if it is already on the watched monitor, the
        // neighbour becomes the target instead.
        if (pointer_on(target->display)) {
          const std::optional<Neighbour> n = neighbour(b, w);
          target = n ? &b[n->index] : nullptr;
        }
        has_target_ = target != nullptr;
        // With no target remembered, the choice is made afresh on the next frame, so a second
        // monitor that appears later is picked up.
        if (!target) return showing(0, nullptr);
        target_ = target->display;
        // Can hold only when two boxes share a display number, since a watched monitor with the
        // pointer on it was swapped for its neighbour above.
        if (pointer_on(target->display)) {
          break;
        }
        return showing(0, target);
      }
      case Step::ArrangeStep:
        if (in.arranged) {
          break;
        }
        // There is no measure of a drag's progress, so the ring stands at half while arranging and
        // at empty before.
        return showing(in.arranging ? 0.5f : 0.0f, nullptr);
    }
    // The step is complete.
    if (step != Step::LookStep) has_target_ = false;
    // The target is dropped after every step but the look step, whose target the mouse step takes
    // over.
    ++pos_;
  }
}

std::vector<SceneNode> guide_scene(const GuideView& view, std::uint8_t lang, const space::Measure& measure,
                                   float view_width, float view_height) {
  using vorta::scene::Arc;
  using vorta::scene::node;
  using vorta::scene::Panel;
  constexpr float kPi = std::numbers::pi_v<float>;

  // All sizes below are for a view 1920 wide and shrink with narrower ones: 1280 gives about 0.67.
  // Wider views do not enlarge them.
  const float s = std::fmin(view_width, 1920.0f) / 1920.0f;
  const float box = 114 * s;  // the icon box
  const float glyph = 55 * s;
  const Panel panel{1.0f, 40 * s, 1.0f, vorta::scene::kBlueGrey82, vorta::scene::kWhite14};
  const auto track = [&](float x, float y) {
    return node("guide.track", "guide", {x, y, box, box}, Arc{50 * s, 0, 2 * kPi, 7 * s, vorta::scene::kWhite14, 1});
  };
  const auto progress = [&](float x, float y, float p) {
    // The arc starts at -π/2 and sweeps the share p of a full turn: p = 0.25 ends at angle 0, p =
    // 1 at 3π/2.
    return node("guide.progress", "guide", {x, y, box, box},
                Arc{50 * s, -kPi / 2, p * 2 * kPi - kPi / 2, 7 * s, vorta::scene::kAmber, 1});
  };
  const auto glyph_node = [&](float x, float y, std::string_view name) {
    const float inset = (box - glyph) / 2;
    return node("guide.glyph", "guide", {x + inset, y + inset, glyph, glyph},
                NodeKind::icon(name, 0.8f * glyph, vorta::scene::kNearWhite));
  };

  std::vector<SceneNode> out;
  if (const auto* show = std::get_if<Showing>(&view)) {
    const std::string count = counter(show->number, show->count, lang);
    const std::string_view text = hint(show->step, show->side, lang);
    const float count_size = 19 * s;
    const float text_size = 28 * s;
    // The count and the hint share one column, as wide as the wider of the two.
    const float t = std::fmax(measure(text, text_size), measure(count, count_size));
    // At full scale, 212 is a 34 margin, the 114 icon box, a 30 gap and a 34 margin on the right;
    // the text therefore starts at 178. The height of 182 is the box with 34 above and below.
    const float w = 212 * s + t;
    const float h = 182 * s;
    // Centres the two lines vertically: 19 + 10 + 36.4 = 65.4 at full scale, which leaves 58.3
    // above them.
    const float y0 = (h - (count_size + 10 * s + 1.3f * text_size)) / 2;

    out.reserve(7);
    if (show->target) {
      // Uses the target's box as it is, in view coordinates, while the nodes under "guide" are
      // placed relative to the panel's corner.
      out.push_back(node("guide.target", "", *show->target,
                         Panel{0.06f, 12 * s, 4 * s, vorta::scene::kAmber, vorta::scene::kAmber}));
    }
    out.push_back(node("guide", "", {(view_width - w) / 2, view_height - h - 120 * s, w, h}, panel));
    out.push_back(track(34 * s, 34 * s));
    // Before any progress only the track is drawn.
    if (show->progress > 0) out.push_back(progress(34 * s, 34 * s, show->progress));
    out.push_back(glyph_node(34 * s, 34 * s, icon(show->step)));
    out.push_back(node("guide.count", "guide", {178 * s, y0, t, 1.3f * count_size},
                       NodeKind::text(count, count_size, vorta::scene::kAmber, vorta::scene::kAlignLeft)));
    out.push_back(node("guide.text", "guide", {178 * s, y0 + count_size + 10 * s, t, 1.3f * text_size},
                       NodeKind::text(text, text_size, vorta::scene::kNearWhite, vorta::scene::kAlignLeft)));
    return out;
  }

  const auto* done = std::get_if<AllSet>(&view);
  if (!done) return out;  // hidden or over

  const float p = 51 * s;
  const float g = 30 * s;
  const float row_size = 28 * s;
  const float r = 1.6f * row_size;
  const float row_icon = 1.2f * row_size;
  const float title_size = 36.4f * s;
  const std::string_view heading = kAllSet[language(lang)];

  float text_w = 0;  // the widest row text
  for (Step step : done->steps) text_w = std::fmax(text_w, measure(title(step, lang), row_size));
  // A row is the icon, half a gap and the text. Taking the widest text gives all rows the same
  // width, so they line up.
  const float rows_w = done->steps.empty() ? 0 : text_w + 0.5f * g + row_icon;
  const float widest = std::fmax(measure(heading, title_size), rows_w);
  // The second term keeps the panel wide enough for the icon box even if the texts measure
  // narrower.
  const float w = std::fmax(widest + 2 * p, box + 2 * p);
  const float n = static_cast<float>(done->steps.size());
  // From top to bottom: padding, icon box, gap, heading, gap, one line per step, padding. Three
  // steps at full scale give 51 + 114 + 30 + 47.32 + 30 + 134.4 + 51 = 457.72.
  const float h = p + box + g + 1.3f * title_size + g + n * r + p;

  out.reserve(5 + 2 * done->steps.size());
  out.push_back(node("guide", "", {(view_width - w) / 2, (view_height - h) / 2, w, h}, panel));
  const float bx = (w - box) / 2;
  out.push_back(track(bx, p));
  out.push_back(progress(bx, p, 1));
  out.push_back(glyph_node(bx, p, "checkmark"));
  const float title_y = p + box + g;
  out.push_back(node("guide.title", "guide", {0, title_y, w, 1.3f * title_size},
                     NodeKind::text(heading, title_size, vorta::scene::kNearWhite, vorta::scene::kAlignCentre)));
  // The rows are centred as one block and start at a common left edge, rather than each being
  // centred by its own text.
  const float rows_x = (w - rows_w) / 2;
  const float rows_y = title_y + 1.3f * title_size + g;
  for (std::size_t i = 0; i < done->steps.size(); ++i) {
    const Step step = done->steps[i];
    const float top = rows_y + static_cast<float>(i) * r;
    // The index keeps the node ids distinct: row 0 gives "guide.row0" for its text and
    // "guide.row0.icon" for its icon.
    const std::string id = "guide.row" + std::to_string(i);
    out.push_back(node(id + ".icon", "guide", {rows_x, top + (r - row_icon) / 2, row_icon, row_icon},
                       NodeKind::icon(icon(step), row_size, vorta::scene::kNearWhite)));
    out.push_back(
        node(id, "guide",
             {rows_x + 0.5f * g + row_icon, top + (r - 1.3f * row_size) / 2, measure(title(step, lang), row_size),
              1.3f * row_size},
             NodeKind::text(title(step, lang), row_size, vorta::scene::kNearWhite, vorta::scene::kAlignLeft)));
  }
  return out;
}

}  // namespace quon_render::guide

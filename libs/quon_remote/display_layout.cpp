/*
 * Turns displays given by viewing angles and pixel sizes into flat desktop origins, with y growing
 * downward. Layout groups them by pitch into rows, lowest first, then sets every row's left edges
 * before any vertical position, because the vertical pass looks ahead at the x of later rows. Each
 * row grows outward from its centre display, and placed boxes collect in occupied_ for the rows
 * above to rest on. An anchor, where given, is the box centred on x = 0 with its top at y = 0;
 * layout_around shifts its result into that same frame.
 */
#include "quon_remote/display_layout.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <limits>
#include <numeric>

#include "base/num.hpp"

namespace quon_remote::display_layout {

namespace {

constexpr double kDefaultScale = 1000;
constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Stands for the anchor in support()'s result, where other values are input indices or kNone.
constexpr size_t kAnchor = kNone - 1;

// Orders that stay strict weak orders with NaN angles: a NaN sorts after every number.
bool before_ascending(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}
bool before_descending(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

// Strict horizontal overlap: each one's left edge lies left of the other's right edge.
bool overlaps(double left_a, double w_a, double left_b, double w_b) {
  return left_a < left_b + w_b && left_b < left_a + w_a;
}

// No height is kept: later rows only rest on top edges.
struct Box {
  double left;
  double top;
  double w;
};

struct Laid {
  size_t index;  // into the input
  double x;
  double y;
};

class Layout {
 public:
  Layout(std::span<const Placed> d, std::optional<Anchor> anchor) : d_(d), anchor_(anchor), x_(d.size()) {}

  std::vector<Laid> run() {
    if (d_.empty()) return {};
    scale_ = scale();
    make_rows();
    for (size_t r = 0; r < rows_.size(); ++r) place_horizontally(r);
    std::vector<Laid> out;
    out.reserve(d_.size());
    for (size_t r = 0; r < rows_.size(); ++r) place_vertically(r, out);
    return out;
  }

 private:
  double scale() const {
    std::vector<double> ratios;
    for (const Placed& p : d_) {
      // The test also drops a NaN angle, and a zero one that would divide by zero.
      if (p.ang_w > 0) ratios.push_back(p.w / static_cast<double>(p.ang_w));
    }
    if (ratios.empty()) return kDefaultScale;
    std::ranges::sort(ratios, [](double a, double b) { return std::strong_order(a, b) < 0; });
    // The upper median, so one odd display cannot skew the scale: of 900, 1000, 1100, 1200 it
    // takes 1100.
    return ratios[ratios.size() / 2];
  }

  void make_rows() {
    std::vector<size_t> order(d_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::stable_sort(order, [&](size_t a, size_t b) { return before_descending(d_[a].pitch, d_[b].pitch); });
    for (const size_t i : order) {
      if (!rows_.empty()) {
        const Placed& first = d_[rows_.back().front()];
        const Placed& p = d_[i];
        // Compared with the row's first display, its highest, not the previous one, so a row
        // cannot drift downward step by step. With heights of 0.4, pitches 0.3 and 0.15 share a
        // row, while 0 is 0.3 away and starts another. A NaN pitch fails the test and gets a row
        // of its own.
        if (std::fabs(p.pitch - first.pitch) < 0.5f * base::fmax(p.ang_h, first.ang_h)) {
          rows_.back().push_back(i);
          continue;
        }
      }
      rows_.push_back({i});
    }
    std::ranges::reverse(rows_);
    for (auto& row : rows_) {
      std::ranges::stable_sort(row, [&](size_t a, size_t b) { return before_ascending(d_[a].yaw, d_[b].yaw); });
      size_t centre = 0;
      for (size_t k = 1; k < row.size(); ++k) {
        // On a tie the leftmost stays the centre; NaN yaws sort last and never replace a number.
        if (std::fabs(d_[row[k]].yaw) < std::fabs(d_[row[centre]].yaw)) centre = k;
      }
      centres_.push_back(centre);
    }
  }

  // The left edge that puts the display's middle at yaw times scale: width 1920, yaw 0.5 and scale
  // 1000 give -460.
  double ideal(size_t i) const { return -d_[i].w / 2 + static_cast<double>(d_[i].yaw) * scale_; }

  // The anchor or the display of an earlier row that overlaps [a, b] most; a later one wins a tie.
  size_t support(size_t row, double a, double b) const {
    size_t best = kNone;
    double most = 0;
    auto consider = [&](size_t who, double left, double right) {
      const double overlap = std::min(b, right) - std::max(a, left);
      if (overlap > 0 && overlap >= most) {
        best = who;
        most = overlap;
      }
    };
    if (anchor_) consider(kAnchor, -anchor_->w / 2, anchor_->w / 2);
    for (size_t r = 0; r < row; ++r) {
      for (const size_t i : rows_[r]) consider(i, x_[i], x_[i] + d_[i].w);
    }
    return best;
  }

  // Leaves the packed position for the candidate only if that puts the display mostly over a
  // different support. Over supports spanning 0-1000 and 1000-2000, a display 800 wide packed at
  // 300 moves to a candidate of 900, but stays at 300 for a candidate of 400. The lowest row
  // always packs.
  void settle(size_t row, size_t i, double packed, double candidate) {
    if (row == 0) {
      x_[i] = packed;
      return;
    }
    const double w = d_[i].w;
    const size_t under_candidate = support(row, candidate, candidate + w);
    const size_t under_packed = support(row, packed, packed + w);
    if (under_candidate == kNone) {
      x_[i] = packed;
    } else if (under_packed == kNone) {
      x_[i] = candidate;
    } else if (under_candidate == under_packed) {
      x_[i] = packed;
    } else {
      x_[i] = candidate;
    }
  }

  void place_horizontally(size_t r) {
    const auto& row = rows_[r];
    const size_t c = centres_[r];
    const size_t ci = row[c];
    if (r == 0) {
      const double w = d_[ci].w;
      // A display no wider than the anchor ends one unit past its right edge: 1280 on 1920 starts
      // at -319. Otherwise it is centred on 0.
      x_[ci] = anchor_ && w <= anchor_->w ? anchor_->w / 2 + 1 - w : -w / 2;
    } else {
      x_[ci] = ideal(ci);
    }
    for (size_t k = c + 1; k < row.size(); ++k) {
      const size_t i = row[k];
      const size_t prev = row[k - 1];
      const double packed = x_[prev] + d_[prev].w;
      // Clamping to the packed edge keeps the candidate from overlapping its neighbour; the
      // leftward loop mirrors this.
      settle(r, i, packed, base::fmax(ideal(i), packed));
    }
    for (size_t k = c; k-- > 0;) {
      const size_t i = row[k];
      const size_t next = row[k + 1];
      const double packed = x_[next] - d_[i].w;
      settle(r, i, packed, base::fmin(ideal(i), packed));
    }
  }

  // The smallest top among the occupied boxes that overlap display i (all boxes when `all`); none when none do.
  std::optional<double> lowest_top_over(size_t i, bool all) const {
    std::optional<double> top;
    for (const Box& o : occupied_) {
      if (all || overlaps(o.left, o.w, x_[i], d_[i].w)) top = top ? std::min(*top, o.top) : o.top;
    }
    return top;
  }

  bool under_a_later_row(size_t row, size_t i) const {
    for (size_t r = row + 1; r < rows_.size(); ++r) {
      for (const size_t k : rows_[r]) {
        if (overlaps(x_[k], d_[k].w, x_[i], d_[i].w)) return true;
      }
    }
    return false;
  }

  // The bottom of display i next to display j of the same row, whose bottom is bj.
  double beside(size_t row, size_t i, size_t j, double bj) const {
    if (row > 0) {
      if (const auto top = lowest_top_over(i, false)) return *top;
    }
    const double gap = std::ceil(0.1 * d_[j].h) + 3;
    // Under a later row the tops are lined up, giving that row a level base, unless this would
    // raise the display by less than the gap. Beside a height of 1075 with its bottom at 0 the gap
    // is 111: height 720 gets bottom -355, height 1000 gets -111.
    if (under_a_later_row(row, i)) return std::min(bj - d_[j].h + d_[i].h, bj - gap);
    return bj - gap;
  }

  void place_vertically(size_t r, std::vector<Laid>& out) {
    if (r == 0 && occupied_.empty() && anchor_) occupied_.push_back(Box{-anchor_->w / 2, 0, anchor_->w});
    const auto& row = rows_[r];
    const size_t c = centres_[r];
    std::vector<double> bottom(row.size());
    if (r == 0) {
      bottom[c] = lowest_top_over(row[c], true).value_or(0);
    } else {
      auto top = lowest_top_over(row[c], false);
      // With nothing beneath the centre display, it goes above everything placed so far.
      if (!top) top = lowest_top_over(row[c], true);
      bottom[c] = top.value_or(0);
    }
    for (size_t k = c + 1; k < row.size(); ++k) bottom[k] = beside(r, row[k], row[k - 1], bottom[k - 1]);
    for (size_t k = c; k-- > 0;) bottom[k] = beside(r, row[k], row[k + 1], bottom[k + 1]);
    // Boxes are added only once all the row's bottoms are known, so displays of one row never
    // count as support for each other.
    for (size_t k = 0; k < row.size(); ++k) {
      const size_t i = row[k];
      const double x = std::round(x_[i]);
      const double y = std::round(bottom[k] - d_[i].h);
      out.push_back(Laid{i, x, y});
      occupied_.push_back(Box{x, y, d_[i].w});
    }
  }

  std::span<const Placed> d_;
  std::optional<Anchor> anchor_;
  double scale_ = kDefaultScale;
  std::vector<std::vector<size_t>> rows_;  // from the lowest up, each by yaw
  std::vector<size_t> centres_;            // per row, the position of its centre display
  std::vector<double> x_;                  // per input display, its left edge before rounding
  std::vector<Box> occupied_;
};

}  // namespace

// Origins come out row by row from the lowest, left to right, not in input order; the ids tie them
// to the input.
std::vector<Origin> layout_on(std::span<const Placed> displays, std::optional<Anchor> anchor) {
  std::vector<Origin> out;
  for (const Laid& l : Layout(displays, anchor).run()) out.push_back(Origin{displays[l.index].id, l.x, l.y});
  return out;
}

std::vector<Origin> layout_around(std::span<const Placed> displays, uint32_t centre, Anchor fallback) {
  const auto it = std::ranges::find(displays, centre, &Placed::id);
  if (it == displays.end()) return layout_on(displays, fallback);
  const size_t ci = static_cast<size_t>(it - displays.begin());
  const std::vector<Laid> laid = Layout(displays, std::nullopt).run();
  const auto c = std::ranges::find(laid, ci, &Laid::index);
  std::vector<Origin> out;
  for (const Laid& l : laid) {
    // Skipped by index, so another display with the same id is still returned.
    if (l.index == ci) continue;
    out.push_back(Origin{displays[l.index].id, l.x - c->x - it->w / 2, l.y - c->y});
  }
  return out;
}

}  // namespace quon_remote::display_layout

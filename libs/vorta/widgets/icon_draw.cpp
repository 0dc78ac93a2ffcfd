/*
 * Turns points, arcs and thick lines into closed contours and writes them out as path text. The
 * shape functions drive a Pen, which gathers segments into a Contour; thick lines go through
 * stroke(), which offsets a polyline to both sides and joins the two sides with caps. Icon then
 * fixes the turning direction of what it receives from the sign of its area, so the shape
 * functions may return either direction. Angles are in degrees throughout and become radians only
 * inside the trigonometric calls.
 */
#include "vorta/widgets/icon_draw.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace vorta::widgets::icon_draw {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRad = kPi / 180.0;

double len(Pt p) { return std::hypot(p.x, p.y); }
// A zero vector stays zero instead of dividing by zero, so two coinciding points yield no
// direction and no offset.
Pt unit(Pt p) {
  const double l = len(p);
  return l > 0 ? p * (1.0 / l) : Pt{0, 0};
}
// The direction turned a quarter clockwise on the screen.
Pt normal(Pt d) { return {-d.y, d.x}; }
double dot(Pt a, Pt b) { return a.x * b.x + a.y * b.y; }
double angle_of(Pt d) { return std::atan2(d.y, d.x) / kRad; }
bool same(Pt a, Pt b) { return std::fabs(a.x - b.x) < 1e-9 && std::fabs(a.y - b.y) < 1e-9; }

Pt bezier(Pt p0, Pt p1, Pt p2, Pt p3, double t) {
  const double u = 1 - t;
  return p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t);
}

// Compares with the last point kept, so a run of equal points shrinks to one. For a closed outline
// a last point equal to the first goes too, since the closing edge is implied. A zero-length edge
// would leave offset_corner() without a direction.
std::vector<Pt> dedupe(const std::vector<Pt>& pts, bool closed) {
  std::vector<Pt> out;
  out.reserve(pts.size());
  for (const Pt& p : pts) {
    if (out.empty() || !same(out.back(), p)) out.push_back(p);
  }
  if (closed && out.size() > 1 && same(out.front(), out.back())) out.pop_back();
  return out;
}

// The offset of the corner b (between a and c) by h along the left normals. On the inner side of the turn the
// two offset edges meet at the mitre point; on the outer side the mitre is kept up to twice h, else bevelled.
void offset_corner(Pt a, Pt b, Pt c, double h, std::vector<Pt>& out) {
  const Pt d2 = unit(c - b);
  const Pt n1 = normal(unit(b - a));
  const Pt n2 = normal(d2);
  const Pt m = unit(n1 + n2);
  // The cosine of half the turn. The mitre point lies h / cos_half from b: a right-angle turn
  // gives 0.707 and so 1.41 h. The limit of 0.5 below corresponds to a turn of 120 degrees.
  const double cos_half = dot(m, n2);
  const bool inner = h * dot(n1, d2) > 0;
  // A full reversal makes n1 + n2 zero and cos_half 0; the first test keeps that out of the
  // division and sends it to the two-point branch.
  if (cos_half > 1e-6 && (inner || cos_half > 0.5)) {
    out.push_back(b + m * (h / cos_half));
  } else {
    out.push_back(b + n1 * h);
    out.push_back(b + n2 * h);
  }
}

// The polyline without its last `length` units.
std::vector<Pt> trim_end(std::vector<Pt> pts, double length) {
  // Whole segments covered by the length are dropped, and the rest is taken off the segment then
  // last. For (0,0), (10,0), (10,5) and length 8 the final 5 units go, then 3 more, leaving (7,0)
  // as the end. Two points must remain to give a direction.
  while (pts.size() > 2) {
    const double seg = len(pts.back() - pts[pts.size() - 2]);
    if (seg > length + 1e-9) break;
    length -= seg;
    pts.pop_back();
  }
  if (length > 1e-9) pts.back() = pts.back() + unit(pts[pts.size() - 2] - pts.back()) * length;
  return pts;
}

}  // namespace

Pt polar(Pt c, double r, double deg) { return {c.x + r * std::cos(deg * kRad), c.y + r * std::sin(deg * kRad)}; }

// The rotation is first built about the origin; the distance by which it moves `about` then
// becomes the translation, which brings that point back to its place.
Affine Affine::rotate(double deg, Pt about) {
  const double cs = std::cos(deg * kRad);
  const double sn = std::sin(deg * kRad);
  Affine t{cs, sn, -sn, cs, 0, 0};
  const Pt moved = t.apply(about);
  t.e = about.x - moved.x;
  t.f = about.y - moved.y;
  return t;
}

// The translation keeps `about` fixed: with sx = 0.8 and about.x = 50 it is 10, so 50 stays 50 and
// 100 becomes 90.
Affine Affine::scale(double sx, double sy, Pt about) {
  return {sx, 0, 0, sy, about.x - sx * about.x, about.y - sy * about.y};
}

Affine Affine::translate(double dx, double dy) { return {1, 0, 0, 1, dx, dy}; }
Affine Affine::mirror_x() { return {-1, 0, 0, 1, 100, 0}; }
Affine Affine::mirror_y() { return {1, 0, 0, -1, 0, 100}; }

std::vector<Pt> Contour::flatten(int per_cubic) const {
  std::vector<Pt> pts{start};
  Pt cur = start;
  for (const Seg& s : segs) {
    if (s.cubic) {
      // Starts at 1 because the curve's first point is already in the list as the end of the
      // segment before it.
      for (int i = 1; i <= per_cubic; ++i) pts.push_back(bezier(cur, s.c1, s.c2, s.p, double(i) / per_cubic));
    } else {
      pts.push_back(s.p);
    }
    cur = s.p;
  }
  return dedupe(pts, true);
}

// The shoelace sum over the flattened outline. The square (0,0), (10,0), (10,10), (0,10) gives 200
// / 2 = 100, positive. Icon::add and Icon::cut use only the sign, so eight lines per cubic are
// enough.
double Contour::signed_area() const {
  const std::vector<Pt> pts = flatten(8);
  double a = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Pt& p = pts[i];
    const Pt& q = pts[(i + 1) % pts.size()];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2;
}

Contour Contour::reversed() const {
  // Walk the segments backwards; the closing line (last point back to start) stays implicit.
  Contour r;
  Pt last = segs.empty() ? start : segs.back().p;
  r.start = last;
  for (std::size_t i = segs.size(); i-- > 0;) {
    // The point where segment i began is where its reversed copy must end. A cubic also swaps its
    // control points, since c2 is now met first.
    const Pt from = i == 0 ? start : segs[i - 1].p;
    const Seg& s = segs[i];
    r.segs.push_back(s.cubic ? Seg{true, s.c2, s.c1, from} : Seg{false, {}, {}, from});
  }
  // The original's closing line from `last` to `start` becomes the line from `start` back to `last`, which the
  // reversed contour's own close draws.
  return r;
}

// Mapping the control points maps the whole curve, so cubics remain cubics. A mirroring map flips
// the turning direction, which Icon::transform() puts right afterwards.
Contour Contour::transformed(const Affine& t) const {
  Contour r;
  r.start = t.apply(start);
  r.segs.reserve(segs.size());
  for (const Seg& s : segs) r.segs.push_back({s.cubic, t.apply(s.c1), t.apply(s.c2), t.apply(s.p)});
  return r;
}

Pen& Pen::line(Pt p) {
  c_.segs.push_back({false, {}, {}, p});
  cur_ = p;
  return *this;
}

Pen& Pen::cubic(Pt c1, Pt c2, Pt p) {
  c_.segs.push_back({true, c1, c2, p});
  cur_ = p;
  return *this;
}

Pen& Pen::arc(Pt centre, double r, double a0, double a1) {
  const double sweep = a1 - a0;
  // Pieces of at most 90 degrees, where one cubic follows a circle closely. The small subtraction
  // keeps a sweep of exactly 90 from being rounded up to two pieces; a zero sweep still gives one
  // piece, so the division below holds.
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / 90.0 - 1e-9)));
  const double step = sweep / n;
  // The handle length of one piece: a 90-degree step gives 0.5523 r. A negative sweep makes k
  // negative, which turns the handles round for the counter-clockwise direction.
  const double k = 4.0 / 3.0 * std::tan(step * kRad / 4.0) * r;
  for (int i = 0; i < n; ++i) {
    const double s0 = (a0 + step * i) * kRad;
    const double s1 = (a0 + step * (i + 1)) * kRad;
    const Pt p0 = {centre.x + r * std::cos(s0), centre.y + r * std::sin(s0)};
    const Pt p3 = {centre.x + r * std::cos(s1), centre.y + r * std::sin(s1)};
    const Pt c1 = p0 + Pt{-std::sin(s0), std::cos(s0)} * k;
    const Pt c2 = p3 - Pt{-std::sin(s1), std::cos(s1)} * k;
    // p0 serves only to place c1 and is not drawn to. If the pen stands elsewhere, the first piece
    // starts from there and is bent.
    cubic(c1, c2, p3);
  }
  return *this;
}

// The list must not be empty, because its first point starts the pen.
Contour polygon(const std::vector<Pt>& pts) {
  Pen pen(pts.front());
  for (std::size_t i = 1; i < pts.size(); ++i) pen.line(pts[i]);
  return pen.done();
}

Contour round_polygon(const std::vector<Pt>& pts, double r) {
  const std::size_t n = pts.size();
  std::vector<Pt> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Pt& v = pts[i];
    const Pt& p = pts[(i + n - 1) % n];
    const Pt& q = pts[(i + 1) % n];
    // The cut-off along both edges stops at half of each, so the roundings at the two ends of an
    // edge can meet but not overlap: with r = 5 and an edge 6 long, t is 3.
    const double t = std::min({r, len(p - v) / 2, len(q - v) / 2});
    a[i] = v + unit(p - v) * t;
    b[i] = v + unit(q - v) * t;
  }
  // The handle fraction that makes a right-angle corner a near quarter circle; other corners get a
  // smooth curve of the same build.
  constexpr double k = 0.5523;
  Pen pen(a[0]);
  for (std::size_t i = 0; i < n; ++i) {
    // The pen already stands on a[0], and the edge from the last b back to a[0] is the contour's
    // closing line.
    if (i > 0) pen.line(a[i]);
    pen.cubic(a[i] + (pts[i] - a[i]) * k, b[i] + (pts[i] - b[i]) * k, b[i]);
  }
  return pen.done();
}

Contour ellipse(Pt c, double rx, double ry) {
  constexpr double k = 0.5523;
  Pen pen({c.x + rx, c.y});
  pen.cubic({c.x + rx, c.y + k * ry}, {c.x + k * rx, c.y + ry}, {c.x, c.y + ry});
  pen.cubic({c.x - k * rx, c.y + ry}, {c.x - rx, c.y + k * ry}, {c.x - rx, c.y});
  pen.cubic({c.x - rx, c.y - k * ry}, {c.x - k * rx, c.y - ry}, {c.x, c.y - ry});
  pen.cubic({c.x + k * rx, c.y - ry}, {c.x + rx, c.y - k * ry}, {c.x + rx, c.y});
  return pen.done();
}

Contour circle(Pt c, double r) { return ellipse(c, r, r); }

Contour rect(double x, double y, double w, double h) {
  return polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
}

Contour round_rect(double x, double y, double w, double h, double r) { return round_rect4(x, y, w, h, r, r, r, r); }

Contour round_rect4(double x, double y, double w, double h, double tl, double tr, double br, double bl) {
  // No radius may exceed half the shorter side, or opposite corners would overlap. A radius of 0
  // skips its arc and leaves a sharp corner.
  const double lim = std::min(w, h) / 2;
  tl = std::min(tl, lim);
  tr = std::min(tr, lim);
  br = std::min(br, lim);
  bl = std::min(bl, lim);
  Pen pen({x + tl, y});
  pen.line({x + w - tr, y});
  if (tr > 0) pen.arc({x + w - tr, y + tr}, tr, -90, 0);
  pen.line({x + w, y + h - br});
  if (br > 0) pen.arc({x + w - br, y + h - br}, br, 0, 90);
  pen.line({x + bl, y + h});
  if (bl > 0) pen.arc({x + bl, y + h - bl}, bl, 90, 180);
  pen.line({x, y + tl});
  if (tl > 0) pen.arc({x + tl, y + tl}, tl, 180, 270);
  return pen.done();
}

Contour pie(Pt c, double r, double a0, double a1) {
  Pen pen(c);
  pen.line(polar(c, r, a0));
  pen.arc(c, r, a0, a1);
  return pen.done();
}

Contour crescent(Pt c1, double r1, Pt c2, double r2) {
  const Pt dv = c2 - c1;
  const double d = len(dv);
  // The distance from c1 to the line through the two crossing points, and below it h, half the
  // distance between them. Radii 40 and 32 with centres 31.24 apart give a = 24.84 and h = 31.35.
  const double a = (r1 * r1 - r2 * r2 + d * d) / (2 * d);
  const double h = std::sqrt(std::max(0.0, r1 * r1 - a * a));
  const Pt u = dv * (1.0 / d);
  const Pt mid = c1 + u * a;
  const Pt i1 = mid + normal(u) * h;
  const Pt i2 = mid - normal(u) * h;

  // The arc of the first circle outside the second, then the arc of the second inside the first.
  const double t1 = angle_of(i1 - c1);
  // Adding 720 before the remainder brings the sweep into 0 to 360. That is one of two possible
  // arcs; if its middle lies inside the second disc, the next line takes the other way round.
  double sweep_a = std::fmod(angle_of(i2 - c1) - t1 + 720.0, 360.0);
  if (len(polar(c1, r1, t1 + sweep_a / 2) - c2) < r2) sweep_a -= 360.0;
  const double t2 = angle_of(i2 - c2);
  double sweep_b = std::fmod(angle_of(i1 - c2) - t2 + 720.0, 360.0);
  // The same test for the second arc, whose middle must lie inside the first disc.
  if (len(polar(c2, r2, t2 + sweep_b / 2) - c1) > r1) sweep_b -= 360.0;

  Pen pen(i1);
  pen.arc(c1, r1, t1, t1 + sweep_a);
  pen.arc(c2, r2, t2, t2 + sweep_b);
  return pen.done();
}

Contour capsule(Pt a, Pt b, double w) { return stroke({a, b}, w); }

Contour cross(Pt c, double arm, double w) {
  const double h = w / 2;
  return polygon({{c.x - h, c.y - arm},
                  {c.x + h, c.y - arm},
                  {c.x + h, c.y - h},
                  {c.x + arm, c.y - h},
                  {c.x + arm, c.y + h},
                  {c.x + h, c.y + h},
                  {c.x + h, c.y + arm},
                  {c.x - h, c.y + arm},
                  {c.x - h, c.y + h},
                  {c.x - arm, c.y + h},
                  {c.x - arm, c.y - h},
                  {c.x - h, c.y - h}});
}

// The outline runs along the left side, round the end cap, back along the right side and round the
// start cap. "Left" is the side normal() points to: below a line that goes right. At least two
// distinct points are needed, since pts[1] is read.
Contour stroke(const std::vector<Pt>& input, double w, CapStyle start, CapStyle end) {
  std::vector<Pt> pts = dedupe(input, false);
  const double h = w / 2;
  // An arrow head takes the end of the line: the line stops at the head's base.
  const Pt tip_end = pts.back();
  // Both tips are saved before trimming, because the heads are drawn out to these points later.
  const Pt tip_start = pts.front();
  if (end.kind == Cap::Arrow) pts = trim_end(std::move(pts), end.length);
  if (start.kind == Cap::Arrow) {
    // trim_end() works only on the last point, so the list is turned round for the start and back
    // again.
    std::reverse(pts.begin(), pts.end());
    pts = trim_end(std::move(pts), start.length);
    std::reverse(pts.begin(), pts.end());
  }

  const std::size_t n = pts.size();
  std::vector<Pt> left, right;
  const Pt n0 = normal(unit(pts[1] - pts[0]));
  left.push_back(pts[0] + n0 * h);
  right.push_back(pts[0] - n0 * h);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // The same corner is offset by h and by -h. One call may add one point and the other two, so
    // left and right can differ in length.
    offset_corner(pts[i - 1], pts[i], pts[i + 1], h, left);
    offset_corner(pts[i - 1], pts[i], pts[i + 1], -h, right);
  }
  const Pt nn = normal(unit(pts[n - 1] - pts[n - 2]));
  left.push_back(pts[n - 1] + nn * h);
  right.push_back(pts[n - 1] - nn * h);

  Pen pen(left.front());
  for (std::size_t i = 1; i < left.size(); ++i) pen.line(left[i]);
  // The far end, from the left side to the right side.
  switch (end.kind) {
    case Cap::Butt:
      pen.line(right.back());
      break;
    case Cap::Round:
      // A falling angle carries the half circle through the forward direction: for a line going
      // right it runs from 90 through 0 to -90 and lands on the right side's last point.
      pen.arc(pts[n - 1], h, angle_of(nn), angle_of(nn) - 180);
      break;
    case Cap::Arrow: {
      const Pt wing = normal(unit(tip_end - pts[n - 1])) * end.half;
      pen.line(pts[n - 1] + wing).line(tip_end).line(pts[n - 1] - wing).line(right.back());
      break;
    }
  }
  // Starts at the last but one point, because the end cap has already reached right.back().
  for (std::size_t i = right.size() - 1; i-- > 0;) pen.line(right[i]);
  // The near end, from the right side back to the left side.
  switch (start.kind) {
    // Nothing to draw: the contour's closing line spans the blunt end.
    case Cap::Butt:
      break;
    case Cap::Round:
      pen.arc(pts[0], h, angle_of(n0) - 180, angle_of(n0) - 360);
      break;
    case Cap::Arrow: {
      const Pt wing = normal(unit(pts[0] - tip_start)) * start.half;
      pen.line(pts[0] - wing).line(tip_start).line(pts[0] + wing);
      break;
    }
  }
  return pen.done();
}

Contour arc_band(Pt c, double r, double a0, double a1, double w, CapStyle start, CapStyle end) {
  // Steps of at most 6 degrees: a sweep of 296 gives 50 steps and 51 points. arc_points() divides
  // by n - 1, so n must not fall below 2.
  const int n = std::max(2, static_cast<int>(std::ceil(std::fabs(a1 - a0) / 6.0)) + 1);
  std::vector<Pt> pts = arc_points(c, r, a0, a1, n);
  // An arrow head continues along the tangent past the arc's end.
  if (end.kind == Cap::Arrow) {
    const double dir = a1 > a0 ? 1 : -1;
    const Pt tangent = unit(Pt{-std::sin(a1 * kRad), std::cos(a1 * kRad)} * dir);
    // stroke() later trims exactly this added length, so the band itself still ends at a1 and the
    // head's base sits there.
    pts.push_back(pts.back() + tangent * end.length);
  }
  if (start.kind == Cap::Arrow) {
    // The sign is opposite to the one for the end, since a head at the start points against the
    // direction of travel.
    const double dir = a1 > a0 ? -1 : 1;
    const Pt tangent = unit(Pt{-std::sin(a0 * kRad), std::cos(a0 * kRad)} * dir);
    pts.insert(pts.begin(), pts.front() + tangent * start.length);
  }
  return stroke(pts, w, start, end);
}

// n must be at least 2 here and in the two functions below, because the step is a fraction of n -
// 1.
std::vector<Pt> line_points(Pt a, Pt b, int n) {
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) pts.push_back(a + (b - a) * (double(i) / (n - 1)));
  return pts;
}

std::vector<Pt> arc_points(Pt c, double r, double a0, double a1, int n) {
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) pts.push_back(polar(c, r, a0 + (a1 - a0) * (double(i) / (n - 1))));
  return pts;
}

std::vector<Pt> cubic_points(Pt p0, Pt p1, Pt p2, Pt p3, int n) {
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) pts.push_back(bezier(p0, p1, p2, p3, double(i) / (n - 1)));
  return pts;
}

std::vector<Pt> join(std::vector<Pt> a, const std::vector<Pt>& b) {
  for (const Pt& p : b) {
    if (a.empty() || !same(a.back(), p)) a.push_back(p);
  }
  return a;
}

// Corners become seven points of a cubic with the same cut-off rule as round_polygon(). The two
// end points never move, so arrow tips stay in place. Where two roundings meet in mid-edge, join()
// drops the double point.
std::vector<Pt> rounded(const std::vector<Pt>& pts, double r) {
  if (pts.size() < 3) return pts;
  std::vector<Pt> out{pts.front()};
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    const Pt& v = pts[i];
    const double t = std::min({r, len(pts[i - 1] - v) / 2, len(pts[i + 1] - v) / 2});
    const Pt a = v + unit(pts[i - 1] - v) * t;
    const Pt b = v + unit(pts[i + 1] - v) * t;
    out = join(std::move(out), cubic_points(a, a + (v - a) * 0.5523, b + (v - b) * 0.5523, b, 7));
  }
  return join(std::move(out), {pts.back()});
}

std::vector<Pt> inset_points(const std::vector<Pt>& closed, double d) {
  const std::vector<Pt> pts = dedupe(closed, true);
  double area = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Pt& p = pts[i];
    const Pt& q = pts[(i + 1) % pts.size()];
    area += p.x * q.y - q.x * p.y;
  }
  // With y down the left normal points inward on a clockwise contour, outward on a counter-clockwise one.
  const double h = area > 0 ? d : -d;
  const std::size_t n = pts.size();
  std::vector<Pt> out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) offset_corner(pts[(i + n - 1) % n], pts[i], pts[(i + 1) % n], h, out);
  return out;
}

Contour inset(const std::vector<Pt>& closed, double d) { return polygon(inset_points(closed, d)); }

Icon& Icon::add(const Contour& c) {
  contours_.push_back(c.signed_area() >= 0 ? c : c.reversed());
  return *this;
}

Icon& Icon::add(const std::vector<Contour>& cs) {
  for (const Contour& c : cs) add(c);
  return *this;
}

Icon& Icon::cut(const Contour& c) {
  contours_.push_back(c.signed_area() <= 0 ? c : c.reversed());
  return *this;
}

Icon& Icon::ring(Pt c, double r, double w) { return add(circle(c, r + w / 2)).cut(circle(c, r - w / 2)); }

Icon& Icon::frame(double x, double y, double w, double h, double r, double stroke) {
  // The inner radius is the outer one less the band, which keeps the thickness even round the
  // corners: radius 9 with a band of 7 leaves 2.
  return add(round_rect(x, y, w, h, r))
      .cut(round_rect(x + stroke, y + stroke, w - 2 * stroke, h - 2 * stroke, std::max(0.0, r - stroke)));
}

// The outer edge keeps its curves, while the inner edge is a polygon taken from the flattened
// outline.
Icon& Icon::outline(const Contour& shape, double stroke) { return add(shape).cut(inset(shape.flatten(), stroke)); }

Icon& Icon::outline_polygon(const std::vector<Pt>& pts, double r, double stroke) {
  // The sharp corners are moved inward first and rounded afterwards. A band thicker than r leaves
  // the inner corners a radius of 0.5.
  return add(round_polygon(pts, r)).cut(round_polygon(inset_points(pts, stroke), std::max(0.5, r - stroke)));
}

Icon& Icon::transform(const Affine& t) {
  for (Contour& c : contours_) {
    c = c.transformed(t);
  }
  // A mirror turns every contour the other way round; put each back the way it was.
  if (t.a * t.d - t.b * t.c < 0) {
    for (Contour& c : contours_) c = c.reversed();
  }
  return *this;
}

Icon& Icon::merge(const Icon& other) {
  // Contours keep their directions. A cut from one icon opens no hole where the other icon's fill
  // lies, as 1 + 1 - 1 is still 1.
  contours_.insert(contours_.end(), other.contours_.begin(), other.contours_.end());
  return *this;
}

std::string number(double x) {
  double r = std::round(x * 100.0) / 100.0;
  if (r == 0) r = 0;  // no "-0"
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 2);
  std::string s(buf, res.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Two decimals are always written, so the stripping of zeros stops at the point at the latest:
  // 100.00 becomes "100." and then "100".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Example: a triangle gives "M 0 0 L 10 0 L 10 10 Z". The Z draws the closing line that the
// segments leave out.
std::string Icon::path() const {
  std::string out;
  auto pt = [&out](Pt p) {
    out += ' ';
    out += number(p.x);
    out += ' ';
    out += number(p.y);
  };
  for (const Contour& c : contours_) {
    if (!out.empty()) out += ' ';
    out += 'M';
    pt(c.start);
    for (const Seg& s : c.segs) {
      out += s.cubic ? " C" : " L";
      if (s.cubic) {
        pt(s.c1);
        pt(s.c2);
      }
      pt(s.p);
    }
    out += " Z";
  }
  return out;
}

}  // namespace vorta::widgets::icon_draw

#pragma once
// A small pen for drawing the icon vocabulary: closed contours made of straight lines and cubic curves in the
// 100 x 100 design box (x right, y down), and the shapes the icons are built from (circles and arcs as cubic
// curves, rounded rectangles and polygons, thick lines and arcs as outlines, arrows, crescents).
//
// An icon is filled with the non-zero rule: every added contour is turned clockwise on the screen, every cut
// counter-clockwise, so overlapping shapes merge and a cut lying over a single shape makes a hole. A cut must
// therefore lie inside exactly one added shape, and two cuts must not overlap.
#include <string>
#include <vector>

namespace vorta::widgets::icon_draw {

struct Pt {
  double x = 0;
  double y = 0;
};

inline Pt operator+(Pt a, Pt b) { return {a.x + b.x, a.y + b.y}; }
inline Pt operator-(Pt a, Pt b) { return {a.x - b.x, a.y - b.y}; }
inline Pt operator*(Pt a, double k) { return {a.x * k, a.y * k}; }

// The point at `deg` degrees (0 along +x, growing clockwise on the screen) on the circle (c, r).
Pt polar(Pt c, double r, double deg);

// x' = a x + c y + e, y' = b x + d y + f.
struct Affine {
  double a = 1;
  double b = 0;
  double c = 0;
  double d = 1;
  double e = 0;
  double f = 0;

  Pt apply(Pt p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  static Affine rotate(double deg, Pt about);
  static Affine scale(double sx, double sy, Pt about);
  static Affine translate(double dx, double dy);
  static Affine mirror_x();  // x -> 100 - x
  static Affine mirror_y();  // y -> 100 - y
};

struct Seg {
  bool cubic = false;
  Pt c1;
  Pt c2;
  Pt p;  // the end point
};

// A closed contour: a start point and the segments that follow it; the last one leads back to the start.
struct Contour {
  Pt start;
  std::vector<Seg> segs;

  // The points of the contour with each cubic cut into `per_cubic` lines, without repeated points.
  std::vector<Pt> flatten(int per_cubic = 16) const;
  // Positive when the contour turns clockwise on the screen.
  double signed_area() const;
  Contour reversed() const;
  Contour transformed(const Affine& t) const;
};

// Builds one contour from the current point on.
class Pen {
 public:
  explicit Pen(Pt start) {
    c_.start = start;
    cur_ = start;
  }
  Pen& line(Pt p);
  Pen& cubic(Pt c1, Pt c2, Pt p);
  // An arc of the circle (centre, r) from the angle a0 (where the pen should be) to a1, in degrees.
  Pen& arc(Pt centre, double r, double a0, double a1);
  Pt at() const { return cur_; }
  Contour done() const { return c_; }

 private:
  Contour c_;
  Pt cur_;
};

Contour polygon(const std::vector<Pt>& pts);
// A polygon whose corners are rounded by up to r (less where an edge is short).
Contour round_polygon(const std::vector<Pt>& pts, double r);
Contour circle(Pt c, double r);
Contour ellipse(Pt c, double rx, double ry);
Contour rect(double x, double y, double w, double h);
Contour round_rect(double x, double y, double w, double h, double r);
// Corner radii top-left, top-right, bottom-right, bottom-left.
Contour round_rect4(double x, double y, double w, double h, double tl, double tr, double br, double bl);
// The sector of the disc (c, r) from a0 to a1 degrees, closed through the centre.
Contour pie(Pt c, double r, double a0, double a1);
// What of the disc (c1, r1) lies outside the disc (c2, r2); the two circles must cross.
Contour crescent(Pt c1, double r1, Pt c2, double r2);
// A line from a to b, w thick, with round ends.
Contour capsule(Pt a, Pt b, double w);
// A + shape centred on c: arms reaching `arm` from the centre, w thick.
Contour cross(Pt c, double arm, double w);

enum class Cap { Butt, Round, Arrow };

struct CapStyle {
  Cap kind = Cap::Round;
  double length = 0;  // Arrow: from the head's base to its tip (the line's end point)
  double half = 0;    // Arrow: half the head's width
};

inline CapStyle butt() { return {Cap::Butt, 0, 0}; }
inline CapStyle round_cap() { return {Cap::Round, 0, 0}; }
inline CapStyle arrow_cap(double length, double half) { return {Cap::Arrow, length, half}; }

// The outline of an open polyline w thick, mitred at its corners, with the given ends.
Contour stroke(const std::vector<Pt>& pts, double w, CapStyle start = round_cap(), CapStyle end = round_cap());
// The band of the circle (c, r) from a0 to a1 degrees, w thick.
Contour arc_band(Pt c, double r, double a0, double a1, double w, CapStyle start = round_cap(),
                 CapStyle end = round_cap());

// Points along a line, an arc (degrees) and a cubic curve, both ends included.
std::vector<Pt> line_points(Pt a, Pt b, int n);
std::vector<Pt> arc_points(Pt c, double r, double a0, double a1, int n);
std::vector<Pt> cubic_points(Pt p0, Pt p1, Pt p2, Pt p3, int n);
// a followed by b, without repeating a shared point.
std::vector<Pt> join(std::vector<Pt> a, const std::vector<Pt>& b);
// The open polyline with each inner corner rounded off by up to r.
std::vector<Pt> rounded(const std::vector<Pt>& pts, double r);

// The closed polyline moved inward by d (mitred corners).
std::vector<Pt> inset_points(const std::vector<Pt>& closed, double d);
// The same as a contour of lines.
Contour inset(const std::vector<Pt>& closed, double d);

// An icon: the contours to fill, each turned so the non-zero rule merges fills and opens cuts.
class Icon {
 public:
  Icon& add(const Contour& c);
  Icon& add(const std::vector<Contour>& cs);
  Icon& cut(const Contour& c);
  // A ring around c: radius r to the middle of a band w thick.
  Icon& ring(Pt c, double r, double w);
  // A rounded-rectangle frame: the outer edge at (x, y, w, h) with radius r, the band `stroke` thick.
  Icon& frame(double x, double y, double w, double h, double r, double stroke);
  // The outline of a closed shape, `stroke` thick inside its edge.
  Icon& outline(const Contour& shape, double stroke);
  // The outline of a polygon with corners rounded by r, `stroke` thick inside its edge.
  Icon& outline_polygon(const std::vector<Pt>& pts, double r, double stroke);
  Icon& transform(const Affine& t);
  Icon& merge(const Icon& other);

  const std::vector<Contour>& contours() const { return contours_; }
  // The path text: absolute M, L, C and Z, numbers rounded to two decimals, single blanks between tokens.
  std::string path() const;

 private:
  std::vector<Contour> contours_;
};

// x rounded to two decimals, without trailing zeros and without "-0".
std::string number(double x);

}  // namespace vorta::widgets::icon_draw

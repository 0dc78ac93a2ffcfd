/*
 * Draws a fixed set of icons as contours in the 100 x 100 box and hands out their path text by
 * name. An icon function builds an Icon from added and cut shapes; the order of those calls does
 * not change the picture, since the fill counts turning directions. The first lookup runs the
 * whole table of functions and stores the resulting texts, which later lookups reuse. icon_path()
 * first turns an alias into an icon name and then searches the names by halving, so both lists
 * must stay sorted.
 */
#include "vorta/widgets/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "vorta/widgets/icon_draw.hpp"

namespace vorta::widgets::icons {
namespace {

using namespace icon_draw;

// The centre of the design box, used as the pivot of rotated() and as the middle of round icons.
constexpr Pt kC{50, 50};

// ---- Shared shapes ------------------------------------------------------------------------------------------

Icon mirrored(Icon i) { return i.transform(Affine::mirror_x()); }
// Positive angles turn clockwise on the screen: the point (68, 50) goes to (50, 68) at 90 degrees.
Icon rotated(Icon i, double deg) { return i.transform(Affine::rotate(deg, kC)); }

// A zero drawn as an upright elliptic ring.
void zero(Icon& i, Pt c, double rx, double ry, double w) {
  // Half the thickness goes outward and half inward, so rx and ry must exceed w / 2. With rx = 7.5
  // and w = 6 the horizontal radii are 10.5 and 4.5.
  i.add(ellipse(c, rx + w / 2, ry + w / 2)).cut(ellipse(c, rx - w / 2, ry - w / 2));
}

// The "10" of the skip buttons, inside their circular arrow.
void ten(Icon& i) {
  // The upright's right edge lies at x = 45 and the ring beside it begins at 59 - 10.5 = 48.5,
  // which leaves 3.5 units between the digits.
  i.add(stroke({{35, 45}, {42, 39}, {42, 70}}, 6));
  zero(i, {59, 54.5}, 7.5, 13, 6);
}

// A circular arrow turning clockwise, open at the top, its head at the upper left pointing right.
Icon circle_arrow(Pt c, double r, double w) {
  Icon i;
  // The band runs 296 degrees from the upper right through the bottom to the upper left. The head
  // adds 15 more units along the tangent into the 64-degree opening.
  i.add(arc_band(c, r, -48, 248, w, round_cap(), arrow_cap(15, 13)));
  return i;
}

Icon magnifier() {
  Icon i;
  i.ring({42, 42}, 30, 8);
  // The handle starts 32.5 from the lens centre, within the ring's band of 26 to 34. Its round end
  // reaches in to 27, so it joins the ring without showing inside the lens.
  i.add(capsule({65, 65}, {88, 88}, 11));
  return i;
}

Icon monitor() {
  Icon i;
  i.frame(6, 8, 88, 62, 9, 7);
  // The stand starts at y = 69, one unit above the frame's lower edge at 70, and runs half a unit
  // into the base bar, so the three parts merge without a seam.
  i.add(round_polygon({{42, 69}, {58, 69}, {61, 85}, {39, 85}}, 1.5));
  i.add(capsule({28, 88}, {72, 88}, 7));
  return i;
}

// dx shifts the shape to the right. The points are kept sharp so that they can be either rounded
// and filled or inset for an outline.
std::vector<Pt> speaker_points(double dx) {
  return {{8 + dx, 36}, {26 + dx, 36}, {50 + dx, 14}, {50 + dx, 86}, {26 + dx, 64}, {8 + dx, 64}};
}

Contour speaker_shape(double dx) { return round_polygon(speaker_points(dx), 4); }

Contour play_triangle(Pt c, double h) {
  // A triangle pointing right, centred on its own centroid.
  const double w = h * 0.87;
  return round_polygon({{c.x - w / 3, c.y - h / 2}, {c.x + 2 * w / 3, c.y}, {c.x - w / 3, c.y + h / 2}}, h * 0.08);
}

// Four corner brackets on the box (x0, y0) - (x1, y1), each arm `arm` long.
void corners(Icon& i, double x0, double y0, double x1, double y1, double arm, double w) {
  // The box is the middle of the line, so a bracket reaches w / 2 beyond it: an edge at 10 with w
  // = 8 is drawn out to 6.
  i.add(stroke({{x0, y0 + arm}, {x0, y0}, {x0 + arm, y0}}, w));
  i.add(stroke({{x1 - arm, y0}, {x1, y0}, {x1, y0 + arm}}, w));
  i.add(stroke({{x0, y1 - arm}, {x0, y1}, {x0 + arm, y1}}, w));
  i.add(stroke({{x1 - arm, y1}, {x1, y1}, {x1, y1 - arm}}, w));
}

// Starts and ends at the lower tip and is symmetric about x = 50; a point moved on one side needs
// its twin at 100 - x.
Contour heart_shape() {
  return Pen({50, 88})
      .cubic({14, 64}, {6, 46}, {6, 32})
      .cubic({6, 18}, {16, 9}, {29, 9})
      .cubic({39, 9}, {46, 15}, {50, 23})
      .cubic({54, 15}, {61, 9}, {71, 9})
      .cubic({84, 9}, {94, 18}, {94, 32})
      .cubic({94, 46}, {86, 64}, {50, 88})
      .done();
}

// Sharp corners shared by the outlined and the filled house, which do their own rounding.
const std::vector<Pt> kHouse{{50, 8}, {92, 44}, {92, 92}, {8, 92}, {8, 44}};

// dy shifts the shape down; it spans y = 12 + dy to 72 + dy. The flat base is the closing line
// from (75, 72 + dy) to the start.
Contour cloud_shape(double dy) {
  return Pen({28, 72 + dy})
      .cubic({16, 72 + dy}, {7, 64 + dy}, {7, 53 + dy})
      .cubic({7, 42 + dy}, {16, 34 + dy}, {27, 34 + dy})
      .cubic({29, 20 + dy}, {40, 12 + dy}, {52, 12 + dy})
      .cubic({65, 12 + dy}, {75, 21 + dy}, {77, 33 + dy})
      .cubic({87, 34 + dy}, {94, 42 + dy}, {94, 53 + dy})
      .cubic({94, 64 + dy}, {86, 72 + dy}, {75, 72 + dy})
      .done();
}

// Pointed at (4, 50) and (96, 50) and symmetric about both middle lines.
Contour almond() {
  return Pen({4, 50})
      .cubic({18, 25}, {34, 16}, {50, 16})
      .cubic({66, 16}, {82, 25}, {96, 50})
      .cubic({82, 75}, {66, 84}, {50, 84})
      .cubic({34, 84}, {18, 75}, {4, 50})
      .done();
}

// ---- The icons, in table order ------------------------------------------------------------------------------

Icon android_logo() {
  Icon i;
  // The arc from 180 to 360 passes over the top, so this is the upper half disc with a flat
  // closing line at y = 44. The body starts at 48, which leaves a gap of 4.
  i.add(Pen({22, 44}).arc({50, 44}, 28, 180, 360).done());
  i.cut(circle({39, 32}, 4)).cut(circle({61, 32}, 4));
  // The lower ends lie about 26.8 from the dome's centre, inside its radius of 28, so the two rods
  // are joined to it and stay clear of the eye holes.
  i.add(capsule({38, 20}, {31, 8}, 4)).add(capsule({62, 20}, {69, 8}, 4));
  i.add(round_rect4(22, 48, 56, 34, 0, 0, 8, 8));
  i.add(capsule({12, 53}, {12, 73}, 10)).add(capsule({88, 53}, {88, 73}, 10));
  i.add(capsule({39, 80}, {39, 91}, 10)).add(capsule({61, 80}, {61, 91}, 10));
  return i;
}

Icon arrow_clockwise() { return circle_arrow({50, 53}, 36, 8); }
// Mirroring reverses the sense of the arrow and moves its head to the upper right.
Icon arrow_counterclockwise() { return mirrored(arrow_clockwise()); }

Icon arrow_left_and_right() {
  Icon i;
  // The heads take 20 units off both ends, so the shaft runs from x = 26 to 74.
  i.add(stroke({{6, 50}, {94, 50}}, 9, arrow_cap(20, 17), arrow_cap(20, 17)));
  return i;
}

Icon arrow_triangle_turn_up_right_diamond_fill() {
  Icon i;
  i.add(round_polygon({{50, 3}, {97, 50}, {50, 97}, {3, 50}}, 10));
  // The bend is rounded before stroking, over 8 units to x = 46. The head's base lies at 58, so
  // trimming for the head touches only the straight part.
  i.cut(stroke(rounded({{38, 72}, {38, 51}, {73, 51}}, 8), 9, butt(), arrow_cap(15, 13)));
  return i;
}

Icon arrow_turn_up_left() {
  Icon i;
  // The rounding ends at x = 54 and the head's base lies at 32, again leaving a straight piece
  // between the bend and the head.
  i.add(stroke(rounded({{72, 92}, {72, 40}, {10, 40}}, 18), 9, round_cap(), arrow_cap(22, 18)));
  return i;
}

Icon arrow_turn_up_right() { return mirrored(arrow_turn_up_left()); }

Icon arrow_up() {
  Icon i;
  i.add(stroke({{50, 92}, {50, 6}}, 10, round_cap(), arrow_cap(30, 27)));
  return i;
}

Icon arrow_up_and_down_and_arrow_left_and_right() {
  Icon i;
  // The two lines overlap in the middle. Both turn the same way once added, so the crossing stays
  // filled.
  i.add(stroke({{50, 4}, {50, 96}}, 8, arrow_cap(17, 14), arrow_cap(17, 14)));
  i.add(stroke({{4, 50}, {96, 50}}, 8, arrow_cap(17, 14), arrow_cap(17, 14)));
  return i;
}

Icon arrow_uturn_left() {
  Icon i;
  // The arc goes from the bottom (90) through the right side to the top (-90) in steps of 10
  // degrees; join() drops the point shared with a neighbouring part. The last stretch at y = 38
  // carries the arrow head.
  const std::vector<Pt> path = join(join({{34, 82}}, arc_points({64, 60}, 22, 90, -90, 19)), std::vector<Pt>{{10, 38}});
  i.add(stroke(path, 9, round_cap(), arrow_cap(21, 17)));
  return i;
}

Icon backward_fill() {
  Icon i;
  // The left triangle's base and the right triangle's tip share x = 50, so the pair reads as one
  // shape. forward_fill() mirrors it.
  i.add(round_polygon({{50, 18}, {50, 82}, {6, 50}}, 5));
  i.add(round_polygon({{94, 18}, {94, 82}, {50, 50}}, 5));
  return i;
}

Icon battery_100() {
  Icon i;
  i.frame(5, 28, 80, 44, 12, 6);
  // The frame's opening runs from 11 to 79 and from 34 to 66, so the filling keeps a gap of 4 on
  // its four sides.
  i.add(round_rect(15, 38, 60, 24, 5));
  i.add(round_rect4(88, 41, 7, 18, 0, 4, 4, 0));
  return i;
}

Icon bell_fill() {
  Icon i;
  // Symmetric about x = 50: points on one side have their twin at 100 - x.
  i.add(Pen({50, 14})
            .cubic({31, 14}, {23, 28}, {23, 45})
            .line({23, 60})
            .cubic({23, 66}, {17, 70}, {12, 74})
            .line({12, 79})
            .line({88, 79})
            .line({88, 74})
            .cubic({83, 70}, {77, 66}, {77, 60})
            .line({77, 45})
            .cubic({77, 28}, {69, 14}, {50, 14})
            .done());
  i.add(circle({50, 11}, 6));
  // The falling sweep from 180 to 0 passes through 90, so this is the lower half disc, unlike the
  // rising 180 to 360 of android_logo(). It hangs 4 units below the rim at 79.
  i.add(Pen({40, 83}).arc({50, 83}, 10, 180, 0).done());
  return i;
}

Icon calendar() {
  Icon i;
  i.add(round_rect(8, 14, 84, 80, 12));
  // Leaves a band of 7 at the sides and the bottom and a header 22 high. The day squares are added
  // back inside this hole.
  i.cut(round_rect(15, 36, 70, 51, 5));
  i.add(capsule({32, 7}, {32, 22}, 7)).add(capsule({68, 7}, {68, 22}, 7));
  for (int r = 0; r < 2; ++r) {
    // A pitch of 16 across and 18 down puts the squares at x = 21, 37, 53, 69 and y = 46, 64.
    for (int c = 0; c < 4; ++c) i.add(round_rect(21 + c * 16, 46 + r * 18, 10, 10, 2.5));
  }
  return i;
}

Icon camera_fill() {
  Icon i;
  i.add(round_rect(5, 28, 90, 60, 12));
  i.add(round_polygon({{31, 31}, {39, 15}, {61, 15}, {69, 31}}, 4));
  // The hole's top at y = 38 stays below the strip from 28 to 31 where the hump overlaps the body.
  // Over two fills a cut would leave 2 - 1 = 1, still filled. The disc added next leaves a ring 7
  // wide.
  i.cut(circle({50, 58}, 20));
  i.add(circle({50, 58}, 13));
  i.cut(circle({82, 40}, 4));
  return i;
}

Icon captions_bubble() {
  Icon i;
  i.add(round_rect(5, 10, 90, 64, 14));
  // The tail overlaps the body from y = 64 to 74. The lowest text line ends at 56, so the cuts lie
  // over a single fill.
  i.add(round_polygon({{22, 64}, {22, 93}, {48, 70}}, 3));
  i.cut(capsule({20, 32}, {46, 32}, 8)).cut(capsule({56, 32}, {80, 32}, 8));
  i.cut(capsule({20, 52}, {34, 52}, 8)).cut(capsule({44, 52}, {80, 52}, 8));
  return i;
}

Icon checkmark() {
  Icon i;
  // The turn at the low point is about 93 degrees, under the limit of 120, so the outer corner
  // stays sharp.
  i.add(stroke({{14, 54}, {38, 78}, {86, 24}}, 11));
  return i;
}

Icon checkmark_circle_fill() {
  Icon i;
  i.add(circle(kC, 47));
  i.cut(stroke({{28, 52}, {43, 67}, {72, 36}}, 9));
  return i;
}

// The base of the four chevrons: the others are this one turned by 90, 180 and -90 degrees.
Icon chevron_right() {
  Icon i;
  i.add(stroke({{34, 12}, {68, 50}, {34, 88}}, 11));
  return i;
}

Icon chevron_down() { return rotated(chevron_right(), 90); }
Icon chevron_left() { return rotated(chevron_right(), 180); }
Icon chevron_up() { return rotated(chevron_right(), -90); }

Icon circle_lefthalf_filled() {
  Icon i;
  i.ring(kC, 43, 7);
  // The sweep from 90 to 270 passes through 180, the left side. Its radius of 41 ends inside the
  // ring's band of 39.5 to 46.5, so no seam shows.
  i.add(pie(kC, 41, 90, 270));
  return i;
}

Icon cloud_fill() {
  Icon i;
  i.add(cloud_shape(6));
  return i;
}

Icon cloud_sun_fill() {
  Icon i;
  const Pt sun{68, 29};
  i.add(circle(sun, 12));
  // Six rays at steps of 45 degrees; those pointing down and down-left are left out because the
  // cloud lies there. With their round ends they start 15 from the centre, 3 beyond the disc.
  for (double a : {-180.0, -135.0, -90.0, -45.0, 0.0, 45.0}) i.add(capsule(polar(sun, 18, a), polar(sun, 24, a), 6));
  i.add(circle({28, 70}, 14)).add(circle({46, 60}, 19)).add(circle({68, 71}, 13));
  // The slab gives the three discs a common flat base at y = 86, just below the lowest of them at
  // 84.
  i.add(round_rect(14, 64, 68, 22, 11));
  return i;
}

Icon computermouse() {
  Icon i;
  // The radius of 24 is half the width of 48, so both ends are full half circles; the inner radius
  // of 17 is likewise half of 34.
  i.frame(26, 5, 48, 90, 24, 7);
  i.add(capsule({50, 20}, {50, 34}, 6));
  return i;
}

Icon cube_fill() {
  Icon i;
  // Three separate faces with narrow gaps. The left and right faces mirror each other, 6 units
  // apart at x = 47 and 53.
  i.add(round_polygon({{50, 6}, {90, 27}, {50, 48}, {10, 27}}, 3));
  i.add(round_polygon({{8, 32}, {47, 53}, {47, 95}, {8, 74}}, 3));
  i.add(round_polygon({{53, 53}, {92, 32}, {92, 74}, {53, 95}}, 3));
  return i;
}

Icon cube_transparent() {
  Icon i;
  // Both squares list their corners in the same order, so f[k] and b[k] are the two ends of one
  // slanting edge; the index modulo 4 closes the squares. The front lines are thicker than the
  // others.
  const Pt f[4] = {{12, 36}, {64, 36}, {64, 88}, {12, 88}};
  const Pt b[4] = {{36, 12}, {88, 12}, {88, 64}, {36, 64}};
  for (int k = 0; k < 4; ++k) {
    i.add(capsule(f[k], f[(k + 1) % 4], 6));
    i.add(capsule(b[k], b[(k + 1) % 4], 4));
    i.add(capsule(f[k], b[k], 4));
  }
  return i;
}

Icon delete_left() {
  Icon i;
  i.outline_polygon({{5, 50}, {30, 15}, {93, 15}, {93, 85}, {30, 85}}, 7, 7);
  // The two strokes are added, not cut, because they stand in the opening of the outline.
  i.add(capsule({47, 36}, {71, 64}, 7)).add(capsule({71, 36}, {47, 64}, 7));
  return i;
}

Icon desktopcomputer() { return monitor(); }

Icon display_plus() {
  Icon i = monitor();
  // The plus is centred on (50, 39), the middle of the screen opening that runs from y = 15 to 63.
  i.add(capsule({50, 24}, {50, 54}, 7)).add(capsule({35, 39}, {65, 39}, 7));
  return i;
}

Icon dot_viewfinder() {
  Icon i;
  corners(i, 10, 10, 90, 90, 24, 8);
  i.add(circle(kC, 12));
  return i;
}

Icon dumbbell_fill() {
  Icon i;
  // The bar, with its round ends, spans 14 to 86. It bridges the 2-unit gaps between the inner and
  // outer plates and holds the four together.
  i.add(capsule({18, 50}, {82, 50}, 8));
  i.add(round_rect(18, 24, 12, 52, 4)).add(round_rect(70, 24, 12, 52, 4));
  i.add(round_rect(6, 33, 10, 34, 4)).add(round_rect(84, 33, 10, 34, 4));
  return i;
}

Icon ellipsis() {
  Icon i;
  i.add(circle({20, 50}, 8)).add(circle({50, 50}, 8)).add(circle({80, 50}, 8));
  return i;
}

// The sharp triangle shared by the outlined and the filled warning sign.
const std::vector<Pt> kWarning{{50, 7}, {96, 89}, {4, 89}};

Icon exclamationmark_triangle() {
  Icon i;
  i.outline_polygon(kWarning, 10, 7);
  i.add(capsule({50, 40}, {50, 62}, 8));
  i.add(circle({50, 75}, 5));
  return i;
}

Icon exclamationmark_triangle_fill() {
  Icon i;
  i.add(round_polygon(kWarning, 10));
  // The mark is cut from the solid triangle here, while the outlined version adds it inside its
  // opening.
  i.cut(capsule({50, 38}, {50, 61}, 9));
  i.cut(circle({50, 75}, 5.5));
  return i;
}

Icon eye() {
  Icon i;
  // The inner edge follows the flattened curve at a constant 7 units; the disc then stands free in
  // the opening.
  i.outline(almond(), 7);
  i.add(circle(kC, 15));
  return i;
}

Icon eye_slash() {
  Icon i = eye();
  i.add(capsule({14, 10}, {86, 90}, 8));
  return i;
}

Icon eyeglasses() {
  Icon i;
  i.ring({28, 58}, 16, 6).ring({72, 58}, 16, 6);
  // The sweep from 200 to 340 passes over the top. Its ends lie about 14 from the ring centres,
  // within the bands of 13 to 19, so the bridge joins both rings.
  i.add(arc_band({50, 57}, 9, 200, 340, 5));
  i.add(capsule({11, 52}, {5, 37}, 5)).add(capsule({89, 52}, {95, 37}, 5));
  return i;
}

Icon figure_run() {
  Icon i;
  i.add(circle({64, 14}, 9));
  i.add(capsule({58, 30}, {46, 56}, 12));
  // Both arms start at (56, 33) and both legs at (46, 56), the torso's lower end. Moving one of
  // these points means moving it in both limbs.
  i.add(stroke({{56, 33}, {42, 41}, {30, 35}}, 8));
  i.add(stroke({{56, 33}, {70, 43}, {83, 37}}, 8));
  i.add(stroke({{46, 56}, {62, 70}, {58, 92}}, 9));
  i.add(stroke({{46, 56}, {34, 74}, {15, 78}}, 9));
  return i;
}

Icon figure_walk() {
  Icon i;
  i.add(circle({54, 12}, 9));
  i.add(capsule({52, 29}, {48, 58}, 12));
  // Built like the running figure: the arms share (52, 33) and the legs share (48, 58) with the
  // torso.
  i.add(stroke({{52, 33}, {40, 46}, {36, 58}}, 8));
  i.add(stroke({{52, 33}, {64, 45}, {73, 49}}, 8));
  i.add(stroke({{48, 58}, {40, 76}, {36, 93}}, 9));
  i.add(stroke({{48, 58}, {58, 76}, {66, 92}}, 9));
  return i;
}

Icon folder_fill() {
  Icon i;
  i.add(round_rect(5, 28, 90, 62, 9));
  i.add(round_rect4(5, 16, 40, 24, 8, 8, 0, 0));
  // A slanted piece leads from the tab's top at y = 16 down into the body, which it overlaps by 2
  // units.
  i.add(round_polygon({{38, 16}, {46, 16}, {56, 30}, {38, 30}}, 3));
  return i;
}

Icon forward_fill() { return mirrored(backward_fill()); }

Icon frame_corners() {
  Icon i;
  corners(i, 8, 20, 92, 80, 20, 8);
  return i;
}

Icon gamecontroller() {
  Icon i;
  // Symmetric about x = 50. The band is drawn inside this edge.
  i.outline(Pen({30, 24})
                .line({70, 24})
                .cubic({84, 24}, {91, 34}, {93, 50})
                .cubic({95, 66}, {95, 80}, {85, 82})
                .cubic({77, 84}, {71, 76}, {65, 68})
                .line({35, 68})
                .cubic({29, 76}, {23, 84}, {15, 82})
                .cubic({5, 80}, {5, 66}, {7, 50})
                .cubic({9, 34}, {16, 24}, {30, 24})
                .done(),
            7);
  // The controls are added because the body is only an outline; the solid pads further down cut
  // theirs instead.
  i.add(cross({29, 46}, 10, 6));
  for (Pt d : {Pt{0, -7}, Pt{7, 0}, Pt{0, 7}, Pt{-7, 0}}) i.add(circle(Pt{71, 46} + d, 3.5));
  return i;
}

Icon gear() {
  Icon i;
  i.add(circle(kC, 30));
  for (int k = 0; k < 8; ++k) {
    // One tooth is drawn at the top and turned in steps of 45 degrees. Its inner corners lie about
    // 25 from the centre, inside the disc of 30, yet well outside the hole of 12, so the hole cuts
    // the disc alone.
    i.add(round_polygon({{42.5, 26}, {57.5, 26}, {55.5, 6}, {44.5, 6}}, 2).transformed(Affine::rotate(k * 45.0, kC)));
  }
  i.cut(circle(kC, 12));
  return i;
}

Icon gearshape() {
  Icon i;
  i.add(circle(kC, 34));
  // Twelve bumps at steps of 30 degrees. With their round ends they reach from 26.5 to 45.5, clear
  // of the hole of radius 18.
  for (int k = 0; k < 12; ++k) i.add(capsule(polar(kC, 32, k * 30.0), polar(kC, 40, k * 30.0), 11));
  i.cut(circle(kC, 18));
  i.add(circle(kC, 9));
  return i;
}

Icon globe() {
  Icon i;
  i.ring(kC, 42, 6);
  // Two nested ellipses leave a band 5 wide at the sides. Where the horizontal lines cross the
  // opening the count is 1 + 1 - 1 = 1, so they run through it unbroken.
  i.add(ellipse(kC, 21.5, 44.5)).cut(ellipse(kC, 16.5, 39.5));
  i.add(capsule({8, 50}, {92, 50}, 5));
  i.add(capsule({14, 29}, {86, 29}, 5)).add(capsule({14, 71}, {86, 71}, 5));
  return i;
}

Icon gobackward_10() {
  // Only the arrow is mirrored; the digits are added afterwards, or they would read backwards.
  Icon i = mirrored(circle_arrow({50, 54}, 38, 7));
  ten(i);
  return i;
}

Icon goforward_10() {
  Icon i = circle_arrow({50, 54}, 38, 7);
  ten(i);
  return i;
}

Icon hand_pinch() {
  // Thumb and index finger closing on each other, the other fingers folded into the palm.
  Icon i;
  // The closing line from (78, 97) back to (62, 97) forms the wrist's edge, so the band runs along
  // it as well.
  i.outline(Pen({62, 97})
                .line({62, 86})
                .cubic({54, 84}, {46, 80}, {40, 76})
                .line({24, 66})
                .cubic({17, 62}, {18, 52}, {26, 53})
                .line({46, 60})
                .cubic({50, 58}, {50, 52}, {46, 48})
                .line({29, 34})
                .cubic({22, 28}, {27, 18}, {35, 22})
                .line({55, 37})
                .cubic({60, 30}, {70, 30}, {72, 38})
                .cubic({78, 35}, {87, 40}, {87, 48})
                .line({87, 76})
                .cubic({87, 83}, {83, 88}, {78, 88})
                .line({78, 97})
                .done(),
            6);
  return i;
}

Icon hand_point_up_left() {
  // An upright hand with the index finger raised, turned to point up and to the left.
  Icon i;
  // The shape is turned before the band is made. The raised fingertip goes from about (42, 9) to
  // about (19, 22).
  i.outline(Pen({36, 93})
                .line({36, 82})
                .cubic({30, 78}, {20, 70}, {16, 63})
                .cubic({12, 56}, {19, 50}, {25, 55})
                .line({36, 64})
                .line({36, 16})
                .cubic({36, 7}, {49, 7}, {49, 16})
                .line({49, 46})
                .cubic({49, 39}, {60, 39}, {60, 46})
                .cubic({60, 40}, {71, 40}, {71, 48})
                .cubic({71, 43}, {82, 43}, {82, 51})
                .line({82, 78})
                .cubic({82, 85}, {77, 90}, {72, 90})
                .line({72, 93})
                .done()
                .transformed(Affine::rotate(-32, {54, 56})),
            6);
  return i;
}

Icon heart() {
  Icon i;
  i.add(heart_shape());
  // The opening is a smaller copy, not an even inset, so it keeps true curves. The band is 8.8
  // wide at x = 6 and 9.7 high at the lower tip.
  i.cut(heart_shape().transformed(Affine::scale(0.8, 0.78, {50, 44})));
  return i;
}

Icon heart_fill() {
  Icon i;
  i.add(heart_shape());
  return i;
}

Icon house() {
  Icon i;
  i.outline_polygon(kHouse, 5, 7);
  // The door stands on the base and merges with the band there.
  i.add(round_rect(41, 60, 18, 32, 3));
  return i;
}

Icon house_fill() {
  Icon i;
  i.add(round_polygon(kHouse, 5));
  // This door stops at y = 86, which keeps the hole inside the solid shape with a strip of 6 below
  // it.
  i.cut(round_rect(41, 60, 18, 26, 3));
  return i;
}

Icon icloud_and_arrow_down() {
  Icon i;
  i.outline(cloud_shape(-2), 7);
  // The cloud's base lies at y = 70 and the head's base at 80, so the shaft crosses the outline
  // and the head hangs below it.
  i.add(stroke({{50, 38}, {50, 95}}, 7, round_cap(), arrow_cap(15, 12)));
  return i;
}

Icon info_circle() {
  Icon i;
  i.ring(kC, 43, 7);
  i.add(circle({50, 29}, 5.5));
  i.add(capsule({50, 44}, {50, 72}, 9));
  return i;
}

Icon iphone() {
  Icon i;
  i.frame(24, 4, 52, 92, 12, 6);
  i.add(capsule({44, 15}, {56, 15}, 5));
  return i;
}

Icon keyboard() {
  Icon i;
  i.frame(4, 20, 92, 60, 10, 6);
  for (int r = 0; r < 2; ++r) {
    // A pitch of 12 with keys 8 wide leaves gaps of 4; the rows start at y = 30 and 44.
    for (int c = 0; c < 6; ++c) i.add(round_rect(15 + c * 12, 30 + r * 14, 8, 8, 2));
  }
  i.add(capsule({30, 66}, {70, 66}, 7));
  return i;
}

Icon line_3_horizontal() {
  Icon i;
  for (double y : {24.0, 50.0, 76.0}) i.add(capsule({12, y}, {88, y}, 9));
  return i;
}

Icon link() {
  Icon i;
  for (const auto& [a, b] : {std::pair<Pt, Pt>{{20, 80}, {46, 54}}, std::pair<Pt, Pt>{{54, 46}, {80, 20}}}) {
    // Widths 28 and 14 on the same axis leave a band 7 thick. Where one link's opening meets the
    // other's band the count is 1 + 1 - 1 = 1, so the bands stay visible through each other; where
    // both openings overlap it is 0.
    i.add(capsule(a, b, 28)).cut(capsule(a, b, 14));
  }
  return i;
}

Icon magnifyingglass() { return magnifier(); }

Icon map_fill() {
  Icon i;
  // Three panels 4 units apart whose top and bottom edges slant in turn, which suggests folds.
  i.add(round_polygon({{6, 24}, {33, 14}, {33, 80}, {6, 90}}, 2));
  i.add(round_polygon({{37, 14}, {63, 24}, {63, 90}, {37, 80}}, 2));
  i.add(round_polygon({{67, 24}, {94, 14}, {94, 80}, {67, 90}}, 2));
  return i;
}

Icon mic_fill() {
  Icon i;
  i.add(capsule({50, 20}, {50, 46}, 26));
  // The sweep from 0 to 180 passes through the bottom. The inner edge at 22 leaves 9 units around
  // the capsule of radius 13, and the stem starts on the arc's middle line at y = 71.
  i.add(arc_band({50, 46}, 25, 0, 180, 6));
  i.add(capsule({50, 71}, {50, 87}, 6));
  i.add(capsule({36, 89}, {64, 89}, 6));
  return i;
}

Icon minus() {
  Icon i;
  i.add(capsule({14, 50}, {86, 50}, 10));
  return i;
}

Icon minus_circle() {
  Icon i;
  i.ring(kC, 43, 7);
  i.add(capsule({30, 50}, {70, 50}, 8));
  return i;
}

Icon minus_magnifyingglass() {
  Icon i = magnifier();
  // Centred on the lens at (42, 42); with its round ends it reaches 16.5 to either side, inside
  // the opening of 26.
  i.add(capsule({29, 42}, {55, 42}, 7));
  return i;
}

Icon moon_fill() {
  Icon i;
  // The second disc lies up and to the right of the first, so the hollow side faces there.
  i.add(crescent({46, 54}, 40, {70, 34}, 32));
  return i;
}

Icon mountain_2_fill() {
  Icon i;
  i.add(round_polygon({{4, 86}, {36, 24}, {68, 86}}, 4));
  i.add(round_polygon({{40, 86}, {68, 40}, {96, 86}}, 4));
  return i;
}

Icon music_note() {
  Icon i;
  // Tilted counter-clockwise, which raises the right end towards the stem.
  i.add(ellipse({34, 77}, 15, 11).transformed(Affine::rotate(-22, {34, 77})));
  i.add(capsule({45.5, 74}, {45.5, 14}, 7));
  // The closing line from (45, 30) to (42, 10) runs along the stem, which spans 42 to 49, so the
  // flag has no gap to it.
  i.add(Pen({42, 10}).cubic({58, 14}, {76, 24}, {72, 46}).cubic({68, 36}, {58, 31}, {45, 30}).done());
  return i;
}

Icon network() {
  Icon i;
  i.add(round_rect(37, 6, 26, 20, 4));
  i.add(capsule({50, 24}, {50, 50}, 5));
  i.add(capsule({19, 50}, {81, 50}, 5));
  // Three columns around x = 50. The uprights end at y = 74, 2 units inside the boxes that start
  // at 72, so the two merge.
  for (double x : {19.0, 50.0, 81.0}) {
    i.add(capsule({x, 50}, {x, 74}, 5));
    i.add(round_rect(x - 13, 72, 26, 20, 4));
  }
  return i;
}

Icon note_text() {
  Icon i;
  i.frame(14, 5, 72, 90, 10, 6);
  i.add(capsule({29, 28}, {71, 28}, 6)).add(capsule({29, 42}, {71, 42}, 6));
  i.add(capsule({29, 56}, {71, 56}, 6)).add(capsule({29, 70}, {56, 70}, 6));
  return i;
}

// The handheld controller in two halves: a left half with stick and direction buttons, a right half with face
// buttons and stick, their outer sides rounded by `outer`.
Icon joycon_art(double outer, double top, double bottom, double width, bool rails) {
  Icon i;
  const double h = bottom - top;
  // The inner edges stay at 44 and 56 whatever the width, so the halves grow outward: a width of
  // 36 spans 8 to 92, and 38 spans 6 to 94.
  const double lx = 50 - 6 - width;
  const double rx = 56;
  i.add(round_rect4(lx, top, width, h, outer, 4, 4, outer));
  i.add(round_rect4(rx, top, width, h, 4, outer, outer, 4));
  const double lc = lx + width / 2;
  const double rc = rx + width / 2;
  // The two control heights are fractions of the body's height: top 6 and bottom 94 give 27.1 and
  // 53.5.
  const double y1 = top + h * 0.24;
  const double y2 = top + h * 0.54;
  // Left: the stick, then the direction buttons.
  i.cut(circle({lc, y1}, 9)).add(circle({lc, y1}, 5.5));
  // Neighbouring holes are 11.3 apart with radii of 3.8, so they do not touch. Overlapping cuts
  // would break the rule for holes.
  for (Pt d : {Pt{0, -8}, Pt{8, 0}, Pt{0, 8}, Pt{-8, 0}}) i.cut(circle(Pt{lc, y2} + d, 3.8));
  i.cut(round_rect(lc - 3.5, bottom - 16, 7, 7, 1.5));
  // Right: the face buttons, then the stick.
  for (Pt d : {Pt{0, -8}, Pt{8, 0}, Pt{0, 8}, Pt{-8, 0}}) i.cut(circle(Pt{rc, y1} + d, 3.8));
  i.cut(circle({rc, y2}, 9)).add(circle({rc, y2}, 5.5));
  i.cut(circle({rc, bottom - 12.5}, 3.5));
  if (rails) {
    // Two slots 2.5 wide near the inner edges, mirror images about x = 50, stopping 14 short of
    // the top and the bottom.
    i.cut(round_rect(lx + width - 5, top + 14, 2.5, h - 28, 1.25));
    i.cut(round_rect(rx + 2.5, top + 14, 2.5, h - 28, 1.25));
  }
  return i;
}

// The same pair drawn as outlines with a dot for each stick.
Icon joycon_mark(double outer, bool rails) {
  Icon i;
  // The opening lies 6 inside on the four sides and its outer radius is `outer` less 6, so `outer`
  // must be at least 6.
  i.add(round_rect4(10, 8, 36, 84, outer, 5, 5, outer)).cut(round_rect4(16, 14, 24, 72, outer - 6, 1, 1, outer - 6));
  i.add(round_rect4(54, 8, 36, 84, 5, outer, outer, 5)).cut(round_rect4(60, 14, 24, 72, 1, outer - 6, outer - 6, 1));
  i.add(circle({28, 32}, 6)).add(circle({72, 60}, 6));
  // Two lines one unit apart act as one bar from x = 48 to 52, 2 units clear of the halves at 46
  // and 54.
  if (rails) i.add(capsule({49.5, 24}, {49.5, 76}, 3)).add(capsule({50.5, 24}, {50.5, 76}, 3));
  return i;
}

// The pair as plain silhouettes, one stick each.
Icon joycon_mini(double outer) {
  Icon i;
  // The stick holes sit on the halves' middle lines, x = 29 and 71, the left one high and the
  // right one low.
  i.add(round_rect4(12, 10, 34, 80, outer, 4, 4, outer)).cut(circle({29, 32}, 6.5));
  i.add(round_rect4(54, 10, 34, 80, 4, outer, outer, 4)).cut(circle({71, 62}, 6.5));
  return i;
}

// Shared by the detailed and the small icon; symmetric about x = 50, so edits must be made in
// pairs.
Contour twin_grip_body() {
  return Pen({30, 20})
      .line({70, 20})
      .cubic({84, 20}, {90, 30}, {92, 44})
      .cubic({95, 62}, {98, 80}, {88, 86})
      .cubic({80, 90}, {72, 80}, {66, 70})
      .line({34, 70})
      .cubic({28, 80}, {20, 90}, {12, 86})
      .cubic({2, 80}, {5, 62}, {8, 44})
      .cubic({10, 30}, {16, 20}, {30, 20})
      .done();
}

Icon playstation_art() {
  Icon i;
  i.add(twin_grip_body());
  // The details are holes in the one solid body, placed so that they do not overlap. A stick is a
  // hole with a smaller disc added back, leaving a ring 3 wide.
  i.cut(cross({24, 42}, 9, 6));
  for (Pt d : {Pt{0, -8}, Pt{8, 0}, Pt{0, 8}, Pt{-8, 0}}) i.cut(circle(Pt{76, 42} + d, 3.6));
  i.cut(circle({38, 59}, 7.5)).add(circle({38, 59}, 4.5));
  i.cut(circle({62, 59}, 7.5)).add(circle({62, 59}, 4.5));
  i.cut(round_rect(38, 26, 24, 16, 3));
  return i;
}

Icon playstation_mark() {
  Icon i;
  // Four outlines of one thickness around the middle: a triangle above, a ring to the right, a
  // cross below and a square to the left.
  i.outline_polygon({{50, 4}, {66, 33}, {34, 33}}, 2, 5.5);
  i.ring({80, 50}, 12, 5.5);
  i.add(capsule({40, 70}, {60, 90}, 5.5)).add(capsule({60, 70}, {40, 90}, 5.5));
  i.frame(7, 38, 25, 25, 2, 5.5);
  return i;
}

Icon playstation_mini() {
  Icon i;
  i.add(twin_grip_body());
  i.cut(circle({38, 58}, 7)).cut(circle({62, 58}, 7));
  return i;
}

Icon psmove_art() {
  Icon i;
  i.add(circle({50, 21}, 16));
  i.cut(circle({44, 15}, 4));
  // The collar starts 1 unit below the ball and overlaps the handle from y = 46 to 47. The
  // handle's holes begin at 53.5, below that double fill.
  i.add(round_rect(37, 38, 26, 9, 3));
  i.add(round_rect4(40, 46, 20, 50, 2, 2, 9, 9));
  i.cut(circle({50, 59}, 5.5));
  i.cut(circle({44, 72}, 2.5)).cut(circle({56, 72}, 2.5));
  i.cut(capsule({45, 83}, {55, 83}, 3.5));
  return i;
}

Icon psmove_mark() {
  Icon i;
  i.ring({50, 34}, 17, 6);
  // Five rays in steps of 35 degrees, symmetric about straight up at -90.
  for (double a : {-160.0, -125.0, -90.0, -55.0, -20.0})
    i.add(capsule(polar({50, 34}, 25, a), polar({50, 34}, 30, a), 4));
  i.add(round_rect4(42, 56, 16, 38, 2, 2, 7, 7));
  return i;
}

Icon psmove_mini() {
  Icon i;
  i.add(circle({50, 25}, 18));
  i.add(round_rect4(41, 46, 18, 48, 3, 3, 8, 8));
  return i;
}

// A second symmetric pad body with wider, rounder grips, shared in the same way as
// twin_grip_body().
Contour round_grip_body() {
  return Pen({28, 22})
      .line({72, 22})
      .cubic({86, 22}, {94, 34}, {95, 50})
      .cubic({96, 68}, {94, 84}, {84, 86})
      .cubic({76, 88}, {70, 78}, {64, 70})
      .line({36, 70})
      .cubic({30, 78}, {24, 88}, {16, 86})
      .cubic({6, 84}, {4, 68}, {5, 50})
      .cubic({6, 34}, {14, 22}, {28, 22})
      .done();
}

Icon xbox_art() {
  Icon i;
  i.add(round_grip_body());
  i.cut(circle({26, 42}, 7.5)).add(circle({26, 42}, 4.5));
  // The cross reaches only to x = 31 and y = 51, so it stays clear of the stick's hole above left.
  // The small icon keeps just the two stick positions.
  i.cut(cross({38, 58}, 7, 5));
  for (Pt d : {Pt{0, -7}, Pt{7, 0}, Pt{0, 7}, Pt{-7, 0}}) i.cut(circle(Pt{74, 42} + d, 3.4));
  i.cut(circle({62, 58}, 7)).add(circle({62, 58}, 4));
  i.cut(circle({50, 33}, 4));
  return i;
}

Icon xbox_mark() {
  Icon i;
  i.ring(kC, 42, 6);
  // The discs' outer edges lie 28 from the centre, well inside the ring's inner radius of 39.
  for (Pt d : {Pt{0, -19}, Pt{19, 0}, Pt{0, 19}, Pt{-19, 0}}) i.add(circle(kC + d, 9));
  return i;
}

Icon xbox_mini() {
  Icon i;
  i.add(round_grip_body());
  i.cut(circle({26, 42}, 6.5)).cut(circle({62, 58}, 6.5));
  return i;
}

Icon pause_fill() {
  Icon i;
  i.add(round_rect(20, 12, 20, 76, 6)).add(round_rect(60, 12, 20, 76, 6));
  return i;
}

Icon pc_desktop_art() {
  Icon i;
  i.add(round_rect(4, 14, 62, 46, 5));
  i.cut(round_rect(9, 19, 52, 35, 2));
  i.add(capsule({24, 46}, {46, 46}, 4));
  // The stand overlaps the screen's body by 1 unit, below the opening that ends at y = 54.
  i.add(round_polygon({{30, 59}, {40, 59}, {42, 72}, {28, 72}}, 1));
  i.add(capsule({22, 74}, {48, 74}, 5));
  i.add(round_rect(6, 82, 58, 10, 3));
  i.add(round_rect(72, 12, 24, 80, 4));
  i.cut(capsule({78, 24}, {90, 24}, 3)).cut(capsule({78, 32}, {90, 32}, 3));
  i.cut(circle({84, 78}, 4));
  return i;
}

Icon pc_mac_art() {
  Icon i;
  i.add(round_rect(6, 8, 88, 64, 7));
  i.cut(round_rect(11, 13, 78, 46, 3));
  i.add(capsule({34, 52}, {66, 52}, 4));
  // Four layers deep: body, screen opening, window and window pane give 1 - 1 + 1 - 1 = 0, so the
  // pane is open.
  i.add(round_rect(20, 20, 32, 22, 2)).cut(round_rect(22, 26, 28, 14, 1));
  i.add(round_polygon({{40, 71}, {60, 71}, {64, 87}, {36, 87}}, 1.5));
  i.add(round_rect(28, 86, 44, 7, 3));
  return i;
}

Icon photo() {
  Icon i;
  i.frame(5, 14, 90, 72, 10, 6);
  i.add(circle({70, 36}, 8));
  // The base points are the corners of the frame's opening, (11, 80) and (89, 80), so the hills
  // rest on the band.
  i.add(round_polygon({{11, 80}, {36, 47}, {55, 70}, {66, 57}, {89, 80}}, 3));
  return i;
}

Icon photo_fill() {
  Icon i;
  i.add(round_rect(5, 14, 90, 72, 12));
  i.cut(circle({70, 36}, 8));
  // The same motif as holes. It ends 10 units from the card's edge so that the solid rim stays
  // closed.
  i.cut(round_polygon({{15, 76}, {36, 48}, {54, 69}, {64, 57}, {85, 76}}, 3));
  return i;
}

Icon photo_on_rectangle_angled() {
  // Two icons are built apart because they tilt in opposite ways, -5 and 6 degrees, and are merged
  // only afterwards.
  Icon front;
  front.add(round_rect(4, 32, 68, 56, 9));
  front.cut(circle({56, 47}, 6));
  front.cut(round_polygon({{12, 80}, {30, 57}, {44, 72}, {52, 63}, {64, 80}}, 2));
  front.transform(Affine::rotate(-5, {38, 60}));
  Icon back;
  // An open line covering just the visible part of the rear card, since a fill in front would not
  // hide lines behind it.
  back.add(stroke(rounded({{25, 27}, {25, 10}, {94, 10}, {94, 64}, {79, 64}}, 8), 6));
  back.transform(Affine::rotate(6, {60, 37}));
  return front.merge(back);
}

Icon pin_fill() {
  Icon i;
  // Drawn upright and then turned by 30 degrees, which swings the needle's end from (50, 94) to
  // about (28, 88).
  i.add(round_polygon(
      {{34, 6}, {66, 6}, {66, 15}, {60, 20}, {62, 42}, {76, 56}, {24, 56}, {38, 42}, {40, 20}, {34, 15}}, 2.5));
  i.add(capsule({50, 56}, {50, 94}, 5));
  return rotated(i, 30);
}

Icon planet() {
  Icon i;
  i.ring(kC, 24, 6);
  // The orbit in front of the planet crosses it; behind, it disappears near the planet.
  const Affine tilt = Affine::rotate(-20, kC);
  // Collects neighbouring orbit points that are visible; flush() strokes them as one piece and
  // starts anew. A lone point is dropped, because stroke() needs two.
  std::vector<Pt> run;
  auto flush = [&] {
    if (run.size() > 1) i.add(stroke(run, 5));
    run.clear();
  };
  const int n = 144;
  // Steps of 2.5 degrees. The upper bound is included so that the last run returns to the orbit's
  // first point and the two pieces meet there.
  for (int k = 0; k <= n; ++k) {
    const double t = 360.0 * k / n;
    const Pt p =
        tilt.apply({50 + 46 * std::cos(t * 3.14159265358979 / 180), 50 + 14 * std::sin(t * 3.14159265358979 / 180)});
    // y grows downward, so a positive sine is the lower half of the orbit before tilting, taken as
    // the near side.
    const bool front = std::sin(t * 3.14159265358979 / 180) > 0;
    // The ring's outer edge is at 27 and the line is 2.5 thick to either side, so the far side
    // stops about 3.5 units short of the ring.
    const bool clear = std::hypot(p.x - 50, p.y - 50) > 33;
    if (front || clear) {
      run.push_back(p);
    } else {
      flush();
    }
  }
  // The run still open at 360 degrees has no hidden point after it to trigger the drawing.
  flush();
  return i;
}

Icon play_circle_fill() {
  Icon i;
  i.add(circle(kC, 47));
  i.cut(play_triangle({53, 50}, 40));
  return i;
}

Icon play_fill() {
  Icon i;
  i.add(round_polygon({{22, 10}, {90, 50}, {22, 90}}, 7));
  return i;
}

Icon play_rectangle_fill() {
  Icon i;
  i.add(round_rect(4, 16, 92, 68, 16));
  i.cut(play_triangle({52, 50}, 34));
  return i;
}

Icon plus() {
  Icon i;
  i.add(capsule({50, 14}, {50, 86}, 10)).add(capsule({14, 50}, {86, 50}, 10));
  return i;
}

Icon plus_magnifyingglass() {
  Icon i = magnifier();
  i.add(capsule({29, 42}, {55, 42}, 7)).add(capsule({42, 29}, {42, 55}, 7));
  return i;
}

Icon record_circle() {
  Icon i;
  i.ring(kC, 43, 6);
  i.add(circle(kC, 24));
  return i;
}

Icon rectangle_3_group_fill() {
  Icon i;
  i.add(round_rect(4, 14, 56, 72, 8));
  // Two tiles of 33 with a gap of 6 match the tall tile's height of 72; the gap between the
  // columns is 6 too.
  i.add(round_rect(66, 14, 30, 33, 7)).add(round_rect(66, 53, 30, 33, 7));
  return i;
}

Icon rectangle_on_rectangle() {
  Icon i;
  i.frame(6, 34, 64, 54, 8, 6);
  // An open line for the part that shows behind. Its round ends stop 4 units short of the front
  // frame.
  i.add(stroke(rounded({{24, 27}, {24, 12}, {94, 12}, {94, 68}, {77, 68}}, 8), 6));
  return i;
}

Icon rectangle_portrait() {
  Icon i;
  i.frame(20, 5, 60, 90, 12, 7);
  return i;
}

Icon rectangle_portrait_and_arrow_right() {
  Icon i;
  // The frame is left open on the right between y = 30 and 70, where the arrow passes through.
  i.add(stroke(rounded({{52, 30}, {52, 8}, {10, 8}, {10, 92}, {52, 92}, {52, 70}}, 9), 7));
  i.add(stroke({{32, 50}, {94, 50}}, 7, round_cap(), arrow_cap(17, 14)));
  return i;
}

Icon rectangle_split_2x2() {
  Icon i;
  i.frame(6, 10, 88, 80, 10, 6);
  // The dividers end inside the frame's band, so their round ends do not show.
  i.add(capsule({50, 13}, {50, 87}, 6)).add(capsule({9, 50}, {91, 50}, 6));
  return i;
}

Icon rectangle_stack() {
  Icon i;
  i.frame(6, 36, 88, 56, 9, 6);
  i.add(capsule({16, 24}, {84, 24}, 6)).add(capsule({27, 12}, {73, 12}, 6));
  return i;
}

Icon rotate_right() {
  Icon i;
  i.frame(8, 44, 48, 48, 7, 6);
  // A clockwise sweep over the top of the box; at -22 degrees the tangent points mostly down, and
  // so does the head.
  i.add(arc_band({44, 56}, 36, -128, -22, 7, round_cap(), arrow_cap(15, 12)));
  return i;
}

Icon screencast() {
  Icon i;
  i.add(stroke(rounded({{8, 36}, {8, 12}, {92, 12}, {92, 86}, {58, 86}}, 9), 7));
  // Quarter arcs up and to the right around the dot at (10, 88), in the corner the open frame
  // leaves free.
  i.add(arc_band({10, 88}, 17, -90, 0, 6)).add(arc_band({10, 88}, 32, -90, 0, 6));
  i.add(circle({10, 88}, 5));
  return i;
}

Icon slider_horizontal_3() {
  Icon i;
  const double ys[3] = {22, 50, 78};
  const double knobs[3] = {66, 34, 58};
  for (int k = 0; k < 3; ++k) {
    i.add(capsule({10, ys[k]}, {90, ys[k]}, 6));
    i.add(circle({knobs[k], ys[k]}, 9));
  }
  return i;
}

Icon sparkle() {
  Icon i;
  // Four curves between the tips, bent in close to the centre; the shape is symmetric about both
  // middle lines.
  i.add(Pen({50, 5})
            .cubic({54, 36}, {64, 46}, {95, 50})
            .cubic({64, 54}, {54, 64}, {50, 95})
            .cubic({46, 64}, {36, 54}, {5, 50})
            .cubic({36, 46}, {46, 36}, {50, 5})
            .done());
  return i;
}

Icon speaker_fill() {
  Icon i;
  i.add(speaker_shape(20));
  return i;
}

Icon speaker_slash_fill() {
  Icon i;
  i.add(speaker_shape(18));
  i.add(capsule({12, 12}, {88, 88}, 7));
  return i;
}

Icon speaker_wave_1_fill() {
  Icon i;
  i.add(speaker_shape(12));
  // The arc's centre moves with the speaker: its right edge lies at 62 here, so the centre is at
  // 60 and not 50.
  i.add(arc_band({60, 50}, 17, -48, 48, 7));
  return i;
}

Icon speaker_wave_2() {
  Icon i;
  // The band of 6 exceeds the corner radius of 4, so the inner corners fall back to a radius of
  // 0.5.
  i.outline_polygon(speaker_points(0), 4, 6);
  i.add(arc_band({50, 50}, 16, -45, 45, 6)).add(arc_band({50, 50}, 32, -50, 50, 6));
  return i;
}

Icon speaker_wave_2_fill() {
  Icon i;
  i.add(speaker_shape(0));
  i.add(arc_band({50, 50}, 16, -45, 45, 7)).add(arc_band({50, 50}, 32, -50, 50, 7));
  return i;
}

Icon square_fill() {
  Icon i;
  i.add(round_rect(10, 10, 80, 80, 16));
  return i;
}

Icon square_grid_2x2_fill() {
  Icon i;
  for (double y : {8.0, 54.0}) {
    // Tiles of 38 starting at 8 and 54 leave a gap of 8 and equal margins; the 3 x 3 version gets
    // the same gap from 24 and a pitch of 32.
    for (double x : {8.0, 54.0}) i.add(round_rect(x, y, 38, 38, 9));
  }
  return i;
}

Icon square_grid_3x3_fill() {
  Icon i;
  for (double y : {6.0, 38.0, 70.0}) {
    for (double x : {6.0, 38.0, 70.0}) i.add(round_rect(x, y, 24, 24, 6));
  }
  return i;
}

Icon square_stack_3d_up_fill() {
  Icon i;
  i.add(round_polygon({{50, 6}, {92, 28}, {50, 50}, {8, 28}}, 4));
  // Open lines repeating the tile's lower edges, the second one 20 units below the first.
  i.add(stroke({{8, 50}, {50, 72}, {92, 50}}, 7));
  i.add(stroke({{8, 70}, {50, 92}, {92, 70}}, 7));
  return i;
}

Icon stop_fill() {
  Icon i;
  i.add(round_rect(14, 14, 72, 72, 12));
  return i;
}

Icon sun_max() {
  Icon i;
  i.ring(kC, 16, 6);
  // With round ends the rays run from 26 to 44, which leaves 7 units to the ring's outer edge at
  // 19.
  for (int k = 0; k < 8; ++k) i.add(capsule(polar(kC, 29, k * 45.0), polar(kC, 41, k * 45.0), 6));
  return i;
}

Icon sun_max_fill() {
  Icon i;
  i.add(circle(kC, 20));
  for (int k = 0; k < 8; ++k) i.add(capsule(polar(kC, 29, k * 45.0), polar(kC, 41, k * 45.0), 7));
  return i;
}

Icon terminal() {
  Icon i;
  i.frame(4, 12, 92, 76, 10, 6);
  i.add(stroke({{22, 34}, {36, 48}, {22, 62}}, 7));
  i.add(capsule({44, 64}, {68, 64}, 7));
  return i;
}

Icon textformat_size() {
  Icon i;
  // The line turns by about 148 degrees at the top, beyond the limit of 120, so stroke() bevels
  // the outer corner and the letter gets a flat apex.
  i.add(stroke({{44, 88}, {66, 12}, {88, 88}}, 8));
  // At y = 63 the legs' middle lines lie at about 51.2 and 80.8. The bar's round ends reach 49.5
  // and 82.5 and so merge into the legs.
  i.add(capsule({53, 63}, {79, 63}, 7));
  i.add(stroke({{6, 88}, {22, 44}, {38, 88}}, 6));
  i.add(capsule({13, 73}, {31, 73}, 6));
  return i;
}

Icon timer() {
  Icon i;
  i.ring({50, 56}, 36, 7);
  i.add(capsule({40, 7}, {60, 7}, 6)).add(capsule({50, 8}, {50, 18}, 6));
  i.add(capsule({79, 22}, {85, 28}, 6));
  i.add(capsule({50, 56}, {50, 32}, 6)).add(circle({50, 56}, 5));
  return i;
}

Icon trash() {
  Icon i;
  i.add(capsule({10, 22}, {90, 22}, 7));
  // The handle's ends lie on the lid's middle line at y = 22 and disappear in it.
  i.add(stroke(rounded({{36, 22}, {36, 10}, {64, 10}, {64, 22}}, 4), 6));
  i.outline_polygon({{18, 30}, {82, 30}, {76, 94}, {24, 94}}, 6, 6);
  // The outer bars lean by one unit, following the narrowing sides of the bin.
  i.add(capsule({38, 42}, {39, 82}, 5)).add(capsule({50, 42}, {50, 82}, 5)).add(capsule({62, 42}, {61, 82}, 5));
  return i;
}

Icon tv() {
  Icon i;
  i.frame(4, 20, 92, 62, 9, 7);
  i.add(capsule({50, 20}, {34, 4}, 5)).add(capsule({50, 20}, {66, 4}, 5));
  i.add(capsule({26, 82}, {22, 93}, 6)).add(capsule({74, 82}, {78, 93}, 6));
  return i;
}

Icon view_3d() {
  Icon i;
  // The common origin of the three arrows; the disc added last covers the place where their round
  // ends meet.
  const Pt o{50, 56};
  i.add(stroke({o, {50, 6}}, 7, round_cap(), arrow_cap(15, 12)));
  i.add(stroke({o, {10, 84}}, 7, round_cap(), arrow_cap(15, 12)));
  i.add(stroke({o, {90, 84}}, 7, round_cap(), arrow_cap(15, 12)));
  i.add(circle(o, 8));
  return i;
}

Icon vr() {
  Icon i;
  // The lower edge rises to y = 62 in the middle, and the outline is symmetric about x = 50. The
  // two eye holes end at 55, above that notch.
  i.add(Pen({22, 26})
            .line({78, 26})
            .cubic({87, 26}, {94, 33}, {94, 42})
            .line({94, 58})
            .cubic({94, 67}, {87, 74}, {78, 74})
            .line({64, 74})
            .cubic({60, 74}, {58, 62}, {50, 62})
            .cubic({42, 62}, {40, 74}, {36, 74})
            .line({22, 74})
            .cubic({13, 74}, {6, 67}, {6, 58})
            .line({6, 42})
            .cubic({6, 33}, {13, 26}, {22, 26})
            .done());
  i.cut(round_rect(16, 37, 26, 18, 8)).cut(round_rect(58, 37, 26, 18, 8));
  i.add(round_rect(2, 44, 6, 12, 2)).add(round_rect(92, 44, 6, 12, 2));
  return i;
}

Icon wifi() {
  Icon i;
  // Arcs over the upper quarter, sharing the dot's centre. Radii 20 apart and a thickness of 8
  // leave gaps of 12.
  for (double r : {22.0, 42.0, 62.0}) i.add(arc_band({50, 84}, r, -135, -45, 8));
  i.add(circle({50, 84}, 7));
  return i;
}

Icon xmark() {
  Icon i;
  i.add(capsule({18, 18}, {82, 82}, 10)).add(capsule({82, 18}, {18, 82}, 10));
  return i;
}

Icon xmark_circle() {
  Icon i;
  i.ring(kC, 43, 7);
  i.add(capsule({35, 35}, {65, 65}, 7)).add(capsule({65, 35}, {35, 65}, 7));
  return i;
}

// ---- The table ----------------------------------------------------------------------------------------------

struct Entry {
  std::string_view name;
  // A plain function pointer; lambdas without captures convert to it, which lets one parametrised
  // drawing serve several names below.
  Icon (*draw)();
};

// Must stay sorted by name in plain character order, where "." comes before digits and letters, or
// icon_path() misses entries. The number of entries must equal kIconCount: too few would leave a
// null function that table() calls.
const std::array<Entry, kIconCount> kTable{{
    {"android.logo", android_logo},
    {"arrow.clockwise", arrow_clockwise},
    {"arrow.counterclockwise", arrow_counterclockwise},
    {"arrow.left.and.right", arrow_left_and_right},
    {"arrow.triangle.turn.up.right.diamond.fill", arrow_triangle_turn_up_right_diamond_fill},
    {"arrow.turn.up.left", arrow_turn_up_left},
    {"arrow.turn.up.right", arrow_turn_up_right},
    {"arrow.up", arrow_up},
    {"arrow.up.and.down.and.arrow.left.and.right", arrow_up_and_down_and_arrow_left_and_right},
    {"arrow.uturn.left", arrow_uturn_left},
    {"backward.fill", backward_fill},
    {"battery.100", battery_100},
    {"bell.fill", bell_fill},
    {"calendar", calendar},
    {"camera.fill", camera_fill},
    {"captions.bubble", captions_bubble},
    {"checkmark", checkmark},
    {"checkmark.circle.fill", checkmark_circle_fill},
    {"chevron.down", chevron_down},
    {"chevron.left", chevron_left},
    {"chevron.right", chevron_right},
    {"chevron.up", chevron_up},
    {"circle.lefthalf.filled", circle_lefthalf_filled},
    {"cloud.fill", cloud_fill},
    {"cloud.sun.fill", cloud_sun_fill},
    {"computermouse", computermouse},
    {"cube.fill", cube_fill},
    {"cube.transparent", cube_transparent},
    {"delete.left", delete_left},
    {"desktopcomputer", desktopcomputer},
    {"display.plus", display_plus},
    {"dot.viewfinder", dot_viewfinder},
    {"dumbbell.fill", dumbbell_fill},
    {"ellipsis", ellipsis},
    {"exclamationmark.triangle", exclamationmark_triangle},
    {"exclamationmark.triangle.fill", exclamationmark_triangle_fill},
    {"eye", eye},
    {"eye.slash", eye_slash},
    {"eyeglasses", eyeglasses},
    {"figure.run", figure_run},
    {"figure.walk", figure_walk},
    {"folder.fill", folder_fill},
    {"forward.fill", forward_fill},
    {"frame.corners", frame_corners},
    {"gamecontroller", gamecontroller},
    {"gear", gear},
    {"gearshape", gearshape},
    {"globe", globe},
    {"gobackward.10", gobackward_10},
    {"goforward.10", goforward_10},
    {"hand.pinch", hand_pinch},
    {"hand.point.up.left", hand_point_up_left},
    {"heart", heart},
    {"heart.fill", heart_fill},
    {"house", house},
    {"house.fill", house_fill},
    {"icloud.and.arrow.down", icloud_and_arrow_down},
    {"info.circle", info_circle},
    {"iphone", iphone},
    {"keyboard", keyboard},
    {"line.3.horizontal", line_3_horizontal},
    {"link", link},
    {"magnifyingglass", magnifyingglass},
    {"map.fill", map_fill},
    {"mic.fill", mic_fill},
    {"minus", minus},
    {"minus.circle", minus_circle},
    {"minus.magnifyingglass", minus_magnifyingglass},
    {"moon.fill", moon_fill},
    {"mountain.2.fill", mountain_2_fill},
    {"music.note", music_note},
    {"network", network},
    {"note.text", note_text},
    {"pad.joycon.art", [] { return joycon_art(18, 6, 94, 36, false); }},
    {"pad.joycon.mark", [] { return joycon_mark(18, false); }},
    {"pad.joycon.mini", [] { return joycon_mini(17); }},
    {"pad.joycon2.art", [] { return joycon_art(10, 3, 97, 38, true); }},
    {"pad.joycon2.mark", [] { return joycon_mark(11, true); }},
    {"pad.joycon2.mini", [] { return joycon_mini(9); }},
    {"pad.playstation.art", playstation_art},
    {"pad.playstation.mark", playstation_mark},
    {"pad.playstation.mini", playstation_mini},
    {"pad.psmove.art", psmove_art},
    {"pad.psmove.mark", psmove_mark},
    {"pad.psmove.mini", psmove_mini},
    {"pad.xbox.art", xbox_art},
    {"pad.xbox.mark", xbox_mark},
    {"pad.xbox.mini", xbox_mini},
    {"pause.fill", pause_fill},
    {"pc.desktop.art", pc_desktop_art},
    {"pc.mac.art", pc_mac_art},
    {"photo", photo},
    {"photo.fill", photo_fill},
    {"photo.on.rectangle.angled", photo_on_rectangle_angled},
    {"pin.fill", pin_fill},
    {"planet", planet},
    {"play.circle.fill", play_circle_fill},
    {"play.fill", play_fill},
    {"play.rectangle.fill", play_rectangle_fill},
    {"plus", plus},
    {"plus.magnifyingglass", plus_magnifyingglass},
    {"record.circle", record_circle},
    {"rectangle.3.group.fill", rectangle_3_group_fill},
    {"rectangle.on.rectangle", rectangle_on_rectangle},
    {"rectangle.portrait", rectangle_portrait},
    {"rectangle.portrait.and.arrow.right", rectangle_portrait_and_arrow_right},
    {"rectangle.split.2x2", rectangle_split_2x2},
    {"rectangle.stack", rectangle_stack},
    {"rotate.right", rotate_right},
    {"screencast", screencast},
    {"slider.horizontal.3", slider_horizontal_3},
    {"sparkle", sparkle},
    {"speaker.fill", speaker_fill},
    {"speaker.slash.fill", speaker_slash_fill},
    {"speaker.wave.1.fill", speaker_wave_1_fill},
    {"speaker.wave.2", speaker_wave_2},
    {"speaker.wave.2.fill", speaker_wave_2_fill},
    {"square.fill", square_fill},
    {"square.grid.2x2.fill", square_grid_2x2_fill},
    {"square.grid.3x3.fill", square_grid_3x3_fill},
    {"square.stack.3d.up.fill", square_stack_3d_up_fill},
    {"stop.fill", stop_fill},
    {"sun.max", sun_max},
    {"sun.max.fill", sun_max_fill},
    {"terminal", terminal},
    {"textformat.size", textformat_size},
    {"timer", timer},
    {"trash", trash},
    {"tv", tv},
    {"view.3d", view_3d},
    {"vr", vr},
    {"wifi", wifi},
    {"xmark", xmark},
    {"xmark.circle", xmark_circle},
}};

// Sorted by alias for resolve(). Targets are looked up once, so they must be names from kTable and
// not other aliases. An alias spelt like an icon name would hide that icon.
constexpr std::array<Alias, kAliasCount> kAliases{{
    {"battery", "battery.100"},
    {"bell", "bell.fill"},
    {"camera", "camera.fill"},
    {"canvas", "square.stack.3d.up.fill"},
    {"captions", "captions.bubble"},
    {"check", "checkmark"},
    {"chevron", "chevron.right"},
    {"chevron.backward", "chevron.left"},
    {"chevron.forward", "chevron.right"},
    {"chevrondown", "chevron.down"},
    {"chevronleft", "chevron.left"},
    {"chevronup", "chevron.up"},
    {"close", "xmark"},
    {"cube", "cube.fill"},
    {"dimmer", "circle.lefthalf.filled"},
    {"exit", "rectangle.portrait.and.arrow.right"},
    {"folder", "folder.fill"},
    {"grid", "square.grid.2x2.fill"},
    {"heartOutline", "heart"},
    {"layouts", "rectangle.stack"},
    {"map", "map.fill"},
    {"mic", "mic.fill"},
    {"moon", "moon.fill"},
    {"mountains", "mountain.2.fill"},
    {"move", "arrow.up.and.down.and.arrow.left.and.right"},
    {"music", "music.note"},
    {"next", "forward.fill"},
    {"note", "note.text"},
    {"opacity", "rectangle.on.rectangle"},
    {"pause", "pause.fill"},
    {"play", "play.fill"},
    {"prev", "backward.fill"},
    {"reload", "arrow.clockwise"},
    {"reset", "arrow.counterclockwise"},
    {"signout", "rectangle.portrait.and.arrow.right"},
    {"skipback", "gobackward.10"},
    {"skipforward", "goforward.10"},
    {"sliders", "slider.horizontal.3"},
    {"spatial", "rectangle.3.group.fill"},
    {"speaker", "speaker.wave.2.fill"},
    {"straight", "arrow.up"},
    {"sun", "sun.max.fill"},
    {"textsize", "textformat.size"},
    {"turnleft", "arrow.turn.up.left"},
    {"turnright", "arrow.turn.up.right"},
    {"uturn", "arrow.uturn.left"},
    {"viewfinder", "dot.viewfinder"},
    {"walk", "figure.walk"},
    {"weather", "cloud.sun.fill"},
    {"zoomin", "plus.magnifyingglass"},
    {"zoomout", "minus.magnifyingglass"},
}};

// The names and the paths, drawn once on first use.
struct Table {
  // Both arrays share one index, that of kTable.
  std::array<std::string_view, kIconCount> names;
  std::array<std::string, kIconCount> paths;
};

// The static local is built on the first call, once even with several threads, and lives until the
// program ends, so views into it stay valid. The drawings read kHouse and kWarning, which are set
// up at program start, so no lookup may run before that.
const Table& table() {
  static const Table t = [] {
    Table out;
    for (std::size_t k = 0; k < kIconCount; ++k) {
      out.names[k] = kTable[k].name;
      out.paths[k] = kTable[k].draw().path();
    }
    return out;
  }();
  return t;
}

}  // namespace

// The first call draws the whole table too, since names and paths are filled together.
std::span<const std::string_view> names() { return table().names; }

std::span<const Alias> aliases() { return kAliases; }

// Without a matching alias the argument itself comes back, so the result may refer to the caller's
// own characters.
std::string_view resolve(std::string_view name) {
  const auto it = std::lower_bound(kAliases.begin(), kAliases.end(), name,
                                   [](const Alias& a, std::string_view n) { return a.alias < n; });
  // lower_bound gives the first alias not less than the name, which may be the end or a different
  // alias; both must be ruled out.
  return it != kAliases.end() && it->alias == name ? it->target : name;
}

// "play" resolves to "play.fill" and then finds its path. An unknown name gives nullopt, and the
// returned view points into the stored table.
std::optional<std::string_view> icon_path(std::string_view name) {
  const Table& t = table();
  const std::string_view target = resolve(name);
  const auto it = std::lower_bound(t.names.begin(), t.names.end(), target);
  if (it == t.names.end() || *it != target) return std::nullopt;
  return t.paths[static_cast<std::size_t>(it - t.names.begin())];
}

}  // namespace vorta::widgets::icons

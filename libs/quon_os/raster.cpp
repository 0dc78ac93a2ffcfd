/*
 * Measures text with Pango and draws text or icon paths in white into a caller's RGBA buffer with
 * Cairo. Both rasterizers check the buffer, lay a surface straight over it, draw, flush, and then
 * swap the colour bytes in place, so the buffer holds RGBA order only once they return true. Text
 * is first shrunk to the width by the loop that also serves fit_text_size. Icon paths are parsed
 * into commands first and then replayed under a scale that maps their box to the wanted size.
 */
#include "quon_os/raster.hpp"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/num.hpp"
#include "base/unique.hpp"
#include "quon_os/glib.hpp"

namespace quon_os::raster {
namespace {

constexpr const char* kFontFamily = "Sans";
constexpr int kFitTries = 10;
constexpr double kFitShrink = 0.88;
constexpr double kFitShare = 0.96;
constexpr double kMaxFontPx = 16384;

using Context = glib::Object<PangoContext>;
using Layout = glib::Object<PangoLayout>;
using Surface = base::Unique<cairo_surface_t, cairo_surface_destroy>;
using Cairo = base::Unique<cairo_t, cairo_destroy>;
using FontOptions = base::Unique<cairo_font_options_t, cairo_font_options_destroy>;
using FontDescription = base::Unique<PangoFontDescription, pango_font_description_free>;

// Grey antialiasing and no hinting: sizes then scale linearly and the bitmaps do not depend on the desktop's
// font settings.
void set_font_options(PangoContext* ctx) {
  const FontOptions o{cairo_font_options_create()};
  cairo_font_options_set_antialias(o.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(o.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(o.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(ctx, o.get());
}

// A context of the calling thread's font map (Pango keeps one per thread) for measuring.
Context measure_context() {
  Context ctx(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  set_font_options(ctx.get());
  return ctx;
}

void set_font(PangoLayout* layout, double size) {
  const FontDescription fd{pango_font_description_new()};
  pango_font_description_set_family(fd.get(), kFontFamily);
  pango_font_description_set_weight(fd.get(), PANGO_WEIGHT_SEMIBOLD);
  // FreeType makes no larger faces (and Cairo keeps a failed one for good); Pango keeps the size as an int of
  // 1/1024 pixels, so NaN must not reach it either.
  const double px = std::fmin(size, kMaxFontPx);
  // std::fmin returns its other operand for NaN, so a NaN size becomes 16384 pixels. The largest
  // value is 16384 × 1024 = 16777216, which fits an int, and a negative size ends as 0.
  pango_font_description_set_absolute_size(fd.get(), double(std::max(0, base::sat_cast<int>(px * PANGO_SCALE))));
  pango_layout_set_font_description(layout, fd.get());
}

Layout make_layout(PangoContext* ctx, std::string_view text, double size) {
  Layout layout(pango_layout_new(ctx));
  // The length is passed because a string_view need not end in NUL. Pango copies the text, so the
  // layout does not depend on the caller's bytes afterwards.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  set_font(layout.get(), size);
  return layout;
}

// Logical width and height in pixels, unrounded.
std::pair<double, double> logical_size(PangoLayout* layout) {
  // Logical extents count advances and line height, not ink, so spaces have a width too.
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

bool valid_utf8(std::string_view text) {
  // With an explicit length GLib treats a NUL byte as invalid, so text_rasterize refuses a text
  // that contains one and measure_text repairs it.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool buffer_fits(uint32_t width, uint32_t height, std::span<uint8_t> rgba) {
  if (width == 0 || height == 0) return false;
  // Cairo's own limit on surface sides; it also keeps w × h × 4 far from overflowing.
  if (width > 32767 || height > 32767) return false;
  return rgba.size() >= static_cast<size_t>(width) * height * 4;
}

// A Cairo surface over the caller's buffer, cleared. For ARGB32 the stride of a width is exactly width × 4.
Surface surface_over(uint32_t width, uint32_t height, std::span<uint8_t> rgba) {
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  std::memset(rgba.data(), 0, bytes);
  // bgra_to_rgba walks the buffer as one run of pixels, which needs rows without padding.
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)) != static_cast<int>(width * 4))
    return nullptr;
  // Cairo draws into these bytes without copying or owning them, so the buffer has to outlive the
  // surface.
  Surface s(cairo_image_surface_create_for_data(rgba.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4)));
  // Cairo reports failure through an error surface and not a null pointer, hence the status test.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;
}

// Cairo's ARGB32 is a native-endian 32-bit word: B, G, R, A in memory on this little-endian machine. The
// bitmaps are R, G, B, A; both premultiplied.
void bgra_to_rgba(uint32_t width, uint32_t height, std::span<uint8_t> rgba) {
  const size_t n = static_cast<size_t>(width) * height;
  uint8_t* p = rgba.data();
  for (size_t i = 0; i < n; ++i, p += 4) std::swap(p[0], p[2]);
}

double parse_number(const std::string& run) {
  double v = 0;
  const char* first = run.data();
  const char* last = run.data() + run.size();
  if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
  // Parsing stops at the first character that does not fit and the rest is ignored: "1.5x" gives
  // 1.5, and a lone "-" gives 0.
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || !std::isfinite(v)) return 0;  // "inf", "nan" and overflow draw nothing odd
  return v;
}

int count_of(char command) {
  switch (command) {
    case 'M':
    case 'L':
      return 2;
    case 'C':
      return 6;
    default:
      return 0;
  }
}

}  // namespace

double measure_text(std::string_view text, double size) {
  // Written as !(size > 0) so that NaN is refused as well.
  if (!(size > 0) || !std::isfinite(size)) return 0;
  std::string valid;
  if (!valid_utf8(text)) {
    const glib::Chars fixed{g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))};
    // `fixed` is freed at the end of this block, so its text is copied into `valid`, which lives
    // as long as `text` points into it.
    valid = fixed.get();
    text = valid;
  }
  auto ctx = measure_context();
  auto layout = make_layout(ctx.get(), text, size);
  return std::ceil(logical_size(layout.get()).first);
}

namespace {

double fit_size(PangoContext* ctx, std::string_view text, uint32_t width, uint32_t height, double size) {
  // With no usable size a height of 50 starts at 30.
  double s = size > 1 ? size : 0.6 * height;
  auto layout = make_layout(ctx, text, s);
  for (int i = 0; i < kFitTries; ++i) {
    set_font(layout.get(), s);
    if (logical_size(layout.get()).first <= kFitShare * width) break;
    // The last try does not shrink, so the size returned is one that was measured. From 100 the
    // tries go 100, 88, 77.44 and so on to about 31.6.
    if (i + 1 < kFitTries) s *= kFitShrink;
  }
  return s;
}

}  // namespace

double fit_text_size(std::string_view text, uint32_t width, uint32_t height, double size) {
  auto ctx = measure_context();
  return fit_size(ctx.get(), text, width, height, size);
}

bool text_rasterize(std::string_view text, uint32_t width, uint32_t height, int alignment, std::span<uint8_t> rgba,
                    double size) {
  if (!buffer_fits(width, height, rgba) || !valid_utf8(text)) return false;
  auto surface = surface_over(width, height, rgba);
  if (!surface) return false;
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;

  Layout layout(pango_cairo_create_layout(cr.get()));
  set_font_options(pango_layout_get_context(layout.get()));
  // The layout existed before its context's font options changed, so Pango has to be told to drop
  // what it worked out from the old ones.
  pango_layout_context_changed(layout.get());
  const double s = fit_size(pango_layout_get_context(layout.get()), text, width, height, size);
  // fit_size measured a layout of its own, so this one still needs the text and the size found.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  set_font(layout.get(), s);
  const PangoAlignment align = alignment == 0   ? PANGO_ALIGN_LEFT
                               : alignment == 2 ? PANGO_ALIGN_RIGHT
                                                : PANGO_ALIGN_CENTER;
  pango_layout_set_alignment(layout.get(), align);  // lines among themselves; no width: never wrapped
  const auto [tw, th] = logical_size(layout.get());
  // Text wider than the bitmap gets a negative x when centred or right-aligned: at width 100 and
  // tw 120, centring gives -10 and cuts 10 pixels on each side.
  const double x = align == PANGO_ALIGN_LEFT ? 0.0 : align == PANGO_ALIGN_RIGHT ? width - tw : (width - tw) / 2;
  const double y = (height - th) / 2;

  cairo_rectangle(cr.get(), 0, 0, width, height);
  cairo_clip(cr.get());
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  cairo_move_to(cr.get(), x, y);
  pango_cairo_show_layout(cr.get(), layout.get());
  // Cairo must finish its drawing before the bytes are changed behind its back.
  cairo_surface_flush(surface.get());
  bgra_to_rgba(width, height, rgba);
  return true;
}

std::vector<PathOp> parse_path(std::string_view path) {
  std::vector<PathOp> ops;
  // "10 20 L 30 40" therefore yields M(10, 20) and L(30, 40). When the path begins with its own M,
  // this initial one has no numbers and is dropped.
  PathOp current;  // the first command is taken as M
  int count = 0;
  std::string run;
  bool in_number = false;

  auto end_number = [&] {
    if (!in_number) return;
    // count stops at 6, so a C with seven numbers is kept with the first six, while an L with
    // three is dropped.
    if (count < 6) current.v[count++] = parse_number(run);
    run.clear();
    in_number = false;
  };
  auto end_command = [&] {
    // A close was added when its letter arrived.
    if (current.command != 'Z' && count == count_of(current.command)) ops.push_back(current);
  };
  auto is_command = [](char c) { return c == 'M' || c == 'L' || c == 'C' || c == 'Z'; };

  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_number();
    } else if (c == '-') {
      // "10-20" reads as 10 and -20. An exponent's sign splits as well: "1e-5" reads as 1 and -5.
      end_number();
      in_number = true;
      run.push_back(c);
    } else if (is_command(c)) {
      end_number();
      end_command();
      current = PathOp{c, {}};
      count = 0;
      // Z is stored at once since it takes no numbers; end_command skips it so that it is not
      // added twice.
      if (c == 'Z') ops.push_back(current);
    } else {
      // Other characters, commas included, extend the run: "1,2" is a single number and reads as
      // 1.
      in_number = true;
      if (run.size() < 31) run.push_back(c);
    }
  }
  end_number();
  end_command();
  return ops;
}

bool glyph_rasterize(std::string_view path, uint32_t width, uint32_t height, std::span<uint8_t> rgba, double size) {
  if (!(size > 0) || !buffer_fits(width, height, rgba)) return false;
  auto surface = surface_over(width, height, rgba);
  if (!surface) return false;
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
  // The shift is set before the scale so that it stays in pixels. At width 64 and size 48 it is 8,
  // and path x = 50 lands at 8 + 50 × 0.48 = 32, the middle.
  cairo_translate(cr.get(), (width - size) / 2, (height - size) / 2);
  cairo_scale(cr.get(), size / 100, size / 100);
  for (const PathOp& op : parse_path(path)) {
    switch (op.command) {
      case 'M':
        cairo_move_to(cr.get(), op.v[0], op.v[1]);
        break;
      case 'L':
        cairo_line_to(cr.get(), op.v[0], op.v[1]);
        break;
      case 'C':
        cairo_curve_to(cr.get(), op.v[0], op.v[1], op.v[2], op.v[3], op.v[4], op.v[5]);
        break;
      case 'Z':
        cairo_close_path(cr.get());
        break;
    }
  }
  // Under this rule an inner outline cuts a hole when it runs against the direction of the outer
  // one. The fill closes open outlines by itself.
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
  bgra_to_rgba(width, height, rgba);
  return true;
}

}  // namespace quon_os::raster

/*
 * Turns the X server's current cursor into numbered PNG pictures and reports where the pointer is.
 * A poll fetches the raw pixels, stops if they equal those encoded last, and otherwise encodes and
 * hashes them; the hash decides the number and whether anything is reported. Both kinds of request
 * share one connection, opened on first use, under one mutex, and the numbers outlive a reconnect.
 */
#include "quon_os/x11/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "quon_os/png.hpp"
#include "quon_os/siphash.hpp"
#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/pointer.hpp"

namespace quon_os::cursor {

std::optional<Raw> read_raw(Display* d) {
  if (d == nullptr || x11::lost(d)) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  const x11::Freed<XFixesCursorImage> img{XFixesGetCursorImage(d)};
  if (!img) return std::nullopt;
  std::optional<Raw> out;
  if (img->width > 0 && img->height > 0) {
    Raw r{img->width, img->height, img->xhot, img->yhot, {}};
    // One ARGB value per unsigned long (64 bits here): element by element.
    r.argb.resize(size_t(r.width) * r.height);
    for (size_t i = 0; i < r.argb.size(); ++i) r.argb[i] = static_cast<uint32_t>(img->pixels[i]);
    out = std::move(r);
  }
  return out;
}

std::optional<Picture> encode(const Raw& raw) {
  Picture p;
  p.width = raw.width;
  p.height = raw.height;
  p.hot_x = raw.hot_x;
  p.hot_y = raw.hot_y;
  p.view_width = p.width;
  p.view_height = p.height;
  std::vector<uint8_t> rgba(raw.argb.size() * 4);
  for (size_t i = 0; i < raw.argb.size(); ++i) {
    const uint32_t v = raw.argb[i];
    const uint32_t a = v >> 24;
    uint32_t r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff;
    if (a != 0 && a != 255) {  // premultiplied to straight
      // Rounds to nearest: alpha 128 with red 64 gives (16320 + 64) / 128 = 128. The cap is for
      // colours above their alpha, as 200 with alpha 100 would give 510.
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    rgba[i * 4] = uint8_t(r);
    rgba[i * 4 + 1] = uint8_t(g);
    rgba[i * 4 + 2] = uint8_t(b);
    rgba[i * 4 + 3] = uint8_t(a);
  }
  p.png = png::encode_rgba(p.width, p.height, rgba);
  if (p.png.empty()) return std::nullopt;
  return p;
}

std::optional<Picture> read(Display* d) {
  auto raw = read_raw(d);
  return raw ? encode(*raw) : std::nullopt;
}

uint64_t picture_hash(const Picture& p) {
  siphash::SipHasher h(1, 3);
  h.update_u64(p.png.size());
  h.update(p.png);
  h.update_u32(p.hot_x);
  h.update_u32(p.hot_y);
  h.update_u32(p.view_width);
  h.update_u32(p.view_height);
  return h.finish();
}

// Pictures A, B, A get 1, 2, 1, while A twice in a row gives a number and then none.
std::optional<uint32_t> PictureIds::next(uint64_t hash) {
  if (hash == last_) return std::nullopt;
  last_ = hash;
  auto it = std::find(seen_.begin(), seen_.end(), hash);
  if (it == seen_.end()) it = seen_.insert(seen_.end(), hash);
  return static_cast<uint32_t>(it - seen_.begin()) + 1;
}

// Call with `mu_` held. Null when the server cannot be reached; the next call tries again.
Display* OsCursor::connection() {
  if (conn_ && x11::lost(conn_.get())) conn_.reset();
  if (!conn_) {
    if (auto c = x11::open(x_display_)) conn_ = std::move(*c);
  }
  return conn_.get();
}

std::optional<quon_remote::platform::CursorImage> OsCursor::poll() {
  std::lock_guard lock(mu_);
  auto raw = read_raw(connection());
  if (!raw || raw == last_raw_) return std::nullopt;  // the same pixels make the same PNG: the same hash
  auto p = encode(*raw);
  if (!p) return std::nullopt;
  // Kept only once encoding worked, so a failed picture is tried again on the next poll.
  last_raw_ = std::move(raw);
  // Different pixels can still encode alike, since capped colours merge, so the hash has the last
  // word.
  auto id = ids_.next(picture_hash(*p));
  if (!id) return std::nullopt;
  quon_remote::platform::CursorImage out;
  out.png = std::move(p->png);
  out.shape = *id;
  // XFixes gives these sizes as 16-bit values, so the casts lose nothing.
  out.pixel_width = static_cast<uint16_t>(p->width);
  out.pixel_height = static_cast<uint16_t>(p->height);
  out.hot_x = static_cast<uint16_t>(p->hot_x);
  out.hot_y = static_cast<uint16_t>(p->hot_y);
  out.view_width = static_cast<uint16_t>(p->view_width);
  out.view_height = static_cast<uint16_t>(p->view_height);
  return out;
}

std::optional<quon_remote::platform::CursorPos> OsCursor::position() {
  std::lock_guard lock(mu_);
  auto at = pointer::on(connection());
  if (!at) return std::nullopt;
  return quon_remote::platform::CursorPos{at->display, static_cast<float>(at->x), static_cast<float>(at->y)};
}

}  // namespace quon_os::cursor

#include "quon_os/x11/capture_grab.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quon_os/x11/x11.hpp"

namespace quon_os::capture {

// One shared-memory segment: its mapping here and the image header the requests are made with. The server's
// attachment is the Grabber's, which detaches it; the mapping goes with the last buffer holding it.
struct Grabber::Segment {
  XShmSegmentInfo info{};
  XImage* header = nullptr;  // client memory only: no request is made to destroy it

  Segment() { info.shmid = -1; }
  // Owner: the header (client memory) and the mapping.
  ~Segment() {
    if (header != nullptr) {
      header->data = nullptr;
      XDestroyImage(header);
    }
    if (info.shmaddr != nullptr) shmdt(info.shmaddr);
  }
};

base::Result<std::unique_ptr<Grabber>> Grabber::create(Display* d, uint32_t width, uint32_t height) {
  if (d == nullptr || x11::lost(d)) return base::fail(base::ErrorKind::Closed, "sin conexión con el servidor X");
  if (!XShmQueryExtension(d)) return base::fail(base::ErrorKind::Unsupported, "el servidor X no tiene MIT-SHM");
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("tamaño de captura imposible {}x{}", width, height));
  }
  std::unique_ptr<Grabber> g(new Grabber);
  g->d_ = d;
  g->visual_ = DefaultVisual(d, DefaultScreen(d));
  g->depth_ = static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d)));
  g->width_ = width;
  g->height_ = height;
  return g;
}

// Owner: the server's attachments of every segment made.
Grabber::~Grabber() {
  if (x11::lost(d_)) return;
  for (auto& [seg, held] : attached_) {
    XShmSegmentInfo info{};
    info.shmseg = seg;
    XShmDetach(d_, &info);
  }
  XSync(d_, False);
  x11::take_error();
}

std::unique_ptr<PixelBuffer> Grabber::make_buffer(uint32_t width, uint32_t height) {
  if (x11::lost(d_)) return nullptr;
  auto seg = std::make_shared<Segment>();
  seg->header = XShmCreateImage(d_, visual_, depth_, ZPixmap, nullptr, &seg->info, width, height);
  if (seg->header == nullptr || seg->header->bits_per_pixel != 32) return nullptr;
  const size_t bytes = static_cast<size_t>(seg->header->bytes_per_line) * height;
  seg->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (seg->info.shmid < 0) return nullptr;
  void* mem = shmat(seg->info.shmid, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    shmctl(seg->info.shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  seg->info.shmaddr = seg->header->data = static_cast<char*>(mem);
  seg->info.readOnly = False;
  x11::take_error();
  const bool ok = XShmAttach(d_, &seg->info) != 0;
  XSync(d_, False);
  // Both ends are attached (or the attach failed): the segment goes away with the last detach.
  shmctl(seg->info.shmid, IPC_RMID, nullptr);
  if (!ok || x11::take_error() != 0 || x11::lost(d_)) return nullptr;
  attached_.emplace_back(seg->info.shmseg, seg);
  auto* pixels = reinterpret_cast<uint8_t*>(mem);
  const auto stride = static_cast<uint32_t>(seg->header->bytes_per_line);
  return std::make_unique<PixelBuffer>(width, height, stride, pixels, std::move(seg));
}

// Owner: the server's attachments of the segments whose buffers are gone.
void Grabber::sweep() {
  if (x11::lost(d_)) return;
  std::erase_if(attached_, [&](const auto& entry) {
    if (!entry.second.expired()) return false;
    XShmSegmentInfo info{};
    info.shmseg = entry.first;
    XShmDetach(d_, &info);
    return true;
  });
}

bool Grabber::get(Drawable root, int x, int y, uint32_t w, uint32_t h, Segment& seg, size_t offset, uint32_t stride) {
  if (x11::lost(d_)) return false;
  // A header of its own for this request: the size asked for, at `offset` of the segment.
  XImage part = *seg.header;
  part.width = static_cast<int>(w);
  part.height = static_cast<int>(h);
  part.bytes_per_line = static_cast<int>(stride);
  part.data = seg.info.shmaddr + offset;
  x11::take_error();
  const bool ok = XShmGetImage(d_, root, &part, x, y, AllPlanes) != 0;
  const bool clean = x11::take_error() == 0;  // always taken: the next caller must not see this error
  counts_.requests += 1;
  counts_.bytes += uint64_t{w} * h * 4;
  return ok && clean && !x11::lost(d_);
}

namespace {

bool whole(const std::vector<damage::Rect>& rects, uint32_t width, uint32_t height) {
  return rects.size() == 1 && rects[0].w == width && rects[0].h == height;
}

// A rectangle wide enough to be grabbed as whole rows, in place.
bool wide(const damage::Rect& r, uint32_t width) { return 2u * r.w >= width; }

}  // namespace

damage::Damage Grabber::area(const damage::Damage& wanted) const {
  damage::Damage out;
  const std::vector<damage::Rect> rects = wanted.to_copy(width_, height_);
  if (whole(rects, width_, height_)) {
    out.add_all();
    return out;
  }
  for (const damage::Rect& r : rects) {
    out.add(wide(r, width_) ? damage::Rect{0, r.y, static_cast<uint16_t>(width_), r.h} : r);
  }
  return out;
}

std::optional<damage::Damage> Grabber::grab(Drawable root, int x0, int y0, const damage::Damage& wanted,
                                            PixelBuffer& into) {
  sweep();
  auto* seg = static_cast<Segment*>(into.owner().get());
  if (seg == nullptr || into.width() != width_ || into.height() != height_) return std::nullopt;
  const uint32_t stride = into.stride();
  damage::Damage written;
  const std::vector<damage::Rect> rects = wanted.to_copy(width_, height_);
  if (whole(rects, width_, height_)) {
    if (!get(root, x0, y0, width_, height_, *seg, 0, stride)) return std::nullopt;
    written.add_all();
    return written;
  }
  for (const damage::Rect& r : rects) {
    if (wide(r, width_)) {
      // Whole rows, in place: the server writes more than asked, this process copies nothing.
      if (!get(root, x0, y0 + r.y, width_, r.h, *seg, size_t{r.y} * stride, stride)) return std::nullopt;
      written.add(damage::Rect{0, r.y, static_cast<uint16_t>(width_), r.h});
      continue;
    }
    if (!scratch_) scratch_ = make_buffer(width_, height_);
    if (!scratch_) return std::nullopt;
    const uint32_t packed = r.w * 4u;
    if (!get(root, x0 + r.x, y0 + r.y, r.w, r.h, *static_cast<Segment*>(scratch_->owner().get()), 0, packed)) {
      return std::nullopt;
    }
    for (uint32_t row = 0; row < r.h; ++row) {
      std::memcpy(into.data() + size_t{r.y + row} * stride + size_t{r.x} * 4, scratch_->data() + size_t{row} * packed,
                  packed);
    }
    written.add(r);
  }
  return written;
}

}  // namespace quon_os::capture

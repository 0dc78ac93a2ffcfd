/*
 * Keeps an XImage's pixels in a System V segment that the X server writes to directly. Creation
 * goes from image header to segment, mapping and server attachment, and a failure part-way hands
 * the half-built object to the destructor, which undoes what its fields show was done. Server
 * errors arrive asynchronously, so attach and grab clear the pending error first and look at it
 * again afterwards.
 */
#include "quon_os/x11/shm_image.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "quon_os/x11/x11.hpp"

namespace quon_os::shm_image {

base::Result<std::unique_ptr<ShmImage>> ShmImage::create(Display* d, uint32_t width, uint32_t height) {
  if (d == nullptr || x11::lost(d)) return base::fail(base::ErrorKind::Closed, "sin conexión con el servidor X");
  if (!XShmQueryExtension(d)) return base::fail(base::ErrorKind::Unsupported, "el servidor X no tiene MIT-SHM");
  // The cap also bounds the segment: 16384 x 16384 at 4 bytes a pixel is 1 GiB.
  if (width == 0 || height == 0 || width > 16384 || height > 16384)
    return base::fail(base::ErrorKind::Invalid, fmt::format("tamaño de captura imposible {}x{}", width, height));
  const int screen = DefaultScreen(d);
  std::unique_ptr<ShmImage> img(new ShmImage);
  img->display_ = d;
  img->shm_.shmid = -1;
  img->image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                nullptr, &img->shm_, width, height);
  if (img->image_ == nullptr) return base::fail(base::ErrorKind::Io, "XShmCreateImage falló");
  if (img->image_->bits_per_pixel != 32) {
    return base::fail(base::ErrorKind::Unsupported,
                      fmt::format("el servidor X usa {} bits por píxel; hacen falta 32", img->image_->bits_per_pixel));
  }
  // The row length comes from the image, which includes any padding; 1920 x 1080 with 7680-byte
  // rows needs 8294400 bytes.
  const size_t bytes = static_cast<size_t>(img->image_->bytes_per_line) * height;
  img->shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (img->shm_.shmid < 0) return base::fail(base::ErrorKind::Io, fmt::format("shmget: {}", std::strerror(errno)));
  void* mem = shmat(img->shm_.shmid, nullptr, 0);
  if (mem == reinterpret_cast<void*>(-1)) {
    // Saved first, since shmctl may overwrite errno before the message is built.
    int e = errno;
    shmctl(img->shm_.shmid, IPC_RMID, nullptr);
    img->shm_.shmid = -1;
    return base::fail(base::ErrorKind::Io, fmt::format("shmat: {}", std::strerror(e)));
  }
  img->shm_.shmaddr = img->image_->data = static_cast<char*>(mem);
  img->shm_.readOnly = False;
  // Drops an error left by earlier requests, which would otherwise be blamed on this attach.
  x11::take_error();
  const bool ok = XShmAttach(d, &img->shm_) != 0;
  // XShmAttach merely queues its request. The round trip makes the server handle it before the
  // segment is marked for removal, and brings back its error, if any.
  XSync(d, False);
  // Both ends are attached (or the attach failed): the segment goes away with the last detach.
  shmctl(img->shm_.shmid, IPC_RMID, nullptr);
  if (!ok || x11::take_error() != 0 || x11::lost(d)) return base::fail(base::ErrorKind::Io, "XShmAttach falló");
  img->attached_ = true;
  return img;
}

// Owner: the server's attachment of the segment, our mapping of it and the image around it, in that order.
ShmImage::~ShmImage() {
  if (attached_ && !x11::lost(display_)) {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    x11::take_error();
  }
  if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
  if (image_ != nullptr) {
    image_->data = nullptr;  // the segment is not XDestroyImage's to free
    XDestroyImage(image_);
  }
}

bool ShmImage::grab(Drawable drawable, int x, int y) {
  if (x11::lost(display_)) return false;
  x11::take_error();
  const bool ok = XShmGetImage(display_, drawable, image_, x, y, AllPlanes) != 0;
  const bool clean = x11::take_error() == 0;  // always taken: the next caller must not see this error
  return ok && clean && !x11::lost(display_);
}

}  // namespace quon_os::shm_image

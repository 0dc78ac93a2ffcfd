/*
 * Turns what a display's video stream carries into RGB pictures and compares them. H264Decoder
 * gives the video picture and decode_png the tiles; Composite keeps both as separate layers of
 * equal size, with one mark per pixel that says which layer shows. on_frame replaces the video and
 * clears marks, on_tiles paints and sets them, and picture merges the layers on request. Messages
 * must therefore be applied in stream order, for the decoder as well as for the composite.
 */
#include "quon_remote_net/testing/pictures.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "base/num.hpp"
#include "base/unique.hpp"
#include "quon_os/av.hpp"
#include "quon_os/encoder.hpp"

namespace quon_remote_net::testing {

base::Result<Picture> decode_png(std::span<const uint8_t> file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Releases libpng's read state on each way out, the early error returns included.
  const base::Unique<png_image, png_image_free> reading{&image};  // what a failed read leaves
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    return base::fail(base::ErrorKind::Invalid, std::string("PNG ilegible: ") + image.message);
  }
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. The finishing call then converts to 3 bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  Picture p{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
    return base::fail(base::ErrorKind::Invalid, std::string("PNG ilegible: ") + image.message);
  }
  return p;
}

std::vector<uint8_t> encode_png(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // A first pass without a buffer finds the file's size; the second writes into a buffer of that
  // size. `p.rgb` must hold width * height * 3 bytes, because libpng is not told its length.
  if (!png_image_write_get_memory_size(image, size, 0, p.rgb.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

struct H264Decoder::State {
  quon_os::encoder::CodecContext ctx;
  quon_os::av::Packet pkt;
  quon_os::av::Frame frame;
};

H264Decoder::H264Decoder() : s_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return;
  s_->ctx.reset(avcodec_alloc_context3(codec));
  // Frame threading would hold pictures back for several packets, while decode expects the picture
  // of an access unit right after sending it.
  s_->ctx->thread_count = 1;
  s_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // A context that does not open is dropped, so that decode reports Unsupported rather than using
  // it.
  if (avcodec_open2(s_->ctx.get(), codec, nullptr) < 0) s_->ctx.reset();
  s_->pkt.reset(av_packet_alloc());
  s_->frame.reset(av_frame_alloc());
}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
H264Decoder::~H264Decoder() = default;

namespace {

// Rounds first, then clamps: 255.5 becomes 256 and then 255, and -0.2 becomes 0. The bounds are
// long because lround returns long.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// BT.709 video range to RGB.
Picture yuv420_to_rgb(const AVFrame& f) {
  Picture p{static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height), {}};
  p.rgb.resize(size_t{p.width} * p.height * 3);
  for (uint32_t y = 0; y < p.height; ++y) {
    // Rows are reached through linesize, which may be larger than the width. Chroma has half the
    // rows and columns, so a 2 x 2 block of pixels shares one U and one V.
    const uint8_t* Y = f.data[0] + static_cast<ptrdiff_t>(y) * f.linesize[0];
    const uint8_t* U = f.data[1] + static_cast<ptrdiff_t>(y / 2) * f.linesize[1];
    const uint8_t* V = f.data[2] + static_cast<ptrdiff_t>(y / 2) * f.linesize[2];
    uint8_t* out = p.rgb.data() + size_t{y} * p.width * 3;
    for (uint32_t x = 0; x < p.width; ++x) {
      // Luma 16 to 235 stretches to 0 to 255, and chroma is centred on 128. Y = 63, U = 102, V =
      // 240 gives yy = 54.7, u = -29.6, v = 127.5, hence RGB (255, 1, 0).
      const double yy = (Y[x] - 16) * (255.0 / 219.0);
      const double u = (U[x / 2] - 128) * (255.0 / 224.0);
      const double v = (V[x / 2] - 128) * (255.0 / 224.0);
      out[x * 3 + 0] = to_byte(yy + 1.5748 * v);
      out[x * 3 + 1] = to_byte(yy - 0.1873 * u - 0.4681 * v);
      out[x * 3 + 2] = to_byte(yy + 1.8556 * u);
    }
  }
  return p;
}

}  // namespace

base::Result<Picture> H264Decoder::decode(std::span<const uint8_t> access_unit) {
  if (!s_->ctx || !s_->pkt || !s_->frame) return base::fail(base::ErrorKind::Unsupported, "sin decodificador H.264");
  // libavcodec may read past the end of the data, so the copy gets zeroed padding that `size`
  // below leaves out.
  std::vector<uint8_t> padded(access_unit.begin(), access_unit.end());
  padded.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s_->pkt->data = padded.data();
  s_->pkt->size = static_cast<int>(access_unit.size());
  if (avcodec_send_packet(s_->ctx.get(), s_->pkt.get()) < 0)
    return base::fail(base::ErrorKind::Invalid, "paquete H.264 rechazado");
  if (avcodec_receive_frame(s_->ctx.get(), s_->frame.get()) < 0) {
    return base::fail(base::ErrorKind::Invalid, "el paquete H.264 no dio cuadro");
  }
  // The conversion indexes three planes with halved chroma; a frame of another layout would be
  // misread.
  if (s_->frame->format != AV_PIX_FMT_YUV420P && s_->frame->format != AV_PIX_FMT_YUVJ420P) {
    av_frame_unref(s_->frame.get());
    return base::fail(base::ErrorKind::Unsupported, "formato de cuadro inesperado");
  }
  Picture p = yuv420_to_rgb(*s_->frame);
  av_frame_unref(s_->frame.get());
  return p;
}

// Checks and paints one tile at a time, so the tiles before a failing one stay painted. With
// lengths 100 and 50 the second file starts at byte 100, and the payload must be exactly 150
// bytes.
base::Result<void> paint_tiles(Picture& into, const quon_remote::video::stream_head::Tiles& head,
                               std::span<const uint8_t> payload) {
  size_t at = 0;
  for (const auto& t : head.tiles) {
    // `at` does not pass the payload's size, so the subtraction cannot wrap around.
    if (payload.size() - at < t.len) return base::fail(base::ErrorKind::Invalid, "faltan bytes de la tesela");
    auto png = decode_png(payload.subspan(at, t.len));
    at += t.len;
    if (!png) return std::unexpected(png.error());
    if (png->width != t.rect.w || png->height != t.rect.h) {
      return base::fail(base::ErrorKind::Invalid, "la tesela no tiene el tamaño de su rectángulo");
    }
    if (t.rect.right() > into.width || t.rect.bottom() > into.height) {
      return base::fail(base::ErrorKind::Invalid, "la tesela sale del cuadro");
    }
    for (uint32_t y = 0; y < t.rect.h; ++y) {
      // Copies one row. In a picture 1,920 wide, the first row of a tile at x = 10, y = 2 goes to
      // byte (2 * 1,920 + 10) * 3 = 11,550.
      std::copy_n(png->rgb.begin() + static_cast<ptrdiff_t>(size_t{y} * t.rect.w * 3), size_t{t.rect.w} * 3,
                  into.rgb.begin() + static_cast<ptrdiff_t>((size_t{t.rect.y + y} * into.width + t.rect.x) * 3));
    }
  }
  if (at != payload.size()) return base::fail(base::ErrorKind::Invalid, "sobran bytes tras las teselas");
  return {};
}

void Composite::on_frame(Picture picture, bool key, std::span<const quon_remote::region::Rect> dirty) {
  // Compared before the move below overwrites the old size.
  const bool resized = picture.width != video_.width || picture.height != video_.height;
  video_ = std::move(picture);
  // Starts an empty tile layer of the new size. A resize has to come this way, since the marks are
  // indexed by the picture's width.
  if (resized || key || dirty.empty()) {
    tiled_.assign(size_t{video_.width} * video_.height, 0);
    tiles_ = Picture{video_.width, video_.height, std::vector<uint8_t>(tiled_.size() * 3)};
    return;
  }
  for (const auto& r : dirty) {
    // Rectangles are cut at the picture's edges: one from x = 1,900 with width 40 clears columns
    // 1,900 to 1,919 of a picture 1,920 wide.
    for (uint32_t y = r.y; y < std::min<uint32_t>(r.bottom(), video_.height); ++y) {
      for (uint32_t x = r.x; x < std::min<uint32_t>(r.right(), video_.width); ++x)
        tiled_[size_t{y} * video_.width + x] = 0;
    }
  }
}

base::Result<void> Composite::on_tiles(const quon_remote::video::stream_head::Tiles& head,
                                       std::span<const uint8_t> payload, uint32_t width, uint32_t height) {
  // `width` and `height` count only while there is no picture yet; passing it as a key frame also
  // allocates the tile layer and the marks.
  if (video_.rgb.empty()) on_frame(Picture{width, height, std::vector<uint8_t>(size_t{width} * height * 3)}, true, {});
  if (auto ok = paint_tiles(tiles_, head, payload); !ok) return ok;
  // Marks are set after the whole message was painted. paint_tiles has then checked that the
  // rectangles lie inside the layer, so these fills stay in bounds.
  for (const auto& t : head.tiles) {
    for (uint32_t y = t.rect.y; y < t.rect.bottom(); ++y) {
      std::fill_n(tiled_.begin() + static_cast<ptrdiff_t>(size_t{y} * video_.width + t.rect.x), t.rect.w, 1);
    }
  }
  return {};
}

Picture Composite::picture() const {
  Picture out = video_;
  for (size_t i = 0; i < tiled_.size(); ++i) {
    // `i` counts pixels, so the bytes of a pixel start at i * 3 in both layers.
    if (tiled_[i])
      std::copy_n(tiles_.rgb.begin() + static_cast<ptrdiff_t>(i * 3), 3,
                  out.rgb.begin() + static_cast<ptrdiff_t>(i * 3));
  }
  return out;
}

Picture picture_of(const quon_remote::platform::FrameImage& frame) {
  return Picture{frame.width(), frame.height(), frame.read_rgb({0, 0, frame.width(), frame.height()})};
}

double psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  // Returns before a division by zero; two empty pictures also end here. For scale, a difference
  // of 1 in each byte gives mse = 1 and about 48.1 dB.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = sum / static_cast<double>(a.rgb.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace quon_remote_net::testing

#include "quon_remote/testing/libpng_tiles.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quon_remote::testing {

namespace {

// Where libpng's write callback appends the file. Plain data: the encoding frame below holds nothing with a
// destructor, so libpng's longjmp on an error skips no clean-up.
struct Sink {
  std::vector<uint8_t>* out;
  bool failed;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, size_t len) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + len);
  } catch (const std::bad_alloc&) {
    sink->failed = true;
  }
  if (sink->failed) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

// Working memory of libpng and zlib, kept per thread from one tile to the next. Every encoding asks for the
// same few large blocks (deflate's window, hash chains and pending buffer, libpng's output and row buffers);
// giving them back to the system and faulting them in again for each tile costs several times the
// compression of a text tile. At most kKeepBytes stay kept; each block carries its capacity in a header.
// Owner: the blocks kept.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (size_t i = 0; i < count_; ++i) std::free(kept_[i]);
  }

  void* get(size_t size) {
    // The smallest kept block that holds the request without wasting more than its size again.
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      const size_t cap = capacity(kept_[i]);
      if (cap >= size && cap - size <= size && (best == count_ || cap < capacity(kept_[best]))) best = i;
    }
    if (best != count_) {
      void* block = kept_[best];
      kept_bytes_ -= capacity(block);
      kept_[best] = kept_[--count_];
      return static_cast<std::byte*>(block) + kHeader;
    }
    if (size > SIZE_MAX - kHeader) return nullptr;
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return static_cast<std::byte*>(block) + kHeader;
  }

  void put(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<std::byte*>(p) - kHeader;
    const size_t cap = capacity(block);
    if (cap < kMinKept || count_ == kept_.size() || kept_bytes_ + cap > kKeepBytes) {
      std::free(block);
      return;
    }
    kept_[count_++] = block;
    kept_bytes_ += cap;
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps malloc's alignment
  static constexpr size_t kMinKept = 4'096;
  static constexpr size_t kKeepBytes = 2u << 20;

  static size_t capacity(const void* block) {
    size_t cap = 0;
    std::memcpy(&cap, block, sizeof cap);
    return cap;
  }

  std::array<void*, 16> kept_{};
  size_t count_ = 0;
  size_t kept_bytes_ = 0;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

png_voidp on_alloc(png_structp, png_alloc_size_t size) { return scratch().get(size); }

void on_free(png_structp, png_voidp p) { scratch().put(p); }

// The largest chunk a PNG file may hold.
constexpr size_t kMaxChunk = 0x7FFF'FFFF;

// An upper bound of the zlib stream of `raw` bytes (deflate's own bound for stored blocks, the two-byte
// header and the four-byte Adler-32, and some slack).
size_t zlib_bound(size_t raw) { return raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 13 + 6 + 64; }

// Runs libpng over the rows. Everything libpng may jump over lives in the caller; this frame keeps only plain
// values, so it must not gain any object with a destructor. Volatile: the pointers are read after a longjmp.
// Owner: the write struct, freed by hand on each way out (libpng's longjmp would skip an owner's destructor).
bool write_png(Sink* sink, const uint8_t* rgb, uint32_t width, uint32_t height) {
  png_structp volatile png =
      png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, nullptr, on_alloc, on_free);
  if (png == nullptr) return false;
  png_infop volatile info = png_create_info_struct(png);
  if (info == nullptr) {
    png_structp p = png;
    png_destroy_write_struct(&p, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_structp p = png;
    png_infop i = info;
    png_destroy_write_struct(&p, &i);
    return false;
  }

  const size_t row_bytes = size_t{width} * 3;
  // One IDAT: libpng cuts the stream into a chunk each time its output buffer fills, so the buffer is made
  // large enough for the whole stream (filter bytes included), up to the largest chunk allowed.
  png_set_compression_buffer_size(png, std::min(zlib_bound((row_bytes + 1) * height), kMaxChunk));
  png_set_write_fn(png, sink, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgb + y * row_bytes);
  png_write_end(png, nullptr);

  png_structp p = png;
  png_infop i = info;
  png_destroy_write_struct(&p, &i);
  return true;
}

}  // namespace

std::vector<uint8_t> libpng_encode_png(std::span<const uint8_t> rgb, uint16_t width, uint16_t height) {
  if (width == 0 || height == 0) return {};
  if (rgb.size() != size_t{width} * 3 * height) return {};
  std::vector<uint8_t> out;
  try {
    out.reserve(rgb.size() / 6 + 256);
  } catch (const std::bad_alloc&) {
    return {};
  }
  Sink sink{&out, false};
  if (!write_png(&sink, rgb.data(), width, height)) return {};
  return out;
}

}  // namespace quon_remote::testing

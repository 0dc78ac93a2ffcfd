/*
 * Gives the GPU tests an offscreen frame and its pixels as plain bytes. Offscreen::make builds the
 * context and then the quad pipeline on it; a test calls begin, draws, and calls finish, which
 * presents, reads the surface back and can hand the bytes to write_png. The PNG reader and
 * mean_error work on the same Picture type, and texture_bgra reads a texture without disturbing
 * the frame's framebuffer binding.
 */
#include "gl_fixture.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "quon_render/render/gl.hpp"

#include "base/unique.hpp"

namespace quon_render::gl_fixture {

bool write_png(const std::string& name, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
               std::uint32_t height) {
  const std::filesystem::path dir(QUON_PICTURES);
  std::error_code ec;
  // The error code overload does not throw for a directory that cannot be made; the fopen below
  // then fails and the result is false.
  std::filesystem::create_directories(dir, ec);
  const std::string path = (dir / (name + ".png")).string();
  const base::Unique<FILE, ::fclose> f{std::fopen(path.c_str(), "wb")};
  if (!f) return false;
  // Owner: a write struct and its info, which libpng frees together.
  struct Writer {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    ~Writer() { png_destroy_write_struct(&png, &info); }
  } writer;
  png_structp png = writer.png;
  png_infop info = writer.info;
  // Set after the setjmp and read after a longjmp to it: volatile, or its value is lost then.
  volatile bool ok = false;
  // The null checks come first because png_jmpbuf needs a real struct. setjmp gives 0 on the
  // direct call; a libpng error jumps back here with another value, which skips the block and
  // leaves ok false.
  if (png != nullptr && info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f.get());
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
      png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  return ok;
}

std::optional<Picture> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const base::Unique<png_image, png_image_free> reading{&image};  // what a failed read leaves
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  // The format is set between the two reads: it picks the conversion and also the size that
  // PNG_IMAGE_SIZE computes, so a 2 x 3 picture gets 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return p;
}

std::optional<double> mean_error(const Picture& a, const Picture& b) {
  // The empty check also keeps the division below from being by zero. One pixel {10, 0, 0, 255}
  // against {14, 0, 0, 255} gives 4 / 4 = 1.
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.empty()) {
    return std::nullopt;
  }
  double sum = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(int{a.rgba[i]} - int{b.rgba[i]});
  return sum / static_cast<double>(a.rgba.size());
}

std::optional<Offscreen> Offscreen::make(std::uint32_t width, std::uint32_t height) {
  force_llvmpipe();
  auto gpu = render::gpu::GpuCtx::offscreen(width, height);
  if (!gpu) {
    ADD_FAILURE() << gpu.error().message;
    return std::nullopt;
  }
  Offscreen o;
  // The context goes to the heap before the pipeline is made from it, so its address stays the
  // same when the Offscreen is moved out to the caller.
  o.gpu_ = std::make_unique<render::gpu::GpuCtx>(std::move(*gpu));
  auto pipe = render::quad_pipe::QuadPipe::make(*o.gpu_);
  if (!pipe) {
    ADD_FAILURE() << pipe.error().message;
    return std::nullopt;
  }
  o.pipe_ = std::make_unique<render::quad_pipe::QuadPipe>(std::move(*pipe));
  return o;
}

bool Offscreen::begin() {
  if (!gpu_->acquire()) return false;
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  pipe_->bind();
  return true;
}

std::vector<std::uint8_t> texture_bgra(unsigned texture, std::uint32_t width, std::uint32_t height) {
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  quon_render::render::gl::Framebuffer framebuffer{fb};
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<std::uint8_t> out;
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    out.resize(std::size_t{width} * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 out.data());
    for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);  // RGBA to BGRA
  }
  // The old binding is restored before the delete, since deleting a bound framebuffer would leave
  // 0 bound.
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(bound));
  framebuffer.reset();
  return out;
}

Picture Offscreen::finish(const std::string& name) {
  gpu_->present();
  Picture p;
  p.width = gpu_->config().width;
  p.height = gpu_->config().height;
  p.rgba = surface().read_rgba();
  if (!name.empty()) {
    // A failed write is recorded as a test failure, but the picture is still returned.
    EXPECT_TRUE(write_png(name, p.rgba, p.width, p.height)) << name;
  }
  return p;
}

}  // namespace quon_render::gl_fixture

// The encoders, checked by decoding every packet back with libavcodec's h264 and hevc decoders.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "quon_os/av.hpp"
#include "quon_os/encoder.hpp"
#include "quon_os/keeper.hpp"
#include "quon_os/tests/keeper_screen.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/yuv.hpp"

namespace {

namespace enc = quon_os::encoder;
using quon_os::capture::OsFrame;
using quon_os::capture::PixelBuffer;
using quon_remote::msg::Codec;

struct Rgb {
  int r, g, b;
};

std::shared_ptr<OsFrame> frame(uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& colour) {
  auto buf = std::make_shared<PixelBuffer>(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      uint8_t* p = buf->data() + size_t{y} * buf->stride() + size_t{x} * 4;
      p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = 255;
    }
  }
  return std::make_shared<OsFrame>(std::move(buf));
}

// A screen-like picture: a light background, a dark bar and a box that moves with `t`.
std::shared_ptr<OsFrame> screen(uint32_t w, uint32_t h, int t) {
  return frame(w, h, [=](uint32_t x, uint32_t y) {
    if (y < 24) return Rgb{40, 44, 52};
    if (x >= uint32_t(40 + 4 * t) && x < uint32_t(120 + 4 * t) && y >= 60 && y < 120) return Rgb{30, 120, 220};
    return ((x / 8 + y / 8) % 7 == 0) ? Rgb{200, 200, 200} : Rgb{245, 245, 245};
  });
}

// The NAL unit types of an access unit; false when a unit does not follow a 4-byte start code.
bool nal_types(const std::vector<uint8_t>& au, Codec codec, std::vector<int>& types) {
  types.clear();
  if (au.size() < 5 || !(au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1)) return false;
  for (size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (i == 0 || au[i - 1] != 0 || i + 3 >= au.size()) return false;
      const uint8_t h = au[i + 3];
      types.push_back(codec == Codec::H264 ? (h & 0x1F) : ((h >> 1) & 0x3F));
      i += 2;
    }
  }
  return true;
}

struct Kinds {
  std::vector<int> params;  // in the order they must come
  std::vector<int> idr;
};

Kinds kinds(Codec codec) {
  if (codec == Codec::H264) return {{7, 8}, {5}};
  return {{32, 33, 34}, {19, 20}};
}

bool is_param(Codec codec, int t) {
  const auto p = kinds(codec).params;
  return std::find(p.begin(), p.end(), t) != p.end();
}
bool is_idr(Codec codec, int t) {
  const auto p = kinds(codec).idr;
  return std::find(p.begin(), p.end(), t) != p.end();
}

// Parameter sets in the codec's order, all before the first IDR slice, and an IDR slice.
void expect_key_layout(Codec codec, const std::vector<int>& types) {
  std::vector<int> params;
  size_t first_idr = types.size();
  for (size_t i = 0; i < types.size(); ++i) {
    if (is_param(codec, types[i])) {
      EXPECT_LT(i, first_idr) << "parameter set after a slice";
      params.push_back(types[i]);
    }
    if (is_idr(codec, types[i]) && first_idr == types.size()) first_idr = i;
  }
  EXPECT_EQ(params, kinds(codec).params);
  EXPECT_LT(first_idr, types.size()) << "no IDR slice: " << ::testing::PrintToString(types);
}

struct Decoder {
  explicit Decoder(Codec codec) {
    const AVCodec* c = avcodec_find_decoder(codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    ctx.reset(avcodec_alloc_context3(c));
    ctx->thread_count = 1;
    avcodec_open2(ctx.get(), c, nullptr);
    pkt.reset(av_packet_alloc());
    out.reset(av_frame_alloc());
  }
  // Decodes one access unit; true when it gave a picture (left in `out`).
  bool decode(const std::vector<uint8_t>& au) {
    av_packet_unref(pkt.get());
    if (av_new_packet(pkt.get(), int(au.size())) < 0) return false;
    std::copy(au.begin(), au.end(), pkt->data);
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) return false;
    return avcodec_receive_frame(ctx.get(), out.get()) == 0;
  }
  // The decoded pixel at (x, y) as RGB by the BT.709 video-range matrix.
  Rgb rgb(int x, int y) const {
    const double Y = out->data[0][y * out->linesize[0] + x] - 16.0;
    double cb, cr;
    if (out->format == AV_PIX_FMT_NV12) {
      cb = out->data[1][(y / 2) * out->linesize[1] + (x / 2) * 2];
      cr = out->data[1][(y / 2) * out->linesize[1] + (x / 2) * 2 + 1];
    } else {
      cb = out->data[1][(y / 2) * out->linesize[1] + x / 2];
      cr = out->data[2][(y / 2) * out->linesize[2] + x / 2];
    }
    cb -= 128, cr -= 128;
    const double k = 255.0 / 219, kc = 255.0 / 224;
    const double r = k * Y + kc * 2 * (1 - 0.2126) * cr;
    const double b = k * Y + kc * 2 * (1 - 0.0722) * cb;
    const double g = (k * Y - 0.2126 * r - 0.0722 * b) / 0.7152;
    auto c = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {c(r), c(g), c(b)};
  }
  quon_os::encoder::CodecContext ctx;
  quon_os::av::Packet pkt;
  quon_os::av::Frame out;
};

class Encoders : public ::testing::TestWithParam<Codec> {};

TEST_P(Encoders, KeyFramesCarryTheParameterSetsAndEveryFrameDecodes) {
  const Codec codec = GetParam();
  auto e = enc::create(codec, 320, 240, 30, 2'000'000, base::system_clock());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ((*e)->codec(), codec);
  Decoder dec(codec);
  int decoded = 0;
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    auto out = (*e)->encode(*screen(320, 240, i), i == 10);
    ASSERT_TRUE(out) << out.error().message;
    std::vector<int> types;
    ASSERT_TRUE(nal_types(out->data, codec, types));
    if (i == 0 || i == 10) {
      EXPECT_TRUE(out->is_key);
      expect_key_layout(codec, types);
    } else {
      EXPECT_FALSE(out->is_key);
      for (int t : types) {
        EXPECT_FALSE(is_param(codec, t)) << t;
        EXPECT_FALSE(is_idr(codec, t)) << t;
      }
    }
    if (dec.decode(out->data)) ++decoded;
  }
  // One picture out per access unit in.
  EXPECT_EQ(decoded, 14);
}

TEST_P(Encoders, FlatPatchesDecodeBackWithinThreeLevelsByTheSignalledMatrix) {
  const Codec codec = GetParam();
  const std::vector<Rgb> patches = {{255, 255, 255}, {0, 0, 0},       {255, 0, 0},    {0, 255, 0},
                                    {0, 0, 255},     {128, 128, 128}, {250, 200, 40}, {20, 90, 160}};
  auto colour = [&](uint32_t x, uint32_t y) { return patches[(y / 64) * 4 + x / 64]; };
  auto e = enc::create(codec, 256, 128, 30, 20'000'000, base::system_clock());
  ASSERT_TRUE(e) << e.error().message;
  auto out = (*e)->encode(*frame(256, 128, colour), false);
  ASSERT_TRUE(out) << out.error().message;
  Decoder dec(codec);
  ASSERT_TRUE(dec.decode(out->data));
  EXPECT_EQ(dec.out->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(dec.out->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(dec.out->color_range, AVCOL_RANGE_MPEG);
  int worst = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 256; ++x) {
      if (x % 64 < 8 || x % 64 >= 56 || y % 64 < 8 || y % 64 >= 56) continue;  // away from the patch edges
      const Rgb want = colour(x, y), got = dec.rgb(x, y);
      worst = std::max({worst, std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b)});
    }
  }
  EXPECT_LE(worst, 3);
}

TEST_P(Encoders, AQuarterOfTheBitRateMakesTheFollowingFramesClearlySmaller) {
  const Codec codec = GetParam();
  auto e = enc::create(codec, 320, 240, 30, 4'000'000, base::system_clock());
  ASSERT_TRUE(e) << e.error().message;
  uint32_t seed = 1;
  auto noisy = [&] {
    return frame(320, 240, [&](uint32_t, uint32_t) {
      seed = seed * 1103515245u + 12345u;
      const int v = int(seed >> 24);
      return Rgb{v, 255 - v, v / 2};
    });
  };
  Decoder dec(codec);
  auto run = [&](int n) {
    std::vector<size_t> sizes;
    for (int i = 0; i < n; ++i) {
      auto out = (*e)->encode(*noisy(), false);
      EXPECT_TRUE(out) << out.error().message;
      if (!out) return sizes;
      EXPECT_TRUE(dec.decode(out->data));
      sizes.push_back(out->data.size());
    }
    return sizes;
  };
  const auto before = run(12);
  (*e)->set_bitrate(1'000'000);
  const auto after = run(12);
  ASSERT_EQ(before.size(), 12u);
  ASSERT_EQ(after.size(), 12u);
  // The last few of each run, once the rate control has settled.
  const size_t sum_before = std::accumulate(before.end() - 4, before.end(), size_t{0});
  const size_t sum_after = std::accumulate(after.end() - 4, after.end(), size_t{0});
  EXPECT_LT(sum_after * 2, sum_before) << sum_before << " then " << sum_after;
}

TEST_P(Encoders, AnOddSizeIsEncodedAtTheNextEvenSize) {
  const Codec codec = GetParam();
  auto e = enc::create(codec, 641, 361, 30, 2'000'000, base::system_clock());
  ASSERT_TRUE(e) << e.error().message;
  auto out = (*e)->encode(*screen(641, 361, 0), false);
  ASSERT_TRUE(out) << out.error().message;
  Decoder dec(codec);
  ASSERT_TRUE(dec.decode(out->data));
  EXPECT_EQ(dec.out->width, 642);
  EXPECT_EQ(dec.out->height, 362);
  // The repeated last column and row look like their neighbours.
  const Rgb a = dec.rgb(640, 200), b = dec.rgb(641, 200);
  EXPECT_LE(std::abs(a.g - b.g), 3);
  const Rgb c = dec.rgb(300, 360), d = dec.rgb(300, 361);
  EXPECT_LE(std::abs(c.g - d.g), 3);
}

// Random BGRA pixels, alpha included (capture leaves it undefined).
std::shared_ptr<OsFrame> noise(uint32_t w, uint32_t h, uint32_t seed) {
  auto buf = std::make_shared<PixelBuffer>(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = buf->data() + size_t{y} * buf->stride();
    for (size_t i = 0; i < size_t{w} * 4; ++i) row[i] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  }
  return std::make_shared<OsFrame>(std::move(buf));
}

// The planes of a codec picture (NV12 or YUV420P) at the frame's even size, without the rows' padding, and the
// same planes as the scalar converter makes them from `src`.
struct PlanesPair {
  std::vector<std::vector<uint8_t>> got, want;
};
PlanesPair planes(const AVFrame& f, const OsFrame& src) {
  const PixelBuffer& b = *src.buffer();
  const uint32_t w = quon_os::yuv::even(b.width()), h = quon_os::yuv::even(b.height());
  const bool nv12 = f.format == AV_PIX_FMT_NV12;
  // Bytes per row and rows of each plane.
  const std::vector<std::pair<uint32_t, uint32_t>> shape =
      nv12 ? std::vector<std::pair<uint32_t, uint32_t>>{{w, h}, {w, h / 2}}
           : std::vector<std::pair<uint32_t, uint32_t>>{{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
  PlanesPair p;
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto [row, rows] = shape[i];
    std::vector<uint8_t>& g = p.got.emplace_back();
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* line = f.data[i] + size_t{r} * size_t(f.linesize[i]);
      g.insert(g.end(), line, line + row);
    }
    p.want.emplace_back(size_t{row} * rows);
  }
  using quon_os::yuv::Path;
  if (nv12) {
    quon_os::yuv::bgra_to_nv12(b.data(), b.stride(), b.width(), b.height(), p.want[0].data(), w, p.want[1].data(), w,
                               Path::Scalar);
  } else {
    quon_os::yuv::bgra_to_i420(b.data(), b.stride(), b.width(), b.height(), p.want[0].data(), w, p.want[1].data(),
                               w / 2, p.want[2].data(), w / 2, Path::Scalar);
  }
  return p;
}

// The codec gets, for every frame, exactly the scalar converter's planes (the conversion runs in bands on the
// fastest path), odd sizes included; a picture the codec still holds is never converted into again, however
// often the encoder's pool comes round.
TEST_P(Encoders, TheCodecGetsTheReferenceConversionAndKeepsWhatItHolds) {
  const Codec codec = GetParam();
  struct Size {
    uint32_t w, h;
  };
  for (const Size sz : {Size{64, 64}, Size{97, 67}, Size{130, 75}, Size{333, 129}}) {
    SCOPED_TRACE(::testing::Message() << sz.w << "x" << sz.h);
    auto e = enc::create(codec, sz.w, sz.h, 30, 1'000'000, base::system_clock());
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ((*e)->last_input(), nullptr);
    std::shared_ptr<OsFrame> held_src;
    quon_os::av::Frame held(av_frame_alloc());
    for (uint32_t i = 0; i < 6; ++i) {
      auto src = noise(sz.w, sz.h, 7 * i + sz.w);
      auto out = (*e)->encode(*src, i == 0);
      ASSERT_TRUE(out) << out.error().message;
      const AVFrame* in = (*e)->last_input();
      ASSERT_NE(in, nullptr);
      const PlanesPair p = planes(*in, *src);
      for (size_t k = 0; k < p.got.size(); ++k) ASSERT_EQ(p.got[k], p.want[k]) << "frame " << i << " plane " << k;
      if (i == 1) {
        // As a codec that keeps its input for later does.
        ASSERT_EQ(av_frame_ref(held.get(), in), 0);
        held_src = src;
      }
    }
    const PlanesPair p = planes(*held, *held_src);
    for (size_t k = 0; k < p.got.size(); ++k) EXPECT_EQ(p.got[k], p.want[k]) << "held plane " << k;
  }
}

// Frames of a capture that keeps what changed (its keeper's history), at the display's size and scaled, with
// frames the link never encodes and pictures the codec keeps: the codec gets, for every frame, the whole frame's
// conversion, though most frames are converted only where they changed. A frame encoded again converts
// nothing; a frame of another capture, or of none, is converted whole.
TEST_P(Encoders, OnlyWhatChangedIsConvertedAndEveryPictureIsTheWholeFrame) {
  using quon_os::capture::Keeper;
  using quon_os::damage::Damage;
  const Codec codec = GetParam();
  struct Case {
    uint32_t w, h, ow, oh;
  };
  for (const Case c : {Case{97, 67, 97, 67}, Case{160, 90, 160, 90}, Case{160, 90, 107, 61}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    quon_os::testing::Rng rng{c.w * 31 + c.oh};
    quon_os::testing::Screen screen(c.w, c.h, rng);
    Keeper keeper(4);
    if (c.ow != c.w || c.oh != c.h) keeper.set_picture(screen.px.data(), c.w * 4, c.w, c.h);
    auto e = enc::create(codec, c.ow, c.oh, 30, 1'000'000, base::system_clock());
    ASSERT_TRUE(e) << e.error().message;
    const uint64_t all = uint64_t{quon_os::yuv::even(c.ow)} * quon_os::yuv::even(c.oh);
    quon_os::av::Frame kept(av_frame_alloc());
    int partial = 0, skipped = 0;
    std::shared_ptr<OsFrame> last;
    for (int round = 0; round < 40; ++round) {
      Damage d = screen.change(rng, 1 + int(rng.below(3)));
      if (round == 0) d.add_all();
      keeper.changed(d);
      const std::optional<Keeper::Frame> f = quon_os::testing::hand_on(keeper, screen, d, c.ow, c.oh);
      ASSERT_TRUE(f.has_value());
      // The link drops a frame now and then (never the first).
      if (round > 0 && rng.below(4) == 0) {
        ++skipped;
        continue;
      }
      last = std::make_shared<OsFrame>(f->buffer, f->history);
      const uint64_t before = (*e)->converted_pixels();
      auto out = (*e)->encode(*last, round == 0);
      ASSERT_TRUE(out) << out.error().message;
      const uint64_t pixels = (*e)->converted_pixels() - before;
      if (pixels < all) ++partial;
      const PlanesPair p = planes(*(*e)->last_input(), *last);
      for (size_t k = 0; k < p.got.size(); ++k) ASSERT_EQ(p.got[k], p.want[k]) << "round " << round << " plane " << k;
      // As a codec that keeps some of its input a while does.
      if (rng.below(5) == 0) {
        av_frame_unref(kept.get());
        ASSERT_EQ(av_frame_ref(kept.get(), (*e)->last_input()), 0);
      }
    }
    EXPECT_GT(partial, 10);
    EXPECT_GT(skipped, 3);

    const uint64_t before = (*e)->converted_pixels();
    ASSERT_TRUE((*e)->encode(*last, false));
    EXPECT_EQ((*e)->converted_pixels(), before) << "an unchanged frame";
    ASSERT_TRUE((*e)->encode(OsFrame(last->buffer()), false));
    EXPECT_EQ((*e)->converted_pixels(), before + all) << "a frame without its capture's history";
    Keeper other;
    other.set_picture(screen.px.data(), c.w * 4, c.w, c.h);
    auto o = other.deliver(c.ow, c.oh);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE((*e)->encode(OsFrame(o->buffer, o->history), false));
    EXPECT_EQ((*e)->converted_pixels(), before + 2 * all) << "a frame of another capture";
    const PlanesPair p = planes(*(*e)->last_input(), OsFrame(o->buffer));
    for (size_t k = 0; k < p.got.size(); ++k) EXPECT_EQ(p.got[k], p.want[k]) << "plane " << k;
  }
}

class ForeignFrame final : public quon_remote::platform::FrameImage {
 public:
  uint16_t width() const override { return 64; }
  uint16_t height() const override { return 64; }
  std::vector<uint8_t> read_rgb(quon_remote::region::Rect r) const override {
    return std::vector<uint8_t>(size_t{r.w} * r.h * 3, 0);
  }
  std::any as_any() const override { return this; }
};

TEST_P(Encoders, RefusesFramesItCannotReadOrOfAnotherSize) {
  const Codec codec = GetParam();
  auto e = enc::create(codec, 64, 64, 30, 1'000'000, base::system_clock());
  ASSERT_TRUE(e) << e.error().message;
  auto foreign = (*e)->encode(ForeignFrame(), true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "cuadro de otra plataforma");
  auto sized = (*e)->encode(*screen(66, 64, 0), true);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().message.rfind((*e)->name() + " no devolvió el cuadro (código ", 0), 0u)
      << sized.error().message;
  // Still usable.
  auto ok = (*e)->encode(*screen(64, 64, 0), false);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->is_key);
}

TEST_P(Encoders, AHardwareNameThatDoesNotOpenFallsBackToTheSoftwareEncoder) {
  const Codec codec = GetParam();
  const std::string software = codec == Codec::H264 ? "libx264" : "libx265";
  // VA-API encoders take only hardware frames: they never open with our software frames on any machine.
  const std::vector<std::string> names = {codec == Codec::H264 ? "h264_vaapi" : "hevc_vaapi", "no-such-encoder",
                                          software};
  auto e = enc::create(codec, 128, 96, 30, 1'000'000, base::system_clock(), names);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ((*e)->name(), software);
  EXPECT_EQ(enc::candidates(codec).back(), software);
  const std::vector<std::string> none = {"no-such-encoder"};
  auto failed = enc::create(codec, 128, 96, 30, 1'000'000, base::system_clock(), none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("no-such-encoder no abrió el compresor: ", 0), 0u) << failed.error().message;
}

INSTANTIATE_TEST_SUITE_P(Codecs, Encoders, ::testing::Values(Codec::H264, Codec::Hevc),
                         [](const auto& info) { return info.param == Codec::H264 ? "H264" : "Hevc"; });

TEST(Encoder, AccessUnitPutsEveryNalBehindAFourByteStartCode) {
  const std::vector<uint8_t> in = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC, 0, 0};
  const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  EXPECT_EQ(enc::access_unit(in), want);
  EXPECT_TRUE(enc::access_unit(std::vector<uint8_t>{1, 2, 3}).empty());
  EXPECT_EQ(enc::create(Codec::Tiles, 64, 64, 30, 1'000'000, base::system_clock()).error().message,
            "Tiles no tiene compresor");
}

TEST(Encoder, HevcIsOfferedWhereAnHevcEncoderOpens) {
  // libx265 is installed with the library: at least the software encoder opens here.
  EXPECT_TRUE(enc::supports_hevc());
}

}  // namespace

// Display pipelines and their refine workers: the sizes and choices of a watch, the worker's jobs, and whole
// pipelines of a session on loopback, with the fake platform's encoder or libx264 behind the fake capture.
#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/testing/process.hpp"
#include "quon_remote/refine.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/tiles.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/pipeline.hpp"
#include "quon_remote_net/refine_worker.hpp"
#include "quon_remote_net/session.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/pictures.hpp"
#include "quon_remote_net/testing/watch.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace quon_remote_net::host;
using namespace std::chrono_literals;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace pf = quon_remote::platform;
namespace video = quon_remote::video;
namespace vh = quon_remote::video::stream_head;
namespace net_testing = quon_remote_net::testing;
using msg::Codec;
using quon_remote::testing::FakeFrame;
using quon_remote::testing::FakePlatform;
using quon_remote_net::testing::PhoneOptions;
using quon_remote_net::testing::Picture;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::VideoMessage;
using quon_remote_net::testing::VideoReader;
using quon_remote_net::testing::within;

// ---- sizes and choices ----

TEST(PipelineChoices, CaptureSizeFitsTheRequestInTheDisplaysOrientationNeverScalingUp) {
  struct Case {
    uint32_t W, H;
    uint16_t w, h;
    Size want;
  };
  const Case cases[] = {
      {2560, 1440, 1170, 2532, {2080, 1170}},                             // portrait request turned: s = 0.8125
      {2560, 1440, 4000, 4000, {2560, 1440}},                             // never above the display's own size
      {2560, 1440, 10, 10, {64, 36}},                                     // each side at least 64
      {1920, 1080, 1280, 720, {1280, 720}},   {0, 0, 1280, 720, {2, 2}},  // a display without size counts as 1 x 1
      {1366, 768, 1000, 1000, {1000, 562}},                               // 562.2 -> 562, even
      {1367, 769, 5000, 5000, {1366, 768}},                               // odd sides made even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_size(c.W, c.H, c.w, c.h), c.want) << c.W << "x" << c.H << " at " << c.w << "x" << c.h;
  }
  EXPECT_EQ(capture_fps(0), 1);
  EXPECT_EQ(capture_fps(240), 120);
  EXPECT_EQ(capture_fps(30), 30);
}

TEST(PipelineChoices, CodingListKeepsThePhonesOrderAndPutsTilesLast) {
  struct Case {
    std::vector<Codec> phone, platform, want;
  };
  const Case cases[] = {
      {{Codec::Hevc, Codec::H264}, {Codec::H264}, {Codec::H264}},
      {{Codec::Tiles, Codec::H264}, {Codec::Hevc, Codec::H264}, {Codec::H264, Codec::Tiles}},
      {{Codec::Av1}, {Codec::Hevc, Codec::H264}, {}},
      {{Codec::Tiles, Codec::Tiles}, {}, {Codec::Tiles}},
  };
  for (const auto& c : cases) EXPECT_EQ(coding_list(c.phone, c.platform), c.want);
}

TEST(PipelineChoices, BitRateFollowsTheShareOnlyPastATenthAndRefineBudgetLeavesWhatFramesTook) {
  struct Case {
    uint32_t current, share;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {1'000'000, 400'000, 500'000},        {10'000'000, 10'900'000, std::nullopt},
      {10'000'000, 11'100'000, 11'100'000}, {10'000'000, 9'000'000, std::nullopt},
      {10'000'000, 8'999'999, 8'999'999},
  };
  for (const auto& c : cases) EXPECT_EQ(retarget_bitrate(c.current, c.share), c.want) << c.current << " " << c.share;
  EXPECT_EQ(refine_budget(8'000'000, 30'000), 170'000u);
  EXPECT_EQ(refine_budget(8'000'000, 300'000), 0u);
}

TEST(PipelineCapture, OnlyTheNewestFrameWaitsWithTheChangesOfBoth) {
  PipeShared ps;
  auto a = std::make_shared<FakeFrame>(640, 360, 1);
  auto b = std::make_shared<FakeFrame>(640, 360, 2);
  on_capture(ps, pf::CapturedFrame{{{0, 0, 10, 10}}, a, 500, false}, 10'000);
  on_capture(ps, pf::CapturedFrame{{{100, 100, 10, 10}}, b, 20'000, true}, 10'000);
  EXPECT_EQ(ps.frame, b);
  EXPECT_EQ(ps.captured_us, 0u);  // older than the clock: 0
  EXPECT_TRUE(ps.pending);
  EXPECT_TRUE(ps.cursor_on);
  EXPECT_FALSE(ps.full);
  EXPECT_EQ(ps.dirty.rects().size(), 2u);
  on_capture(ps, pf::CapturedFrame{{}, a, 500, false}, 10'000);
  EXPECT_TRUE(ps.full);
  EXPECT_EQ(ps.captured_us, 9'500u);
}

// ---- the refine worker ----

// A frame that records every rectangle read and can hold noise (photograph-like) instead of the fake's picture.
class RecordingFrame final : public pf::FrameImage {
 public:
  RecordingFrame(uint16_t w, uint16_t h, bool noise = false) : inner_(w, h, 3), noise_(noise) {}
  uint16_t width() const override { return inner_.width(); }
  uint16_t height() const override { return inner_.height(); }
  std::vector<uint8_t> read_rgb(pf::Rect r) const override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back(r);
    }
    auto out = inner_.read_rgb(r);
    if (noise_) {
      uint32_t v = 12345;
      for (auto& b : out) b = static_cast<uint8_t>((v = v * 1103515245u + 12345u) >> 16);
    }
    return out;
  }
  std::any as_any() const override { return this; }
  std::vector<pf::Rect> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  FakeFrame inner_;
  bool noise_;
  mutable std::mutex mu_;
  mutable std::vector<pf::Rect> reads_;
};

std::vector<pf::Rect> rects_of(const TileList& l) {
  std::vector<pf::Rect> out;
  for (const auto& t : l) out.push_back(t.first);
  return out;
}

TEST(RefineWorker, EmptyJobGivesAnEmptyBatchWithItsStamp) {
  auto frame = std::make_shared<RecordingFrame>(1920, 1080);
  const TileBatch b = refine(RefineJob{{}, {}, frame, 1000, 77}, quon_remote::tiles::encode_png);
  EXPECT_TRUE(b.send.empty());
  EXPECT_TRUE(b.rest.empty());
  EXPECT_TRUE(b.retry.empty());
  EXPECT_EQ(b.stamp, 77u);
  EXPECT_TRUE(frame->reads().empty());
}

TEST(RefineWorker, EdgeBlocksAreClippedReadOnceAndEncodedLosslessly) {
  auto frame = std::make_shared<RecordingFrame>(1920, 1080);
  const std::vector<pf::Rect> due = {{1792, 0, 256, 64}, {0, 1024, 256, 64}, {256, 64, 256, 64}};
  const TileBatch b = refine(RefineJob{due, {}, frame, 1'000'000, 1}, quon_remote::tiles::encode_png);
  EXPECT_EQ(rects_of(b.send), (std::vector<pf::Rect>{{1792, 0, 128, 64}, {0, 1024, 256, 56}, {256, 64, 256, 64}}));
  // Each cell equals its block: one read each.
  EXPECT_EQ(frame->reads(), (std::vector<pf::Rect>{{1792, 0, 128, 64}, {0, 1024, 256, 56}, {256, 64, 256, 64}}));
  for (const auto& [r, png] : b.send) {
    auto pic = net_testing::decode_png(png);
    ASSERT_TRUE(pic) << pic.error().message;
    EXPECT_EQ(pic->rgb, FakeFrame(1920, 1080, 3).read_rgb(r));
  }
}

TEST(RefineWorker, CacheIsReusedOnlyForTheExactRectangleAndBudgetZeroSendsTheCheapest) {
  auto frame = std::make_shared<RecordingFrame>(1920, 1080);
  const std::vector<uint8_t> exact{1, 2, 3}, off{9, 9, 9};
  const std::vector<pf::Rect> due = {{0, 0, 256, 64}, {1792, 0, 256, 64}, {512, 128, 256, 64}};
  TileList cache = {{{0, 0, 256, 64}, exact}, {{1792, 0, 127, 64}, off}};
  const TileBatch b = refine(RefineJob{due, cache, frame, 0, 1}, quon_remote::tiles::encode_png);
  // The exact tile: 3 bytes for 16,384 pixels, the cheapest: the only one sent.
  ASSERT_EQ(b.send.size(), 1u);
  EXPECT_EQ(b.send[0].first, (pf::Rect{0, 0, 256, 64}));
  EXPECT_EQ(b.send[0].second, exact);
  EXPECT_EQ(rects_of(b.rest), (std::vector<pf::Rect>{{1792, 0, 128, 64}, {512, 128, 256, 64}}));
  for (const auto& [r, png] : b.rest) EXPECT_NE(png, off);
  const auto reads = frame->reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), pf::Rect{0, 0, 256, 64}), 0);  // the cached tile: not read
}

TEST(RefineWorker, PhotoCellsGiveNoTileUnreadableOrFailedBlocksComeBackForRetry) {
  auto photo = std::make_shared<RecordingFrame>(1920, 1080, true);
  const TileBatch p = refine(RefineJob{{{300, 70, 100, 20}}, {}, photo, 1'000'000, 1}, quon_remote::tiles::encode_png);
  EXPECT_TRUE(p.send.empty());
  EXPECT_TRUE(p.rest.empty());
  EXPECT_TRUE(p.retry.empty());
  EXPECT_EQ(photo->reads(), (std::vector<pf::Rect>{{256, 64, 256, 64}}));  // the cell only, no PNG work

  auto frame = std::make_shared<FakeFrame>(640, 360, 0, nullptr);
  struct Unreadable final : pf::FrameImage {
    std::shared_ptr<FakeFrame> f;
    uint16_t width() const override { return f->width(); }
    uint16_t height() const override { return f->height(); }
    std::vector<uint8_t> read_rgb(pf::Rect r) const override {
      return r.intersection({0, 0, 10, 10}).empty() ? f->read_rgb(r) : std::vector<uint8_t>{};
    }
    std::any as_any() const override { return this; }
  };
  auto u = std::make_shared<Unreadable>();
  u->f = frame;
  const std::vector<pf::Rect> due = {{0, 0, 256, 64}, {256, 0, 256, 64}};
  const TileBatch b = refine(RefineJob{due, {}, u, 1'000'000, 1}, quon_remote::tiles::encode_png);
  EXPECT_EQ(rects_of(b.send), (std::vector<pf::Rect>{{256, 0, 256, 64}}));
  EXPECT_EQ(b.retry, (std::vector<pf::Rect>{{0, 0, 256, 64}}));

  const TileBatch f = refine(RefineJob{due, {}, frame, 1'000'000, 1},
                             [](std::span<const uint8_t>, uint16_t, uint16_t) { return std::vector<uint8_t>{}; });
  EXPECT_TRUE(f.send.empty());
  EXPECT_EQ(f.retry, due);
}

// ---- whole pipelines ----

using base::testing::threads_named;

const tls::Identity& pipeline_identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

// Log lines of the host's target at Info and Warn while alive.
class Lines {
 public:
  Lines() {
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      if (r.target == "quon_remote_net::host") lines_.emplace_back(r.text);
    });
  }
  ~Lines() { base::logger::set_sink({}); }
  bool has(std::string_view line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool any(const std::function<bool(std::string_view)>& match) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return match(l); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A session on loopback without the session loop: the test applies the phone's requests with `handle` on the
// run time and reads the control queue itself.
struct Rig {
  std::shared_ptr<FakePlatform> fake = std::make_shared<FakePlatform>();
  std::shared_ptr<pf::Platform> platform;  // null: the fake
  std::vector<Codec> codecs = {Codec::H264};
  PhoneOptions phone_options;
  quic::TransportSettings host_transport;
  std::chrono::microseconds stats_period{5'000'000};

  std::mutex mu;
  std::vector<HostEvent> events;
  quic::Endpoint ep;
  std::optional<TestPhone> phone;
  std::shared_ptr<Session> session;
  std::optional<ControlReceiver> control;

  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
  }

  quic::Task<bool> open(asio::io_context& io) {
    auto config = tls::server_config(pipeline_identity(), host_transport);
    if (!config) co_return false;
    auto ep_ = udp::endpoint(io.get_executor(), 0, std::move(*config));
    if (!ep_) co_return false;
    ep = std::move(*ep_);
    const quic::SocketAddress to{asio::ip::address_v4::loopback(), ep.local_address().port};
    auto p = co_await TestPhone::connect(io.get_executor(), to, phone_options);
    if (!p) co_return false;
    phone.emplace(std::move(*p));
    auto c = co_await within(ep.accept(), 10s);
    if (!c || !*c) co_return false;
    quic::Connection conn = std::move(**c);
    if (!co_await conn.established()) co_return false;

    auto sh = std::make_shared<Shared>();
    sh->platform = platform ? platform : fake;
    sh->events = [this](HostEvent e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
    sh->start_bps = 12'000'000;
    sh->min_bps = 1'000'000;
    sh->max_bps = 40'000'000;
    sh->fps = 60;
    sh->timings.stats_period = stats_period;
    pm::Hello hello;
    hello.codecs = codecs;
    auto [tx, rx] = control_queue();
    control.emplace(std::move(rx));
    session = std::make_shared<Session>(sh, conn, std::move(tx), hello, 4);
    session->runtime = io.get_executor();
    co_return true;
  }

  ~Rig() { end(); }

  // As the teardown does: the session closes and every pipeline is stopped; then the connection closes.
  void end() {
    if (!session) return;
    session->open.store(false);
    std::map<uint32_t, Pipeline> all;
    {
      std::lock_guard lock(session->pipelines_mu);
      all = std::move(session->pipelines);
      session->pipelines.clear();
    }
    for (auto& [id, p] : all) std::move(p).stop();
    session->connection.close(0, "bye");
    if (phone) phone->close(0, "bye");
    session.reset();
  }

  void apply(msg::PhoneMsg m) { handle(*session, std::move(m)); }

  // The capture starts on the pipeline thread after the stream's Open: frames delivered before are lost.
  quic::Task<bool> capturing();
};

// Polls `cond` on the run time (the limit only guards against a hang).
quic::Task<bool> pipeline_until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await net_testing::sleep_for(2ms);
  }
  co_return true;
}

quic::Task<bool> Rig::capturing() {
  co_return co_await pipeline_until([this] { return fake->running_captures() > 0; });
}

// The next message of the stream (none at its end or after 30 s: a guard against a hang, generous because a
// sanitised libx264 or PNG encoder on a loaded machine can take seconds a frame); a Frame or Tiles is acknowledged
// at once when `ack` holds.
quic::Task<std::optional<VideoMessage>> next(VideoReader& r, Rig& rig, uint32_t display, bool ack = true) {
  auto m = co_await within(r.next(), 30s);
  if (!m || !*m || !**m) co_return std::nullopt;
  VideoMessage v = std::move(***m);
  if (ack) {
    uint32_t seq = 0;
    if (auto* f = std::get_if<vh::Frame>(&v.head)) seq = f->seq;
    if (auto* t = std::get_if<vh::Tiles>(&v.head)) seq = t->seq;
    if (!std::holds_alternative<vh::Open>(v.head)) rig.apply(pm::Ack{display, seq});
  }
  co_return v;
}

// The fake encoder's frame index in a payload.
uint64_t fake_index(const std::vector<uint8_t>& payload) {
  return payload.size() >= 13 ? base::load_le<uint64_t>(payload.data() + 5) : UINT64_MAX;
}

bool covers(const std::vector<pf::Rect>& outer, const std::vector<pf::Rect>& inner) {
  return std::all_of(inner.begin(), inner.end(), [&](const pf::Rect& r) {
    return std::any_of(outer.begin(), outer.end(), [&](const pf::Rect& o) { return o.contains(r); });
  });
}

TEST(PipelineSession, WatchStreamsAKeyFrameThenChangesHoldsBehindAClosedGateAndRefreshReencodes) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    CO_REQUIRE(co_await rig.open(io));
    const uint64_t before = framed::mono_us(base::system_clock());
    rig.apply(pm::Watch{1, 1280, 720, 30});
    auto reader = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(reader && *reader);
    VideoReader& r = **reader;
    auto open = co_await next(r, rig, 1);
    CO_REQUIRE(open);
    EXPECT_EQ(open->head, video::StreamHead(vh::Open{1, Codec::H264, 1280, 720}));
    CO_REQUIRE(co_await pipeline_until([&] { return !rig.all<DisplayStreaming>().empty(); }));
    const auto streaming = rig.all<DisplayStreaming>()[0];
    EXPECT_EQ(streaming.width, 1280);
    EXPECT_EQ(streaming.codec, Codec::H264);
    EXPECT_EQ(rig.fake->capture_options(1), (std::vector<pf::CaptureOptions>{{1280, 720, 30, true}}));

    rig.fake->deliver_frames(1);
    auto first = co_await next(r, rig, 1);
    const uint64_t after = framed::mono_us(base::system_clock());
    CO_REQUIRE(first && std::holds_alternative<vh::Frame>(first->head));
    const auto f0 = std::get<vh::Frame>(first->head);
    EXPECT_TRUE(f0.key);
    EXPECT_TRUE(f0.dirty.empty());
    EXPECT_EQ(fake_index(first->payload), 0u);
    // The first number is the low 32 bits of the clock at the pipeline's start, plus 1.
    EXPECT_LE(static_cast<uint32_t>(f0.seq - 1 - static_cast<uint32_t>(before)), after - before);

    rig.fake->deliver_frames(1);
    auto second = co_await next(r, rig, 1);
    CO_REQUIRE(second && std::holds_alternative<vh::Frame>(second->head));
    const auto f1 = std::get<vh::Frame>(second->head);
    EXPECT_FALSE(f1.key);
    EXPECT_EQ(f1.seq, f0.seq + 1);
    EXPECT_EQ(fake_index(second->payload), 1u);
    EXPECT_TRUE(covers(f1.dirty, FakeFrame::dirty(1280, 720, 1)));

    // Gate closed (display off): two frames wait, only the second is encoded, with the changes of both.
    rig.apply(pm::SetKind{1, msg::DisplayKind::Off});
    rig.fake->deliver_frames(2);
    co_await net_testing::sleep_for(30ms);
    rig.apply(pm::SetKind{1, msg::DisplayKind::Focused});
    auto held = co_await next(r, rig, 1);
    CO_REQUIRE(held && std::holds_alternative<vh::Frame>(held->head));
    const auto f2 = std::get<vh::Frame>(held->head);
    EXPECT_EQ(f2.seq, f1.seq + 1);
    EXPECT_EQ(fake_index(held->payload), 3u);
    EXPECT_TRUE(covers(f2.dirty, FakeFrame::dirty(1280, 720, 2)));
    EXPECT_TRUE(covers(f2.dirty, FakeFrame::dirty(1280, 720, 3)));

    // Refresh without a new capture: the held frame again, as a key frame.
    rig.apply(pm::Refresh{1});
    auto again = co_await next(r, rig, 1);
    CO_REQUIRE(again && std::holds_alternative<vh::Frame>(again->head));
    EXPECT_TRUE(std::get<vh::Frame>(again->head).key);
    EXPECT_TRUE(std::get<vh::Frame>(again->head).dirty.empty());
    EXPECT_EQ(fake_index(again->payload), 3u);

    // Unwatch: the stream ends after its last message.
    rig.apply(pm::Unwatch{1});
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      auto m = co_await within(r.next(), 10s);
      CO_REQUIRE(m && *m);
      ended = !**m;
    }
    EXPECT_TRUE(ended);
    rig.end();
  }));
}

TEST(PipelineSession, FailuresToStartAreReportedAndLeaveNoThread) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    rig.codecs = {Codec::Av1};
    CO_REQUIRE(co_await rig.open(io));
    rig.apply(pm::Watch{1, 1280, 720, 30});
    rig.apply(pm::Watch{77, 1280, 720, 30});  // no such display: nothing at all
    const auto errors = rig.all<Error>();
    CO_REQUIRE(errors.size() == 1u);
    EXPECT_EQ(errors[0].text, "el teléfono no recibe ningún códec de este computador");
    EXPECT_TRUE(rig.session->pipelines.empty());

    rig.session->codecs = {Codec::H264};
    rig.fake->fail_capture("sin permiso");
    rig.apply(pm::Watch{2, 1280, 800, 30});
    auto failed = co_await within(rig.control->recv(), 10s);
    CO_REQUIRE(failed && *failed);
    EXPECT_EQ(**failed, msg::HostMsg(hm::CaptureFailed{2}));
    CO_REQUIRE(co_await pipeline_until([&] { return rig.all<Error>().size() == 2u; }));
    EXPECT_EQ(rig.all<Error>()[1].text, "no se pudo capturar el monitor 2: sin permiso");
    EXPECT_TRUE(co_await pipeline_until([] { return threads_named("quon-monitor-2") == 0; }));
    EXPECT_EQ(threads_named("quon-nitido-2"), 0u);
    EXPECT_TRUE(rig.all<DisplayStreaming>().empty());
    rig.end();
  }));
}

TEST(PipelineSession, RepeatedEncodeFailuresRebuildTheEncoderAndTheFrameStillGoesOut) {
  Lines lines;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    rig.stats_period = 0us;  // a report after every message and every failure
    CO_REQUIRE(co_await rig.open(io));
    rig.fake->fail_encodes(2);
    rig.apply(pm::Watch{1, 640, 360, 60});
    auto reader = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(reader && *reader);
    CO_REQUIRE(co_await next(**reader, rig, 1));
    CO_REQUIRE(co_await rig.capturing());
    rig.fake->deliver_frames(1);
    auto m = co_await next(**reader, rig, 1);
    CO_REQUIRE(m && std::holds_alternative<vh::Frame>(m->head));
    EXPECT_TRUE(std::get<vh::Frame>(m->head).key);
    EXPECT_EQ(fake_index(m->payload), 0u);
    EXPECT_EQ(rig.fake->encoders_made(), 2u);
    EXPECT_TRUE(lines.has(
        "monitor 1: el compresor no saca cuadros (el compresor del banco de pruebas no sacó el cuadro); se arma de "
        "nuevo"));
    EXPECT_TRUE(lines.any([](std::string_view l) {
      return l.starts_with("monitor 1: ") &&
             l.ends_with(" · no salieron 1 (el compresor del banco de pruebas no sacó el cuadro)");
    }));
    // The report follows the message onto the queue: it may come just after the phone has the frame.
    EXPECT_TRUE(co_await pipeline_until([&] {
      return lines.any([](std::string_view l) {
        return l.starts_with("monitor 1: ") && l.find(" · 1 cuadros · ") != l.npos && l.ends_with(" · no salieron 0");
      });
    }));
    EXPECT_TRUE(co_await pipeline_until([&] {
      return lines.any([](std::string_view l) {
        return l.starts_with("conexión: ida y vuelta ") && l.find(" · ventana ") != l.npos &&
               l.find(" · eventos de congestión ") != l.npos && l.ends_with(" paquetes") &&
               l.find(" de 0 paquetes") == l.npos;  // packets were sent
      });
    }));
    rig.end();
  }));
}

// A watched display whose mode shrinks under the stream: the capture's frames shrink with it, and the pipeline
// goes on in a new stream of their size, key frame first, instead of handing them to an encoder of the old size.
TEST(PipelineSession, FramesOfANewSizeContinueInANewStreamOfThatSizeWithAKeyFrame) {
  Lines lines;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    CO_REQUIRE(co_await rig.open(io));
    rig.apply(pm::Watch{1, 1920, 1080, 60});
    auto first = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(first && *first);
    auto open = co_await next(**first, rig, 1);
    CO_REQUIRE(open);
    EXPECT_EQ(open->head, video::StreamHead(vh::Open{1, Codec::H264, 1920, 1080}));
    CO_REQUIRE(co_await rig.capturing());
    for (int i = 0; i < 2; ++i) {
      rig.fake->deliver_frames(1);  // one at a time: two waiting frames go out as one
      auto m = co_await next(**first, rig, 1);
      CO_REQUIRE(m && std::holds_alternative<vh::Frame>(m->head));
    }
    const size_t encoders = rig.fake->encoders_made();

    CO_REQUIRE(rig.fake->set_physical_mode(1, 1280, 720));
    rig.fake->deliver_frames(1);
    // The old stream ends after what it held; the new one tells the new size and starts with a key frame.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      auto m = co_await within((*first)->next(), 10s);
      CO_REQUIRE(m && *m);
      ended = !**m;
    }
    EXPECT_TRUE(ended);
    auto second = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(second && *second);
    auto reopen = co_await next(**second, rig, 1);
    CO_REQUIRE(reopen);
    EXPECT_EQ(reopen->head, video::StreamHead(vh::Open{1, Codec::H264, 1280, 720}));
    auto key = co_await next(**second, rig, 1);
    CO_REQUIRE(key && std::holds_alternative<vh::Frame>(key->head));
    EXPECT_TRUE(std::get<vh::Frame>(key->head).key);
    EXPECT_EQ(fake_index(key->payload), 2u);  // the first frame of the new size, not a later one
    EXPECT_EQ(rig.fake->encoders_made(), encoders + 1);
    EXPECT_TRUE(co_await pipeline_until([&] {
      const auto s = rig.all<DisplayStreaming>();
      return !s.empty() && s.back().width == 1280 && s.back().height == 720;
    }));
    rig.fake->deliver_frames(1);
    auto next_frame = co_await next(**second, rig, 1);
    CO_REQUIRE(next_frame && std::holds_alternative<vh::Frame>(next_frame->head));
    EXPECT_FALSE(std::get<vh::Frame>(next_frame->head).key);
    // Its rectangles are the new frame's: inside it, over what changed in it.
    const auto& dirty = std::get<vh::Frame>(next_frame->head).dirty;
    EXPECT_FALSE(dirty.empty());
    EXPECT_TRUE(covers(dirty, FakeFrame::dirty(1280, 720, 3)));
    EXPECT_TRUE(covers({pf::Rect{0, 0, 1280, 720}}, dirty));
    EXPECT_FALSE(lines.any([](std::string_view l) { return l.find("el compresor no saca cuadros") != l.npos; }));
    EXPECT_TRUE(lines.has("monitor 1: la captura pasa a 1280x720; el video sigue en un flujo nuevo"));
    rig.end();
  }));
}

// The composite of a tiles-only stream must equal each frame; no tile is ever empty.
TEST(PipelineSession, EveryEncoderFailingStreamsTilesAndFailedPngsAreRetriedWithTheNextFrame) {
  Lines lines;
  std::atomic<int> fail_pngs{1};
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    rig.codecs = {Codec::H264, Codec::Tiles};
    CO_REQUIRE(co_await rig.open(io));
    rig.fake->fail_encoder_open(true);
    watch(*rig.session, 1, 640, 360, 30, [&](std::span<const uint8_t> rgb, uint16_t w, uint16_t h) {
      if (fail_pngs.fetch_sub(1) > 0) return std::vector<uint8_t>{};
      return quon_remote::tiles::encode_png(rgb, w, h);
    });
    auto reader = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(reader && *reader);
    auto open = co_await next(**reader, rig, 1);
    CO_REQUIRE(open);
    EXPECT_EQ(open->head, video::StreamHead(vh::Open{1, Codec::Tiles, 640, 360}));
    EXPECT_TRUE(lines.has("sin compresor H264: el banco de pruebas no abre el compresor"));
    CO_REQUIRE(co_await rig.capturing());

    Picture composite{640, 360, std::vector<uint8_t>(640 * 360 * 3)};
    rig.fake->deliver_frames(1);  // its one tile fails: nothing goes out
    CO_REQUIRE(co_await pipeline_until([&] { return fail_pngs.load() <= 0; }));
    for (uint64_t index = 1; index < 4; ++index) {
      rig.fake->deliver_frames(1);
      auto m = co_await next(**reader, rig, 1);
      CO_REQUIRE(m && std::holds_alternative<vh::Tiles>(m->head));
      const auto& t = std::get<vh::Tiles>(m->head);
      for (const auto& h : t.tiles) EXPECT_GT(h.len, 0u);
      auto painted = net_testing::paint_tiles(composite, t, m->payload);
      CO_REQUIRE(painted);
      EXPECT_EQ(composite, net_testing::picture_of(FakeFrame(640, 360, index))) << "cuadro " << index;
    }
    rig.end();
  }));
}

TEST(PipelineSession, StillAreasGetRefineTilesExceptWhereThePixelsCannotBeReadUntilTheyCan) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Rig rig;
    CO_REQUIRE(co_await rig.open(io));
    const pf::Rect hidden{300, 100, 20, 20};
    rig.fake->set_unreadable(hidden);
    rig.apply(pm::Watch{1, 1280, 720, 30});
    auto reader = co_await within(rig.phone->accept_video(), 10s);
    CO_REQUIRE(reader && *reader);
    CO_REQUIRE(co_await next(**reader, rig, 1));
    CO_REQUIRE(co_await rig.capturing());
    rig.fake->deliver_frames(1);
    auto key = co_await next(**reader, rig, 1);
    CO_REQUIRE(key && std::holds_alternative<vh::Frame>(key->head));
    // The screen stops changing: tiles come until every readable block of the frame is covered.
    const FakeFrame frame(1280, 720, 0);
    Picture composite = net_testing::picture_of(frame);
    const Picture want = composite;
    std::fill(composite.rgb.begin(), composite.rgb.end(), 0);
    uint64_t covered = 0;
    const uint64_t readable = 1280 * 720 - 256 * 64;  // all cells but the one holding the hidden area
    while (covered < readable) {
      auto m = co_await next(**reader, rig, 1);
      CO_REQUIRE(m && std::holds_alternative<vh::Tiles>(m->head));
      const auto& t = std::get<vh::Tiles>(m->head);
      for (const auto& h : t.tiles) {
        EXPECT_TRUE(h.rect.intersection(hidden).empty());
        covered += h.rect.area();
      }
      CO_REQUIRE(net_testing::paint_tiles(composite, t, m->payload));
    }
    EXPECT_EQ(covered, readable);
    rig.fake->set_unreadable(std::nullopt);
    auto late = co_await next(**reader, rig, 1);
    CO_REQUIRE(late && std::holds_alternative<vh::Tiles>(late->head));
    const auto& t = std::get<vh::Tiles>(late->head);
    CO_REQUIRE(t.tiles.size() == 1u);
    EXPECT_EQ(t.tiles[0].rect, (pf::Rect{256, 64, 256, 64}));
    CO_REQUIRE(net_testing::paint_tiles(composite, t, late->payload));
    EXPECT_EQ(composite, want);
    rig.end();
  }));
}

// Without the mend this hangs: the run time joins a pipeline thread blocked on a full queue that only it drains.
TEST(PipelineSession, UnwatchReturnsWhileTheVideoQueueIsFullAndTheSessionStillAnswers) {
  ASSERT_TRUE(run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        Rig rig;
        // The phone's stream window is tiny and the host buffers little beyond it: the sender task soon waits.
        rig.phone_options.transport.stream_receive_window = 256;
        rig.host_transport.send_window = 1024;
        CO_REQUIRE(co_await rig.open(io));
        rig.apply(pm::Watch{1, 640, 360, 120});
        CO_REQUIRE(co_await rig.capturing());
        // The phone reads nothing; every Refresh empties the unacknowledged sends, so frames keep coming.
        for (int i = 0; i < 80; ++i) {
          rig.fake->deliver_frames(1);
          rig.apply(pm::Refresh{1});
          co_await net_testing::sleep_for(10ms);
        }
        {
          // A hang here would freeze the run time for good: a generous guard ends the program with a message.
          std::mutex mu;
          std::condition_variable cv;
          bool returned = false;
          std::thread guard([&] {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 60s, [&] { return returned; })) {
              std::fprintf(stderr, "Unwatch no volvió: el hilo del monitor espera sitio en la cola de video\n");
              std::abort();
            }
          });
          rig.apply(pm::Unwatch{1});
          {
            std::lock_guard lock(mu);
            returned = true;
          }
          cv.notify_all();
          guard.join();
        }
        rig.apply(pm::Ping{5});
        auto pong = co_await within(rig.control->recv(), 10s);
        CO_REQUIRE(pong && *pong);
        EXPECT_EQ(**pong, msg::HostMsg(hm::Pong{5}));
        EXPECT_TRUE(rig.session->pipelines.empty());
        rig.end();
      },
      60s));
}

// The pacer times a frame from when it is ready to go, not from before its encoding: a slow encoder is no queue in
// the network (the round trip it measures would hold every encoder's stall, and the rate would fall for it).
TEST(PipelineSession, ThePacerTimesAFrameFromTheEndOfItsEncoding) {
  ASSERT_TRUE(run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        Rig rig;
        auto times = std::make_shared<net_testing::EncodeTimes>();
        times->stall = [](uint64_t) { return std::chrono::microseconds(150'000); };
        rig.platform = net_testing::x264_platform(rig.fake, times);
        CO_REQUIRE(co_await rig.open(io));
        rig.apply(pm::Watch{1, 320, 180, 30});
        auto reader = co_await within(rig.phone->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        CO_REQUIRE(co_await next(**reader, rig, 1, false));  // Open
        CO_REQUIRE(co_await rig.capturing());
        rig.fake->deliver_frames(1);
        auto frame = co_await next(**reader, rig, 1, false);
        CO_REQUIRE(frame && std::holds_alternative<vh::Frame>(frame->head));
        const auto records = times->records();
        CO_REQUIRE(records.size() == 1u);
        std::optional<uint64_t> sent_us;
        co_await pipeline_until([&] {
          std::lock_guard lock(rig.session->pacer_mu);
          const auto& d = rig.session->pacer.displays.at(1);
          if (!d.sent.empty()) sent_us = d.sent.back().t_us;
          return sent_us.has_value();
        });
        CO_REQUIRE(sent_us);
        // The pacer's clock counts microseconds of the steady clock from its own origin; the encoders' log has the
        // steady clock's nanoseconds.
        const uint64_t origin = net_testing::steady_ns() - framed::mono_us(base::system_clock()) * 1000;
        EXPECT_GE(*sent_us * 1000 + origin + 2000, records[0].end_ns)
            << "el envío se cuenta " << (records[0].end_ns - *sent_us * 1000 - origin) / 1'000'000
            << " ms antes del fin de la compresión";
        rig.end();
      },
      120s));
}

// libx264 behind the fake capture: the phone decodes the video, and once the screen stops the tiles make the
// composite exact. When encoding is slow, a refine batch cut before the next frame comes back after it: the blocks
// of the cells that frame changed must be refined again, or the rest of those cells stays lossy for good.
TEST(PipelineSession, X264VideoDecodesCloseToTheFrameAndRefinementMakesItExact) {
  ASSERT_TRUE(run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        Rig rig;
        rig.platform = net_testing::x264_platform(rig.fake);
        CO_REQUIRE(co_await rig.open(io));
        rig.apply(pm::Watch{1, 1280, 720, 30});
        auto reader = co_await within(rig.phone->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        auto open = co_await next(**reader, rig, 1);
        CO_REQUIRE(open);
        EXPECT_EQ(open->head, video::StreamHead(vh::Open{1, Codec::H264, 1280, 720}));
        CO_REQUIRE(co_await rig.capturing());
        net_testing::H264Decoder decoder;
        net_testing::Composite composite;
        // Frames of the moving screen, with tiles of the areas that settled meanwhile.
        auto take = [&](VideoMessage& m) -> bool {
          if (auto* t = std::get_if<vh::Tiles>(&m.head))
            return composite.on_tiles(*t, m.payload, 1280, 720).has_value();
          const auto& f = std::get<vh::Frame>(m.head);
          auto pic = decoder.decode(m.payload);
          if (!pic) return false;
          composite.on_frame(std::move(*pic), f.key, f.dirty);
          return true;
        };
        for (uint64_t index = 0; index < 3; ++index) {
          rig.fake->deliver_frames(1);
          for (;;) {
            auto m = co_await next(**reader, rig, 1);
            CO_REQUIRE(m && take(*m));
            if (std::holds_alternative<vh::Frame>(m->head)) break;
          }
          EXPECT_GE(net_testing::psnr(net_testing::picture_of(FakeFrame(1280, 720, index)), composite.picture()), 30.0)
              << index;
        }
        const Picture want = net_testing::picture_of(FakeFrame(1280, 720, 2));
        // Tiles arrive until the composite is exact (the fake frame is text-like: no photo cells).
        for (int batches = 0; composite.picture() != want && batches < 50; ++batches) {
          auto m = co_await next(**reader, rig, 1);
          CO_REQUIRE(m && std::holds_alternative<vh::Tiles>(m->head) && take(*m));
        }
        EXPECT_TRUE(composite.picture() == want);
        rig.end();
      },
      180s));
}

}  // namespace

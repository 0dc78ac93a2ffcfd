// quonix-host: a phone-link host for trying the link by hand, or a phone to pair and talk with one.
//
//   quonix-host [--platform fake|linux] [--dir DIR] [--port N] [--name TEXT] [--no-announce] [--mocap fake|v4l2]
//   quonix-host --phone ADDRESS:PORT [--phone-dir DIR] [--name TEXT] [--audio FILE.wav] [--start-mocap]
//               [--watch ID --dump DIR]
//
// As a host it prints each event as one line (the variant's name, then key=value fields, texts quoted and
// escaped) and stops on SIGINT or SIGTERM. With --mocap a phone's motion capture runs a session on a fake camera
// (a scene with tag 42 and two spheres) or on the V4L2 cameras, remembering cameras in "mocap.json" in the data
// directory, and each status of the session is printed as a line "Mocap ...". On the fake platform the video
// encoder is the real one (libx264), fed by the fake capture.
//
// As a phone it pairs with the code typed on standard input when the host does not know it yet, opens a display
// session (or, with --start-mocap, a motion-capture session) and prints each message of the host as one line.
// With --audio it also asks for the host's sound and decodes the audio datagrams into FILE.wav (16-bit PCM,
// 48 kHz stereo), written out when the session ends. With --watch it watches that display (H.264 or tiles),
// acknowledges every video message and, with --dump, writes what it would show (the decoded video with the
// tiles over it) as DIR/monitor-ID-NNNN.png once a second.
// Built with the tests; not part of the application.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "kelpo/testing/light_scene.hpp"
#include "phone/mocap.hpp"
#include "quon_os/camera.hpp"
#include "quon_os/data_dir.hpp"
#include "quon_os/testing/fake_camera.hpp"
#include "quon_os/x11/platform.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/testing/phone_pairing.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/opus_decoder.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/pictures.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"
#include "quon_remote_net/tls.hpp"
#include "vorta/mocap.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
using namespace quon_remote_net;
using namespace asio::experimental::awaitable_operators;

struct Options {
  std::string platform = "fake";
  std::optional<fs::path> dir;
  uint16_t port = 47820;
  std::optional<std::string> name;
  bool announce = true;
  std::optional<std::string> mocap;
  std::optional<std::string> phone;
  fs::path phone_dir = "quonix-phone";
  std::optional<fs::path> audio;
  bool start_mocap = false;
  std::optional<uint32_t> watch;
  std::optional<fs::path> dump;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "quonix-host: %.*s\n"
               "uso: quonix-host [--platform fake|linux] [--dir DIR] [--port N] [--name TEXTO] [--no-announce]\n"
               "                 [--mocap fake|v4l2]\n"
               "     quonix-host --phone DIRECCIÓN:PUERTO [--phone-dir DIR] [--name TEXTO] [--audio ARCHIVO.wav]\n"
               "                 [--start-mocap] [--watch ID --dump DIR]\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(fmt::format("falta el valor de {}", a));
      return argv[++i];
    };
    if (a == "--platform") {
      o.platform = value();
      if (o.platform != "fake" && o.platform != "linux") usage("--platform es fake o linux");
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long p = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p > 65535) usage("--port es un número de 0 a 65535");
      o.port = static_cast<uint16_t>(p);
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--no-announce") {
      o.announce = false;
    } else if (a == "--mocap") {
      o.mocap = value();
      if (o.mocap != "fake" && o.mocap != "v4l2") usage("--mocap es fake o v4l2");
    } else if (a == "--start-mocap") {
      o.start_mocap = true;
    } else if (a == "--phone") {
      o.phone = value();
    } else if (a == "--phone-dir") {
      o.phone_dir = value();
    } else if (a == "--audio") {
      o.audio = value();
    } else if (a == "--watch") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long id = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || id > UINT32_MAX) usage("--watch es el número de un monitor");
      o.watch = static_cast<uint32_t>(id);
    } else if (a == "--dump") {
      o.dump = value();
    } else {
      usage(fmt::format("opción desconocida {}", host::escape_text(a)));
    }
  }
  return o;
}

// One line on standard output, written at once so that threads never interleave.
void print_line(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

fs::path default_dir() { return quon_os::data_dir(); }

// ---- host ----

// The fake camera of --mocap fake: access granted, 640 x 480 at up to 60 frames a second, exposure controls, a
// scene with tag 42 and a magenta and a cyan sphere.
std::shared_ptr<quon_os::camera::Backend> fake_cameras() {
  auto scene = std::make_shared<kelpo::testing::LightScene>();
  scene->spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
  scene->exposure = 32;
  scene->tags = {{42, {{{20.0, 20.0}, {120.0, 20.0}, {120.0, 120.0}, {20.0, 120.0}}}}};
  quon_os::testing::FakeCamera::Device d;
  d.info = {"Cámara de prueba", "0x00000001cafe0001", true};
  d.formats = {{640, 480, {{5, 60}}}};
  d.exposure = quon_os::camera::ExposureInfo{1, 10000, 100, quon_os::camera::EXPOSURE_APERTURE_PRIORITY};
  d.draw = [scene](uint64_t, uint32_t w, uint32_t h, const std::optional<quon_os::camera::ExposureInfo>&) {
    if (w != scene->width || h != scene->height) return std::vector<uint8_t>(size_t{w} * h * 4, 0);
    return scene->frame();  // one camera thread at a time draws
  };
  return std::make_shared<quon_os::testing::FakeCamera>(std::vector{d});
}

std::string mocap_status_line(const quon_app_lib::mocap::Status& s) {
  auto text = [](const std::optional<std::string>& t) {
    return t ? "\"" + host::escape_text(*t) + "\"" : std::string("none");
  };
  return fmt::format("Mocap step={} camera={} fps={} seeing={} views={}", text(s.step), text(s.camera), s.fps, s.seeing,
                     s.views);
}

int run_host(const Options& o) {
  std::shared_ptr<quon_remote::platform::Platform> platform;
  std::shared_ptr<quon_remote::testing::FakePlatform> fake;
  if (o.platform == "fake") {
    fake = std::make_shared<quon_remote::testing::FakePlatform>();
    platform = quon_remote_net::testing::x264_platform(fake);
  } else {
    platform = quon_os::platform();
  }

  // SIGINT and SIGTERM are taken by sigwait below, in no other thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  host::HostConfig c;
  c.dir = o.dir ? *o.dir : default_dir();
  c.name = o.name;
  c.port = o.port;
  c.announce = o.announce;

  // Used by detached threads: never destroyed.
  std::shared_ptr<const quon_app_lib::mocap::Env> mocap;
  if (o.mocap) {
    auto env = std::make_shared<quon_app_lib::mocap::Env>();
    env->state = std::make_shared<quon_app_lib::mocap::State>();
    env->cameras = *o.mocap == "fake" ? fake_cameras() : std::shared_ptr(quon_os::camera::v4l2_backend());
    env->saved_cameras = c.dir / "mocap.json";
    env->emit_status = [](const quon_app_lib::mocap::Status& s) { print_line(mocap_status_line(s)); };
    env->clock = &base::system_clock();
    env->mono_us = [] { return std::optional<uint64_t>(framed::mono_us(base::system_clock())); };
    mocap = env;
  }
  auto h = host::start(c, platform, [mocap](host::HostEvent e) {
    print_line(host::describe(e));
    if (auto* m = std::get_if<host::MocapStarted>(&e); m && mocap)
      quon_app_lib::mocap::phone_wants(mocap, m->name, m->channel);
  });
  if (!h) {
    std::fprintf(stderr, "quonix-host: %s\n", host::escape_text(h.error().message).c_str());
    return 1;
  }

  // The fake platform delivers frames at 30 per second and audio every 5 ms from threads of its own.
  std::atomic<bool> running{true};
  std::vector<std::thread> feeders;
  if (fake) {
    feeders.emplace_back([&] {
      auto next = std::chrono::steady_clock::now();
      while (running.load()) {
        fake->deliver_frames(1);
        next += std::chrono::microseconds(33'333);
        std::this_thread::sleep_until(next);
      }
    });
    feeders.emplace_back([&] {
      auto next = std::chrono::steady_clock::now();
      while (running.load()) {
        fake->deliver_audio(1);
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
      }
    });
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  h->stop();
  running.store(false);
  for (auto& t : feeders) t.join();
  return 0;
}

// ---- phone ----

std::string bytes_text(const std::vector<uint8_t>& b) { return fmt::format("{} B", b.size()); }

std::string host_msg_line(const msg::HostMsg& m) {
  struct Line {
    std::string operator()(const hm::Hello& x) const {
      std::string addrs;
      for (const auto& a : x.addrs) addrs += (addrs.empty() ? "" : ",") + a;
      return fmt::format("Hello version={} name=\"{}\" os={} paired={} addrs=\"{}\" virtual_displays={}", x.version,
                         host::escape_text(x.name), x.os, x.paired, host::escape_text(addrs), x.virtual_displays);
    }
    std::string operator()(const hm::PairPrompt&) const { return "PairPrompt"; }
    std::string operator()(const hm::PairReply& x) const { return "PairReply msg=" + bytes_text(x.msg); }
    std::string operator()(const hm::PairDone&) const { return "PairDone"; }
    std::string operator()(const hm::PairError& x) const { return fmt::format("PairError code={}", x.code); }
    std::string operator()(const hm::Displays& x) const {
      return fmt::format("Displays count={} can_add={}", x.displays.size(), x.can_add);
    }
    std::string operator()(const hm::CursorShape& x) const {
      return fmt::format("CursorShape shape={} size={}x{}", x.shape, x.pixel_width, x.pixel_height);
    }
    std::string operator()(const hm::CursorShapeRef& x) const {
      return fmt::format("CursorShapeRef shape={}", x.shape);
    }
    std::string operator()(const hm::Clipboard& x) const {
      return fmt::format("Clipboard text=\"{}\"", host::escape_text(x.text));
    }
    std::string operator()(const hm::Pong& x) const { return fmt::format("Pong value={}", x.value); }
    std::string operator()(const hm::Bye& x) const { return fmt::format("Bye reason={}", static_cast<int>(x.reason)); }
    std::string operator()(const hm::AudioFormat& x) const {
      return fmt::format("AudioFormat sample_rate={} channels={} frame_samples={}", x.sample_rate, x.channels,
                         x.frame_samples);
    }
    std::string operator()(const hm::AudioStopped&) const { return "AudioStopped"; }
    std::string operator()(const hm::CaptureFailed& x) const {
      return fmt::format("CaptureFailed display={}", x.display);
    }
    std::string operator()(const hm::Modes& x) const {
      return fmt::format("Modes display={} count={}", x.display, x.modes.size());
    }
    std::string operator()(const hm::MocapOut& x) const { return "MocapOut data=" + bytes_text(x.data); }
  };
  return std::visit(Line{}, m);
}

// A motion-capture message as one line: its kind and the fields a person checks.
struct MocapLine {
  std::string operator()(const vorta::mocap::Hello& x) const {
    return fmt::format("Hello version={} language=\"{}\" platform=\"{}\"", x.version, host::escape_text(x.language),
                       host::escape_text(x.platform));
  }
  std::string operator()(const vorta::mocap::Seeing& x) const { return fmt::format("Seeing state={}", x.state); }
  std::string operator()(const vorta::mocap::Pong& x) const { return fmt::format("Pong ping={}", x.ping); }
  std::string operator()(const vorta::mocap::Step& x) const { return fmt::format("Step code={}", x.code); }
  std::string operator()(const vorta::mocap::TagMode& x) const {
    return fmt::format("TagMode on={} focal={}", x.on, x.focal ? fmt::format("{}", *x.focal) : "none");
  }
  std::string operator()(const vorta::mocap::ShowLight& x) const {
    return fmt::format("ShowLight ask={} color={}", x.ask,
                       x.color ? fmt::format("{},{},{}", (*x.color)[0], (*x.color)[1], (*x.color)[2]) : "none");
  }
  std::string operator()(const vorta::mocap::Tags& x) const {
    std::string ids;
    for (const auto& t : x.tags) ids += (ids.empty() ? "" : ",") + std::to_string(t.id);
    return fmt::format("Tags counter={} size={}x{} ids={}", x.counter, x.width, x.height, ids.empty() ? "none" : ids);
  }
  std::string operator()(const vorta::mocap::Sightings& x) const {
    return fmt::format("Sightings counter={} bytes={}", x.counter, x.payload.size());
  }
  template <class T>
  std::string operator()(const T&) const {
    return "other";
  }
};

std::string mocap_line(const std::vector<uint8_t>& bytes) {
  const auto m = vorta::mocap::Message::decode(bytes);
  if (!m) return fmt::format("undecodable size={}", bytes.size());
  return std::visit(MocapLine{}, m->kind);
}

quic::Task<void> print_datagrams(std::shared_ptr<quon_remote_net::testing::TestPhone> phone) {
  while (auto d = co_await phone->read_datagram()) print_line("Datagram " + mocap_line(*d));
}

std::optional<quic::SocketAddress> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (ec || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return quic::SocketAddress{ip, static_cast<uint16_t>(port)};
}

// The phone's certificate, kept in `dir` ("phone.der", "phone.key") so that the host knows it next time.
quon_remote_net::testing::TestCert phone_certificate(const fs::path& dir) {
  const auto der = base::read_file(dir / "phone.der");
  const auto key = base::read_file(dir / "phone.key");
  if (der && key)
    return {std::vector<uint8_t>(der->begin(), der->end()), std::vector<uint8_t>(key->begin(), key->end())};
  const auto now = static_cast<int64_t>(std::time(nullptr));
  auto cert = quon_remote_net::testing::self_signed("quonix-host phone", now - 60, now + 10LL * 365 * 86'400);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const bool saved =
      base::write_file_atomic(dir / "phone.der",
                              std::string_view(reinterpret_cast<const char*>(cert.der.data()), cert.der.size())) &&
      base::write_file_atomic(dir / "phone.key",
                              std::string_view(reinterpret_cast<const char*>(cert.key.data()), cert.key.size()), 0600);
  if (!saved) std::fprintf(stderr, "quonix-host: no se pudo guardar el certificado del teléfono en %s\n", dir.c_str());
  return cert;
}

// A WAV file of 16-bit PCM at 48,000 Hz stereo; the sizes in its header are written when it is closed.
class WavFile {
 public:
  explicit WavFile(const fs::path& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (f_) write_header(0);
  }
  ~WavFile() {
    if (!f_) return;
    if (std::fseek(f_, 0, SEEK_SET) == 0) write_header(data_bytes_);
    std::fclose(f_);
  }
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  explicit operator bool() const { return f_ != nullptr; }

  void append(const std::vector<float>& samples) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    for (float v : samples) {
      const float c = std::isnan(v) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, v));
      const auto s = static_cast<int16_t>(std::lround(c * 32767.0f));
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    // Stops growing before the sizes of the header would overflow.
    if (out.size() > UINT32_MAX - 36 - data_bytes_) return;
    data_bytes_ += static_cast<uint32_t>(std::fwrite(out.data(), 1, out.size(), f_));
  }

 private:
  void write_header(uint32_t data_bytes) {
    std::vector<uint8_t> h;
    auto text = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
      h.push_back(static_cast<uint8_t>(v));
      h.push_back(static_cast<uint8_t>(v >> 8));
    };
    text("RIFF");
    u32(36 + data_bytes);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(48'000);
    u32(48'000 * 4);
    u16(4);
    u16(16);
    text("data");
    u32(data_bytes);
    std::fwrite(h.data(), 1, h.size(), f_);
  }
  std::FILE* f_;
  uint32_t data_bytes_ = 0;
};

// Decodes every audio datagram of `connection` into `wav` until the connection ends.
quic::Task<void> record_audio(quic::Connection connection, std::shared_ptr<WavFile> wav) {
  quon_remote_net::testing::AudioDecoder decoder;
  for (;;) {
    auto d = co_await connection.read_datagram();
    if (!d) co_return;
    auto m = quon_remote::wire::decode_as<msg::HostDatagram>(*d);
    if (!m) continue;
    if (const auto* a = std::get_if<msg::host_datagram::Audio>(&*m)) wav->append(decoder.decode(a->data));
  }
}

quic::Task<std::optional<std::string>> read_line(asio::posix::stream_descriptor& in, std::string& buffer) {
  asio::error_code ec;
  const size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  co_return line;
}

// Reads the watched display's video stream, acknowledging each message, and writes the composite to `dir`
// once a second.
quic::Task<void> watch_video(quon_remote_net::testing::TestPhone* p, uint32_t display, std::optional<fs::path> dir) {
  namespace vh = quon_remote::video::stream_head;
  auto reader = co_await p->accept_video();
  if (!reader) co_return;
  quon_remote_net::testing::H264Decoder decoder;
  quon_remote_net::testing::Composite composite;
  uint16_t width = 0, height = 0;
  bool shown = false;
  uint32_t written = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    auto m = co_await reader->next();
    if (!m) {
      print_line(fmt::format("video: {}", host::escape_text(m.error())));
      co_return;
    }
    if (!*m) co_return;
    const auto& v = **m;
    uint32_t seq = 0;
    if (const auto* o = std::get_if<vh::Open>(&v.head)) {
      width = o->width;
      height = o->height;
      print_line(fmt::format("Open display={} codec={} width={} height={}", o->display, msg::codec_name(o->codec),
                             o->width, o->height));
    } else if (const auto* f = std::get_if<vh::Frame>(&v.head)) {
      seq = f->seq;
      if (auto pic = decoder.decode(v.payload)) {
        composite.on_frame(std::move(*pic), f->key, f->dirty);
        shown = true;
      }
    } else if (const auto* t = std::get_if<vh::Tiles>(&v.head)) {
      seq = t->seq;
      shown = composite.on_tiles(*t, v.payload, width, height).has_value() || shown;
    }
    if (seq != 0) {
      const msg::PhoneMsg ack = pm::Ack{display, seq};
      co_await p->send(ack);
    }
    const auto now = std::chrono::steady_clock::now();
    if (dir && shown && now - last >= std::chrono::seconds(1)) {
      last = now;
      const auto png = quon_remote_net::testing::encode_png(composite.picture());
      const fs::path file = *dir / fmt::format("monitor-{}-{:04}.png", display, written++);
      if (auto ok =
              base::write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
          !ok) {
        print_line(fmt::format("dump: {}", host::escape_text(ok.error().message)));
      }
    }
  }
}

quic::Task<void> print_messages(quon_remote_net::testing::TestPhone* p) {
  while (auto m = co_await p->read_host_msg()) print_line(host_msg_line(*m));
}

quic::Task<int> play_phone(quic::SocketAddress desktop, const Options* o, int* result) {
  auto ex = co_await asio::this_coro::executor;
  const auto cert = phone_certificate(o->phone_dir);
  quon_remote_net::testing::PhoneOptions opts;
  opts.chain = std::vector<std::vector<uint8_t>>{cert.der};
  opts.key = cert.key;
  auto p = co_await quon_remote_net::testing::TestPhone::connect(ex, desktop, opts);
  if (!p) {
    std::fprintf(stderr, "quonix-host: sin conexión: %s\n", host::escape_text(p.error().to_string()).c_str());
    co_return * result = 1;
  }
  if (!co_await p->open_control()) co_return * result = 1;
  pm::Hello hello_msg;
  hello_msg.version = msg::PROTOCOL_VERSION;
  hello_msg.app = "android/quonix-host";
  hello_msg.name = o->name.value_or("quonix-host");
  hello_msg.codecs = {msg::Codec::H264, msg::Codec::Tiles};
  const msg::PhoneMsg hello = hello_msg;
  if (!co_await p->send(hello)) co_return * result = 1;
  auto first = co_await p->read_host_msg();
  if (!first) co_return * result = 1;
  print_line(host_msg_line(*first));
  const auto* host_hello = std::get_if<hm::Hello>(&*first);
  if (!host_hello) co_return * result = 1;

  if (!host_hello->paired) {
    asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
    std::string buffer;
    for (bool paired = false; !paired;) {
      const msg::PhoneMsg pair = pm::Pair{};
      co_await p->send(pair);
      auto prompt = co_await p->read_host_msg();
      if (!prompt) co_return * result = 1;
      print_line(host_msg_line(*prompt));
      if (!std::holds_alternative<hm::PairPrompt>(*prompt)) co_return * result = 1;
      std::fprintf(stderr, "código que muestra el computador: ");
      std::fflush(stderr);
      auto line = co_await read_line(in, buffer);
      if (!line) co_return * result = 1;
      std::string code;
      for (char ch : *line) {
        if (ch >= '0' && ch <= '9') code += ch;
      }
      quon_remote::pairing::Context context{};
      const auto exp = p->exporter();
      const auto desk = p->desktop_fingerprint();
      if (!exp || !desk) co_return * result = 1;
      const auto mine = tls::fingerprint(cert.der);
      std::copy(exp->begin(), exp->end(), context.begin());
      std::copy(mine.begin(), mine.end(), context.begin() + 32);
      std::copy(desk->begin(), desk->end(), context.begin() + 64);
      quon_remote::testing::PhonePairing side(code, context);
      const msg::PhoneMsg start = pm::PairStart{msg::Bytes(side.message().begin(), side.message().end())};
      co_await p->send(start);
      auto reply = co_await p->read_host_msg();
      if (!reply) co_return * result = 1;
      print_line(host_msg_line(*reply));
      const auto* r = std::get_if<hm::PairReply>(&*reply);
      if (!r) continue;
      const auto mac = side.on_reply(r->msg);
      if (!mac) continue;
      const msg::PhoneMsg confirm = pm::PairConfirm{*mac};
      co_await p->send(confirm);
      auto done = co_await p->read_host_msg();
      if (!done) co_return * result = 1;
      print_line(host_msg_line(*done));
      if (const auto* d = std::get_if<hm::PairDone>(&*done)) {
        paired = side.host_confirmed(d->mac);
        print_line(fmt::format("PairDone verified={}", paired));
        if (!paired) co_return * result = 1;
      }
    }
  }

  if (o->start_mocap) {
    const msg::PhoneMsg start = pm::StartMocap{};
    co_await p->send(start);
    auto phone = std::make_shared<quon_remote_net::testing::TestPhone>(std::move(*p));
    asio::co_spawn(ex, print_datagrams(phone), asio::detached);
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      const msg::PhoneMsg bye = pm::Bye{};
      asio::co_spawn(ex, phone->send(bye), asio::detached);
    });
    while (auto m = co_await phone->read_host_msg()) {
      if (const auto* out = std::get_if<hm::MocapOut>(&*m))
        print_line("MocapOut " + mocap_line(out->data));
      else
        print_line(host_msg_line(*m));
    }
    signals.cancel();
    phone->close(0, "bye");
    co_return * result = 0;
  }

  const msg::PhoneMsg max = pm::MaxDisplays{1};
  co_await p->send(max);
  if (o->audio) {
    auto wav = std::make_shared<WavFile>(*o->audio);
    if (!*wav) {
      std::fprintf(stderr, "quonix-host: no se pudo crear %s\n", o->audio->c_str());
      co_return * result = 1;
    }
    asio::co_spawn(ex, record_audio(p->connection(), std::move(wav)), asio::detached);
    const msg::PhoneMsg audio = pm::Audio{{msg::AudioCodec::Opus}};
    co_await p->send(audio);
  }
  if (o->watch) {
    if (o->dump) {
      std::error_code ec;
      fs::create_directories(*o->dump, ec);
    }
    // The display at its own size (a request never scales it up), 30 frames a second.
    const msg::PhoneMsg watch = pm::Watch{*o->watch, 4096, 4096, 30};
    co_await p->send(watch);
  }
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    const msg::PhoneMsg bye = pm::Bye{};
    asio::co_spawn(ex, p->send(bye), asio::detached);
  });
  if (o->watch) {
    // The video ends with the connection, which the host closes after the session's Bye.
    co_await (print_messages(&*p) && watch_video(&*p, *o->watch, o->dump));
  } else {
    co_await print_messages(&*p);
  }
  signals.cancel();
  co_return * result = 0;
}

int run_phone(const Options& o) {
  if (o.dump && !o.watch) usage("--dump va con --watch");
  const auto desktop = parse_address(*o.phone);
  if (!desktop) usage("--phone es una dirección IP numérica y un puerto (192.168.1.5:47820, [fe80::1]:47820)");
  asio::io_context io(1);
  int result = 1;
  asio::co_spawn(io, play_phone(*desktop, &o, &result), asio::detached);
  io.run();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  return o.phone ? run_phone(o) : run_host(o);
}

// quonix-host as a phone: dials a host, pairs with the code typed on standard input when the host does not know
// it yet, then opens a display session (watching a display, recording the sound) or a motion-capture session and
// prints each message of the host as one line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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
#include "quon_remote/msg.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/opus_decoder.hpp"
#include "quon_remote_net/testing/pairing.hpp"
#include "quon_remote_net/testing/pictures.hpp"
#include "quon_remote_net/tls.hpp"
#include "tool.hpp"

namespace quonix_host {

namespace fs = std::filesystem;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace quic = quon_remote_net::quic;
namespace host = quon_remote_net::host;
namespace tls = quon_remote_net::tls;
namespace framed = quon_remote_net::framed;
using namespace asio::experimental::awaitable_operators;

namespace {

// Plays the phone's side of a connection from one coroutine, play_phone, in a fixed order:
// certificate, connection, control stream, Hello, pairing if the host asks for it, then a
// motion-capture or a display session. In a display session, separate coroutines read the control
// messages, the video stream and the audio datagrams, all on the one thread that run_phone lends
// to the io_context. Messages of the host become text through host_msg_line. The program's status
// travels back through a pointer to a variable of run_phone.
std::string bytes_text(const std::vector<uint8_t>& b) { return fmt::format("{} B", b.size()); }

}  // namespace

// The visitor has no catch-all, so a new kind of host message does not compile until it gets a
// line here. mocap.cpp uses this function too, which is why it stands outside the unnamed
// namespace.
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

namespace {

// Splits at the last colon, because an IPv6 address has colons of its own: "[fe80::1]:47820" gives
// "[fe80::1]" and 47820. Only numeric addresses pass; names are not looked up.
std::optional<quic::SocketAddress> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  // make_address wants the address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // The port must be followed by the end of the text and fit 16 bits before the cast: "47820x"
  // stops at the x, an empty port reads as 0, and 70000 is too large.
  if (ec || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return quic::SocketAddress{ip, static_cast<uint16_t>(port)};
}

// The phone's certificate, kept in `dir` ("phone.der", "phone.key") so that the host knows it next time; a new
// one is valid from a minute before `clock`'s wall time.
quon_remote_net::testing::TestCert phone_certificate(const fs::path& dir, base::Clock& clock) {
  const auto der = base::read_file(dir / "phone.der");
  const auto key = base::read_file(dir / "phone.key");
  // Certificate and key only work as a pair. If either file is missing, both are made anew, and
  // the host sees a phone it has not paired with.
  if (der && key)
    return {std::vector<uint8_t>(der->begin(), der->end()), std::vector<uint8_t>(key->begin(), key->end())};
  const auto now = static_cast<int64_t>(base::unix_seconds(clock));
  auto cert = quon_remote_net::testing::self_signed("quonix-host phone", now - 60, now + 10LL * 365 * 86'400);
  std::error_code ec;
  // The error is dropped because a directory that could not be made shows up as a failed write
  // just below.
  fs::create_directories(dir, ec);
  // The key is written only once the certificate is saved, and with mode 0600 so that only its
  // owner can read it.
  const bool saved =
      base::write_file_atomic(dir / "phone.der",
                              std::string_view(reinterpret_cast<const char*>(cert.der.data()), cert.der.size())) &&
      base::write_file_atomic(dir / "phone.key",
                              std::string_view(reinterpret_cast<const char*>(cert.key.data()), cert.key.size()), 0600);
  // Not fatal: this run goes on with the certificate in memory, but the next one cannot load the
  // pair and makes another.
  if (!saved) std::fprintf(stderr, "quonix-host: no se pudo guardar el certificado del teléfono en %s\n", dir.c_str());
  return cert;
}

// A WAV file of 16-bit PCM at 48,000 Hz stereo; the sizes in its header are written when it is closed.
class WavFile {
 public:
  explicit WavFile(const fs::path& path) : f_(std::fopen(path.c_str(), "wb")) {
    // Reserves the 44 bytes of the header, so that samples land right after it; the destructor
    // fills in the real size.
    if (f_) write_header(0);
  }
  // Owner: the file, its header completed before it closes.
  ~WavFile() {
    if (!f_) return;
    // The header has the same length whatever the size, so rewriting it at offset 0 leaves the
    // samples untouched.
    if (std::fseek(f_, 0, SEEK_SET) == 0) write_header(data_bytes_);
    std::fclose(f_);
  }
  // A copy would share the FILE pointer, and both destructors would close it.
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  // Callers test this before append, which uses the file without checking it.
  explicit operator bool() const { return f_ != nullptr; }

  // Takes samples with the two channels interleaved, as the header declares, and writes each as
  // two bytes, low byte first.
  void append(const std::vector<float>& samples) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    for (float v : samples) {
      // NaN becomes silence, and the rest is held within -1 to 1 so that the product below fits
      // int16_t.
      const float c = std::isnan(v) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, v));
      // 1.0 gives 32767 and -1.0 gives -32767; 0.5 gives 16383.5, rounded to 16384 (0x4000) and
      // stored as 00 40.
      const auto s = static_cast<int16_t>(std::lround(c * 32767.0f));
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    // Stops growing before the sizes of the header would overflow.
    if (out.size() > UINT32_MAX - 36 - data_bytes_) return;
    // Counts the bytes fwrite really took, so the header stays true to the file after a short
    // write.
    data_bytes_ += static_cast<uint32_t>(std::fwrite(out.data(), 1, out.size(), f_));
  }

 private:
  void write_header(uint32_t data_bytes) {
    std::vector<uint8_t> h;
    // Copies exactly four characters, which is why "fmt " needs its trailing space.
    auto text = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    // Shifting out the low byte first gives the little-endian order of WAV on any machine.
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
      h.push_back(static_cast<uint8_t>(v));
      h.push_back(static_cast<uint8_t>(v >> 8));
    };
    text("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples. One second of
    // sound, 192,000 bytes, gives 192,036.
    u32(36 + data_bytes);
    text("WAVE");
    text("fmt ");
    // The length of the format chunk's body, the six fields that follow.
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(48'000);
    // Bytes a second: 48,000 frames of 4 bytes, two channels of 16 bits each. The block size below
    // is that same 4.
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
  // One decoder serves the whole connection, since Opus carries state from one packet to the next.
  quon_remote_net::testing::AudioDecoder decoder;
  for (;;) {
    auto d = co_await connection.read_datagram();
    // Leaving drops this coroutine's reference to the file; it is the last one, so the WAV header
    // is completed then.
    if (!d) co_return;
    auto m = quon_remote::wire::decode_as<msg::HostDatagram>(*d);
    // A datagram that does not decode is skipped and recording goes on.
    if (!m) continue;
    if (const auto* a = std::get_if<msg::host_datagram::Audio>(&*m)) wav->append(decoder.decode(a->data));
  }
}

// The caller owns `buffer` and passes the same one each time, because a read may take in more than
// one line. With "123\nab" n is 4: the line is "123" and "ab" stays for the next call.
quic::Task<std::optional<std::string>> read_line(asio::posix::stream_descriptor& in, std::string& buffer) {
  asio::error_code ec;
  const size_t n = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                   asio::redirect_error(asio::use_awaitable, ec));
  // End of input counts as an error too, so a last line without a newline is not returned.
  if (ec) co_return std::nullopt;
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  co_return line;
}

// Reads the watched display's video stream, acknowledging each message, and writes the composite to `dir`
// once a second of `clock`.
quic::Task<void> watch_video(quon_remote_net::testing::TestPhone* p, uint32_t display, std::optional<fs::path> dir,
                             base::Clock& clock) {
  namespace vh = quon_remote::video::stream_head;
  auto reader = co_await p->accept_video();
  if (!reader) co_return;
  quon_remote_net::testing::H264Decoder decoder;
  quon_remote_net::testing::Composite composite;
  // Only Open carries the size of the picture; it is kept for the Tiles messages that come later.
  uint16_t width = 0, height = 0;
  bool shown = false;
  uint32_t written = 0;
  uint64_t last = clock.now_ns();
  for (;;) {
    auto m = co_await reader->next();
    // A failed read is reported, whereas the empty message tested next is the plain end of the
    // stream.
    if (!m) {
      print_line(fmt::format("video: {}", host::escape_text(m.error())));
      co_return;
    }
    if (!*m) co_return;
    const auto& v = **m;
    // Stays 0 for a message without a sequence number, such as Open, and then no Ack is sent.
    uint32_t seq = 0;
    if (const auto* o = std::get_if<vh::Open>(&v.head)) {
      width = o->width;
      height = o->height;
      print_line(fmt::format("Open display={} codec={} width={} height={}", o->display, msg::codec_name(o->codec),
                             o->width, o->height));
    } else if (const auto* f = std::get_if<vh::Frame>(&v.head)) {
      seq = f->seq;
      // The decoder may yield no picture for a frame; the frame is acknowledged all the same.
      if (auto pic = decoder.decode(v.payload)) {
        composite.on_frame(std::move(*pic), f->key, f->dirty);
        shown = true;
      }
    } else if (const auto* t = std::get_if<vh::Tiles>(&v.head)) {
      seq = t->seq;
      // on_tiles stands left of the || so that it runs for every message. The other way round, the
      // composite would stop taking tiles once `shown` is true.
      shown = composite.on_tiles(*t, v.payload, width, height).has_value() || shown;
    }
    if (seq != 0) {
      const msg::PhoneMsg ack = pm::Ack{display, seq};
      co_await p->send(ack);
    }
    const uint64_t now = clock.now_ns();
    // Tested only when a message arrives, so a still display writes nothing. `shown` holds back
    // the first file until the composite has a picture.
    if (dir && shown && now - last >= 1'000'000'000) {
      last = now;
      const auto png = quon_remote_net::testing::encode_png(composite.picture());
      // For display 2 the files are monitor-2-0000.png, monitor-2-0001.png and so on; a failed
      // write still uses up its number.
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

// `o`, `result` and `clock` must outlive the coroutine; run_phone keeps the first two in place
// until io.run returns. The status goes through `result` because the detached spawn discards the
// returned value.
quic::Task<int> play_phone(quic::SocketAddress desktop, const Options* o, int* result, base::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  const auto cert = phone_certificate(o->phone_dir, clock);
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
  // Anything but Hello as the host's first message ends the run, since only Hello says whether
  // pairing is needed.
  if (!host_hello) co_return * result = 1;

  if (!host_hello->paired) {
    // The descriptor object closes what it owns when it goes, so it gets a duplicate and standard
    // input itself stays open.
    asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
    // Lives outside the loop so that lines typed ahead survive to the next attempt.
    std::string buffer;
    for (bool paired = false; !paired;) {
      // Each attempt starts with a new Pair, answered by a new prompt; a refused code comes back
      // here.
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
        // Keeps the digits alone, so "123 456" is sent as "123456".
        if (ch >= '0' && ch <= '9') code += ch;
      }
      const auto outcome = co_await quon_remote_net::testing::pair_with_code(
          *p, code, [](const msg::HostMsg& m) { print_line(host_msg_line(m)); });
      if (outcome == quon_remote_net::testing::PairOutcome::Ended) co_return * result = 1;
      if (outcome == quon_remote_net::testing::PairOutcome::Refused) continue;
      // Ended and Refused are already handled, so any outcome but Paired prints verified=false and
      // ends with status 1.
      paired = outcome == quon_remote_net::testing::PairOutcome::Paired;
      print_line(fmt::format("PairDone verified={}", paired));
      if (!paired) co_return * result = 1;
    }
  }

  if (o->start_mocap) {
    // The session takes the phone over: `p` is moved from, and nothing after this may use it.
    co_await mocap_session(std::move(*p));
    co_return * result = 0;
  }

  const msg::PhoneMsg max = pm::MaxDisplays{1};
  co_await p->send(max);
  if (o->audio) {
    auto wav = std::make_shared<WavFile>(*o->audio);
    // Checked before Audio is requested, so a file that cannot be created ends the run without
    // starting any sound.
    if (!*wav) {
      std::fprintf(stderr, "quonix-host: no se pudo crear %s\n", o->audio->c_str());
      co_return * result = 1;
    }
    // The recorder is started before the request goes out and becomes the file's only owner.
    asio::co_spawn(ex, record_audio(p->connection(), std::move(wav)), asio::detached);
    const msg::PhoneMsg audio = pm::Audio{{msg::AudioCodec::Opus}};
    co_await p->send(audio);
  }
  if (o->watch) {
    if (o->dump) {
      std::error_code ec;
      // A failure here is not reported; watch_video then prints a "dump:" line for each file it
      // cannot write.
      fs::create_directories(*o->dump, ec);
    }
    // The display at its own size (a request never scales it up), 30 frames a second.
    const msg::PhoneMsg watch = pm::Watch{*o->watch, 4096, 4096, 30};
    co_await p->send(watch);
  }
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // Says Bye but does not stop the readers below: they finish when the host ends the connection.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        ex,
        [p = &*p]() -> quic::Task<void> {
          const msg::PhoneMsg bye = pm::Bye{};
          co_await p->send(bye);
        },
        asio::detached);
  });
  // Watching needs both readers side by side, and && waits for the two to finish before the status
  // is set.
  if (o->watch) {
    // The video ends with the connection, which the host closes after the session's Bye.
    co_await (print_messages(&*p) && watch_video(&*p, *o->watch, o->dump, clock));
  } else {
    co_await print_messages(&*p);
  }
  // Ends the wait for a signal; the handler then sees an error and sends nothing.
  signals.cancel();
  co_return * result = 0;
}

}  // namespace

int run_phone(const Options& o) {
  if (o.dump && !o.watch) usage("--dump va con --watch");
  // The caller must have set `phone`; it is dereferenced without a test.
  const auto desktop = parse_address(*o.phone);
  if (!desktop) usage("--phone es una dirección IP numérica y un puerto (192.168.1.5:47820, [fe80::1]:47820)");
  // Only this thread runs the context, so the coroutines switch only where they wait and share
  // state without locks.
  asio::io_context io(1);
  // Starts as failure: asio::detached drops an exception that escapes play_phone, and the status
  // is then still 1.
  int result = 1;
  asio::co_spawn(io, play_phone(*desktop, &o, &result, base::system_clock()), asio::detached);
  // Returns once no work is left, which includes the detached recorder, so the sound file is
  // closed by then.
  io.run();
  return result;
}

}  // namespace quonix_host

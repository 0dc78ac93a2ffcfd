// quonix-host's motion capture: on the host, the application's sessions on a fake or the V4L2 cameras; on the
// phone, a motion-capture session whose messages and datagrams are printed.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>

#include "base/clock.hpp"
#include "kelpo/testing/light_scene.hpp"
#include "phone/mocap.hpp"
#include "quon_os/camera.hpp"
#include "quon_os/testing/fake_camera.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote_net/framed.hpp"
#include "tool.hpp"
#include "vorta/mocap.hpp"

namespace quonix_host {

namespace host = quon_remote_net::host;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
using quon_remote_net::testing::TestPhone;

// Builds the motion-capture environment that the host's sessions run on, and plays the phone's
// side of such a session. For the host, mocap_env joins a camera back end, a clock and a status
// callback that prints each status as one line. For the phone, mocap_session asks for motion
// capture, then reads the control stream while a second coroutine reads datagrams. Both readers
// turn payloads into text through mocap_line, so a message looks the same whichever way it came.
std::string host_msg_line(const msg::HostMsg& m);  // phone.cpp

namespace {

// The fake camera of --mocap fake: access granted, 640 x 480 at up to 60 frames a second, exposure controls, a
// scene with tag 42 and a magenta and a cyan sphere.
std::shared_ptr<quon_os::camera::Backend> fake_cameras() {
  auto scene = std::make_shared<kelpo::testing::LightScene>();
  scene->spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
  scene->exposure = 32;
  // The corners go round the outline of a square 100 units on a side (20 to 120 on both axes).
  scene->tags = {{42, {{{20.0, 20.0}, {120.0, 20.0}, {120.0, 120.0}, {20.0, 120.0}}}}};
  quon_os::testing::FakeCamera::Device d;
  d.info = {"Cámara de prueba", "0x00000001cafe0001", true};
  d.formats = {{640, 480, {{5, 60}}}};
  d.exposure = quon_os::camera::ExposureInfo{1, 10000, 100, quon_os::camera::kExposureAperturePriority};
  // The closure holds its own reference to the scene, which therefore lives as long as the camera
  // that draws it.
  d.draw = [scene](uint64_t, uint32_t w, uint32_t h, const std::optional<quon_os::camera::ExposureInfo>&) {
    // A size other than the scene's gives an all-zero picture of four bytes a pixel: 640 x 480
    // takes 1,228,800 bytes. Widening w first keeps the product out of 32-bit arithmetic.
    if (w != scene->width || h != scene->height) return std::vector<uint8_t>(size_t{w} * h * 4, 0);
    return scene->frame();  // one camera thread at a time draws
  };
  return std::make_shared<quon_os::testing::FakeCamera>(std::vector{d});
}

std::string mocap_status_line(const quon_app_lib::mocap::Status& s) {
  // A missing text prints as a bare none, while a camera really called none prints in quotes.
  auto text = [](const std::optional<std::string>& t) {
    return t ? "\"" + host::escape_text(*t) + "\"" : std::string("none");
  };
  return fmt::format("Mocap step={} camera={} fps={} seeing={} views={}", text(s.step), text(s.camera), s.fps, s.seeing,
                     s.views);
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
    // Ids 3 and 42 print as "3,42"; an empty list prints as none, so the field is never blank.
    for (const auto& t : x.tags) ids += (ids.empty() ? "" : ",") + std::to_string(t.id);
    return fmt::format("Tags counter={} size={}x{} ids={}", x.counter, x.width, x.height, ids.empty() ? "none" : ids);
  }
  std::string operator()(const vorta::mocap::Sightings& x) const {
    return fmt::format("Sightings counter={} bytes={}", x.counter, x.payload.size());
  }
  // Overload resolution prefers the exact overloads above, so this catches the remaining kinds. A
  // kind added to the message still compiles and prints as "other" until it gets its own overload.
  template <class T>
  std::string operator()(const T&) const {
    return "other";
  }
};

// Bytes that do not decode become a line with their size instead of an error, so the reading loops
// carry on after them.
std::string mocap_line(const std::vector<uint8_t>& bytes) {
  const auto m = vorta::mocap::Message::decode(bytes);
  if (!m) return fmt::format("undecodable size={}", bytes.size());
  return std::visit(MocapLine{}, m->kind);
}

// Runs detached, so it takes the shared pointer by value: its own reference keeps the phone alive
// while it waits for a datagram.
quon_remote_net::quic::Task<void> print_datagrams(std::shared_ptr<TestPhone> phone) {
  while (auto d = co_await phone->read_datagram()) print_line("Datagram " + mocap_line(*d));
}

}  // namespace

std::shared_ptr<const quon_app_lib::mocap::Env> mocap_env(const std::string& kind, const std::filesystem::path& dir) {
  auto env = std::make_shared<quon_app_lib::mocap::Env>();
  env->state = std::make_shared<quon_app_lib::mocap::State>();
  // Any kind but "fake" selects the V4L2 cameras; the name is not checked here.
  env->cameras = kind == "fake" ? fake_cameras() : std::shared_ptr(quon_os::camera::v4l2_backend());
  env->saved_cameras = dir / "mocap.json";
  env->emit_status = [](const quon_app_lib::mocap::Status& s) { print_line(mocap_status_line(s)); };
  env->clock = &base::system_clock();
  env->mono_us = [] { return std::optional<uint64_t>(quon_remote_net::framed::mono_us(base::system_clock())); };
  return env;
}

quon_remote_net::quic::Task<void> mocap_session(TestPhone p) {
  auto ex = co_await asio::this_coro::executor;
  const msg::PhoneMsg start = pm::StartMocap{};
  co_await p.send(start);
  // The reading loop, the datagram printer and the Bye coroutine all use the phone, hence shared
  // ownership. From here on `p` is moved from and must not be used.
  auto phone = std::make_shared<TestPhone>(std::move(p));
  asio::co_spawn(ex, print_datagrams(phone), asio::detached);
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // A single wait: the first signal sends Bye and leaves the loop below running, which goes on
  // until the host's messages end.
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        ex,
        [phone]() -> quon_remote_net::quic::Task<void> {
          const msg::PhoneMsg bye = pm::Bye{};
          co_await phone->send(bye);
        },
        asio::detached);
  });
  while (auto m = co_await phone->read_host_msg()) {
    // MocapOut is unwrapped here because host_msg_line would print only the size of its data.
    if (const auto* out = std::get_if<hm::MocapOut>(&*m))
      print_line("MocapOut " + mocap_line(out->data));
    else
      print_line(host_msg_line(*m));
  }
  // Completes the pending wait with an error, on which the handler returns without sending Bye.
  signals.cancel();
  phone->close(0, "bye");
}

}  // namespace quonix_host

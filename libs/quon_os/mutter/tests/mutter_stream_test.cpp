// A screen-cast stream's consumer on the PipeWire daemon of the "mutter" fixture, linked to a video source of the
// test's own, with the events PipeWire never sends on its own played by the test.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <thread>

#include "quon_os/mutter/pipewire.hpp"
#include "quon_os/mutter/stream.hpp"
#include "quon_os/mutter/testing/stream_events.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using quon_os::mutter::stream::Stream;
namespace pipewire = quon_os::mutter::pipewire;

// A raw video format param of `format` at `w` x `h`.
const spa_pod* video_format(spa_pod_builder* b, uint32_t id, spa_video_format format, uint32_t w, uint32_t h) {
  spa_rectangle size{w, h};
  spa_fraction rate{0, 1}, top{30, 1};
  spa_pod_frame f;
  spa_pod_builder_push_object(b, &f, SPA_TYPE_OBJECT_Format, id);
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
  spa_pod_builder_add(b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), 0);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
  spa_pod_builder_add(b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&top), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &f));
}

// A video source of the test's own (BGRx 640 x 360) that is never started: a stream linked to it waits, paused,
// for a format and frames that never come.
class IdleSource {
 public:
  IdleSource() {
    pipewire::Lock lock;
    pw_core* core = pipewire::core();
    if (core == nullptr) return;
    stream_.reset(pw_stream_new(core, "quonix-idle-source",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                                  PW_KEY_MEDIA_CLASS, "Video/Source", nullptr)));
    if (!stream_) return;
    pipewire::stream_made();
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[1] = {video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRx, 640, 360)};
    pw_stream_connect(
        stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_ALLOC_BUFFERS),
        params, 1);
  }
  // Its node on the daemon; PW_ID_ANY until the daemon made it.
  uint32_t node() {
    pipewire::Lock lock;
    return stream_ ? pw_stream_get_node_id(stream_.get()) : PW_ID_ANY;
  }

 private:
  quon_os::mutter::stream::StreamPtr stream_;
};

class MutterStream : public quon_os::testing::MutterTest {};

// A link settling on a format the consumer did not offer fails a start that waits for the stream at once, not
// after the wait's whole time.
TEST_F(MutterStream, AFormatOtherThanBgrFailsAWaitingStartAtOnce) {
  IdleSource source;
  ASSERT_TRUE(base::testing::until([&] { return source.node() != PW_ID_ANY; }, 10s)) << "no source node";
  auto s = Stream::connect(source.node(), Stream::Wanted{640, 360, 30});
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(base::testing::until([&] { return (*s)->state() != Stream::State::Connecting; }, 10s));
  ASSERT_EQ((*s)->state(), Stream::State::Paused);

  uint8_t buf[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* rgba = video_format(&b, SPA_PARAM_Format, SPA_VIDEO_FORMAT_RGBA, 640, 360);
  std::thread link([&] {
    std::this_thread::sleep_for(300ms);  // the start below waits by then
    Stream::Callbacks::format(**s, rgba);
  });
  const auto asked = std::chrono::steady_clock::now();
  const auto r = (*s)->wait_streaming(20s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  link.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "el flujo de pantalla no es BGRx ni BGRA");
  EXPECT_LT(waited, 10s) << "the start waited for its whole time";
}

}  // namespace

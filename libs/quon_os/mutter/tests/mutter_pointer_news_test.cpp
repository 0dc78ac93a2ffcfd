// The pointer's news in a screen-cast stream's consumer, against a video source of the test's own on the PipeWire
// daemon of the "mutter" fixture, with its own PipeWire connection and threads as another program would have: a
// source that leads its link and queues each buffer the moment it has one (as Mutter 43 does), and cursor metadata
// crafted to claim more than the room the source gave it.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/unique.hpp"
#include "quon_os/mutter/pipewire.hpp"
#include "quon_os/mutter/stream.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;
using quon_os::mutter::stream::Stream;

constexpr uint32_t kCastSide = 64;  // the source's frames, kCastSide x kCastSide BGRx

using CastStream = base::Unique<pw_stream, pw_stream_destroy>;

// A picture in the cursor metadata, where its headers place it (the offsets of spa_meta_cursor and spa_meta_bitmap).
struct CursorPicture {
  uint32_t bitmap_offset = sizeof(spa_meta_cursor);
  uint32_t offset = sizeof(spa_meta_bitmap);
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t stride = 0;
  uint32_t rgba = 0xFF2060C0;  // every pixel; its bytes, lowest first, are R G B A
};
// One buffer of the source: a frame or the pointer alone, the pointer at (x, 10), with a picture or without.
struct CastBuffer {
  bool frame = false;
  int32_t x = 0;
  std::optional<CursorPicture> picture;
};

// A video source that leads its link with its own PipeWire connection and loop: each queued buffer is a cycle of
// its own, as a screen cast of Mutter 43 queues them.
class LeadingCast {
 public:
  explicit LeadingCast(uint32_t cursor_room) : cursor_room_(cursor_room) {
    pw_init(nullptr, nullptr);
    loop_.reset(pw_thread_loop_new("quon-test-cast", nullptr));
    if (!loop_) return;
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
    if (!context_ || pw_thread_loop_start(loop_.get()) != 0) return;
    Locked lock(*this);
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) return;
    stream_.reset(pw_stream_new(core_.get(), "quonix-test-cast",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                                  PW_KEY_MEDIA_CLASS, "Video/Source", nullptr)));
    if (!stream_) return;
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = [](void* d, pw_stream_state, pw_stream_state state, const char*) {
      static_cast<LeadingCast*>(d)->streaming_ = state == PW_STREAM_STATE_STREAMING;
    };
    events_.param_changed = [](void* d, uint32_t id, const spa_pod* param) {
      if (id == SPA_PARAM_Format && param != nullptr) static_cast<LeadingCast*>(d)->offer_buffers();
    };
    pw_stream_add_listener(stream_.get(), &hook_, &events_, this);
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    spa_rectangle size{kCastSide, kCastSide};
    spa_fraction rate{0, 1}, top{60, 1}, low{1, 1};
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&top, &low, &top), 0);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  }
  ~LeadingCast() {
    if (loop_) {
      {
        Locked lock(*this);
        stream_.reset();
        core_.reset();
      }
      pw_thread_loop_stop(loop_.get());  // no callback runs while the context goes
    }
    context_.reset();
  }

  // Its node on the daemon; PW_ID_ANY until the daemon made it.
  uint32_t node() {
    Locked lock(*this);
    return stream_ ? pw_stream_get_node_id(stream_.get()) : PW_ID_ANY;
  }
  bool streaming() const { return streaming_; }

  // Queues `what`, once a buffer is free; false when none came free.
  bool send(const CastBuffer& what) { return send_together(std::span(&what, 1)); }
  // Queues each of `all` at once, one right after the other (as Mutter queues a frame and the pointer's news), once
  // as many buffers are free; false when they did not come free.
  bool send_together(std::span<const CastBuffer> all) {
    return until([&] {
      Locked lock(*this);
      pw_time t{};
      if (!stream_ || pw_stream_get_time_n(stream_.get(), &t, sizeof(t)) < 0 || t.avail_buffers < all.size())
        return false;
      for (const CastBuffer& what : all) {
        pw_buffer* b = pw_stream_dequeue_buffer(stream_.get());
        if (b == nullptr) return false;
        fill(*b->buffer, what);
        pw_stream_queue_buffer(stream_.get(), b);
      }
      return true;
    });
  }

  // The room each buffer has for the cursor metadata, as the link settled it; 0 before any buffer was queued.
  uint32_t cursor_room() const { return room_; }

 private:
  struct Locked {
    explicit Locked(LeadingCast& c) : loop(c.loop_.get()) { pw_thread_loop_lock(loop); }
    ~Locked() { pw_thread_loop_unlock(loop); }
    pw_thread_loop* loop;
  };

  void offer_buffers() {
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    const spa_pod* params[3] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(16, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(kCastSide * kCastSide * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kCastSide * 4))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                               SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                                                               SPA_PARAM_META_size, SPA_POD_Int(cursor_room_)))};
    pw_stream_update_params(stream_.get(), params, 3);
  }

  void fill(spa_buffer& sb, const CastBuffer& what) {
    spa_data& d = sb.datas[0];
    d.chunk->offset = 0;
    d.chunk->stride = kCastSide * 4;
    d.chunk->size = what.frame ? kCastSide * kCastSide * 4 : 0;
    d.chunk->flags = what.frame ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;  // Mutter's pointer-alone buffers
    if (what.frame && d.data != nullptr) std::memset(d.data, what.x & 0xFF, kCastSide * kCastSide * 4);
    spa_meta* meta = spa_buffer_find_meta(&sb, SPA_META_Cursor);
    if (meta == nullptr || meta->size < sizeof(spa_meta_cursor)) return;
    room_ = meta->size;
    auto* bytes = static_cast<uint8_t*>(meta->data);
    std::memset(bytes, 0, meta->size);
    auto* c = static_cast<spa_meta_cursor*>(meta->data);
    c->id = 1;
    c->position = {what.x, 10};
    c->hotspot = {1, 1};
    if (!what.picture) return;  // the place alone
    const CursorPicture& p = *what.picture;
    c->bitmap_offset = p.bitmap_offset;
    // The bitmap's header and pixels are written where they fit in the room; a claim past it is left as claimed.
    if (size_t{p.bitmap_offset} + sizeof(spa_meta_bitmap) > meta->size) return;
    auto* bm = reinterpret_cast<spa_meta_bitmap*>(bytes + p.bitmap_offset);
    bm->format = SPA_VIDEO_FORMAT_RGBA;
    bm->size = {p.width, p.height};
    bm->stride = p.stride;
    bm->offset = p.offset;
    const size_t stride = p.stride > 0 ? size_t(p.stride) : size_t{p.width} * 4;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        const size_t at = size_t{p.bitmap_offset} + p.offset + y * stride + size_t{x} * 4;
        if (at + 4 <= meta->size) std::memcpy(bytes + at, &p.rgba, 4);
      }
  }

  uint32_t cursor_room_;
  quon_os::mutter::pipewire::LoopPtr loop_;
  quon_os::mutter::pipewire::ContextPtr context_;
  quon_os::mutter::pipewire::CorePtr core_;
  CastStream stream_;
  spa_hook hook_{};
  pw_stream_events events_{};
  std::atomic<bool> streaming_{false};
  std::atomic<uint32_t> room_{0};
};

class MutterPointerNews : public quon_os::testing::MutterTest {
 protected:
  // A consumer linked to `cast`, both streaming.
  std::shared_ptr<Stream> linked(LeadingCast& cast) {
    if (!until([&] { return cast.node() != PW_ID_ANY; }, 10s)) return nullptr;
    auto s = Stream::connect(cast.node(), Stream::Wanted{kCastSide, kCastSide, 60});
    if (!s || !(*s)->wait_streaming(10s) || !until([&] { return cast.streaming(); }, 10s)) return nullptr;
    return *s;
  }
  // Waits until the consumer's pointer is at x.
  static bool arrived(Stream& s, int32_t x) {
    return until([&] { return s.pointer().x == x; }, 5s);
  }
};

CursorPicture cursor_square(uint32_t side, uint32_t rgba) {
  CursorPicture p;
  p.width = p.height = side;
  p.rgba = rgba;
  return p;
}
CastBuffer cast_frame(int32_t x, std::optional<CursorPicture> p = std::nullopt) { return CastBuffer{true, x, p}; }
CastBuffer cast_pointer(int32_t x, std::optional<CursorPicture> p) { return CastBuffer{false, x, p}; }

// A source that leads its link queues a frame and the pointer's news one right after the other (Mutter 43 sends a
// frame and a new pointer picture within a millisecond), then, a little later, a picture alone: the consumer hears
// every one of them, in order, and the last picture stays.
TEST_F(MutterPointerNews, EveryBufferOfALeadingSourceArrivesInOrder) {
  LeadingCast cast(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4);
  auto s = linked(cast);
  ASSERT_TRUE(s) << "no link to the test's source";
  ASSERT_TRUE(cast.send(cast_frame(1, cursor_square(2, 0xFF000000))));
  ASSERT_TRUE(arrived(*s, 1));
  const uint64_t first = s->pointer().serial;

  constexpr int kRounds = 30;
  int32_t x = 1;
  for (int round = 0; round < kRounds; ++round) {
    const CastBuffer pair[] = {cast_frame(x + 1), cast_pointer(x + 2, cursor_square(4, 0xFF2060C0))};
    ASSERT_TRUE(cast.send_together(pair));
    x += 2;
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(cast.send(cast_pointer(++x, cursor_square(8, 0xFFC06020))));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(arrived(*s, x)) << "the last buffer stayed unseen; the consumer's pointer is at " << s->pointer().x;
  const auto p = s->pointer();
  // Each buffer moved the pointer: one change each, none skipped.
  EXPECT_EQ(p.serial - first, uint64_t(x - 1));
  ASSERT_TRUE(p.bitmap);
  EXPECT_EQ(p.bitmap->width, 8u);
}

// Cursor metadata that claims a picture reaching past the room the source gave it: the picture is not read (the
// bytes past the room are not the source's to give), the place is. A picture that fills the room exactly is taken.
TEST_F(MutterPointerNews, APictureReachingPastItsRoomIsNotTaken) {
  // Room for a 16 x 16 picture after the two headers.
  constexpr uint32_t kRoom = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 16 * 16 * 4;
  LeadingCast cast(kRoom);
  auto s = linked(cast);
  ASSERT_TRUE(s) << "no link to the test's source";
  ASSERT_TRUE(cast.send(cast_frame(1)));
  ASSERT_TRUE(arrived(*s, 1));
  const uint32_t room = cast.cursor_room();
  ASSERT_GE(room, kRoom) << "the link gave less room than the source asked";

  // The room's last bytes for a square picture of `side` rows of `side` pixels right after its header.
  const auto fitting = [&](uint32_t side) {
    CursorPicture p = cursor_square(side, 0xFF2060C0);
    p.bitmap_offset = room - sizeof(spa_meta_bitmap) - side * side * 4;
    return p;
  };
  CursorPicture one_row_more = fitting(16);  // 16 rows end at the room's end: a 17th is past it
  ++one_row_more.height;
  CursorPicture wider_rows = fitting(16);
  wider_rows.stride = 17 * 4;
  CursorPicture header_past = cursor_square(16, 0xFF2060C0);
  header_past.bitmap_offset = room - 8;
  CursorPicture pixels_past = fitting(16);
  pixels_past.offset += 4;

  struct Case {
    const char* what;
    CursorPicture picture;
    bool taken;
  };
  const Case cases[] = {
      {"a picture filling the room exactly", fitting(16), true},
      {"one row more than the room holds", one_row_more, false},
      {"rows wider than the room holds", wider_rows, false},
      {"the picture's header past the room", header_past, false},
      {"pixels starting one past where they fit", pixels_past, false},
  };
  int32_t x = 1;
  std::shared_ptr<const quon_os::mutter::stream::Bitmap> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cast.send(cast_pointer(++x, c.picture)));
    ASSERT_TRUE(arrived(*s, x));
    const auto p = s->pointer();
    if (c.taken) {
      ASSERT_TRUE(p.bitmap);
      EXPECT_EQ(p.bitmap->width, c.picture.width);
      EXPECT_EQ(p.bitmap->height, c.picture.height);
      // 0xFF2060C0 written little-endian: R C0, G 60, B 20, A FF.
      EXPECT_EQ(p.bitmap->argb.front(), 0xFFC06020u);
      EXPECT_EQ(p.bitmap->argb.back(), 0xFFC06020u);
      EXPECT_TRUE(p.visible);
      shown = p.bitmap;
    } else {
      EXPECT_EQ(p.bitmap, shown) << "a picture read past the room";
      EXPECT_TRUE(p.visible);
    }
  }
}

}  // namespace

/*
 * Builds JSON text for the UI's status records and for the settings. JsonWriter appends to one
 * string and keeps a count for each open container; before_value uses that count to place commas
 * and line breaks, so the serializers never write separators. The writer does not check structure:
 * begin and end calls must pair up, and each key must be followed by exactly one value. The
 * serializers use a compact writer of their own and take its string at the end, while
 * write_settings fills a writer supplied by its caller.
 */
#include "store/payloads.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace quon_app_lib::payloads {

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Runs before every key and value. For {"a":1,"b":2}, key a raises the count from 0 to 1 without a
// comma; its value finds after_key_ set, clears it and adds nothing; key b finds the count at 1
// and writes the comma. A value at the root has no level and needs no separator.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count++ > 0) out_ += ',';
  if (pretty_) newline(levels_.size());
}

// before_value must run before the push, so that the new container is counted as an element of its
// parent and not of itself.
void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  levels_.push_back({});
}

void JsonWriter::close(char bracket) {
  // Needs an open container. The count is read before its level is popped, and the line break
  // comes after the pop, so the closing bracket is indented like the line that opened it.
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  if (pretty_ && !empty) newline(levels_.size());
  out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  text(name);
  out_ += pretty_ ? ": " : ":";
  // Set after text(), because text() calls before_value itself and would use up the flag meant for
  // the member's value.
  after_key_ = true;
  return *this;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::number(uint64_t v) {
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(float v) {
  before_value();
  out_ += float_json(v);
}

void JsonWriter::text(std::string_view v) {
  // A key is a text too, and counts as the member's start.
  before_value();
  // Stays empty for well-formed input, which is then read in place without a copy. Otherwise it
  // holds the repaired text that `s` points into, so it must live until the loop ends.
  const std::string valid = base::utf8_valid(v) ? std::string() : base::utf8_lossy(v);
  const std::string_view s = valid.empty() ? v : std::string_view(valid);
  out_ += '"';
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; the unsigned copy lets UTF-8 bytes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::text_or_null(const std::optional<std::string>& v) {
  if (v) {
    text(std::string_view(*v));
  } else {
    null();
  }
}

void JsonWriter::texts(const std::vector<std::string>& v) {
  begin_array();
  for (const std::string& s : v) text(std::string_view(s));
  end_array();
}

// Whole values have no decimal point: 2.0f gives 2 and 0.1f gives 0.1. The check for finite values
// is needed because JSON has no spelling for infinity or NaN.
std::string float_json(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string serialize_glasses_status(const GlassesStatus& status) {
  JsonWriter w(false);
  w.begin_object();
  w.key("connected").boolean(status.connected);
  w.key("model").text(std::string_view(status.model));
  w.key("screen").boolean(status.screen);
  w.end_object();
  return w.take();
}

std::string serialize_pairing_status(const PairingStatus& status) {
  JsonWriter w(false);
  w.begin_object();
  w.key("on").boolean(status.on);
  w.key("asking").text_or_null(status.asking);
  w.key("code").text_or_null(status.code);
  w.key("connected").texts(status.connected);
  w.key("error").text_or_null(status.error);
  w.key("announce").text(status.announce ? quon_remote_net::announce::state_name(*status.announce) : "none");
  w.end_object();
  return w.take();
}

std::string serialize_mocap_status(const MocapStatus& status) {
  JsonWriter w(false);
  w.begin_object();
  w.key("phone").text_or_null(status.phone);
  w.key("permission").text(std::string_view(status.permission));
  w.key("camera").text_or_null(status.camera);
  w.key("cameras").texts(status.cameras);
  w.key("fixedExposure").boolean(status.fixed_exposure);
  w.key("step").text_or_null(status.step);
  // The widening picks the integer overload; a narrower integer converts equally well to uint64_t
  // and to float, so the call would be ambiguous.
  w.key("views").number(uint64_t{status.views});
  w.key("fps").number(uint64_t{status.fps});
  w.key("seeing").boolean(status.seeing);
  w.end_object();
  return w.take();
}

namespace {

// Writes the fields that follow "kind" in the object serialize_pcvr_status has opened. There is
// one overload per alternative, so std::visit stops compiling if a new alternative gets none. The
// two empty overloads leave "kind" as the sole member. Idle may write a null phone; the other
// states with a phone write a text.
struct PcvrFields {
  JsonWriter& w;
  void operator()(const pcvr::Unsupported&) const {}
  void operator()(const pcvr::NoSteamVr&) const {}
  void operator()(const pcvr::Idle& v) const { w.key("phone").text_or_null(v.phone); }
  void operator()(const pcvr::Downloading& v) const {
    phone(v.phone);
    w.key("done").number(v.done);
    w.key("total").number(v.total);
  }
  void operator()(const pcvr::Starting& v) const { phone(v.phone); }
  void operator()(const pcvr::Ready& v) const {
    phone(v.phone);
    w.key("version").text(std::string_view(v.version));
    w.key("steamvr").text(v.steamvr == 0 ? "off" : v.steamvr == 1 ? "opening" : "on");
    w.key("playing").boolean(v.playing);
  }
  void operator()(const pcvr::Failed& v) const {
    phone(v.phone);
    w.key("reason").text(std::string_view(v.reason));
  }
  void phone(const std::string& p) const { w.key("phone").text(std::string_view(p)); }
};

// Indexed by the variant's index, so the order must follow PcvrStatus: index 3 is Downloading and
// gives "downloading". The assertion below compares the lengths and would not notice two names
// swapped.
constexpr std::string_view kPcvrKinds[] = {"unsupported", "idle",  "noSteamVr", "downloading",
                                           "starting",    "ready", "failed"};
static_assert(std::size(kPcvrKinds) == std::variant_size_v<PcvrStatus>);

// Shared by monitors and resolutions so that both carry the same keys. The caller opens and closes
// the object, and a monitor adds its own members around these.
void write_option(JsonWriter& w, uint32_t width, uint32_t height, const std::string& shape, const std::string& name,
                  bool sharpest) {
  w.key("width").number(uint64_t{width});
  w.key("height").number(uint64_t{height});
  w.key("shape").text(std::string_view(shape));
  w.key("name").text(std::string_view(name));
  w.key("sharpest").boolean(sharpest);
}

std::string_view driver_text(Driver d) {
  switch (d) {
    case Driver::Ready:
      return "ready";
    case Driver::Missing:
      return "missing";
    case Driver::Installing:
      return "installing";
    case Driver::Declined:
      return "declined";
    case Driver::Failed:
      return "failed";
  }
  // Reached just for a number outside the enumeration, since every named value returns above.
  return "ready";
}

}  // namespace

std::string serialize_pcvr_status(const PcvrStatus& status) {
  JsonWriter w(false);
  w.begin_object();
  w.key("kind").text(kPcvrKinds[status.index()]);
  std::visit(PcvrFields{w}, status);
  w.end_object();
  return w.take();
}

std::string serialize_monitor_list(const MonitorList& list) {
  JsonWriter w(false);
  w.begin_object();
  // The array that follows is this key's value: opening it clears after_key_, so no comma comes
  // between them.
  w.key("monitors");
  w.begin_array();
  for (const MonitorEntry& m : list.monitors) {
    w.begin_object();
    w.key("id").number(uint64_t{m.id});
    write_option(w, m.width, m.height, m.shape, m.name, m.sharpest);
    w.key("notShown").boolean(m.not_shown);
    w.end_object();
  }
  w.end_array();
  w.key("room").number(list.room);
  w.key("canAdd").boolean(list.can_add);
  w.key("canRemove").boolean(list.can_remove);
  w.key("anchor").text(list.anchor == 1 ? "space" : "screen");
  w.key("resolutions");
  w.begin_array();
  for (const ResolutionOption& r : list.resolutions) {
    w.begin_object();
    write_option(w, r.width, r.height, r.shape, r.name, r.sharpest);
    w.end_object();
  }
  w.end_array();
  w.key("driver").text(driver_text(list.driver));
  w.end_object();
  return w.take();
}

// Opens and closes its own object, so it can be called wherever `w` expects a value. The writer's
// text stays with the caller.
void write_settings(JsonWriter& w, const settings::Settings& s) {
  w.begin_object();
  w.key("menuBar").boolean(s.menu_bar);
  w.key("autoOpen").boolean(s.auto_open);
  w.key("follow").boolean(s.follow);
  // An unset choice is written as null and the key is kept, so the object has the same keys
  // whatever the settings hold.
  w.key("anchor");
  if (s.anchor) {
    w.text(*s.anchor == settings::Anchor::Space ? "space" : "screen");
  } else {
    w.null();
  }
  w.key("remote").boolean(s.remote);
  w.key("pauseUniversalControl").boolean(s.pause_universal_control);
  w.key("restore");
  w.begin_object();
  w.key("universalControl").boolean(s.restore.universal_control);
  w.key("screenSize");
  if (s.restore.screen_size) {
    w.number(*s.restore.screen_size);
  } else {
    w.null();
  }
  w.end_object();
  w.key("pcvrPhone").text_or_null(s.pcvr_phone);
  w.key("pcvrGranted").texts(s.pcvr_granted);
  w.end_object();
}

std::string serialize_workspace_settings(const settings::Settings& settings) {
  JsonWriter w(false);
  write_settings(w, settings);
  return w.take();
}

// The angles go out as a bare array in their stored order: 90, 0 and -1.5 give [90,0,-1.5]. An
// angle that is not finite becomes null and keeps its place.
std::string serialize_pose(const Pose& pose) {
  JsonWriter w(false);
  w.begin_array();
  for (const float v : pose) w.number(v);
  w.end_array();
  return w.take();
}

}  // namespace quon_app_lib::payloads

/*
 * Parses JSON text into a tree of Value nodes and offers checked access to them. parse tests size
 * and encoding, then lets the nlohmann parser drive Builder, whose handlers append each value to
 * the innermost open container. A handler that returns false stops the parse, and the partial tree
 * is dropped with the builder. Readers then walk an object with read_members and convert its
 * numbers with as_uint or as_f32.
 */
#include "store/json_read.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quon_app_lib::json_read {
namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events; refuses the document beyond the depth limit.
class Builder {
 public:
  explicit Builder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value{}); }
  bool boolean(bool v) {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(Json::number_integer_t v) {
    Value x;
    // The parser sends integers with a minus sign here, and "-0" arrives as 0, so it is stored as
    // Unsigned and as_uint accepts it.
    if (v >= 0) {
      x.kind = Value::Kind::Unsigned;
      x.unsigned_value = static_cast<uint64_t>(v);
    } else {
      x.kind = Value::Kind::Negative;
      x.negative_value = v;
    }
    return put(std::move(x));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.unsigned_value = v;
    return put(std::move(x));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    Value x;
    x.kind = Value::Kind::Float;
    x.float_value = v;
    return put(std::move(x));
  }
  bool string(Json::string_t& v) {
    Value x;
    x.kind = Value::Kind::String;
    x.string = std::move(v);
    return put(std::move(x));
  }
  // The parser's handler interface requires this function; JSON text has no binary values.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Value::Kind::Object); }
  bool start_array(size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

  std::optional<Value> root;

 private:
  // Where the next value goes: the root, the open array, or the open object under the last key.
  Value* slot() {
    if (stack_.empty()) {
      root.emplace();
      return &*root;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::Array) return &top.items.emplace_back();
    // The key moves into the member before a nested container opens, so inner keys can reuse key_.
    return &top.members.emplace_back(std::move(key_), Value{}).second;
  }
  bool put(Value&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    // With a limit of 1, [] is accepted and [[]] is refused. Scalars do not count towards the
    // depth.
    if (stack_.size() >= max_depth_) return false;
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t max_depth_;
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

// The default branch serves Float; the other kinds leave float_value at 0, hence the rule to ask
// is_number first.
float Value::as_f32() const {
  double d = 0;
  switch (kind) {
    case Kind::Unsigned:
      d = static_cast<double>(unsigned_value);
      break;
    case Kind::Negative:
      d = static_cast<double>(negative_value);
      break;
    default:
      d = float_value;
  }
  // From half an ulp above the largest float the conversion has no finite result (and is undefined in C++).
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

// The spelling matters, not just the value: 5 is accepted, but 5.0 is a Float and gives none. With
// max 255, 255 passes and 256 does not.
std::optional<uint64_t> Value::as_uint(uint64_t max) const {
  if (kind != Kind::Unsigned || unsigned_value > max) return std::nullopt;
  return unsigned_value;
}

std::optional<Value> parse(std::string_view text, const Limits& limits) {
  // The size test comes first, so an oversized text is refused without being scanned.
  if (text.size() > limits.max_bytes || !base::utf8_valid(text)) return std::nullopt;
  Builder builder(limits.max_depth);
  // The last argument asks for strict parsing: anything but white space after the value is a
  // failure.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.root) return std::nullopt;
  return std::move(builder.root);
}

// Members before a fault have already gone to `take`, so on false the caller must discard what it
// gathered. A known name that is missing is not reported; the caller has to check for it.
bool read_members(const Value& object, std::span<const std::string_view> known,
                  const std::function<bool(size_t index, const Value& value)>& take) {
  if (object.kind != Value::Kind::Object) return false;
  std::vector<bool> seen(known.size(), false);
  for (const auto& [name, value] : object.members) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (name != known[i]) continue;
      // `seen` is tested first, so a repeated member never reaches `take`.
      if (seen[i] || !take(i, value)) return false;
      seen[i] = true;
      break;
    }
  }
  return true;
}

}  // namespace quon_app_lib::json_read

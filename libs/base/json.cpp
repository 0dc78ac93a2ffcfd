#include "base/json.hpp"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/file.hpp"

namespace base {
namespace {

// Builds the document from SAX events so the depth, size and duplicate rules fail the whole parse before
// anything deeper is built.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (stack_.back().index.contains(k) && refused(k)) {
      error_ = JsonError{JsonFault::Duplicate, "miembro repetido: " + k};
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    if (!error_) error_ = JsonError{JsonFault::Syntax, ex.what()};
    return false;
  }

  Json root;
  std::optional<JsonError> error_;

 private:
  bool refused(const std::string& name) const {
    if (!limits_.refuse_repeat) return limits_.refuse_duplicates;
    std::vector<std::string> path;
    for (size_t i = 1; i < stack_.size(); ++i) {
      if (stack_[i - 1].node->is_object()) path.push_back(stack_[i].name);
    }
    return limits_.refuse_repeat(path, name);
  }
  // Places a value in the current container (or as the root) and returns where it now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    // The ordered map finds members by a linear search; the frame's index keeps a large object linear.
    auto& list = static_cast<std::vector<Json::object_t::value_type>&>(top.node->get_ref<Json::object_t&>());
    auto [at, fresh] = top.index.try_emplace(key_, list.size());
    if (!fresh) {  // duplicates allowed: the last one wins, in the first one's place
      list[at->second].second = std::move(v);
      return &list[at->second].second;
    }
    list.emplace_back(key_, std::move(v));
    return &list.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() + 1 > limits_.max_depth) {
      error_ = JsonError{JsonFault::TooDeep, "más de " + std::to_string(limits_.max_depth) + " niveles"};
      return false;
    }
    Json* node = place(std::move(container));
    stack_.push_back(Frame{node, key_, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  struct Frame {
    Json* node;
    std::string name;  // the member name it was placed under, when its container is an object
    std::unordered_map<std::string, size_t> index;  // member name -> position (objects only)
  };
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(JsonError{JsonFault::TooLarge, "más de " + std::to_string(limits.max_bytes) + " bytes"});
  // The parser takes a NUL byte for the end of the input, which would leave whatever follows it unread.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(JsonError{JsonFault::Syntax, "byte NUL en la posición " + std::to_string(nul)});
  Builder b(limits);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  if (!ok || b.error_) {
    if (b.error_) return std::unexpected(*b.error_);
    return std::unexpected(JsonError{JsonFault::Syntax, "JSON inválido"});
  }
  return std::move(b.root);
}

float json_f32(const Json& number) {
  const double d = number.get<double>();
  // From half an ulp above the largest float the conversion has no finite result (and is undefined in C++).
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

std::optional<uint64_t> json_uint(const Json& value, uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (value.is_number_integer() && value.get<int64_t>() == 0) return 0;  // "-0"
  return std::nullopt;
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<void> write_json_atomic(const std::filesystem::path& path, const Json& value) {
  return write_file_atomic(path, dump_pretty(value));
}

JsonFile read_json_file(const std::filesystem::path& path, const JsonLimits& limits) {
  auto file = load_kept_file<Json>(
      path, limits.max_bytes,
      [&](std::string_view text) -> std::expected<Json, std::string> {
        auto doc = parse_json(text, limits);
        if (!doc) return std::unexpected(std::move(doc.error().detail));
        return std::move(*doc);
      },
      "JSON inválido");
  return JsonFile{std::move(file.value), file.may_save};
}

}  // namespace base

#pragma once
// JSON on nlohmann-json, member order kept as read or written. Input from outside is parsed with limits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

using Json = nlohmann::ordered_json;

struct JsonLimits {
  size_t max_depth = 128;  // nesting levels of arrays and objects; one more fails the document
  size_t max_bytes = size_t(1) << 26;
  bool refuse_duplicates = false;  // a member name twice in one object fails the document
  // When set, decides in place of refuse_duplicates whether `name` given twice fails the document, for the object
  // reached from the root through the member names `path` (array levels add none). Where a repeat is allowed, the
  // last value wins, in the first one's place.
  std::function<bool(std::span<const std::string> path, std::string_view name)> refuse_repeat{};
};

enum class JsonFault { Syntax, TooDeep, TooLarge, Duplicate };

struct JsonError {
  JsonFault fault;
  std::string detail;  // what nlohmann said, or which member/depth
};

// Parses a whole document (nothing but white space after it); every byte of `text` is read, and a NUL byte
// anywhere, which JSON allows nowhere, is a syntax error. Every limit fails the whole document.
std::expected<Json, JsonError> parse_json(std::string_view text, const JsonLimits& limits = {});

// A number as the nearest 32-bit float; beyond the largest finite one, infinite. Only for numbers.
float json_f32(const Json& number);

// An integer written without point or exponent ("-0" included) in [0, max]; none for anything else.
std::optional<uint64_t> json_uint(const Json& value, uint64_t max);

// Pretty text with a two-space indent, as the system's files are written (no final newline). Invalid UTF-8
// inside a string is written as U+FFFD rather than failing.
std::string dump_pretty(const Json& value);

// dump_pretty, then base::write_file_atomic.
Result<void> write_json_atomic(const std::filesystem::path& path, const Json& value);

// One of our JSON files that loads as a default on a fault.
struct JsonFile {
  std::optional<Json> doc;  // none: the file is missing or damaged, use the default
  bool may_save = true;     // false: the file could not be read, or a damaged one not set aside; do not save over it
};

// Reads and parses `path` with `limits` (base::load_kept_file). A missing file gives no document. A file that is
// too large, is not UTF-8 or does not parse is set aside (base::set_aside) and gives none; one that cannot be read
// stays in place and gives none with `may_save` false. A caller
// that finds the document unusable sets it aside itself with set_aside and keeps its answer in `may_save`.
JsonFile read_json_file(const std::filesystem::path& path, const JsonLimits& limits = {});

}  // namespace base

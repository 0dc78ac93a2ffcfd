#pragma once
// Whole-file reads and atomic writes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Reads the whole file. NotFound when it does not exist (also below a path that is not a directory); Limit when it is
// larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = size_t(1) << 30);

// Creates `dir` for private files: its parents with the default mode, `dir` itself with mode 0700 (an
// existing directory keeps its mode). An empty path does nothing.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Creates the parent directory (with its parents, default mode), writes `bytes` to a fresh temporary file
// beside the target (its own name, created exclusively, with `mode` from the start), flushes it to disk and
// renames it over the target. Readers see the old file or the new one, never a mix, even when several
// writers race; a failure removes the temporary file and leaves the target as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Moves a damaged file of ours (one that loads as a default because it could not be read or understood) out of
// the way before anything can save over it: to "<name>.bad" beside it, or, when that exists, to the first of
// "<name>.bad.1", "<name>.bad.2" ... (up to ".bad.99") that does not; an earlier copy is never replaced. Logs one
// warning naming both paths and `why`. False when the file could not be moved (also logged): the caller must then
// not save over it.
bool set_aside(const std::filesystem::path& path, std::string_view why);

// What reading one of the application's own files gave: the value, or none for the defaults.
template <class T>
struct Kept {
  std::optional<T> value;  // none: the file is missing or damaged, use the defaults
  bool may_save = true;    // false: the file could not be read, or a damaged one not set aside; saving would destroy it
};

// Reads a file of ours that loads as its defaults on any fault. A missing file gives no text. A file that was read
// whole and is larger than `max_bytes` or is not UTF-8 is set aside (set_aside) and gives no text. A file that
// could not be read (an I/O error, no descriptor left, a directory in its place) is left where it is and gives no
// text with `may_save` false: the caller keeps its defaults for now and must not save over it.
Kept<std::string> read_kept_file(const std::filesystem::path& path, size_t max_bytes);

// read_kept_file, then `parse` (text -> std::optional<T>, or std::expected<T, E> whose error converts to a
// text): a text it refuses is set aside as well, with `what` (or the error's text) as the reason.
template <class T, class Parse>
Kept<T> load_kept_file(const std::filesystem::path& path, size_t max_bytes, Parse&& parse, std::string_view what) {
  auto text = read_kept_file(path, max_bytes);
  if (!text.value) return {std::nullopt, text.may_save};
  auto parsed = parse(std::string_view(*text.value));
  if (parsed) return {T(std::move(*parsed)), true};
  if constexpr (requires { std::string(parsed.error()); }) {
    return {std::nullopt, set_aside(path, std::string(parsed.error()))};
  } else {
    return {std::nullopt, set_aside(path, what)};
  }
}

}  // namespace base

#pragma once
// Whole-file reads and atomic writes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Reads the whole file. NotFound when it does not exist; Limit when it is larger than `max_bytes`.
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
// the way to "<name>.bad" beside it, replacing an older one, so the next save cannot destroy what is left of it.
// Logs a warning naming both files and `why`. False when the file could not be moved (also logged): the caller
// must then not save over it.
bool set_aside(const std::filesystem::path& path, std::string_view why);

}  // namespace base

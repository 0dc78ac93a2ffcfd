#pragma once
// The release manifest and semantic versions. Pure: parsing and comparing only.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quon_app_lib::updater {
struct Release;
}

namespace quon_app_lib::updater::manifest {

// The manifest's platform entry for this machine ("linux-x86_64").
extern const std::string_view kPlatform;

// The release the manifest offers this machine; none when it names no package for it. The text is read under a
// 1 MiB size limit and a depth limit; a malformed manifest or a member of the wrong type is an error.
base::Result<std::optional<Release>> parse(std::string_view text);

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
  std::string build;             // ignored by precedence
};

std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence (build metadata ignored).
std::strong_ordering precedence(const Version& a, const Version& b);

}  // namespace quon_app_lib::updater::manifest

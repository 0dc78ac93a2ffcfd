#pragma once
// The icon vocabulary: every name an icon node may carry, a table of short aliases, and for each icon a vector
// path in a 100 x 100 design box (x right, y down) made of absolute M, L, C and Z commands, numbers with at
// most two decimals separated by single blanks, filled with the non-zero rule.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vorta::widgets::icons {

inline constexpr std::size_t kIconCount = 134;
inline constexpr std::size_t kAliasCount = 51;

struct Alias {
  std::string_view alias;
  std::string_view target;
};

// The icon names, in table order (sorted by bytes).
std::span<const std::string_view> names();
// The aliases, sorted by alias; each target is an icon name.
std::span<const Alias> aliases();

// The icon name a name stands for: its alias target when it is an alias (one step), else the name itself.
// Exact and case-sensitive.
std::string_view resolve(std::string_view name);

// The path of the icon a name stands for (alias first, then the table), or none for an unknown name.
std::optional<std::string_view> icon_path(std::string_view name);

}  // namespace vorta::widgets::icons

#pragma once
#include <string_view>

namespace base {

// Ends the process with a message on standard error: for states that must never happen.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base

/*
 * Maps error kinds to fixed lowercase names, returned as views of string literals that stay valid
 * for the whole process.
 */
#include "base/error.hpp"

namespace base {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid:
      return "invalid";
    case ErrorKind::NotFound:
      return "not-found";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Closed:
      return "closed";
    case ErrorKind::Limit:
      return "limit";
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::Internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators.
  return "internal";
}

}  // namespace base

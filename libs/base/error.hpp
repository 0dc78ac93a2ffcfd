#pragma once
// Errors travel as values: std::expected<T, base::Error>. The message is the text a person may see
// (most of the system's texts are Spanish) and is passed on unchanged.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  Invalid,      // malformed input
  NotFound,     // a file, device or entry that is not there
  Io,           // an operating-system call failed
  Timeout,      // nothing arrived in time
  Closed,       // the other end went away
  Limit,        // a size or count limit was reached
  Unsupported,  // not available on this machine
  Internal,     // anything else
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

std::string_view kind_name(ErrorKind kind);

}  // namespace base

#pragma once
// The single-instance guard. The first launch holds a lock in a private directory and listens on a Unix socket
// there; a later launch finds the lock taken, hands its arguments and working directory over through the socket
// and ends once the first has answered. Both ends check that the peer runs under their own user id.
//
// The directory is $XDG_RUNTIME_DIR/com.quonix.desktop (else /tmp/com.quonix.desktop-<uid>), created with mode
// 0700 and used only when it is a real directory (not a link) owned by this user with mode 0700.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "quon_os/data_dir.hpp"

namespace quon_app_lib::single_instance {

// What one hand-over may carry: a longer message is cut there and its end ignored.
inline constexpr size_t kMaxMessage = 64 * 1024;

std::filesystem::path directory(const quon_os::EnvLookup& env, uid_t uid);
std::filesystem::path directory();

// Creates the directory with mode 0700 when it is missing (its parent must exist), then checks it: a directory
// that is not a link, owned by `uid`, mode 0700. Invalid with the reason otherwise.
base::Result<void> prepare_directory(const std::filesystem::path& dir, uid_t uid);

// Called on the guard's own thread with a later launch's arguments and working directory.
using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The first instance's side: the lock and the listening socket, served by the thread "quon-instancia" until
// the process ends. The object is never destroyed while the process runs.
class Guard {
 public:
  ~Guard();
  struct Parts;

 private:
  friend struct Acquired acquire(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                 const std::string& cwd, Callback on_second, base::Clock& clock);
  std::shared_ptr<Parts> parts_;
};

enum class Outcome {
  First,       // this process holds the lock; `guard` serves later launches
  HandedOver,  // another instance runs and has answered: this process should end with status 0
  Unguarded,   // the directory was refused (a warning was logged): run without a guard
  Failed,      // another instance holds the lock but did not answer (`error` says why)
};

struct Acquired {
  Outcome outcome = Outcome::Unguarded;
  std::unique_ptr<Guard> guard;
  std::string error;
};

// Takes the lock in `dir` or hands (args, cwd) over to the instance that holds it. The guard's thread pauses on
// `clock`, which lives as long as the process.
Acquired acquire(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& cwd,
                 Callback on_second, base::Clock& clock);

// The client side alone: sends (args, cwd) to the socket in `dir` and waits up to 5 s for the answer, the
// connection's retries timed by `clock`. Fails when the listener runs under another user id or does not answer.
base::Result<void> hand_over(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& cwd, base::Clock& clock);

}  // namespace quon_app_lib::single_instance

#pragma once
// The desktop's announcement on the local network (mDNS/DNS-SD), through the system's Avahi daemon: one
// service registration with TXT records, kept while the Announcer lives. The responder's own behaviour (record
// lifetimes, probing, renaming on a conflict, the goodbye when released) is the daemon's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quon_remote_net::announce {

struct Announcement {
  std::string type;      // e.g. "_quonix-desk._udp", in the ".local." domain, no subtype
  std::string instance;  // as people read it; the responder escapes it
  std::string host;      // the host name the service points at ("Name.local."); no address records are added
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in this order
};

// What became of the registration.
enum class State : uint8_t {
  Registered,  // on the network: phones find the service
  NoDaemon,    // no daemon answers (none runs, or there is no system bus), or the connection to it was lost
  Failed,      // the daemon refused the service (a name it could not settle, a record it would not take)
};
// "registered", "noDaemon", "failed".
std::string_view state_name(State state);

// Told each change of the registration after a successful start, with the daemon's reason (empty for
// Registered), on the thread of the daemon's connection.
using StateHandler = std::function<void(State state, std::string_view reason)>;

class Announcer {
 public:
  // Connects to the daemon and registers the service; a daemon that does not answer (Unsupported) or a
  // registration it refuses at once gives the error text. What the daemon reports later reaches `on_state`;
  // its failures are also logged as warnings. `on_state` is never called once the Announcer is gone.
  static base::Result<std::unique_ptr<Announcer>> start(Announcement a, StateHandler on_state = {});
  // The state a failed start stands for: NoDaemon when no daemon answered, else Failed.
  static State failure_state(const base::Error& error);
  ~Announcer();

  struct Impl;

 private:
  explicit Announcer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon_remote_net::announce

#pragma once
// The desktop's announcement on the local network (mDNS/DNS-SD), through the system's Avahi daemon: one
// service registration with TXT records, kept while the Announcer lives. The responder's own behaviour (record
// lifetimes, probing, renaming on a conflict, the goodbye when released) is the daemon's.
#include <cstdint>
#include <memory>
#include <string>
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

class Announcer {
 public:
  // Connects to the daemon and registers the service; a daemon that does not answer, or a registration it
  // refuses at once, gives the error text. Failures reported later by the daemon are logged as warnings.
  static base::Result<std::unique_ptr<Announcer>> start(Announcement a);
  ~Announcer();

  struct Impl;

 private:
  explicit Announcer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quon_remote_net::announce

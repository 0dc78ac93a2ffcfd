#include "quon_remote_net/announce.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <string_view>

#include "base/log.hpp"
#include "base/unique.hpp"

namespace quon_remote_net::announce {

namespace {
constexpr std::string_view kTarget = "quon_remote_net::host";
}

struct Announcer::Impl {
  Announcement a;
  StateHandler on_state;
  base::Unique<AvahiThreadedPoll, avahi_threaded_poll_free> poll;
  base::Unique<AvahiClient, avahi_client_free> client;
  base::Unique<AvahiEntryGroup, avahi_entry_group_free> group;  // freed first, the poll last
  int error = 0;         // the first error met while registering on the caller's thread
  bool started = false;  // the poll thread runs: errors from now on are the daemon's, logged and told

  // On the poll's thread, or on the caller's before the poll starts.
  void on_client(AvahiClient* c, AvahiClientState state) {
    if (state == AVAHI_CLIENT_S_RUNNING) {
      if (!group) register_service(c);
    } else if (state == AVAHI_CLIENT_FAILURE) {
      // The connection to the daemon is gone (it stopped, or the bus did).
      fail(avahi_client_errno(c), State::NoDaemon);
    }
  }

  void register_service(AvahiClient* c) {
    group.reset(avahi_entry_group_new(c, &Impl::group_cb, this));
    if (!group) {
      fail(avahi_client_errno(c), State::Failed);
      return;
    }
    // Avahi's string lists grow at the front and are written to the wire last element first, so the records
    // go out in the order they are added.
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : a.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    const base::Unique<AvahiStringList, avahi_string_list_free> records{txt};
    std::string host = a.host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    int r =
        avahi_entry_group_add_service_strlst(group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                             a.instance.c_str(), a.type.c_str(), nullptr, host.c_str(), a.port, txt);
    if (r >= 0) r = avahi_entry_group_commit(group.get());
    if (r < 0) fail(r, State::Failed);
  }

  void tell(State state, std::string_view reason) {
    if (started && on_state) on_state(state, reason);
  }

  void fail(int code, State state) {
    if (started) {
      base::logger::warn(kTarget, "Bonjour: {}", avahi_strerror(code));
      tell(state, avahi_strerror(code));
    } else if (!error) {
      error = code;
    }
  }

  static void client_cb(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<Impl*>(self)->on_client(c, state);
  }
  static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      impl->tell(State::Registered, {});
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
      impl->fail(avahi_client_errno(avahi_entry_group_get_client(g)), State::Failed);
    }
  }

  ~Impl() {
    if (poll) avahi_threaded_poll_stop(poll.get());
    // Freeing the group and the client (the members, below) tells nobody.
    on_state = nullptr;
  }
};

Announcer::Announcer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Announcer::~Announcer() = default;

std::string_view state_name(State state) {
  switch (state) {
    case State::Registered:
      return "registered";
    case State::NoDaemon:
      return "noDaemon";
    case State::Failed:
      return "failed";
  }
  return "failed";
}

State Announcer::failure_state(const base::Error& error) {
  return error.kind == base::ErrorKind::Unsupported ? State::NoDaemon : State::Failed;
}

base::Result<std::unique_ptr<Announcer>> Announcer::start(Announcement a, StateHandler on_state) {
  auto impl = std::make_unique<Impl>();
  impl->a = std::move(a);
  impl->on_state = std::move(on_state);
  impl->poll.reset(avahi_threaded_poll_new());
  if (!impl->poll) return base::fail(base::ErrorKind::Io, avahi_strerror(AVAHI_ERR_NO_MEMORY));
  int err = 0;
  // Without AVAHI_CLIENT_NO_FAIL a daemon that is not there fails here ("Daemon not running").
  impl->client.reset(avahi_client_new(avahi_threaded_poll_get(impl->poll.get()), AvahiClientFlags(0), &Impl::client_cb,
                                      impl.get(), &err));
  if (!impl->client) return base::fail(base::ErrorKind::Unsupported, avahi_strerror(err));
  if (impl->error) return base::fail(base::ErrorKind::Io, avahi_strerror(impl->error));
  impl->started = true;
  if (avahi_threaded_poll_start(impl->poll.get()) < 0) {
    return base::fail(base::ErrorKind::Io, avahi_strerror(avahi_client_errno(impl->client.get())));
  }
  return std::unique_ptr<Announcer>(new Announcer(std::move(impl)));
}

}  // namespace quon_remote_net::announce

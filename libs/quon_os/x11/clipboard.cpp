/*
 * Keeps a text clipboard on the X11 CLIPBOARD selection with one background thread per display
 * name. Once that thread runs, it alone uses the X connection: callers leave a text or a read
 * under a mutex, wake it through an eventfd and, for a read, wait with a time limit. The thread
 * turns a read into a selection conversion, takes the answer whole or in INCR pieces and hands it
 * back through a shared object. It also serves the text it owns to other programs. A count of
 * foreign owner changes tells callers whether a read is worth making.
 */
#include "quon_os/x11/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fd.hpp"
#include "base/thread.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::clipboard {

using Clock = std::chrono::steady_clock;

namespace {

// One read of the selection; the caller waits on it, the service thread fills it.
struct Read {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  std::optional<std::string> text;
  // The first result wins: a second call finds `done` set and leaves the text alone, which the
  // caller may already have moved out.
  void finish(std::optional<std::string> t) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      text = std::move(t);
    }
    cv.notify_all();
  }
};

// A large text sent to a requestor in pieces.
struct Outgoing {
  Window requestor = 0;
  Atom property = 0;
  // Shared with the service, so a transfer goes on with the old text after a new `set` or the loss
  // of the selection.
  std::shared_ptr<const std::string> text;
  size_t offset = 0;
  bool finished = false;  // the zero-length end was written
};

}  // namespace

class Service {
 public:
  static Service* start(const std::string& x_display);
  bool alive() const { return alive_.load(); }

  std::optional<std::string> poll();
  void set(std::string text);

 private:
  Service() = default;
  void run();
  void wake();
  void handle(XEvent& ev);
  void begin_read();
  void end_read(std::optional<std::string> text);
  void serve(const XSelectionRequestEvent& req);
  void send_piece(Outgoing& out);
  // Reads a whole property (deleting it); none when it is larger than the limit or unreadable.
  std::optional<std::pair<Atom, std::string>> take_property(Window w, Atom property);

  x11::Connection conn_;
  Display* d_ = nullptr;
  Window window_ = 0;
  int fixes_event_ = 0;
  base::Fd wake_fd_;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0;
  std::atomic<bool> alive_{false};
  std::atomic<int64_t> changes_{0};
  size_t piece_ = 0;  // the largest property written at once

  // Shared with callers, under mu_.
  std::mutex mu_;
  // Holds one text, not a queue: of two sets made before the thread wakes, only the second is ever
  // offered.
  std::optional<std::string> pending_set_;
  std::deque<std::shared_ptr<Read>> reads_;

  std::mutex poll_mu_;  // callers of poll and set, one at a time; guards remembered_
  int64_t remembered_ = -1;

  // Thread only.
  std::shared_ptr<const std::string> owned_;
  std::shared_ptr<Read> current_;
  Atom current_property_ = 0;
  // Covers the whole read, all INCR pieces included; a new piece does not extend it.
  Clock::time_point deadline_{};
  bool incoming_incr_ = false;
  std::string incoming_;
  unsigned read_seq_ = 0;
  std::vector<Outgoing> outgoing_;
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Service*> services;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: the services' threads run until the process ends
  return *r;
}

// The lock is held through `start`, so two callers cannot start two services for one name. After a
// lost connection the replacement begins with no remembered count, so its first poll only sets the
// baseline again.
Service* service_for(const std::string& x_display) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto& s = r.services[x_display];
  if (s == nullptr || !s->alive()) {
    // A service whose server went away is left to its ended thread; a new one is tried.
    if (auto* fresh = Service::start(x_display)) s = fresh;
  }
  return s && s->alive() ? s : nullptr;
}

}  // namespace

// Everything the thread reads is set up before it is spawned; until then each failure returns null
// and `owned` destroys the half-built service with its connection.
Service* Service::start(const std::string& x_display) {
  auto c = x11::open(x_display);
  if (!c) return nullptr;
  std::unique_ptr<Service> owned(new Service);  // once its thread runs, never destroyed (see Registry)
  Service* s = owned.get();
  s->conn_ = std::move(*c);
  s->d_ = s->conn_.get();
  Display* d = s->d_;
  int error_base = 0;
  if (!XFixesQueryExtension(d, &s->fixes_event_, &error_base)) return nullptr;
  s->clipboard_ = XInternAtom(d, "CLIPBOARD", False);
  s->utf8_ = XInternAtom(d, "UTF8_STRING", False);
  s->targets_ = XInternAtom(d, "TARGETS", False);
  s->incr_ = XInternAtom(d, "INCR", False);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  s->window_ =
      XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
  XFixesSelectSelectionInput(d, s->window_, s->clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // The server counts requests in 4-byte units; half of the maximum leaves room for the request's
  // header. A maximum of 65535 units gives 131070 bytes, one of 4194303 units is cut to 262144.
  s->piece_ = std::clamp<size_t>(size_t(max_request) * 4 / 2, 4096, 256 * 1024);
  // Waits for the server to handle the requests above, so that an error from one of them is seen
  // here and not in the thread.
  XSync(d, False);
  if (x11::take_error() != 0 || x11::lost(d)) return nullptr;
  s->wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_fd_) return nullptr;
  // Set before the thread exists: set afterwards, it could overwrite the false that `run` stores
  // when the connection is lost.
  s->alive_ = true;
  if (!base::try_spawn_named("quon-clipboard", [s] { s->run(); })) return nullptr;
  return owned.release();
}

void Service::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

// Gives a text only after a foreign owner change. Holds `poll_mu_` through the wait, so another
// poll or set can be held up for about kReadTimeout.
std::optional<std::string> Service::poll() {
  std::lock_guard poll_lock(poll_mu_);
  const int64_t now = changes_.load();
  // The first call has nothing to compare with and only notes the count. Later, with 5 remembered
  // and 8 counted, three changes lead to one read, of what the clipboard holds now.
  if (remembered_ < 0 || now == remembered_) {
    remembered_ = now;
    return std::nullopt;
  }
  // Noted from before the read: a change that comes in while it runs raises the count past `now`,
  // so the next poll reads again.
  remembered_ = now;
  auto read = std::make_shared<Read>();
  {
    std::lock_guard lock(mu_);
    reads_.push_back(read);
  }
  wake();
  std::unique_lock lock(read->mu);
  if (!read->cv.wait_for(lock, kReadTimeout, [&] { return read->done; })) {
    // Still under the read's lock. The thread holds its own shared pointer, so a late finish
    // writes to a living object that nobody looks at.
    read->cancelled = true;
    return std::nullopt;
  }
  return std::move(read->text);
}

void Service::set(std::string text) {
  std::lock_guard poll_lock(poll_mu_);
  {
    std::lock_guard lock(mu_);
    pending_set_ = std::move(text);
  }
  remembered_ = changes_.load();  // owner changes before this one are not reported either
  wake();
}

void Service::run() {
  const int xfd = ConnectionNumber(d_);
  for (;;) {
    int timeout_ms = -1;
    if (current_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      // The cast drops the fraction of a millisecond, so one is added: with 0.4 ms left the wait
      // is 1 ms and not a string of zero waits. Without a read there is no time limit.
      timeout_ms = int(std::max<int64_t>(0, left) + 1);
    }
    // Events that Xlib has already read into its queue no longer make the socket readable;
    // sleeping with some queued could delay them without end.
    if (!XPending(d_)) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(wake_fd_.get(), &n, sizeof n);
      }
    }
    {
      std::optional<std::string> to_set;
      {
        std::lock_guard lock(mu_);
        to_set = std::exchange(pending_set_, std::nullopt);
      }
      if (to_set) {
        owned_ = std::make_shared<const std::string>(std::move(*to_set));
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
      }
    }
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      handle(ev);
    }
    if (current_ && Clock::now() >= deadline_) end_read(std::nullopt);
    if (!current_) begin_read();
    XFlush(d_);
    x11::take_error();  // a requestor window that went away mid-transfer
    if (x11::lost(d_)) {
      alive_ = false;
      if (current_) end_read(std::nullopt);
      std::lock_guard lock(mu_);
      for (auto& r : reads_) r->finish(std::nullopt);
      reads_.clear();
      os_log::write(2, "[quon-clipboard] se perdió la conexión con el servidor X");
      return;
    }
  }
}

void Service::begin_read() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reads_.empty()) return;
      current_ = reads_.front();
      reads_.pop_front();
    }
    bool cancelled = false;
    {
      std::lock_guard lock(current_->mu);
      cancelled = current_->cancelled;
    }
    if (!cancelled) break;
    current_.reset();
  }
  // A property name of its own per read (of four in turn), so a late answer to an abandoned read is never
  // taken for this one.
  const std::string name = "QUON_CLIPBOARD_" + std::to_string(read_seq_++ % 4);
  current_property_ = XInternAtom(d_, name.c_str(), False);
  XDeleteProperty(d_, window_, current_property_);
  incoming_incr_ = false;
  incoming_.clear();
  deadline_ = Clock::now() + kReadTimeout;
  if (XGetSelectionOwner(d_, clipboard_) == 0) {
    end_read(std::nullopt);
    return;
  }
  XConvertSelection(d_, clipboard_, utf8_, current_property_, window_, CurrentTime);
}

void Service::end_read(std::optional<std::string> text) {
  if (!current_) return;
  current_->finish(std::move(text));
  current_.reset();
  incoming_.clear();
  incoming_incr_ = false;
}

// Deletes the property as it reads it, which is also how the owner of an INCR transfer learns that
// it may write the next piece.
std::optional<std::pair<Atom, std::string>> Service::take_property(Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // One unit of 4 bytes more than the limit: 1048577 units, or 4194308 bytes. A text just over the
  // limit then fails the size check below, and a longer one shows in `after`.
  const long longs = long(kReadLimit / 4 + 1);
  if (XGetWindowProperty(d_, w, property, 0, longs, True, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success)
    return std::nullopt;
  const x11::Freed<unsigned char> held{data};
  std::optional<std::pair<Atom, std::string>> out;
  const size_t bytes = format == 32 ? items * sizeof(long) : items * size_t(format / 8);
  if (after == 0 && bytes <= kReadLimit) {
    std::string s;
    if (format == 8) s.assign(reinterpret_cast<const char*>(data), items);
    out = std::pair{type, std::move(s)};
  }
  // The server deletes the property itself only when it was read to its end.
  if (after != 0) XDeleteProperty(d_, w, property);
  return out;
}

void Service::handle(XEvent& ev) {
  if (ev.type == fixes_event_ + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == clipboard_ && n.owner != window_) {
      changes_.fetch_add(1);
      if (n.subtype == XFixesSetSelectionOwnerNotify) owned_.reset();
    }
    return;
  }
  switch (ev.type) {
    case SelectionRequest:
      serve(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard_) owned_.reset();
      break;
    case SelectionNotify: {
      const auto& n = ev.xselection;
      if (!current_ || n.requestor != window_ || n.selection != clipboard_) break;
      if (n.property == 0) {
        end_read(std::nullopt);  // the owner has no text
        break;
      }
      if (n.property != current_property_) break;  // a late answer to an abandoned read
      auto got = take_property(window_, current_property_);
      if (!got) {
        end_read(std::nullopt);
      } else if (got->first == incr_) {
        incoming_incr_ = true;  // the deletion above asked for the first piece
      } else {
        end_read(got->first == utf8_ || got->first == XA_STRING ? std::optional(got->second) : std::nullopt);
      }
      break;
    }
    case PropertyNotify: {
      const auto& p = ev.xproperty;
      if (p.window == window_) {
        // Our own deletions and the write that came before the INCR answer also arrive here;
        // neither is a piece.
        if (!current_ || !incoming_incr_ || p.atom != current_property_ || p.state != PropertyNewValue) break;
        auto got = take_property(window_, current_property_);
        // The limit holds for the sum: with 3 MiB gathered, a piece of 1.5 MiB ends the read with
        // none.
        if (!got || incoming_.size() + got->second.size() > kReadLimit) {
          end_read(std::nullopt);
        } else if (got->second.empty()) {
          end_read(std::move(incoming_));
        } else {
          incoming_ += got->second;
        }
        break;
      }
      if (p.state != PropertyDelete) break;
      for (auto& out : outgoing_)
        if (out.requestor == p.window && out.property == p.atom) send_piece(out);
      std::erase_if(outgoing_, [](const Outgoing& o) { return o.finished; });
      break;
    }
    default:
      break;
  }
}

// Answers each request, if only with property 0, which tells the requestor it was refused; without
// an answer it would wait for its own timeout.
void Service::serve(const XSelectionRequestEvent& req) {
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d_;
  answer.requestor = req.requestor;
  answer.selection = req.selection;
  answer.target = req.target;
  answer.time = req.time;
  answer.property = 0;
  const Atom property = req.property != 0 ? req.property : req.target;  // obsolete requestors give none
  if (req.selection == clipboard_ && owned_) {
    if (req.target == targets_) {
      const Atom list[] = {targets_, utf8_};
      XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      answer.property = property;
    } else if (req.target == utf8_) {
      if (owned_->size() <= piece_) {
        XChangeProperty(d_, req.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_->data()), int(owned_->size()));
      } else {
        // Too large for one request: announce INCR, then a piece each time the requestor deletes the property.
        XSelectInput(d_, req.requestor, PropertyChangeMask);
        // The requestor's window is watched before the property is written, so its first deletion
        // cannot be missed. Format 32 data is passed to Xlib as longs.
        const long size = long(owned_->size());
        XChangeProperty(d_, req.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A new request for the same window and property replaces the old transfer; with both
        // kept, each deletion would be answered twice.
        std::erase_if(outgoing_,
                      [&](const Outgoing& o) { return o.requestor == req.requestor && o.property == property; });
        outgoing_.push_back(Outgoing{req.requestor, property, owned_, 0, false});
      }
      answer.property = property;
    }
  }
  XSendEvent(d_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
}

// Writes the next part, or the empty end mark once all is sent: 600000 bytes with pieces of 262144
// go out as 262144, 262144, 75712 and 0.
void Service::send_piece(Outgoing& out) {
  const size_t n = std::min(piece_, out.text->size() - out.offset);
  XChangeProperty(d_, out.requestor, out.property, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(out.text->data() + out.offset), int(n));
  out.offset += n;
  if (n == 0) {
    out.finished = true;
    XSelectInput(d_, out.requestor, NoEventMask);
  }
}

OsClipboard::OsClipboard(std::string x_display) : x_display_(std::move(x_display)) {
  service_for(x_display_);  // starts counting owner changes now
}

std::optional<std::string> OsClipboard::poll() {
  auto* s = service_for(x_display_);
  return s ? s->poll() : std::nullopt;
}

void OsClipboard::set(std::string_view text) {
  auto* s = service_for(x_display_);
  if (s == nullptr) return;
  std::string clean(text);
  std::erase(clean, '\0');
  s->set(std::move(clean));
}

}  // namespace quon_os::clipboard

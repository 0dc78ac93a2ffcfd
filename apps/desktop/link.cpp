/*
 * Sets up the glasses link with its default profile and an idle probe flag, and hands out the head
 * tracker and request ids, each under the lock of its own slot.
 */
#include "link.hpp"

namespace quon_app_lib::link {

vorta::profiles::Profile default_profile() { return vorta::profiles::profile_for(vorta::profiles::Model::XrealOnePro); }

GlassesLink::GlassesLink()
    : session_slot(std::make_shared<Locked<Session>>()),
      controls_slot(std::make_shared<Locked<ControlList>>()),
      probing(std::make_shared<std::atomic<bool>>(false)) {
  profile_slot.value = default_profile();
}

std::shared_ptr<quon_io::head::Head> GlassesLink::head() const {
  std::lock_guard lock(head_slot.mu);
  return head_slot.value.shared();
}

uint32_t GlassesLink::next_request_id() {
  std::lock_guard lock(session_slot->mu);
  const uint32_t id = session_slot->value.next_id;
  // The largest id is followed by 1, since 0 is never used. Reading and advancing under one lock
  // keeps two callers from getting the same id.
  session_slot->value.next_id = id == 0xFFFFFFFFu ? 1 : id + 1;
  return id;
}

}  // namespace quon_app_lib::link

// Events: delivered to the pages through the bridge and to the native listeners.
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {

// An empty label selects every view. The lock is held through the loop because each call uses a
// view pointer owned by the map, and removing a window takes the same lock.
void Shell::Impl::deliver_to_pages(const std::string& label, const std::string& name, const std::string& payload) {
  std::lock_guard lock(registry_mu);
  for (auto& [l, v] : views) {
    if (!label.empty() && l != label) continue;
    // The two dictionary keys become the parameters `name` and `payload` of the script body, so
    // the texts need no quoting for JavaScript.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        v->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), g_variant_builder_end(&args), nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          // The call must be finished to collect what it left; the wrappers then release the value
          // or the error, and a failing page does not affect the emitter.
          GError* error = nullptr;
          const quon_os::glib::Object<JSCValue> value{
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)};
          const quon_os::glib::Error ignored{error};
        },
        nullptr);
  }
}

base::Result<void> Shell::Impl::emit(std::string_view label, std::string_view name, std::string_view payload) {
  // Both checks come before anything is queued, so a refused event reaches neither pages nor
  // listeners.
  if (!event_name_ok(name)) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("illegal event name: {}", name));
  }
  // The payload later travels as a C string, which would end at the first NUL.
  if (payload.find('\0') != std::string_view::npos) {
    return base::fail(base::ErrorKind::Invalid, "payload holds a NUL byte");
  }
  // The job may run after this call has returned, so it owns copies instead of the caller's views.
  on_main([label = std::string(label), name = std::string(name), payload = std::string(payload)](Impl& self) {
    self.deliver_to_pages(label, name, payload);
  });
  // Listeners are collected under the lock and called after it, on the emitting thread. A listener
  // can therefore call listen() or unlisten() without deadlock, and the shared pointer keeps it
  // alive if it is removed meanwhile.
  std::vector<std::shared_ptr<Listener>> fns;
  {
    std::lock_guard lock(listeners_mu);
    for (auto& [id, entry] : listeners) {
      if (entry.name != name) continue;
      if (!label.empty() && entry.label != label) continue;
      fns.push_back(entry.fn);
    }
  }
  for (auto& fn : fns) (*fn)(name, payload);
  return {};
}

base::Result<void> Shell::deliver(std::optional<std::string_view> label, std::string_view name,
                                  std::string_view payload) {
  // Inside Impl::emit an empty label means everybody, so an explicit empty one is refused here.
  if (label && label->empty()) return base::fail(base::ErrorKind::Invalid, "empty label");
  return impl_->emit(label.value_or(std::string_view{}), name, payload);
}

base::Result<void> Shell::emit(std::string_view name, std::string_view payload) {
  return deliver(std::nullopt, name, payload);
}

base::Result<void> Shell::emit_to(std::string_view label, std::string_view name, std::string_view payload) {
  return deliver(label, name, payload);
}

uint64_t Shell::listen(std::string name, std::string label, Listener listener) {
  std::lock_guard lock(impl_->listeners_mu);
  uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(
      id, ListenerEntry{std::move(name), std::move(label), std::make_shared<Listener>(std::move(listener))});
  return id;
}

// An unknown id changes nothing. An emit that has already collected the listener can still call it
// after this returns.
void Shell::unlisten(uint64_t id) {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

}  // namespace quon_app_lib::shell

/*
 * Starts named threads, detached or joinable, with a failure either fatal or reported to the
 * caller. Every variant goes through one function, whose wrapper stores the name in thread-local
 * storage before running the caller's function.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <expected>
#include <system_error>

#include "base/fatal.hpp"

namespace base {
namespace {

thread_local std::string t_name;

// The started thread, or none (with the reason) when the system refuses one.
std::expected<std::thread, std::string> start(std::string name, std::move_only_function<void()> fn) {
  try {
    return std::thread([name, fn = std::move(fn)]() mutable {
      t_name = name;
      // pthread_setname_np refuses names longer than 15 bytes plus the terminator, so the name is
      // cut first.
      std::string shortName = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shortName.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::thread start_or_die(std::string name, std::move_only_function<void()> fn) {
  // The name is copied, not moved, because the failure message still needs it.
  auto t = start(name, std::move(fn));
  if (!t) fatal("no se pudo iniciar el hilo " + name + ": " + t.error());
  return std::move(*t);
}

}  // namespace

void spawn_named(std::string name, std::move_only_function<void()> fn) {
  start_or_die(std::move(name), std::move(fn)).detach();
}

bool try_spawn_named(std::string name, std::move_only_function<void()> fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return false;
  // Destroying a std::thread that is still joinable calls std::terminate, so detach before t goes
  // out of scope.
  t->detach();
  return true;
}

std::thread spawn_named_joinable(std::string name, std::move_only_function<void()> fn) {
  return start_or_die(std::move(name), std::move(fn));
}

std::expected<std::thread, std::string> try_spawn_named_joinable(std::string name, std::move_only_function<void()> fn) {
  return start(std::move(name), std::move(fn));
}

const std::string& thread_name() { return t_name; }

}  // namespace base

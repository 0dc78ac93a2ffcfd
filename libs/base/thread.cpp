#include "base/thread.hpp"

#include <pthread.h>

#include <system_error>

#include "base/fatal.hpp"

namespace base {
namespace {

thread_local std::string t_name;

std::thread start(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name, fn = std::move(fn)]() mutable {
      t_name = name;
      std::string shortName = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shortName.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    fatal(std::string("no se pudo iniciar el hilo ") + name + ": " + e.what());
  }
}

}  // namespace

void spawn_named(std::string name, std::function<void()> fn) { start(std::move(name), std::move(fn)).detach(); }

std::thread spawn_named_joinable(std::string name, std::function<void()> fn) {
  return start(std::move(name), std::move(fn));
}

const std::string& thread_name() { return t_name; }

}  // namespace base

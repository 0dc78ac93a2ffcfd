/*
 * Assembles the start-up context of the application: configuration, package details, updater
 * settings, icon and page source. The builder runs on a temporary thread with a large stack while
 * the caller waits, and a failure in it ends the process instead of returning. The finished
 * context is then reduced to the options the shell needs. Development builds differ only in the
 * page origin and the developer extras.
 */
#include "shell/context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/icon.hpp"

// The build settings of the updater (CMake's QUON_UPDATE_ENDPOINT and QUON_UPDATE_PUBKEY): the manifest's address
// and the base64 of the minisign public-key file. Empty: no update server.
#ifndef QUON_UPDATE_ENDPOINT
#define QUON_UPDATE_ENDPOINT ""
#endif
#ifndef QUON_UPDATE_PUBKEY
#define QUON_UPDATE_PUBKEY ""
#endif
// CMake's QUON_DEV_UI: 1 in a development build (never a Release build).
#ifndef QUON_DEV_UI
#define QUON_DEV_UI 0
#endif

namespace quon_app_lib::context {
namespace {

// Lives on the stack of the waiting caller, which also keeps the builder it points to alive.
struct Job {
  const std::function<Context()>* build;
  std::optional<Context> out;
};

// An exception must not leave a thread's start function, so both handlers report it and exit with
// code 101. Returning therefore means that the result is set.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "quon-contexto");
  try {
    job->out.emplace((*job->build)());
  } catch (const std::exception& e) {
    base::eprintln("the generated context panicked during its creation: {}", e.what());
    ::_exit(101);
  } catch (...) {
    base::eprintln("the generated context panicked during its creation");
    ::_exit(101);
  }
  return nullptr;
}

}  // namespace

shell::PageServer embedded_pages() {
  auto server = std::make_shared<assets::Server>();
  server->origin = std::string(shell::kOrigin);
  // The closure shares ownership of the server, so copies of the page source keep it alive and
  // answer from the same one.
  return [server](std::string_view uri) -> base::Result<shell::Response> {
    auto answer = server->serve(uri);
    if (!answer) return base::fail(base::ErrorKind::NotFound, "no index.html among the UI assets");
    shell::Response r;
    r.status = answer->status;
    for (auto& [name, value] : answer->headers) {
      // The shell's response has a field of its own for the content type; the other headers are
      // passed on as they are.
      if (name == "Content-Type")
        r.content_type = value;
      else
        r.headers.emplace_back(name, value);
    }
    r.body = std::move(answer->body);
    return r;
  };
}

Context inner() {
  Context c;
  c.config = AppConfig{};  // "Quonix" 0.1.0, "com.quonix.desktop", the window "main"
  namespace a = application;
  c.package = PackageSettings{std::string(a::kPackageName),
                              std::string(a::kPackageAuthors),
                              std::string(a::kDescription),
                              {a::kBundleIcons.begin(), a::kBundleIcons.end()},
                              std::string(a::kMacosMinimum),
                              std::string(a::kIosMinimum),
                              Size{a::kDmgWindow[0], a::kDmgWindow[1]},
                              a::kDmgAppPosition,
                              a::kDmgApplicationsPosition,
                              std::string(a::kRpmRelease)};
  std::string endpoint = QUON_UPDATE_ENDPOINT;
  // An empty address is not added, so a build without an update server has no endpoint rather than
  // a blank one.
  if (!endpoint.empty()) c.updater.endpoints.push_back(endpoint);
  c.updater.public_key = QUON_UPDATE_PUBKEY;
  c.icon = Icon{icon::kSize, icon::kSize, icon::default_icon()};
  c.pages = embedded_pages();
  if constexpr (QUON_DEV_UI) {
    c.dev_origin = std::string(kDevOrigin);
    c.developer_extras = true;
  }
  return c;
}

shell::Options shell_options(const Context& context) {
  shell::Options o;
  o.page_server = context.pages;
  // Only a development origin replaces the option's default. Commands are answered only for pages
  // of this origin, so it must match the pages really shown.
  if (!context.dev_origin.empty()) o.page_origin = context.dev_origin;
  o.developer_extras = context.developer_extras;
  return o;
}

Context make(const std::function<Context()>& build) {
  Job job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) base::fatal("unable to create thread with 8MiB stack");
  // Joining before the result is read keeps the job valid for the thread and makes its write
  // visible here.
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

}  // namespace quon_app_lib::context

/*
 * Builds the application's context: its configuration, the updater's endpoints and key, and the
 * source of its pages. inner fills these from defaults and build-time macros, and serves one
 * built-in page for any request. make runs a given builder on a thread of its own with an 8 MiB
 * stack and waits for it, so callers see an ordinary synchronous call. A builder that throws ends
 * the process with a message instead of returning an error.
 */
#include "context.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include "base/log.hpp"

#ifndef QUON_UPDATE_SERVER
#define QUON_UPDATE_SERVER ""
#endif
#ifndef QUON_UPDATE_PUBLIC_KEY
#define QUON_UPDATE_PUBLIC_KEY ""
#endif

namespace quon_app_lib::context {
namespace {

constexpr const char* kPlaceholder = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no">
<title>Quonix</title>
<style>
:root { color-scheme: dark; }
html, body { height: 100%; margin: 0; background: #0A0A0F; }
body { display: flex; align-items: center; justify-content: center; color: #E8E8EE;
       font-family: system-ui, sans-serif; overflow: hidden; user-select: none; cursor: default; }
</style>
</head>
<body><main><h1>Quonix</h1></main></body>
</html>
)";

// Lives on make's stack and is lent to the thread; that holds because make joins before it
// returns. The optional lets the job exist before there is a Context.
struct Job {
  const std::function<Context()>* build;
  std::optional<Context> out;
};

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

// The policy allows inline styles because the page carries its own style block; scripts may come
// from the page's own origin only, so an inline one would not run.
shell::Response placeholder_page() {
  shell::Response r;
  r.content_type = "text/html";
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(shell::kOrigin));
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                         "font-src 'self' data:; script-src 'self'");
  r.body = kPlaceholder;
  return r;
}

Context inner() {
  Context c;
  c.config = AppConfig{};  // "Quonix" 0.1.0, "com.quonix.desktop", the window "main"
  std::string server = QUON_UPDATE_SERVER;
  // Without a server name the endpoint list stays empty, instead of holding an URL with no host.
  if (!server.empty()) c.updater.endpoints.push_back("https://" + server + "/desktop/latest.json");
  c.updater.public_key = QUON_UPDATE_PUBLIC_KEY;
  c.pages = [](std::string_view) -> base::Result<shell::Response> { return placeholder_page(); };
  return c;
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
  pthread_join(thread, nullptr);
  // Once the thread is joined, out is filled: the builder either stored its result or ended the
  // process.
  return std::move(*job.out);
}

}  // namespace quon_app_lib::context

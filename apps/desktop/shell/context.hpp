#pragma once
// The compiled-in application context: identity, the window "main", the updater's settings, the default window
// icon and the pages the shell serves.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/shell.hpp"

namespace quon_app_lib::context {

// Raw RGBA pixels, rows from the top.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release-manifest addresses; none when the build names no update server
  std::string public_key;              // base64 of a minisign public-key file; empty when the build gives none
  std::string windows_install_mode = "passive";
};

// The package information and the packaging settings. The packaging step reads them where they are written
// (apps/desktop/application.cmake); the running program carries them and reads none of them.
struct PackageSettings {
  std::string name;  // "quon-app"
  std::string authors;
  std::string description;                // one line
  std::vector<std::string> bundle_icons;  // in order, relative to the application's folder
  std::string macos_minimum;              // of the macOS bundle
  std::string ios_minimum;
  // The macOS disk image: its window's size, the application's icon and the Applications link in it.
  Size dmg_window;
  std::array<uint32_t, 2> dmg_app_position{};
  std::array<uint32_t, 2> dmg_applications_position{};
  std::string rpm_release;  // "1"
};

struct Context {
  AppConfig config;
  PackageSettings package;
  std::optional<Icon> icon;  // the default window icon (32 x 32, drawn by our code)
  UpdaterSettings updater;
  // The pages of "quon://localhost/...": the embedded web UI.
  shell::PageServer pages;
  // A development build (CMake's QUON_DEV_UI) loads the pages from the dev server instead (kDevOrigin) and has
  // the web views' developer tools; empty and false in every other build.
  std::string dev_origin;
  bool developer_extras = false;
};

// The dev server's origin: Vite's, port 1420 on the local host.
inline constexpr std::string_view kDevOrigin = "http://localhost:1420";

// The shell's options for this context: its page server, and where a development build loads the pages from.
shell::Options shell_options(const Context& context);

// The application's context. Pure construction; it runs on a thread of its own with an 8 MiB stack.
Context inner();

// The page server of the web UI built into the program (quon_app_lib::assets): every address of our origin.
shell::PageServer embedded_pages();

// Builds the context with `build` on a thread named "quon-contexto" with an 8 MiB stack and joins it. A thread
// that cannot be made is fatal ("unable to create thread with 8MiB stack"); a `build` that throws writes one line
// on standard error and ends the process with status 101.
Context make(const std::function<Context()>& build);

}  // namespace quon_app_lib::context

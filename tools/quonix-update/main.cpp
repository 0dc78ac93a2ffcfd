// quonix-update: one update check without windows, against the given manifest address and public key.
//
//   quonix-update --endpoint URL --pubkey BASE64 --current VERSION [--install-to PATH]
//
// Prints "ready VERSION" or "none" (exit 0); with --install-to, after "ready" it writes the package over PATH as
// the application installs it (without restarting) and prints "installed PATH". A failure prints its error on
// standard error and exits 1.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "shell/context.hpp"
#include "updater/updater.hpp"

namespace {

int usage() {
  base::eprintln("uso: quonix-update --endpoint URL --pubkey BASE64 --current VERSION [--install-to PATH]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace updater = quon_app_lib::updater;
  quon_app_lib::context::UpdaterSettings settings;
  std::string current;
  std::optional<std::string> install_to;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--endpoint") {
      settings.endpoints = {value};
    } else if (arg == "--pubkey") {
      settings.public_key = value;
    } else if (arg == "--current") {
      current = value;
    } else if (arg == "--install-to") {
      install_to = value;
    } else {
      return usage();
    }
  }
  if (settings.endpoints.empty() || settings.public_key.empty() || current.empty()) return usage();

  updater::Updates updates;
  auto checked = updater::check(settings, current, updates, {});
  if (!checked) {
    base::eprintln("{}", checked.error().message);
    return 1;
  }
  auto version = updater::ready(updates);
  if (!version) {
    base::println("none");
    return 0;
  }
  base::println("ready {}", *version);
  if (install_to) {
    if (auto written = updater::install_file(updates, *install_to); !written) {
      base::eprintln("{}", written.error().message);
      return 1;
    }
    base::println("installed {}", *install_to);
  }
  return 0;
}

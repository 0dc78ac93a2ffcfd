#pragma once
// The self-update's managed state.
#include <mutex>
#include <optional>
#include <string>

namespace quon_app_lib::updater {

// A release that was downloaded and whose signature verified, waiting to be installed.
struct Pending {
  std::string version;
  std::string package_path;
};

// The managed state of the updater. Initially no pending update.
struct Updates {
  std::mutex mu;
  std::optional<Pending> pending;
};

}  // namespace quon_app_lib::updater

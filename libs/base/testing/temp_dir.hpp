#pragma once
// A fresh directory of its own under /tmp for one test, removed with everything in it afterwards.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/fatal.hpp"

namespace base::testing {

struct TempDir {
  TempDir() {
    std::string pattern = "/tmp/quon-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) base::fatal("mkdtemp");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

}  // namespace base::testing

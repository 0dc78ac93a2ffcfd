#pragma once
// The target a platform contract runs against (quon_remote/testing/platform_contract.hpp): a platform object and
// what a test cannot ask of the interface itself. Apart from the suite, so that a test program may make its
// targets in other sources than the one that includes the suite.
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "quon_remote/platform.hpp"

namespace quon_remote::testing {

class ContractTarget {
 public:
  virtual ~ContractTarget() = default;
  virtual std::shared_ptr<platform::Platform> platform() = 0;
  // Gives running captures and audio captures the chance to deliver (a fake delivers one frame and one audio
  // buffer on the calling thread; a real platform waits a little).
  virtual void let_run() = 0;
  // Shows pointer picture 0 or 1 (two distinct pictures); false when the target cannot.
  virtual bool show_cursor_picture(int which) = 0;
  // Puts text on the clipboard as another program would; false when the target cannot.
  virtual bool copy_text_elsewhere(const std::string& text) = 0;
};

struct ContractCase {
  const char* name;
  std::function<std::unique_ptr<ContractTarget>()> make;
  friend std::ostream& operator<<(std::ostream& os, const ContractCase& c) { return os << c.name; }
};

}  // namespace quon_remote::testing

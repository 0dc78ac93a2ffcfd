#pragma once
// The glasses watch's view of the space state, with the space's opening, closing and the glasses' screen-mode
// switch.
#include <memory>

#include "space/watch.hpp"

namespace quon_app_lib::space {

std::shared_ptr<watch::Space> watch_space(const AppHandle& app);

}  // namespace quon_app_lib::space

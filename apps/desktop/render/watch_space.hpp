#pragma once
// The glasses watch's view of the space state. Opening, closing and the glasses' screen-mode switch belong to
// the space's opening and closing code; until it is there those three change nothing.
#include <memory>

#include "watch.hpp"

namespace quon_app_lib::render::imp {

std::shared_ptr<watch::Space> watch_space(const AppHandle& app);

}  // namespace quon_app_lib::render::imp

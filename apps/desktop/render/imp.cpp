#include "render/imp.hpp"

namespace quon_app_lib::render::imp {

void anchor_changed(const AppHandle&, bool) {}

}  // namespace quon_app_lib::render::imp

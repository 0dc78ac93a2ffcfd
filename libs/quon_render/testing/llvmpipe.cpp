/*
 * A function-local static runs the two environment changes and the driver load on the first call
 * only, also under concurrent callers.
 */
#include "quon_render/testing/llvmpipe.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace quon_render::testing {

void force_llvmpipe() {
  static const bool done = [] {
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    return true;
  }();
  (void)done;
}

}  // namespace quon_render::testing

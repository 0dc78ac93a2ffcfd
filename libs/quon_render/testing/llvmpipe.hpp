#pragma once
// Software rendering for tests and benchmarks: Mesa's llvmpipe, chosen before the first EGL call.

namespace quon_render::testing {

// Sets GALLIUM_DRIVER=llvmpipe and LIBGL_ALWAYS_SOFTWARE=1 once per process and keeps the driver loaded after EGL
// lets go of it, so that what it still holds at exit is reported under its name.
void force_llvmpipe();

}  // namespace quon_render::testing

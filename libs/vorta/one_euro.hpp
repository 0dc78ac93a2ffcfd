#pragma once
// First-order low-pass for an angle in degrees across the ±180° wrap; the caller picks the cutoff each call.
namespace vorta::one_euro {

struct OneEuroAngle {
  float last_raw = 0;   // last wrapped input
  float unwrapped = 0;  // continuous input
  float filtered = 0;   // output, unwrapped
  bool initialized = false;

  // Filters x (degrees) over dt seconds with the cutoff in hertz; answers degrees in [−180, 180]. A first
  // call, a gap above 0.2 s or a non-positive or non-finite dt restarts the filter at x.
  float smooth_at(float x, float dt, float cutoff);
};

}  // namespace vorta::one_euro

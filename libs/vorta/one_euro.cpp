/*
 * Low-passes an angle by unwrapping the input into a continuous value, moving the output part of
 * the way towards it and wrapping only the answer.
 */
#include "vorta/one_euro.hpp"

#include <cmath>

#include "base/num.hpp"
#include "vorta/predict.hpp"

namespace vorta::one_euro {

using predict::wrap;

float OneEuroAngle::smooth_at(float x, float dt, float cutoff) {
  const float xw = wrap(x);
  if (dt > 0.2f || dt <= 0.0f || !std::isfinite(dt) || !initialized) {
    initialized = true;
    last_raw = unwrapped = filtered = xw;
    return xw;
  }
  // Takes the short way round: from 179 to −179 is +2, not −358.
  const float d = wrap(xw - last_raw);
  const float u = unwrapped + d;
  const float c = base::fmax(cutoff, 1e-4f);
  const float tau = 1.0f / (c * 6.2831855f);
  const float alpha = base::fmin(1.0f, dt / (tau + dt));
  filtered = filtered + (u - filtered) * alpha;
  last_raw = xw;
  unwrapped = u;
  return wrap(filtered);
}

}  // namespace vorta::one_euro

/*
 * Keeps a true orientation and derives noisy readings from it. Each call to next turns the
 * orientation, advances the time and then computes gravity from the new orientation, so a sample
 * describes the end of its step. The orientation, the clock and the generator all carry over, so
 * the same configuration and sequence of rates give the same samples.
 */
#include "vorta/testing/imu_sim.hpp"

#include <cmath>
#include <numbers>

namespace vorta::testing {

std::array<double, 3> ImuSim::bias_at(double t) const {
  std::array<double, 3> b;
  // With bias 0.01 and slope 0.001, 45 °C gives 0.01 + 0.001 · 10 = 0.02 rad/s.
  for (int i = 0; i < 3; ++i) b[i] = cfg_.bias[i] + cfg_.slope[i] * (t - 35.0);
  return b;
}

double ImuSim::uniform() {
  // splitmix64
  rng_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = rng_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly; scaled by 2^-52 they span [0, 2), and subtracting 1
  // centres them.
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

SimSample ImuSim::next(const std::array<double, 3>& w) {
  // Rounded to float so that the integration uses the very step that the sample reports.
  const double dt = static_cast<float>(cfg_.dt);
  // Exact rotation for a constant rate over the step: q := q ⊗ exp(w·dt/2).
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  // A zero rate would divide by zero below; the orientation stays as it is while the time still
  // advances.
  if (n > 0) {
    const double half = n * dt / 2;
    const double s = std::sin(half) / n;
    const std::array<double, 4> d{std::cos(half), w[0] * s, w[1] * s, w[2] * s};
    const auto& a = q_;
    std::array<double, 4> r{
        a[0] * d[0] - a[1] * d[1] - a[2] * d[2] - a[3] * d[3], a[0] * d[1] + a[1] * d[0] + a[2] * d[3] - a[3] * d[2],
        a[0] * d[2] - a[1] * d[3] + a[2] * d[0] + a[3] * d[1], a[0] * d[3] + a[1] * d[2] - a[2] * d[1] + a[3] * d[0]};
    // Renormalising keeps rounding errors from building up over many steps.
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    for (auto& v : r) v /= len;
    q_ = r;
  }
  time_ += dt;

  // Gravity seen from the sensor: R(q)ᵀ·(0, −9.81, 0), i.e. −9.81 times the second row of R(q).
  const double qw = q_[0], qx = q_[1], qy = q_[2], qz = q_[3];
  // Level gives (0, 1, 0); after 90° about x it is (0, 0, -1), so the accelerometer reads +9.81 on
  // z.
  const std::array<double, 3> down{2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx)};
  const auto b = bias_at(cfg_.temp);

  SimSample s;
  for (int i = 0; i < 3; ++i) {
    // A random number is drawn even when the noise is 0, so changing one amplitude does not shift
    // the other's sequence.
    s.gyro[i] = static_cast<float>(w[i] + b[i] + cfg_.gyro_noise * uniform());
    s.accel[i] = static_cast<float>(-9.81 * down[i] + cfg_.accel_noise * uniform());
  }
  s.temp = static_cast<float>(cfg_.temp);
  s.dt = static_cast<float>(cfg_.dt);
  return s;
}

imu::IMUSample ImuSim::next_imu(const std::array<double, 3>& body_rate) {
  const SimSample s = next(body_rate);
  // next has already advanced the time, so the first default sample is stamped 3,906,250 ns after
  // the start.
  return {cfg_.t0_ns + static_cast<std::uint64_t>(std::llround(time_ * 1e9)), s.gyro, s.accel, s.temp};
}

std::array<double, 3> wobble(double t, int axis, double amplitude, double hz) {
  std::array<double, 3> w{};
  w[axis] = amplitude * std::sin(2 * std::numbers::pi * hz * t);
  return w;
}

std::array<double, 4> about(int axis, double deg) {
  const double half = deg * kRad / 2;
  std::array<double, 4> q{std::cos(half), 0, 0, 0};
  // Index 0 holds w, hence the shift by one.
  q[1 + axis] = std::sin(half);
  return q;
}

}  // namespace vorta::testing

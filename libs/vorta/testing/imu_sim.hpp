#pragma once
// A deterministic IMU for tests and benchmarks: integrates a true body angular velocity, reports the gyro
// with a temperature-dependent bias and bounded noise, and the accelerometer as gravity seen from the sensor
// (a sensor at rest and level reads (0, −9.81, 0)). The noise comes from a seeded integer generator, so a
// run is the same on every machine.
#include <array>
#include <cstdint>
#include <numbers>

#include "vorta/imu.hpp"

namespace vorta::testing {

struct SimSample {
  std::array<float, 3> gyro{};   // rad/s
  std::array<float, 3> accel{};  // m/s²
  float temp = 0;                // °C
  float dt = 0;                  // s
};

struct SimConfig {
  double dt = 1.0 / 256;          // exactly representable: a half-second window is 128 samples
  std::array<double, 3> bias{};   // rad/s at 35 °C
  std::array<double, 3> slope{};  // rad/s per °C
  double temp = 35.0;             // °C reported by every sample (0 reports none)
  double gyro_noise = 0;          // half-width of the uniform gyro noise, rad/s
  double accel_noise = 0;         // half-width of the uniform accelerometer noise, m/s²
  std::uint64_t seed = 1;
  std::array<double, 4> start{1, 0, 0, 0};  // sensor-to-world orientation (w, x, y, z) before the first step
  std::uint64_t t0_ns = 1'000'000'000;      // device time of the start, nanoseconds
};

class ImuSim {
 public:
  explicit ImuSim(const SimConfig& config) : cfg_(config), rng_(config.seed), q_(config.start) {}

  // One sample after turning at `body_rate` (rad/s, sensor frame) for one step.
  SimSample next(const std::array<double, 3>& body_rate);

  // The same as an IMU sample, stamped `t0_ns` plus the simulated time in nanoseconds.
  imu::IMUSample next_imu(const std::array<double, 3>& body_rate = {});

  void set_temperature(double t) { cfg_.temp = t; }
  double time() const { return time_; }
  // Sensor-to-world orientation (w, x, y, z).
  const std::array<double, 4>& orientation() const { return q_; }
  // The true bias at temperature t.
  std::array<double, 3> bias_at(double t) const;

 private:
  double uniform();  // in [−1, 1)

  SimConfig cfg_;
  std::uint64_t rng_;
  std::array<double, 4> q_;
  double time_ = 0;
};

// A sinusoidal rate of amplitude `amplitude` (rad/s) at `hz` about one axis: net rotation zero over each
// whole period, a window standard deviation of amplitude/√2.
std::array<double, 3> wobble(double t, int axis, double amplitude, double hz);

// Radians per degree.
inline constexpr double kRad = std::numbers::pi / 180;

// A rotation of `deg` degrees about axis 0 (x), 1 (y) or 2 (z), as (w, x, y, z).
std::array<double, 4> about(int axis, double deg);

}  // namespace vorta::testing

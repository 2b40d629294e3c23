#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_CAMERA_PHASE_SYNTHETIC_RIG_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_CAMERA_PHASE_SYNTHETIC_RIG_H

// A camera rig of known calibration moved in front of a 6 x 6 AprilGrid: the true calibration,
// the rig's pose at every frame and every camera's detections (exact, or with Gaussian noise).

#include <cstdint>
#include <random>
#include <vector>

#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "wrappers/calibration/models/calibration.h"
#include "wrappers/calibration/targets/corner_detection.h"

namespace rigcal {
namespace testing_support {

// EuRoC-like lenses (radial-tangential with four coefficients) as pinhole-radtan8 models.
inline AnyCameraModel eurocLens(int camera) {
  PinholeRadtan8Camera<double>::VecN p;
  if (camera == 0) {
    p << 458.654, 457.296, 367.215, 248.375, -0.28340811, 0.07395907, 0.00019359, 1.76187e-05, 0,
        0, 0, 0;
  } else {
    p << 457.587, 456.134, 379.999, 255.238, -0.28368365, 0.07451284, -0.00010473, -3.5559e-05,
        0, 0, 0, 0;
  }
  PinholeRadtan8Camera<double> model(p);
  model.setRpmax(model.computeRpmax());
  return AnyCameraModel(model);
}

// A fisheye lens as a Kannala-Brandt-4 model.
inline AnyCameraModel fisheyeLens(int camera) {
  KannalaBrandtCamera4<double>::VecN p;
  p << 280 + 2 * camera, 279 + camera, 320 + 3 * camera, 240 - 2 * camera, 0.02, -0.01, 0.003,
      -0.0005;
  return AnyCameraModel(KannalaBrandtCamera4<double>(p));
}

struct SyntheticRig {
  Calibration<double> truth;
  std::vector<std::int64_t> times;
  // The rig (camera 0) in the board frame at each frame.
  std::vector<util::SE3> T_w_i;
  CalibCornerMap corners;
};

// `frames` frames 50 ms apart of a rig of the given lenses (camera c 11 c cm to the right of
// camera 0, turned slightly) in `width` x `height` images; detections with at least `minCorners`
// corners are kept, moved by noise of `sigma` pixels per axis.
inline SyntheticRig makeRig(const CalibrationPattern& pattern, const AlignedVector<AnyCameraModel>& lenses,
                            int frames, double sigma, std::uint32_t seed, int width = 752,
                            int height = 480, std::size_t minCorners = 9) {
  SyntheticRig rig;
  rig.truth.camera_models = lenses;
  for (std::size_t c = 0; c < lenses.size(); ++c) {
    rig.truth.T_i_c.push_back(util::SE3(
        util::SO3::exp(Eigen::Vector3d(0.01, -0.02, 0.005) * static_cast<double>(c)),
        Eigen::Vector3d(0.11 * static_cast<double>(c), 0.002 * static_cast<double>(c), 0)));
    rig.truth.image_sizes.push_back(Eigen::Vector2i(width, height));
  }
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::normal_distribution<double> noise(0, sigma);
  const Eigen::Vector3d centre = boardCentre(pattern);
  for (int k = 0; k < frames; ++k) {
    const std::int64_t t = 50'000'000LL * (k + 1);
    const Eigen::Vector3d target = centre + Eigen::Vector3d(0.2 * uniform(random),
                                                            0.2 * uniform(random), 0);
    const util::SE3 view = boardView(target, 1.0 + 0.4 * uniform(random), 0.5 * uniform(random),
                                     0.5 * uniform(random), 0.3 * uniform(random));
    // Place the rig's middle at the view.
    const util::SE3 T_w_i =
        view * util::SE3(util::SO3(), Eigen::Vector3d(-0.055 * (lenses.size() - 1.0), 0, 0));
    rig.times.push_back(t);
    rig.T_w_i.push_back(T_w_i);
    for (std::size_t c = 0; c < lenses.size(); ++c) {
      CalibCornerData record = lenses[c].visit([&](const auto& model) {
        return projectedCorners(model, pattern, T_w_i * rig.truth.T_i_c[c], width, height);
      });
      if (record.corners.size() < minCorners) continue;
      for (Eigen::Vector2d& corner : record.corners) corner += Eigen::Vector2d(noise(random), noise(random));
      rig.corners.emplace(ImageKey{t, c}, std::move(record));
    }
  }
  return rig;
}

}  // namespace testing_support
}  // namespace rigcal

#endif

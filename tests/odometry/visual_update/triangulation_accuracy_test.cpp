// Accuracy of the track triangulation on simulated 20-frame tracks of the EuRoC rig along the
// curved path, against the true points.

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "tests/odometry/visual_update/track_scene.h"
#include "tests/support/camera_fixtures.h"

namespace visual_update_test {
namespace {

using odometry::TriangulationResult;
using odometry::TriangulationStatus;

constexpr int kFrames = 20;

double median(std::vector<double> values) { return test_support::quantile(std::move(values), 0.5); }

// Exact observations give the point to rounding with every method, the iterative one included:
// its cost reaches zero, which counts as converged.
TEST(TriangulationAccuracy, ExactObservationsGiveThePoint) {
  TrackScene scene;
  odometry::TrackTriangulator triangulator(scene.parameters);
  double worst = 0;
  for (int trial = 0; trial < 100; ++trial) {
    const bool stereo = trial % 2 == 1;
    Track track = scene.makeTrack(kFrames, stereo);
    track.coordinates = track.trueCoordinates;
    scene.collectPoses(track);
    const odometry::TriangulationInput input = track.input(true, true);
    const auto check = [&](const char* method, TriangulationStatus status,
                           const TriangulationResult& result) {
      ASSERT_EQ(status, TriangulationStatus::SUCCESS) << method << " trial " << trial;
      const double error = (result.point - track.point).norm() / track.point.norm();
      worst = std::max(worst, error);
      EXPECT_LT(error, 1e-9) << method << " trial " << trial;
    };
    TriangulationResult result;
    check("linear", odometry::triangulateLinear(input, result), result);
    check("iterative", triangulator.triangulateIterative(input, result), result);
    if (stereo) check("stereo", triangulator.triangulateStereo(input, result), result);
  }
  std::printf("largest relative error of exact tracks: %.3g\n", worst);
}

class NoisyTracks : public ::testing::Test {
 protected:
  static constexpr int kTracks = 1000;
  static constexpr double kPixelNoise = 0.5;

  TrackScene scene{0, 31};
  odometry::TrackTriangulator triangulator{scene.parameters};
  std::mt19937_64 generator{17};
};

// With 0.5 px of noise the iterative method (reprojection error) is at least as accurate as the
// linear one (distances of rays).
TEST_F(NoisyTracks, IterativeIsNoWorseThanLinear) {
  std::vector<double> linearErrors, iterativeErrors;
  int failures = 0;
  for (int trial = 0; trial < kTracks; ++trial) {
    Track track = scene.makeTrack(kFrames, false);
    scene.setNormalizedNoise(track, kPixelNoise, generator);
    const odometry::TriangulationInput input = track.input(true, true);
    TriangulationResult linear, iterative;
    if (odometry::triangulateLinear(input, linear) != TriangulationStatus::SUCCESS ||
        triangulator.triangulateIterative(input, iterative) != TriangulationStatus::SUCCESS) {
      ++failures;
      continue;
    }
    linearErrors.push_back((linear.point - track.point).norm());
    iterativeErrors.push_back((iterative.point - track.point).norm());
  }
  EXPECT_EQ(failures, 0);
  const double linearMedian = median(linearErrors);
  const double iterativeMedian = median(iterativeErrors);
  std::printf("median error over %d tracks: linear %.4g m, iterative %.4g m\n", kTracks,
              linearMedian, iterativeMedian);
  EXPECT_LE(iterativeMedian, linearMedian);
}

// The fused stereo point scatters as its information matrix says: (q - q_true)ᵀ W (q - q_true),
// in the reference camera's inverse-depth coordinates and scaled to the noise, is chi-square
// with 3 degrees of freedom.
TEST_F(NoisyTracks, StereoInformationMatchesTheScatter) {
  double sum = 0;
  int count = 0;
  for (int trial = 0; trial < kTracks; ++trial) {
    Track track = scene.makeTrack(kFrames, true);
    scene.setNormalizedNoise(track, kPixelNoise, generator);
    TriangulationResult result;
    ASSERT_EQ(triangulator.triangulateStereo(track.input(true, true), result),
              TriangulationStatus::SUCCESS);
    const odometry::ObservationPose& reference = track.poses[0];
    // The information the method sums, for unit noise on the normalised coordinates.
    Eigen::Matrix3d W = Eigen::Matrix3d::Zero();
    for (int i = 0; i < kFrames; ++i) {
      const odometry::ObservationPose& pose = track.poses[i];
      ASSERT_TRUE(pose.stereo);
      Eigen::Vector3d X, q;
      Eigen::Matrix3d Jc, Jq;
      odometry::toInverseDepth(pose.stereoPoint, X, &Jc);
      odometry::toInverseDepth(
          reference.rotation * (pose.centre + pose.rotation.transpose() * X - reference.centre), q,
          &Jq);
      const Eigen::Matrix3d G = Jq * reference.rotation * pose.rotation.transpose() * Jc;
      W += (G * pose.stereoCovariance * G.transpose()).inverse();
    }
    Eigen::Vector3d fused, truth;
    odometry::toInverseDepth(reference.rotation * (result.point - reference.centre), fused);
    odometry::toInverseDepth(reference.rotation * (track.point - reference.centre), truth);
    const double sigma = kPixelNoise / scene.rig.cameras[0]->getFocalLength();
    sum += (fused - truth).dot(W * (fused - truth)) / (sigma * sigma);
    ++count;
  }
  const double mean = sum / count;
  std::printf("mean squared error under the stereo information over %d tracks: %.3f\n", count,
              mean);
  EXPECT_GE(mean, 2.4);
  EXPECT_LE(mean, 3.6);
}

}  // namespace
}  // namespace visual_update_test

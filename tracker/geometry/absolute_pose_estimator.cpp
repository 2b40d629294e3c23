#include "tracker/geometry/absolute_pose_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <opengv/absolute_pose/AbsoluteAdapterBase.hpp>
#include <opengv/absolute_pose/methods.hpp>

#include "util/errors.h"

namespace consensus {

namespace {

// Central-camera correspondences read in place from the caller's lists, so that the minimal
// solver runs without copying its sample. `FeatureAt` and `PointAt` map an index to the
// normalised image point and to the world point.
template <class FeatureAt, class PointAt>
class CentralAdapter : public opengv::absolute_pose::AbsoluteAdapterBase {
 public:
  CentralAdapter(size_t count, FeatureAt featureAt, PointAt pointAt)
      : count_(count), featureAt_(featureAt), pointAt_(pointAt) {}

  opengv::bearingVector_t getBearingVector(size_t index) const override {
    return featureAt_(index).homogeneous().normalized();
  }
  double getWeight(size_t) const override { return 1.0; }
  opengv::translation_t getCamOffset(size_t) const override {
    return opengv::translation_t::Zero();
  }
  opengv::rotation_t getCamRotation(size_t) const override {
    return opengv::rotation_t::Identity();
  }
  opengv::point_t getPoint(size_t index) const override { return pointAt_(index); }
  size_t getNumberCorrespondences() const override { return count_; }

 private:
  const size_t count_;
  const FeatureAt featureAt_;
  const PointAt pointAt_;
};

template <class FeatureAt, class PointAt>
CentralAdapter<FeatureAt, PointAt> makeAdapter(size_t count, FeatureAt featureAt, PointAt pointAt) {
  return CentralAdapter<FeatureAt, PointAt>(count, featureAt, pointAt);
}

// Squared reprojection error within which a P3P solution must explain its own sample: a tenth of
// a pixel at a focal length of 500, far below any useful inlier threshold, far above the solver's
// rounding.
constexpr double kSampleFitTolerance = 1e-6;

// P3P (Kneip) on three correspondences; up to four poses per sample.
class CalibratedAbsolutePoseEstimator
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
 public:
  int SampleSize() const override { return 3; }

  bool EstimateModel(const std::vector<FeatureCorrespondence2D3D>& data,
                     std::vector<CalibratedAbsolutePose>* models) const override {
    models->clear();
    const auto adapter = makeAdapter(
        data.size(), [&data](size_t i) -> const Eigen::Vector2d& { return data[i].feature; },
        [&data](size_t i) -> const Eigen::Vector3d& { return data[i].worldPoint; });
    // OpenGV gives the camera's orientation and position in the world, X = R x + c. It returns a
    // pose for the real part of every root of its quartic, complex ones included; only poses that
    // put the sample in front of the camera and reproduce it are solutions.
    for (const opengv::transformation_t& solution : opengv::absolute_pose::p3p_kneip(adapter)) {
      CalibratedAbsolutePose pose;
      pose.rotation = solution.leftCols<3>().transpose();
      pose.position = solution.col(3);
      const bool solves = std::all_of(data.begin(), data.end(), [&](const auto& datum) {
        return Error(datum, pose) < kSampleFitTolerance;
      });
      if (solves) models->push_back(pose);
    }
    return !models->empty();
  }

  double Error(const FeatureCorrespondence2D3D& datum,
               const CalibratedAbsolutePose& pose) const override {
    const Eigen::Vector3d inCamera = pose.rotation * (datum.worldPoint - pose.position);
    if (inCamera.z() < 0.0) return std::numeric_limits<double>::max();
    return (inCamera.hnormalized() - datum.feature).squaredNorm();
  }
};

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
 public:
  ReusableCalibratedAbsolutePoseEstimatorImpl(const RansacParameters& parameters,
                                              const RansacType& type)
      : consensus_(CreateSampleConsensusEstimator(type, parameters, estimator_)) {
    // An uninitialised consensus finds no model, so every estimation then fails.
    InitializeOrReport(*consensus_);
  }

  bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                CalibratedAbsolutePose* pose, RansacSummary* summary) override {
    return consensus_->Estimate(correspondences, pose, summary);
  }

 private:
  // Declared before the consensus, which keeps a reference to it.
  const CalibratedAbsolutePoseEstimator estimator_;
  const std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> consensus_;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::build(const RansacParameters& parameters,
                                               const RansacType& type) {
  return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, type);
}

bool EstimateCalibratedAbsolutePose(const RansacParameters& parameters, const RansacType& type,
                                    const std::vector<FeatureCorrespondence2D3D>& correspondences,
                                    CalibratedAbsolutePose* pose, RansacSummary* summary) {
  ReusableCalibratedAbsolutePoseEstimatorImpl estimator(parameters, type);
  return estimator.estimate(correspondences, pose, summary);
}

void DlsPnpDeterministic(const std::vector<Eigen::Vector2d>& features,
                         const std::vector<Eigen::Vector3d>& worldPoints,
                         const Eigen::Vector4d& randomVector,
                         std::vector<Eigen::Quaterniond>* rotations,
                         std::vector<Eigen::Vector3d>* translations) {
  // UPnP needs no random input; see the header.
  (void)randomVector;
  if (features.size() != worldPoints.size()) {
    throw std::invalid_argument(util::formatMessage(
        "PnP needs one world point per feature, got %zu features and %zu world points.",
        features.size(), worldPoints.size()));
  }
  if (features.size() < 3) {
    throw std::invalid_argument(
        util::formatMessage("PnP needs at least 3 points, got %zu.", features.size()));
  }
  const auto adapter = makeAdapter(
      features.size(), [&features](size_t i) -> const Eigen::Vector2d& { return features[i]; },
      [&worldPoints](size_t i) -> const Eigen::Vector3d& { return worldPoints[i]; });
  for (const opengv::transformation_t& solution : opengv::absolute_pose::upnp(adapter)) {
    if (!solution.allFinite()) continue;
    const Eigen::Matrix3d worldToCamera = solution.leftCols<3>().transpose();
    rotations->emplace_back(worldToCamera);
    rotations->back().normalize();
    translations->push_back(-worldToCamera * solution.col(3));
  }
}

void DlsPnp(const std::vector<Eigen::Vector2d>& features,
            const std::vector<Eigen::Vector3d>& worldPoints,
            std::vector<Eigen::Quaterniond>* rotations,
            std::vector<Eigen::Vector3d>* translations) {
  Eigen::Vector4d randomVector;
  for (int i = 0; i < 4; ++i) {
    randomVector[i] = 2.0 * std::rand() / RAND_MAX - 1.0;
  }
  DlsPnpDeterministic(features, worldPoints, randomVector, rotations, translations);
}

}  // namespace consensus

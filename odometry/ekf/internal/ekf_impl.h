#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_IMPL_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_IMPL_H

// The filter behind odometry::Ekf. Its operations are spread over the translation units of
// odometry/ekf/: construction, accessors and diagnostics (ekf.cpp), prediction
// (ekf_prediction.cpp), the update core and the measurement operations (ekf_updates.cpp,
// ekf_measurements.cpp, ekf_heading.cpp) and the camera-pose trail (ekf_trail.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "odometry/ekf/ekf.h"
#include "odometry/ekf/internal/ekf_inertial.h"
#include "odometry/ekf/internal/pivoted_ldlt.h"

namespace odometry {

class EkfImpl final : public Ekf {
 public:
  explicit EkfImpl(const Parameters& parameters);

  void initializePose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                      bool isotropicOrientation) override;
  void initializePoseAndVelocity(const Eigen::Vector3d& position,
                                 const Eigen::Vector4d& orientation,
                                 const Eigen::Vector3d& velocity, bool isotropicOrientation,
                                 double velocityStd) override;
  void setPosition(const Eigen::Vector3d& position) override;
  void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
               int poseIndex) override;

  void predict(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
               double time) override;
  void setStationary(bool stationary) override { stationary_ = stationary; }
  bool isStationary() const override { return stationary_; }
  void setTime(double time) override;
  bool time(double& time) const override;

  Eigen::Vector3d position() const override;
  Eigen::Vector3d velocity() const override;
  Eigen::Vector4d orientation() const override;
  Eigen::Vector3d gyroscopeBias() const override;
  Eigen::Vector3d accelerometerBias() const override;
  Eigen::Vector3d magnetometerBias() const override;
  Eigen::Vector3d accelerometerTransform() const override;
  Eigen::Vector3d gyroscopeBiasVariance() const override;
  Eigen::Vector3d accelerometerBiasVariance() const override;
  Eigen::Vector3d magnetometerBiasVariance() const override;
  Eigen::Vector3d accelerometerTransformVariance() const override;
  Eigen::Matrix3d positionCovariance() const override;
  Eigen::Matrix3d velocityCovariance() const override;
  double speed() const override;
  double horizontalSpeed() const override;
  double timeShift() const override;
  int cameraPoseCount() const override { return camPoseCount_; }
  Eigen::Vector3d cameraPosePosition(int poseIndex) const override;
  Eigen::Vector4d cameraPoseOrientation(int poseIndex) const override;
  double cameraPoseTime(int i) const override;
  int timedPoseCount() const override;
  Eigen::Vector3d pointPosition(int slot) const override;
  int pointStateIndex(int slot) const override;
  int dimension() const override { return dimension_; }
  const EkfStateLayout& layoutRef() const override { return layout_; }
  const Eigen::VectorXd& state() const override { return x_; }
  const Eigen::MatrixXd& covarianceRef() const override { return P_.read(); }
  Eigen::MatrixXd covariance() const override { return P_.read(); }
  Eigen::MatrixXd fullTransitionMatrix() const override;

  UpdateTestResult chiSquareTest(const VectorRef& innovation, const MatrixRef& H,
                                 const MatrixRef& R) override;
  void updateLinear(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) override;
  void updateWithInnovation(const VectorRef& innovation, const MatrixRef& H,
                            const MatrixRef& R) override;
  void normalizeQuaternions(bool currentOnly) override;
  UpdateTestResult testWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                          const VectorRef& observed, double sigma,
                                          double maxRms) override;
  void updateWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                const VectorRef& observed, double sigma) override;
  UpdateTestResult testWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                          const VectorRef& observed, double sigma,
                                          double maxRms) override;
  void updateWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                const VectorRef& observed, double sigma) override;

  void updateMagnetometerHeading(const Eigen::Vector3d& magneticField, int poseIndex,
                                 double headingDegrees, double variance) override;
  void updateForwardHeading(int poseIndex, float headingDegrees, double variance) override;
  void updateHeading(const Eigen::Vector3d& v, int poseIndex, bool biasColumns,
                     double headingDegrees, double variance, double robustScale) override;

  void updateVelocity(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) override;
  void updateZeroVelocity(double variance) override;
  void updateStartupZeroVelocity() override;
  void updateGyroscopeBias(const Eigen::Vector3d& bias, double variance) override;
  void updateVerticalVelocity(float velocity, double stdDev) override;
  void updateSpeed(double speed, double variance) override;
  void updateHorizontalSpeed(double speed, double variance) override;

  void updatePositionIsotropic(const Eigen::Vector3d& position, int poseIndex,
                               double variance) override;
  void updatePosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance,
                      int poseIndex) override;
  void updateHorizontalPosition(const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance,
                                int poseIndex) override;
  void updateAltitude(int poseIndex, float altitude, double stdDev) override;
  void updateOrientation(const Eigen::Vector4d& orientation, int poseIndex,
                         double variance) override;
  void updatePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                   double variance) override;
  void updateRelativePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                           double variance) override;

  void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override;
  void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override;

  void addCameraPose(int dropIndex) override;
  void removeNewestCameraPose() override;
  Eigen::MatrixXd trailInsertionMatrix() const override;
  void conditionOnLastPose() override;
  void resetPoint(int slot, const Eigen::Vector3d& point) override;
  void clearImuBiasCovariance() override;

  bool isPositiveSemiDefinite() const override;
  void symmetrizeCovariance() override;
  void setState(const Eigen::VectorXd& state) override;
  void setCovariance(const Eigen::MatrixXd& covariance) override;
  std::string printCovariance() const override;

 private:
  using Sparse = Eigen::SparseMatrix<double>;

  // The covariance and a count of its changes. It is reached only through read(), whose result
  // the compiler keeps from being changed, and write(), which counts: products formed from one
  // count are current for as long as the count stands. A reference from write() serves the change
  // at hand and is not kept.
  class CountedCovariance {
   public:
    const Eigen::MatrixXd& read() const { return matrix_; }
    Eigen::MatrixXd& write() {
      ++changes_;
      return matrix_;
    }
    std::uint64_t changes() const { return changes_; }

   private:
    Eigen::MatrixXd matrix_;
    std::uint64_t changes_ = 0;
  };

  // std::out_of_range "<operation>: pose index ..." unless -1 <= poseIndex < camPoseCount.
  void checkPoseIndex(const char* operation, int poseIndex) const;
  // std::out_of_range unless 0 <= slot < pointCount.
  void checkPointSlot(const char* operation, int slot) const;

  // nonzeroColumns_ = the maximal runs of columns of H holding a nonzero (or NaN) entry.
  void findNonzeroColumns(const MatrixRef& H);
  // Aᵀ = P Hᵀ into covarianceColumns_ and the lower triangle of H P Hᵀ into `projection`, over
  // H's nonzero columns.
  void projectCovariance(const MatrixRef& H, Eigen::MatrixXd& projection);
  // The same from the sparse form: the blocks' columns of P, and the point part through the three
  // columns P pointJacobianᵀ.
  void projectCovariance(const FactoredRows& H, Eigen::MatrixXd& projection);
  // The isotropic test and update over either form of H.
  template <typename Rows>
  UpdateTestResult testIsotropic(const Rows& H, const VectorRef& predicted,
                                 const VectorRef& observed, double sigma, double maxRms);
  template <typename Rows>
  void updateIsotropic(const Rows& H, const VectorRef& predicted, const VectorRef& observed,
                       double sigma);
  static Eigen::Index rowCount(const MatrixRef& H);
  static Eigen::Index rowCount(const FactoredRows& H);
  // H itself; the sparse form is written out into jacobian_.
  MatrixRef denseRows(const MatrixRef& H);
  MatrixRef denseRows(const FactoredRows& H);
  // Aᵀ = P[:, 0..k) Hᵀ, S = H Aᵀ[0..k) + R, factorised into ldlt_.
  void computeInnovationCovariance(const MatrixRef& H, const MatrixRef& R);
  // S = innovationCovariance_ + R, factorised into ldlt_.
  void factorInnovationCovariance(const MatrixRef& R);
  // S = projection + variance I factorised, the noise added as the factorisation reads the
  // diagonal.
  void factorInnovationCovariance(const Eigen::MatrixXd& projection, double variance);
  // After projectCovariance into keptProjection_: S = H P Hᵀ + variance I factorised, with Aᵀ
  // and H P Hᵀ kept for a following isotropic update with the same H (keepRows) and an
  // unchanged P, which then skips both products.
  void keepProducts(double variance);
  void keepRows(const MatrixRef& H);
  void keepRows(const FactoredRows& H);
  bool keptRowsMatch(const MatrixRef& H) const;
  bool keptRowsMatch(const FactoredRows& H) const;
  // True when the kept products belong to H and the current P.
  template <typename Rows>
  bool keptProductsMatch(const Rows& H) const;
  // s yᵀ S⁻¹ y with the factorisation of computeInnovationCovariance; 0 for an empty y.
  double chiSquareStatistic(const VectorRef& innovation);
  // Gain, additive state correction with the innovation and the covariance step (Joseph form when
  // `useJosephForm`), from the factorisation of computeInnovationCovariance and its Aᵀ.
  template <typename Rows>
  void correct(const VectorRef& innovation, const Rows& H, const MatrixRef& R);
  void normalizeQuaternionAt(int index);
  // The filter's own symmetric measurement of the velocity block or the gyroscope-bias block.
  void updateBlock(int start, const Eigen::Vector3d& value, const Eigen::Matrix3d& covariance);
  // Measures `position.size()` consecutive coordinates, from `firstComponent` on, of the position
  // of pose `poseIndex` with the given (unscaled) covariance, then symmetrises P.
  void updatePositionComponents(const char* operation, int poseIndex, int firstComponent,
                                const VectorRef& position, const MatrixRef& covariance);
  void updateSpeedRows(double speed, double variance, bool horizontal);
  // The state's orientations after a pose update: every quaternion renormalised, P symmetrised.
  void finishPoseUpdate();
  // Sign of q chosen for the hemisphere of the quaternion at `referenceIndex` (a tie gives -q).
  Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d& q, int referenceIndex) const;
  void stationaryAccelerometerUpdate();
  // x = T x and P = T P Tᵀ for a selection matrix T of the trail.
  void applyTrailMap(const Sparse& map);
  void buildTrailMatrices();

  std::unique_ptr<EKFInertial> inertial_;
  double covarianceScale_;
  Eigen::Vector3d stationaryAccSum_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d stationaryGyroSum_ = Eigen::Vector3d::Zero();
  Eigen::VectorXd x_;
  CountedCovariance P_;

  // Scratch of the updates and trail operations, kept so that steady-state calls reuse storage.
  Eigen::MatrixXd jacobian_;              // H built by the measurement operations
  Eigen::MatrixXd noise_;                 // R built by the measurement operations
  Eigen::VectorXd measurement_;           // z built by the measurement operations
  Eigen::VectorXd innovation_;            // y
  Eigen::VectorXd solvedInnovation_;      // S⁻¹ y
  Eigen::MatrixXd covarianceRows_;        // H P of the scalar speed rows, 1 x dim
  Eigen::MatrixXd covarianceColumns_;     // Aᵀ = P Hᵀ, dim x m
  Eigen::MatrixXd innovationCovariance_;  // S on and below the diagonal, m x m
  Eigen::MatrixXd gainTransposed_;        // S⁻¹ A, m x dim
  Eigen::MatrixXd whitenedColumns_;       // Cᵀ for C = L⁻¹ T A of S = Tᵀ L D Lᵀ T, dim x m
  Eigen::MatrixXd scaledColumns_;         // (D⁺ C)ᵀ, dim x m
  Eigen::VectorXd whitenedInnovation_;    // D⁺ L⁻¹ T y
  Eigen::MatrixXd gain_;                  // K, dim x m
  Eigen::MatrixXd josephWork1_;           // dim x dim
  Eigen::MatrixXd josephWork2_;           // dim x dim
  Eigen::MatrixXd spareWork_;             // dim x dim, exchanged with P by the symmetrisation and
                                          // the trail maps
  Eigen::VectorXd stateWork_;
  PivotedLdlt ldlt_;
  // Half-open column runs [begin, end) of the latest H outside which H is exactly zero.
  struct ColumnRange {
    Eigen::Index begin;
    Eigen::Index end;
  };
  std::vector<ColumnRange> nonzeroColumns_;
  // The products of the latest isotropic test, and the H and the count of P they were formed from.
  Eigen::MatrixXd pointCovarianceColumns_;  // -P pointJacobianᵀ, dim x 3
  Eigen::MatrixXd pointProjection_;         // -(pointJacobian P Hᵀ)ᵀ, m x 3
  Eigen::Matrix3d pointSquare_;             // -pointJacobian P pointJacobianᵀ
  bool productsKept_ = false;
  Eigen::MatrixXd keptH_;          // the dense rows, or
  FactoredRows keptFactoredRows_;  // the sparse rows, when this is set
  bool keptRowsFactored_ = false;
  std::uint64_t keptChanges_ = 0;
  Eigen::MatrixXd keptColumns_;     // Aᵀ = P Hᵀ
  Eigen::MatrixXd keptProjection_;  // H P Hᵀ

  // T_k inserts the current pose as trail slot 0 and gives up slot k.
  std::vector<Sparse> trailInsertionMatrices_;
  // 1e-12 s on the diagonal of trail slot 0.
  Sparse newPoseNoise_;
  // Moves every trail slot one place to the front; the last slot becomes zero.
  Sparse trailShiftMatrix_;
  // The map being applied: per row its column (-1: none) and coefficient.
  std::vector<int> trailSources_;
  std::vector<double> trailCoefficients_;
  Eigen::MatrixXd setPoseWork_;  // sized at the first setPose

  Eigen::Vector3d fixedMagnetometerBias_ = Eigen::Vector3d::Zero();
  const Parameters* parameters_;
  EkfStateLayout layout_;
  int camPoseCount_;
  int pointEntryCount_;
  int dimension_;
  std::vector<double> trailTimeStamps_;  // index 0 newest

  // Clock: time of the first prediction, time of the latest prediction minus it, time given to
  // the latest prediction.
  double elapsedTime_ = 0.0;
  double lastStartupZeroVelocity_ = -1.0;
  bool stationary_ = false;
  bool wasStationary_ = false;
  bool zeroVelocityUpdated_ = false;
  double stationaryWeight_ = 0.0;
  double lastPredictTime_ = -1.0;
  double firstPredictTime_ = -1.0;
  bool awaitingFirstSample_ = true;
};

}  // namespace odometry

#endif

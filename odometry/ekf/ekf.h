#ifndef QUORLIS_ODOMETRY_EKF_EKF_H
#define QUORLIS_ODOMETRY_EKF_EKF_H

// The extended Kalman filter of the odometry: one state vector and its dense covariance over the
// current inertial state (odometry/ekf/ekf_state_layout.h), a trail of past IMU poses taken at
// camera frames, and optional feature point slots.
//
// Conventions:
// - Quaternions are Hamilton quaternions stored (w, x, y, z). R(q) of a pose orientation maps world
//   coordinates into IMU coordinates. World z points up; gravity is (0, 0, -`gravity`).
// - There is no reduced error state: each quaternion keeps its four entries in the covariance too,
//   corrections are added to all entries and quaternions are renormalised afterwards.
// - Every covariance the filter stores or is given (initial covariance, process and measurement
//   noise, priors) is the physical covariance times s = `noiseScale`²; the accessors return scaled
//   values, the chi-square tests undo the factor. The only exception is the velocity deviation of
//   initializePoseAndVelocity.
// - A measurement Jacobian H (m rows) covers only the first H.cols() state entries; the later
//   entries have a zero Jacobian.
// - Pose index -1 names the current IMU pose, k >= 0 trail pose k (0 is the newest). Operations
// that
//   take a pose index accept -1 .. cameraPoseCount() - 1 and throw std::out_of_range naming the
//   operation and the bound for anything else, changing nothing; point slots likewise accept
//   0 .. pointCount - 1.
//
// A filter is used from one thread at a time; it has no locks, and its scratch storage is reused
// from call to call so that the steady-state operations do not allocate.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf_state_layout.h"
#include "odometry/ekf/factored_rows.h"

namespace odometry {

struct Parameters;

// Result of the filter's measurement tests.
enum class UpdateTestResult : int {
  PASSED = 0,
  RMS_TOO_LARGE = 2,
  CHI_SQUARE_OUTLIER = 3,
};

// One measured pose for updatePoses and updateRelativePoses.
struct PoseMeasurement {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // w, x, y, z
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  // -1: the current IMU pose; k >= 0: trail pose k.
  int poseIndex = -1;
};

class Ekf {
 public:
  using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
  using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

  // A new filter with the initial state and covariance the parameters give. The filter keeps a
  // reference to `parameters`, which must outlive it.
  static std::unique_ptr<Ekf> create(const Parameters& parameters);
  virtual ~Ekf();

  // --- Pose initialisation and resets ---
  // Orientation prior on q, every trail orientation set to q, the whole estimate moved so that the
  // current position is p, velocity zero (its covariance unchanged). The prior's variance per
  // quaternion component is `initialOrientationStd`² s, turned by q; when not isotropic, the
  // components w and z get 1e-6 and `initialYawVarianceRatio` of it, so tilt stays uncertain while
  // the rotation about the vertical is held.
  virtual void initializePose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                              bool isotropicOrientation) = 0;
  // initializePose, then the velocity; with velocityStd > 0 also the velocity covariance
  // velocityStd² I (not scaled by s).
  virtual void initializePoseAndVelocity(const Eigen::Vector3d& position,
                                         const Eigen::Vector4d& orientation,
                                         const Eigen::Vector3d& velocity, bool isotropicOrientation,
                                         double velocityStd) = 0;
  // Moves the current position to p and every trail position by the same offset.
  virtual void setPosition(const Eigen::Vector3d& position) = 0;
  // Moves and turns the whole estimate (state and covariance) rigidly so that pose `poseIndex`
  // becomes (p, q). Expects unit quaternions. Dense dim x dim products: for rare calls.
  virtual void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                       int poseIndex) = 0;

  // --- Prediction ---
  // Propagates the filter to an IMU sample: raw gyroscope (rad/s) and accelerometer (m/s²) readings
  // and the sample time (s). The first call only starts the clock; a time that does not advance
  // the clock moves it (also backwards) and propagates nothing. While the stationary flag is set,
  // the state is held and the stationary updates run at the start and end of the period.
  virtual void predict(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
                       double time) = 0;
  virtual void setStationary(bool stationary) = 0;
  virtual bool isStationary() const = 0;
  // Starts the clock at t: the next prediction propagates from t.
  virtual void setTime(double time) = 0;
  // False before the first prediction or setTime; `time` receives the current filter time (time of
  // the latest prediction), -1 before it.
  virtual bool time(double& time) const = 0;

  // --- State accessors ---
  virtual Eigen::Vector3d position() const = 0;
  virtual Eigen::Vector3d velocity() const = 0;
  virtual Eigen::Vector4d orientation() const = 0;
  virtual Eigen::Vector3d gyroscopeBias() const = 0;
  virtual Eigen::Vector3d accelerometerBias() const = 0;
  // The state's block, or the fixed bias the parameters give when the block is absent.
  virtual Eigen::Vector3d magnetometerBias() const = 0;
  // (1, 1, 1) when the block is absent.
  virtual Eigen::Vector3d accelerometerTransform() const = 0;
  // Diagonal of P over the block; zero for an absent block.
  virtual Eigen::Vector3d gyroscopeBiasVariance() const = 0;
  virtual Eigen::Vector3d accelerometerBiasVariance() const = 0;
  virtual Eigen::Vector3d magnetometerBiasVariance() const = 0;
  virtual Eigen::Vector3d accelerometerTransformVariance() const = 0;
  virtual Eigen::Matrix3d positionCovariance() const = 0;
  virtual Eigen::Matrix3d velocityCovariance() const = 0;
  virtual double speed() const = 0;
  virtual double horizontalSpeed() const = 0;
  // 0 when the state has no time shift.
  virtual double timeShift() const = 0;
  // Number of trail slots (not of slots in use).
  virtual int cameraPoseCount() const = 0;
  virtual Eigen::Vector3d cameraPosePosition(int poseIndex) const = 0;
  virtual Eigen::Vector4d cameraPoseOrientation(int poseIndex) const = 0;
  // Time of trail slot i in use, or the current filter time for i = -1 ("Quorlis error: x:881"
  // before the first prediction); std::out_of_range for a slot not in use.
  virtual double cameraPoseTime(int i) const = 0;
  // Trail slots in use plus one (the current pose).
  virtual int timedPoseCount() const = 0;
  virtual Eigen::Vector3d pointPosition(int slot) const = 0;
  // State index of point slot j; -1 for j = -1.
  virtual int pointStateIndex(int slot) const = 0;
  virtual int dimension() const = 0;
  virtual const EkfStateLayout& layoutRef() const = 0;
  virtual const Eigen::VectorXd& state() const = 0;
  virtual const Eigen::MatrixXd& covarianceRef() const = 0;
  virtual Eigen::MatrixXd covariance() const = 0;
  // The identity of size dim with the inertial transition matrix of the latest prediction in its
  // top-left corner.
  virtual Eigen::MatrixXd fullTransitionMatrix() const = 0;

  // --- Kalman update core ---
  // Chi-square test of the innovation y with measurement noise R (scaled by s): CHI_SQUARE_OUTLIER
  // when s yᵀ S⁻¹ y exceeds the 0.95 quantile for H.rows() degrees of freedom. Throws
  // std::out_of_range above 200 rows. Changes only scratch.
  virtual UpdateTestResult chiSquareTest(const VectorRef& innovation, const MatrixRef& H,
                                         const MatrixRef& R) = 0;
  // Update with the measurement z (innovation z - H x); renormalises the current orientation.
  virtual void updateLinear(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) = 0;
  // Update with a given innovation; renormalises the current orientation.
  virtual void updateWithInnovation(const VectorRef& innovation, const MatrixRef& H,
                                    const MatrixRef& R) = 0;
  // Renormalises the current orientation and, unless currentOnly, every trail quaternion; a
  // quaternion of zero norm is left as it is.
  virtual void normalizeQuaternions(bool currentOnly) = 0;

  // --- Stacked rows with one noise level (visual update) ---
  // y = observed - predicted. RMS_TOO_LARGE when maxRms >= 0 and the RMS of y exceeds it; else
  // PASSED when sigma < 0; else the chi-square test with R = sigma² s I. Changes only scratch.
  virtual UpdateTestResult testWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                                  const VectorRef& observed, double sigma,
                                                  double maxRms) = 0;
  // Update with R = sigma² s I; renormalises every quaternion.
  virtual void updateWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                        const VectorRef& observed, double sigma) = 0;
  // The same two with H in its sparse form: H P and H P Hᵀ are formed from the blocks and the
  // point part (odometry/ekf/factored_rows.h); H is written out only for the Joseph form.
  virtual UpdateTestResult testWithIsotropicNoise(const FactoredRows& H,
                                                  const VectorRef& predicted,
                                                  const VectorRef& observed, double sigma,
                                                  double maxRms) = 0;
  virtual void updateWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                        const VectorRef& observed, double sigma) = 0;

  // --- Heading (compass degrees: 0 along world +y, 90 along +x; variance across the heading) ---
  // The magnetic field minus the magnetometer bias should point along `headingDegrees`.
  virtual void updateMagnetometerHeading(const Eigen::Vector3d& magneticField, int poseIndex,
                                         double headingDegrees, double variance) = 0;
  // The device's forward axis `imuForward` should point along `headingDegrees`.
  virtual void updateForwardHeading(int poseIndex, float headingDegrees, double variance) = 0;
  // The horizontal direction of body vector v in the world should point along `headingDegrees`.
  // Silently ignored when that direction is shorter than 0.01, more than 90 degrees off, or (with
  // robustScale > 0) a chi-square outlier with the noise multiplied by robustScale.
  virtual void updateHeading(const Eigen::Vector3d& v, int poseIndex, bool biasColumns,
                             double headingDegrees, double variance, double robustScale) = 0;

  // --- Velocity, speed and gyroscope bias (covariances and variances unscaled) ---
  virtual void updateVelocity(const Eigen::Vector3d& velocity,
                              const Eigen::Matrix3d& covariance) = 0;
  // Zero velocity; also ends the start-up prior for good.
  virtual void updateZeroVelocity(double variance) = 0;
  // Zero-velocity prior of the first `startupZeroVelocityDuration` seconds, applied at most every
  // `startupZeroVelocityInterval`, with a variance growing as exp(2 t / time constant); does
  // nothing once a zero-velocity update has run.
  virtual void updateStartupZeroVelocity() = 0;
  virtual void updateGyroscopeBias(const Eigen::Vector3d& bias, double variance) = 0;
  virtual void updateVerticalVelocity(float velocity, double stdDev) = 0;
  // Speed (norm of the velocity) and horizontal speed; ignored while the predicted value is at most
  // 1e-7.
  virtual void updateSpeed(double speed, double variance) = 0;
  virtual void updateHorizontalSpeed(double speed, double variance) = 0;

  // --- Position, orientation and poses (each symmetrises P afterwards) ---
  virtual void updatePositionIsotropic(const Eigen::Vector3d& position, int poseIndex,
                                       double variance) = 0;
  virtual void updatePosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance,
                              int poseIndex) = 0;
  virtual void updateHorizontalPosition(const Eigen::Vector2d& position,
                                        const Eigen::Matrix2d& covariance, int poseIndex) = 0;
  // The altitude arrives in single precision.
  virtual void updateAltitude(int poseIndex, float altitude, double stdDev) = 0;
  // The measured quaternion is first brought into the hemisphere of the current orientation (also
  // for a trail pose); every quaternion is renormalised afterwards.
  virtual void updateOrientation(const Eigen::Vector4d& orientation, int poseIndex,
                                 double variance) = 0;
  // Absolute poses of the listed state poses, one stacked update (positions always, quaternions
  // when asked); nothing for an empty list.
  virtual void updatePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                           double variance) = 0;
  // Differences of consecutive list entries measure the differences of the poses they name;
  // nothing for fewer than two entries.
  virtual void updateRelativePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                                   double variance) = 0;

  // --- Inertial state transfer between filters of one layout ---
  // The first CAM entries of x and the top-left CAM x CAM block of P.
  virtual void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const = 0;
  // Writes them back (from arguments of at least that size, else std::out_of_range) and empties the
  // trail time stamps.
  virtual void setInertialState(const Eigen::VectorXd& state,
                                const Eigen::MatrixXd& covariance) = 0;

  // --- Camera-pose trail ---
  // Inserts the current pose as trail slot 0 and gives up slot dropIndex (-1: the last slot); the
  // new slot is fully correlated with the current pose plus 1e-12 s on its diagonal.
  // "Quorlis error: x:1376" before the first prediction.
  virtual void addCameraPose(int dropIndex) = 0;
  // Gives up trail slot 0; later slots move one place forward and the last slot becomes zero.
  virtual void removeNewestCameraPose() = 0;
  // Dense copy of the insertion matrix that gives up the last slot.
  virtual Eigen::MatrixXd trailInsertionMatrix() const = 0;
  // Conditions everything in front of the oldest trail slot on it, re-inflates it with
  // `conditionedPosePriorStd`² s and drops its time stamp; warns and does nothing on a trail that
  // is not full.
  virtual void conditionOnLastPose() = 0;
  // Point slot j := p with the prior `pointPriorStd`² s, uncorrelated.
  virtual void resetPoint(int slot, const Eigen::Vector3d& point) = 0;
  // Zeroes the covariance rows and columns of BGA, BAA and BAT.
  virtual void clearImuBiasCovariance() = 0;

  // --- Covariance checks and diagnostics ---
  // True when no eigenvalue of P (read from its lower triangle) is negative.
  virtual bool isPositiveSemiDefinite() const = 0;
  virtual void symmetrizeCovariance() = 0;
  // Replace x or P, resized to the argument.
  virtual void setState(const Eigen::VectorXd& state) = 0;
  virtual void setCovariance(const Eigen::MatrixXd& covariance) = 0;
  // One-line summary of the inertial blocks with their largest standard deviations (scaled), e.g.
  // "POS 1.5 -0.25 0.001  [0.3], VEL ..., ORI ...\n BGA ..., t 12.345 [stat.]".
  virtual std::string printCovariance() const = 0;
};

}  // namespace odometry

#endif

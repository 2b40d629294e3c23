#ifndef QUORLIS_ODOMETRY_CORE_SAMPLE_SYNC_H
#define QUORLIS_ODOMETRY_CORE_SAMPLE_SYNC_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"
#include "slam/pose_sample.h"

namespace odometry {

struct Parameters;

// The input side of the odometry. Every sensor input is queued here, and the unordered, multi-rate
// streams leave as one stream of synchronised samples in IMU time order: each carries one IMU
// sample and, when they fall on it, at most one sample of each auxiliary kind, at most one frame
// set with the lidar scans of that frame, and the global pose samples and triggers that became
// due. Each is handed to the owner's callback, on the processing thread "vio" or, with `vioThread`
// off, inline on the thread that adds IMU samples.
//
// Rules, by input kind (W the matching window `sampleMatchingWindowSeconds`):
// - IMU samples are reordered by time; one always stays buffered. A sample is released once the
//   buffer spans `minImuSpanSeconds`, and with `framesPaceImu` only when the IMU has reached the
//   oldest queued frame; a buffer of `sensorQueueLimit` samples is released in any case. The
//   spacing of the first samples tells whether the stamps are seconds: when it looks like milli-,
//   micro- or nanoseconds, one warning names the unit and gaps are no longer reported.
// - Altitude, heading, speed, barometer and velocity samples match an IMU sample at time t when
//   sample time <= t <= sample time + W; the last match is delivered and its queue emptied.
// - A magnetometer sample goes with the IMU sample nearest in time when closer than W; samples
//   left behind by more than W are discarded with a warning.
// - A frame set goes with the IMU sample nearest to its time minus the frame time shift (ties to
//   the later); lidar scans up to that sample's time go with it (older than 3 s: discarded).
// - Global pose samples and triggers (the latter only once the callback has returned true) are
//   delivered at the first IMU sample at or after their time, when at most W old.
// Queues hold at most their limit parameter (0: no limit); a full queue drops its oldest sample
// with a throttled warning. Frame sets are admitted in time order only; an overloaded odometry
// drops queued frame sets (every second one), naming as the likely cause an IMU stream behind the
// arriving frame set, or else a slow odometry; with `frameRateLimiter` one in k.
//
// Every input operation may be called from any thread. The callback never runs under the
// synchroniser's lock; in inline mode IMU samples and tasks must come from one thread at a time.
class SampleSync {
 public:
  // One trigger time as queued.
  struct Trigger {
    double time = 0.0;
    double inputTime = 0.0;  // as given; equal to `time` when queued here
    std::int32_t tag = 0;
  };

  using PoseSamples = std::vector<slam::PoseSampleMaybeWgs>;
  using Triggers = std::vector<Trigger>;
  // Receives each synchronised sample (the owner may fill its owner slots) with the global pose
  // samples and triggers that became due. Returning true tells the synchroniser that the consumer
  // is ready for triggers: they flow from the next sample on.
  using Callback = std::function<bool(SyncedSample&, const PoseSamples&, const Triggers&)>;
  // Runs between two synchronisation steps, under the synchroniser's lock: it must not call the
  // synchroniser.
  using Task = std::function<void()>;

  // Starts the processing thread when `vioThread` is on. The parameter record is read on every
  // call and must outlive the synchroniser. Throws std::invalid_argument when `frameQueueLimit` is
  // 0.
  static std::unique_ptr<SampleSync> create(const Parameters& parameters, Callback callback);

  // Stops and joins the processing thread: no callback follows.
  virtual ~SampleSync() = default;

  // Admits a frame set: sets its `sequenceNumber` to the count of frame sets admitted before it.
  // With `blockingReplay` and `vioThread` on, waits while the frame queue is full.
  virtual void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  // Queues an IMU sample; in inline mode then runs the synchronisation steps it made possible.
  virtual void addImu(const ImuSample& sample) = 0;
  virtual void addBarometer(double time, double pressure, bool hasTemperature,
                            double temperature) = 0;
  // Queued with the world magnetic field given last.
  virtual void addMagnetometer(double time, const Eigen::Vector3d& field) = 0;
  virtual void setWorldMagneticField(const Eigen::Vector3d& field) = 0;
  virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
  virtual void addAltitude(double time, float altitude) = 0;
  virtual void addHeading(double time, float heading) = 0;
  virtual void addTrigger(double time, std::int32_t tag) = 0;
  virtual void addPoseSample(const slam::PoseSampleMaybeWgs& sample) = 0;
  virtual void addVelocity(const VelocitySample& sample) = 0;
  virtual void addSpeed(const SpeedSample& sample) = 0;
  // Subtracted from frame times (seconds).
  virtual void setFrameTimeShift(double shift) = 0;
  // Hands a task to the processing side; it runs before the next synchronisation step. With
  // `wait`, returns only after it ran. In inline mode the steps run here.
  virtual void runOnProcessingThread(Task task, bool wait) = 0;
};

}  // namespace odometry

#endif

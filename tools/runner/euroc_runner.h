#ifndef QUORLIS_TOOLS_RUNNER_EUROC_RUNNER_H
#define QUORLIS_TOOLS_RUNNER_EUROC_RUNNER_H

// Runs the VIO on a EuRoC / ASL recording through the public API, as an application would: every
// IMU row becomes one addGyro and one addAcc call, every cam0/cam1 pair with equal time stamps one
// addFrameStereo call (or, when the configuration sets `useStereo: false`, every cam0 row one
// addFrameMono call), all in time order. Rows without a partner or without their PNG file are
// skipped and counted. A feature folder (imu.csv, features.csv with cam0's feature tracks, as
// ../shared/data/euroc-v101-features-30s) is replayed mono, each frame's tracks through the
// feature input addFrameFeatures, on the calibration's image size. Shared by the euroc_run program,
// its test, the benchmarks and the Python module's tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "quorlis/vio.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/slam_observer.h"
#include "tools/runner/trajectory_error.h"

namespace euroc {

// A refusal of the input; the message names the file (and line).
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The frames of a recording a run gives, as a folder whose camera files (cam*/data.csv, or
// features.csv) kept only their rows would: cam0's rows (the feature frames), counted from 0, from
// the one nearest to `startCut` seconds after frame `first` (frame `first` itself without a cut) up
// to and including frame `last`. Every IMU row is given. A start cut is a cold start at another
// moment of the motion, as if the frames before had never been recorded; `first` and `last` give a
// piece of a recording, say the part another run did not see. The rows of cam1 stamped outside the
// range are left out with cam0's, those after cam0's last row only when the range ends before it.
struct FrameRange {
  std::size_t first = 0;
  std::size_t last = std::numeric_limits<std::size_t>::max();
  double startCut = 0;  // s
};

// "FIRST-LAST" or "FIRST-" (to the end), non-negative integers; throws InputError otherwise and
// for LAST below FIRST.
FrameRange parseFrameRange(const std::string& text);

struct RunOptions {
  std::filesystem::path dataset;  // holds cam0/, cam1/, imu0/ directly or below mav0/
  // The frames given to the engine.
  FrameRange frames;
  std::string calibrationJson;
  std::string configurationYaml;
  // Optional: the engine records its inputs and outputs into this folder (a program that links
  // the `quorlis` library has the recorder).
  std::string recordingFolder;
  // Called with each pair's time (seconds since the run's origin) before it is given to the
  // engine; may change the images.
  std::function<void(double time, cv::Mat& left, cv::Mat& right)> alterImages;
  // Optional: also given every output, on the engine's delivery thread, after the run has kept
  // what it needs of it.
  quorlis::Vio::OutputCallback outputObserver;
  // Optional: the mapper callback of the engine (SLAM runs with one; setting one turns `useSlam`
  // on and `resetOnLost` off, as the API does for every mapper callback).
  quorlis::Vio::MapperCallback mapperObserver;
  // Gives the engine a mapper callback (the same consequences) whose outputs the result sums up.
  bool recordMap = false;
};

// The mapper outputs of a run with `recordMap`, in the order they came.
struct MapReport {
  std::vector<std::size_t> keyFrames;  // key frames of each output's map
  std::vector<bool> finalMap;
  std::size_t mapPoints = 0;  // of the last output's map
};

// Whether `dataset` is a feature folder (it holds features.csv).
bool isFeatureFolder(const std::filesystem::path& dataset);

// What the run keeps of one output.
struct RunOutput {
  quorlis::TrackingStatus status = quorlis::TrackingStatus::INIT;
  quorlis::Pose pose{};
  quorlis::Matrix3d positionCovariance{};
};

struct RunResult {
  // Stereo pairs or cam0 alone, as the configuration chose; feature tracks of a feature folder.
  bool stereo = true;
  bool features = false;
  // Nanosecond stamp of time 0 of the engine's clock: the first IMU row or frame.
  std::int64_t origin = 0;
  std::vector<RunOutput> outputs;
  // Outputs the engine discarded from its full output queue before the run read them
  // (`discardOldOutputs`): an output thread that fell behind.
  std::uint64_t discardedOutputs = 0;
  std::vector<double> frameTimes;  // seconds since `origin`, one per frame (pair) given
  std::size_t imuRows = 0;
  std::size_t unpairedRows = 0;
  std::size_t missingImages = 0;
  // Wall time of the API calls from each pair up to the next pair (the last: to the end), and of
  // the odometry steps within them; one entry per pair.
  std::vector<double> apiMilliseconds;
  // CPU time of the feeding thread in the same calls: the engine's own work when it runs on that
  // thread (`vioThread: false`), unlike wall time untouched by other processes on the machine.
  std::vector<double> apiCpuMilliseconds;
  std::vector<double> odometryMilliseconds;
  // Wall time of each odometry step that carried a frame set.
  std::vector<double> frameStepMilliseconds;
  // The SLAM coupling of the EKF back end (empty without `useSlam`).
  SlamReport slam;
  MapReport map;
};

// The tracking status of the outputs: the first one's, then each change, with its output time.
struct StatusChange {
  quorlis::TrackingStatus status;
  double time;
};
std::vector<StatusChange> statusTimeline(const RunResult& result);

// The Euclidean distance between two output positions (m).
double positionDistance(const quorlis::Vector3d& a, const quorlis::Vector3d& b);

// The largest distance of a TRACKING output from the first TRACKING output; NaN when none tracked.
double largestDistanceFromFirstTracked(const RunResult& result);

// The position error of a run's TRACKING outputs at the frames with a ground-truth pose (a TUM
// file: "time tx ty tz qx qy qz qw", seconds on the recording's clock, within 1 ms of the output),
// after the rigid motion (rotation and translation, no scale) that best aligns the outputs'
// positions onto the true ones.
// Throws InputError for an unreadable file and when fewer than three outputs match.
TrajectoryError alignedPositionError(const RunResult& result,
                                     const std::filesystem::path& groundTruth);

// The folder of a recording's prism track (leica0/ beside cam0/), whether or not it exists.
std::filesystem::path prismTrackFolder(const std::filesystem::path& dataset);
// The track of FOLDER/data.csv ("#timestamp [ns],p_x [m],p_y [m],p_z [m]", increasing stamps) with
// the prism's place in the body frame, the translation of T_BS in FOLDER/sensor.yaml. Throws
// InputError for a missing or malformed file.
PrismTrack readPrismTrack(const std::filesystem::path& folder);
// The poses of the run's TRACKING outputs.
std::vector<BodyPose> trackedBodyPoses(const RunResult& result);
// The error of the run's TRACKING outputs against the track (prismPositionError, with the EuRoC
// Machine Hall clock shift). Throws InputError when fewer than three outputs fall on the track.
TrajectoryError alignedPrismError(const RunResult& result, const PrismTrack& track);
// The error of the run's TRACKING outputs from `from` seconds after the origin on, in a given
// alignment (prismPositionErrorIn): a run in the world frame of an earlier run's map judged by
// that run's alignment. Throws InputError when no output falls on the track.
TrajectoryError prismErrorInAlignment(const RunResult& result, const PrismTrack& track,
                                      const Eigen::Matrix4d& alignment, double from);

// Throws InputError for a missing folder or file, a malformed row, an IMU file without rows, an
// unreadable image, a start cut that is negative or leaves no frame and a run that gave no output,
// and passes on the engine's refusals.
RunResult run(const RunOptions& options);

// Whether the configuration runs the engine on stereo frames, read as the engine reads it.
bool configuredForStereo(const std::string& configurationYaml);
// Whether it turns SLAM on (`useSlam`), whose map a mapper callback receives.
bool configuredForSlam(const std::string& configurationYaml);

// A program's arguments: "-name=value" (or "-name", meaning true) parameter overrides in their
// order, and the other arguments.
struct CommandLine {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> overrides;
};
// Throws InputError for an argument "-=value" or dashes alone ("--").
CommandLine parseCommandLine(int argc, char** argv);
// Removes the entries named `name` from the overrides and returns their values in their order.
std::vector<std::string> takeEntries(std::vector<std::pair<std::string, std::string>>& overrides,
                                     const std::string& name);

// Whether the YAML text or the overrides set the top-level entry `name`.
bool configurationNames(const std::string& yaml,
                        const std::vector<std::pair<std::string, std::string>>& overrides,
                        const std::string& name);

// The whole file; throws InputError when it cannot be read.
std::string readText(const std::filesystem::path& path);

// The two text files of a run's output folder, trajectory.txt and frame_times.txt, opened for
// writing; the folder is made when missing. Throws InputError when either cannot be opened.
struct RunOutputFiles {
  explicit RunOutputFiles(const std::filesystem::path& folder);
  // Closes both; throws InputError when a write failed.
  void close();

  std::filesystem::path folder;
  std::ofstream trajectory;
  std::ofstream frameTimes;
};

// Writes the run into the folder's trajectory.txt ("time tx ty tz qx qy qz qw" per output: the
// device pose in the world frame, the time as the recording stamps it, in seconds) and
// frame_times.txt ("time milliseconds" per frame set: the wall time of the API calls from that
// frame set up to the next). Throws InputError as RunOutputFiles does.
void writeRunFiles(const RunResult& result, const std::filesystem::path& folder);

// Seconds of a nanosecond stamp, printed exactly ("1403715273.262142976").
std::string stampText(std::int64_t stamp);

// The q-quantile (nearest rank) of the values; NaN for none.
double quantile(std::vector<double> values, double q);

// A program's main: runs `program`; an exception is written as "<name>: <what>" on standard error
// and gives exit status 1.
int runGuarded(const char* name, int (*program)(int, char**), int argc, char** argv);

}  // namespace euroc

#endif

// What a run's outputs are measured by: their status timeline, how far they wandered, and their
// errors against the ground truth of a recording (a TUM file or a prism track).

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <yaml-cpp/yaml.h>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/internal/csv_rows.h"
#include "tools/runner/internal/recording_reader.h"
#include "tools/runner/rigid_alignment.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;

// Ground-truth times are read in seconds while stamps are int64 nanoseconds; dividing by this
// brings the run's origin onto the seconds scale.
constexpr double kNanosecondsPerSecond = 1e9;
// "time tx ty tz qx qy qz qw", of which the time and the position are read.
constexpr std::size_t kTumColumns = 8;
constexpr std::size_t kTumTimeAndPosition = 4;
// "stamp,x,y,z" of a prism track; T_BS of its sensor.yaml, a 4 x 4 matrix row by row.
constexpr std::size_t kPrismColumns = 4;
constexpr std::size_t kTransformEntries = 16;
constexpr std::size_t kTransformRowLength = 4;
// Outputs and ground-truth rows closer than this (seconds) are of the same frame.
constexpr double kSameFrameSeconds = 1e-3;

}  // namespace

double positionDistance(const quorlis::Vector3d& a, const quorlis::Vector3d& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

// An output adds an entry only where its status differs from the last entry, so neighbours in the
// result differ and each entry carries the time its stretch began. Outputs with statuses A, A, B,
// A at 0, 1, 2, 3 s give A at 0, B at 2 and A at 3. No outputs give an empty timeline.
std::vector<StatusChange> statusTimeline(const RunResult& result) {
  std::vector<StatusChange> changes;
  for (const RunOutput& output : result.outputs) {
    if (changes.empty() || changes.back().status != output.status) {
      changes.push_back({output.status, output.pose.time});
    }
  }
  return changes;
}

// NaN tells a run that did not track from one that tracked without moving, which gives 0. Outputs
// of another status are passed over, but tracking resumed later is still measured from the very
// first tracked position.
double largestDistanceFromFirstTracked(const RunResult& result) {
  const RunOutput* first = nullptr;
  double largest = NAN;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    if (first == nullptr) {
      first = &output;
      // The NaN has to go before the first comparison: std::max(NaN, x) returns its first
      // argument, so the result would stay NaN for good.
      largest = 0;
    }
    largest = std::max(largest, positionDistance(output.pose.position, first->pose.position));
  }
  return largest;
}

// Pairs the tracked outputs with truth rows in one forward walk over both lists, then fits and
// measures the pairs. The index into the truth does not go back, so both lists must be in
// increasing time order.
TrajectoryError alignedPositionError(const RunResult& result, const fs::path& groundTruth) {
  struct TruePosition {
    double time;  // seconds since the run's origin
    Eigen::Vector3d position;
  };
  std::vector<TruePosition> truth;
  // At epoch times near 1.4e9 s a double still resolves about 0.2 microseconds, far finer than the
  // millisecond used for matching.
  const double origin = static_cast<double>(result.origin) / kNanosecondsPerSecond;
  for (const CsvRow& row : readRows(groundTruth, kTumColumns, Separator::SPACES)) {
    double v[kTumTimeAndPosition];
    for (std::size_t i = 0; i < kTumTimeAndPosition; ++i) {
      v[i] = parseNumber(groundTruth, row, row.fields[i]);
    }
    truth.push_back({v[0] - origin, {v[1], v[2], v[3]}});
  }

  TrajectoryError error;
  std::vector<Eigen::Vector3d> estimated, expected;
  std::size_t k = 0;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    // For t = 2.000 a truth row at 1.950 is skipped, being before 1.999, and one at 2.0004 is
    // taken. With the next row at 2.050 instead, the output is left out and that row stays for
    // later outputs.
    const double t = output.pose.time;
    while (k < truth.size() && truth[k].time < t - kSameFrameSeconds) ++k;
    // Later outputs have later times, so once the truth has run out none of them can find a
    // partner.
    if (k == truth.size()) break;
    if (std::abs(truth[k].time - t) > kSameFrameSeconds) continue;
    error.times.push_back(t);
    estimated.emplace_back(output.pose.position.x, output.pose.position.y, output.pose.position.z);
    expected.push_back(truth[k].position);
  }
  // Fewer than three pairs do not fix a rotation in space, so the alignment below is not
  // attempted.
  if (estimated.size() < 3) {
    refuse(groundTruth.string() + ": fewer than 3 tracked outputs at its poses");
  }
  const Eigen::Matrix3Xd estimatedColumns = tools::pointColumns(estimated);
  const Eigen::Matrix3Xd expectedColumns = tools::pointColumns(expected);
  // Kept with the error because positionNees needs its rotation to bring the covariances into the
  // truth's frame.
  error.alignment = tools::rigidAlignment(estimatedColumns, expectedColumns);
  error.setResiduals(tools::rigidAlignmentResiduals(estimatedColumns, expectedColumns));
  return error;
}

fs::path prismTrackFolder(const fs::path& dataset) { return sensorFolder(dataset) / "leica0"; }

PrismTrack readPrismTrack(const fs::path& folder) {
  PrismTrack track;
  const fs::path csv = folder / "data.csv";
  for (const CsvRow& row : readRows(csv, kPrismColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    // The emptiness test comes first, as back() needs an element. Equal stamps are refused as well
    // as falling ones.
    if (!track.stamps.empty() && stamp <= track.stamps.back()) {
      refuse(where(csv, row.line) + "time stamp not increasing");
    }
    track.stamps.push_back(stamp);
    track.positions.emplace_back(parseNumber(csv, row, row.fields[1]),
                                 parseNumber(csv, row, row.fields[2]),
                                 parseNumber(csv, row, row.fields[3]));
  }
  if (track.stamps.empty()) refuse(csv.string() + ": no positions");
  const fs::path yaml = folder / "sensor.yaml";
  if (!fs::exists(yaml)) refuse(yaml.string() + ": cannot open file");
  std::vector<double> transform;
  try {
    // An unparsable file, a missing key and entries that are not numbers all surface as a
    // YAML::Exception, so a single handler turns them into a refusal.
    transform = YAML::LoadFile(yaml.string())["T_BS"]["data"].as<std::vector<double>>();
  } catch (const YAML::Exception& error) {
    refuse(yaml.string() + ": no T_BS data (" + error.what() + ")");
  }
  if (transform.size() != kTransformEntries ||
      !std::all_of(transform.begin(), transform.end(), [](double v) { return std::isfinite(v); })) {
    refuse(yaml.string() + ": T_BS data is not 16 finite numbers");
  }
  // The translation is the last column of the row-by-row matrix: entries 3, 7 and 11 for i = 0, 1,
  // 2.
  for (int i = 0; i < 3; ++i) {
    track.prismInBody[i] = transform[kTransformRowLength * i + kTransformRowLength - 1];
  }
  return track;
}

std::vector<BodyPose> trackedBodyPoses(const RunResult& result) {
  std::vector<BodyPose> poses;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    const quorlis::Pose& pose = output.pose;
    // Eigen's quaternion constructor takes w first. Normalising makes it a unit quaternion, which
    // a rotation needs.
    poses.push_back({pose.time,
                     {pose.position.x, pose.position.y, pose.position.z},
                     Eigen::Quaterniond(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                        pose.orientation.z)
                         .normalized()});
  }
  return poses;
}

// An empty error list is refused here, so a caller gets at least one error and may take its
// maximum.
TrajectoryError alignedPrismError(const RunResult& result, const PrismTrack& track) {
  TrajectoryError error = prismPositionError(trackedBodyPoses(result), result.origin, track);
  if (error.errors.empty()) refuse("fewer than 3 tracked outputs on the prism track");
  return error;
}

// Uses the alignment it is given instead of fitting one to the poses left after the cut. `from` is
// on the clock of the pose times, and a pose exactly at `from` stays.
TrajectoryError prismErrorInAlignment(const RunResult& result, const PrismTrack& track,
                                      const Eigen::Matrix4d& alignment, double from) {
  std::vector<BodyPose> poses = trackedBodyPoses(result);
  poses.erase(std::remove_if(poses.begin(), poses.end(),
                             [from](const BodyPose& pose) { return pose.time < from; }),
              poses.end());
  TrajectoryError error = prismPositionErrorIn(alignment, poses, result.origin, track);
  if (error.errors.empty()) refuse("no tracked output on the prism track");
  return error;
}

// Picks the value at the nearest rank without interpolating: four values and q = 0.5 give
// floor(1.5 + 0.5) = 2, the third smallest. Expects q from 0 to 1 and no NaN among the values,
// which would break the sort's ordering. Sorting works on the by-value copy, so the caller's order
// is kept.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double rank = std::floor(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(rank))];
}

}  // namespace euroc

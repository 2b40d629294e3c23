#ifndef QUORLIS_TOOLS_RUNNER_RUN_FIGURES_H
#define QUORLIS_TOOLS_RUNNER_RUN_FIGURES_H

// What a run of a recording with ground truth is judged by, one run at a time and over many runs
// (random seeds, start cuts): its error against the truth beside the data, the error over the
// first seconds after its start, how well its uncertainty covers the error, and whether it kept
// tracking.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/trajectory_error.h"

namespace euroc {

// The run's error against the ground truth beside its data.
struct Accuracy {
  std::string groundTruth;  // what the error is measured against, and how
  TrajectoryError error;
  // Why there is no figure (say, too few tracked outputs); empty when there is one.
  std::string problem;
  bool prismTrack = false;  // measured against a prism track
};
// With a ground_truth_tum.txt beside the data, the positions after a rigid alignment; with a prism
// track (leica0/data.csv and sensor.yaml beside cam0/), the prism positions after a position and
// yaw alignment, each output compared with the track 0.14 s later (the EuRoC Machine Hall clock
// shift). Nothing for data without either.
std::optional<Accuracy> accuracyOf(const RunResult& result, const std::filesystem::path& dataset);

// Whether the output carries a position covariance. The EKF odometry's outputs do (with SLAM
// behind it too); the SLAM-based odometry (`useSlamOdometry`) gives its outputs none: all zero.
bool carriesPositionCovariance(const RunOutput& output);

// The root of the trace of the last output's position covariance (m); NaN when it carries none.
double finalPositionSigmaNorm(const RunResult& result);

// The position NEES of the run: the mean over the compared outputs of e^T (R P R^T)^-1 e, where e
// is the output's aligned position error (of the prism with a prism track), P the output's
// position covariance in the estimate's world and R the alignment's rotation. About 3 (the
// position's dimension) when the covariance covers the error as it claims; 300 when the filter
// claims ten times less spread than it has. The alignment takes out the part of the error that
// lies in the unobservable heading and origin, and a prism's lever arm adds orientation
// uncertainty the position covariance leaves out, so the figure reads a little low. NaN without
// compared outputs or when a covariance is not positive definite.
double positionNees(const RunResult& result, const TrajectoryError& error);

// The figures of one run, against its ground truth when it has one. A figure the run does not
// give is NaN, and the texts below print it as "none".
struct RunFigures {
  bool groundTruth = false;
  std::string problem;  // why there is no ATE though there is ground truth
  double ate = NAN;     // m, the RMS of the errors
  std::size_t compared = 0;
  // The RMS error per window (m), the times in seconds after the run's first frame.
  std::vector<ErrorWindow> windows;
  double finalSigma = NAN;           // m, finalPositionSigmaNorm
  double sigmaToAte = NAN;           // finalSigma / ate
  double nees = NAN;                 // positionNees
  double largestTrackedError = NAN;  // m, the largest error of a TRACKING output
  bool trackingAtEnd = false;        // the last output's status is TRACKING
  double firstTracking = NAN;        // s after the first frame; NaN when never TRACKING
  // m, largestDistanceFromFirstTracked: how far a device at rest (a recording without ground
  // truth that stands still) wandered.
  double largestDistance = NAN;
};
// Without accuracy (data without ground truth) the figures that need it are NaN.
RunFigures figuresOf(const RunResult& result, const std::optional<Accuracy>& accuracy);

// One window over several runs: the mean and the largest of its RMS error over the runs with an
// error in it.
struct WindowSummary {
  double start = 0;  // s after the first frame
  double end = 0;
  std::size_t runs = 0;
  double mean = NAN;
  double worst = NAN;
};

// The figures of several runs, as means and worst cases. A run with ground truth but without an
// ATE counts as infinitely far off; any other figure a run lacks makes the mean and the extreme of
// that figure NaN.
struct FiguresSummary {
  std::size_t runs = 0;
  double meanAte = NAN;
  double bestAte = NAN;
  double worstAte = NAN;
  std::vector<WindowSummary> windows;  // in the runs' window order
  double meanSigmaToAte = NAN;
  double smallestSigmaToAte = NAN;
  double meanNees = NAN;
  double largestNees = NAN;
  double largestTrackedError = NAN;  // over all runs
  std::size_t trackingAtEnd = 0;     // runs TRACKING at their end
  double latestFirstTracking = NAN;  // infinite when a run never tracked
  double meanLargestDistance = NAN;
  double largestDistance = NAN;
};
FiguresSummary summarize(const std::vector<RunFigures>& runs);

// "ATE 8.61 mm over 198 outputs; error per window (mm) 0.0-0.5 s 24.8, ...; final 1-sigma 0.10
// mm, 0.011 of the ATE; NEES 4521.3; largest TRACKING error 41.2 mm; ", "ATE none (why); " or "no
// ground truth; final 1-sigma 0.10 mm; ", then "largest distance from the first TRACKING position
// 3.1 mm; first TRACKING 0.05 s" (or "never"). Without a position covariance: "final 1-sigma
// none; NEES none".
std::string figuresText(const RunFigures& figures);
// "8 runs: ATE mean 14.21 mm, best 8.61, worst 19.70; error per window mean/worst (mm) 0.0-0.5 s
// 30.1/38.0, ...; final 1-sigma/ATE mean 0.011, smallest 0.005; NEES mean ..., largest ...;
// largest TRACKING error 75.3 mm; largest distance from the first TRACKING position mean 3.2 mm,
// largest 5.0; TRACKING at the end 8 of 8; first TRACKING at the latest 0.05 s". A window no run
// has an error in reads "none", and so does a figure some run lacks ("final 1-sigma/ATE none;
// NEES none"); a run that never tracked makes the last "never".
std::string summaryText(const FiguresSummary& summary);

enum class LengthUnit { METRES, MILLIMETRES };
// "0.0-0.5 s 0.0570, 0.5-1.0 s 0.0441, ...": each window's RMS error ("none" without an output in
// it) in metres with four decimals or in millimetres with one.
std::string windowsText(const std::vector<ErrorWindow>& windows, LengthUnit unit);

// The value in the printf format, or "none" for NaN.
std::string figureText(const char* format, double value);

// A length in metres, in millimetres.
double millimetres(double metres);

}  // namespace euroc

#endif

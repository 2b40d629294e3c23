/*
 * Condenses a run into figures, several runs into a summary, and both into lines of text.
 * accuracyOf compares the run with its ground truth, figuresOf adds what the outputs tell by
 * themselves, and summarize folds the figures of many runs together. NaN stands for a figure that
 * does not exist and is printed as "none" or left out; summarize turns a failed comparison or a
 * run that did not track into infinity, so that it weighs as the worst case. Lengths stay in
 * metres until they are printed.
 */
#include "tools/runner/run_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace euroc {
namespace {

namespace fs = std::filesystem;

// The text of printf's format with the values.
template <typename... Values>
std::string formatted(const char* format, Values... values) {
  // The first call writes nothing and returns the length, the second fills the buffer. The extra
  // character is room for the terminating zero and is popped afterwards. A formatting error gives
  // a negative size and ends as an empty text.
  const int size = std::snprintf(nullptr, 0, format, values...);
  std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, values...);
  text.pop_back();
  return text;
}

// The mean of the values; NaN for none or when one is NaN.
double meanOf(const std::vector<double>& values) {
  if (values.empty()) return NAN;
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// The largest (or with `smallest` the smallest) of the values; NaN for none or when one is NaN.
double extremeOf(const std::vector<double>& values, bool smallest = false) {
  if (values.empty()) return NAN;
  double extreme = values.front();
  for (double value : values) {
    // Comparisons with NaN are false, so without this test min and max would keep or drop a NaN
    // depending on its position.
    if (std::isnan(value)) return NAN;
    extreme = smallest ? std::min(extreme, value) : std::max(extreme, value);
  }
  return extreme;
}

}  // namespace

double millimetres(double metres) {
  constexpr double kMillimetresPerMetre = 1e3;
  return kMillimetresPerMetre * metres;
}

// Three outcomes: nullopt when the dataset has no ground truth, an Accuracy with `problem` set
// when there is one that could not be used, and otherwise the error. The TUM file wins when both
// kinds are present. The label is set before the comparison, so it survives a refusal.
std::optional<Accuracy> accuracyOf(const RunResult& result, const fs::path& dataset) {
  Accuracy accuracy;
  try {
    if (fs::exists(dataset / "ground_truth_tum.txt")) {
      accuracy.groundTruth = "ground_truth_tum.txt, rigid alignment";
      accuracy.error = alignedPositionError(result, dataset / "ground_truth_tum.txt");
    } else if (fs::exists(prismTrackFolder(dataset) / "data.csv")) {
      accuracy.groundTruth = "prism track leica0, position and yaw alignment, clock shift 0.14 s";
      accuracy.prismTrack = true;
      accuracy.error = alignedPrismError(result, readPrismTrack(prismTrackFolder(dataset)));
    } else {
      return std::nullopt;
    }
  } catch (const InputError& error) {
    accuracy.problem = error.what();
  }
  return accuracy;
}

// A covariance of nothing but zeros is read as one the output does not carry.
bool carriesPositionCovariance(const RunOutput& output) {
  for (const auto& row : output.positionCovariance) {
    for (double entry : row) {
      if (entry != 0) return true;
    }
  }
  return false;
}

// The root of the covariance's trace: variances of 1e-6, 4e-6 and 4e-6 m² give 0.003 m. Needs at
// least one output. A trace below zero is lifted to 0, since its root would be NaN.
double finalPositionSigmaNorm(const RunResult& result) {
  const RunOutput& last = result.outputs.back();
  if (!carriesPositionCovariance(last)) return NAN;
  const quorlis::Matrix3d& covariance = last.positionCovariance;
  return std::sqrt(std::max(0.0, covariance[0][0] + covariance[1][1] + covariance[2][2]));
}

// Averages r · C⁻¹ r over the compared outputs, with C the position covariance turned into the
// truth's frame. A residual of 0.02 m along one axis with a variance of 1e-4 m² on each axis
// contributes 4.
double positionNees(const RunResult& result, const TrajectoryError& error) {
  if (error.residuals.empty()) return NAN;
  const Eigen::Matrix3d rotation = error.alignment.topLeftCorner<3, 3>();
  double sum = 0;
  std::size_t k = 0;
  // The compared outputs are the TRACKING ones at the error's times, in order.
  for (const RunOutput& output : result.outputs) {
    if (k == error.times.size()) break;
    // Exact equality works because alignedPositionError copies these times unchanged from the
    // outputs' poses.
    if (output.status != quorlis::TrackingStatus::TRACKING || output.pose.time != error.times[k]) {
      continue;
    }
    Eigen::Matrix3d covariance;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) covariance(i, j) = output.positionCovariance[i][j];
    }
    // The residuals are in the truth's axes, so the covariance is rotated to match; a translation
    // would not change it. The factorisation fails for a matrix that is not positive definite, an
    // all-zero one included, and the whole figure is then NaN.
    const Eigen::LLT<Eigen::Matrix3d> aligned(rotation * covariance * rotation.transpose());
    if (aligned.info() != Eigen::Success) return NAN;
    sum += error.residuals[k].dot(aligned.solve(error.residuals[k]));
    ++k;
  }
  // A time that found no output would leave the mean over a part of the residuals, so that case
  // gives NaN too.
  return k == error.times.size() ? sum / static_cast<double>(k) : NAN;
}

// Needs at least one frame time and one output, as it reads front() and back(). Figures that need
// no ground truth are filled in first, so they are there even when the comparison is missing or
// failed.
RunFigures figuresOf(const RunResult& result, const std::optional<Accuracy>& accuracy) {
  RunFigures figures;
  figures.largestDistance = largestDistanceFromFirstTracked(result);
  const double firstFrame = result.frameTimes.front();
  for (const StatusChange& change : statusTimeline(result)) {
    if (change.status == quorlis::TrackingStatus::TRACKING) {
      figures.firstTracking = change.time - firstFrame;
      break;
    }
  }
  figures.trackingAtEnd = result.outputs.back().status == quorlis::TrackingStatus::TRACKING;
  figures.finalSigma = finalPositionSigmaNorm(result);
  if (!accuracy) return figures;
  figures.groundTruth = true;
  figures.problem = accuracy->problem;
  // The accuracy figures stay at their defaults, and the reason travels along for the text.
  if (!figures.problem.empty()) return figures;
  const TrajectoryError& error = accuracy->error;
  figures.ate = error.rmse;
  figures.compared = error.errors.size();
  figures.windows = errorWindows(error, firstFrame);
  // The windows come back on the run's clock; they are shifted to count from the first frame, like
  // firstTracking.
  for (ErrorWindow& window : figures.windows) {
    window.start -= firstFrame;
    window.end -= firstFrame;
  }
  // An unknown sigma is NaN and makes the ratio NaN, which the texts take as none.
  figures.sigmaToAte = figures.finalSigma / figures.ate;
  figures.nees = positionNees(result, error);
  // The result of max_element is dereferenced, so the error list must not be empty.
  figures.largestTrackedError = *std::max_element(error.errors.begin(), error.errors.end());
  return figures;
}

// Gathers one value per run for each figure and reduces the lists at the end. A figure missing
// from one run makes its mean and extremes NaN instead of being skipped.
FiguresSummary summarize(const std::vector<RunFigures>& runs) {
  FiguresSummary summary;
  summary.runs = runs.size();
  if (runs.empty()) return summary;
  std::vector<double> ates, ratios, nees, largest, firstTracking, distances;
  for (const RunFigures& run : runs) {
    const bool failed = run.groundTruth && !run.problem.empty();
    // With one run at 0.02 m and one failed, the mean and the worst are infinite while the best
    // stays 0.02; NaN would have wiped out the best as well.
    ates.push_back(failed ? std::numeric_limits<double>::infinity() : run.ate);
    distances.push_back(run.largestDistance);
    ratios.push_back(run.sigmaToAte);
    nees.push_back(run.nees);
    largest.push_back(run.largestTrackedError);
    firstTracking.push_back(std::isnan(run.firstTracking) ? std::numeric_limits<double>::infinity()
                                                          : run.firstTracking);
    summary.trackingAtEnd += run.trackingAtEnd;
    for (std::size_t k = 0; k < run.windows.size(); ++k) {
      const ErrorWindow& window = run.windows[k];
      // k rises from 0 in steps of one, so the list is at most one short here. The first run to
      // reach window k sets its bounds, and runs with fewer windows do no harm.
      if (summary.windows.size() == k) {
        summary.windows.push_back({window.start, window.end, 0, 0.0, NAN});
      }
      // Runs without outputs in a window are left out of its count, so they do not pull the mean
      // towards 0.
      if (window.count == 0) continue;
      WindowSummary& sum = summary.windows[k];
      ++sum.runs;
      // Holds the sum until the loop below divides it by the number of runs.
      sum.mean += window.rms;
      // The NaN start is replaced explicitly, as std::max would hand it back.
      sum.worst = std::isnan(sum.worst) ? window.rms : std::max(sum.worst, window.rms);
    }
  }
  for (WindowSummary& window : summary.windows) {
    window.mean = window.runs > 0 ? window.mean / static_cast<double>(window.runs) : NAN;
  }
  summary.meanAte = meanOf(ates);
  summary.bestAte = extremeOf(ates, true);
  summary.worstAte = extremeOf(ates);
  summary.meanSigmaToAte = meanOf(ratios);
  summary.smallestSigmaToAte = extremeOf(ratios, true);
  summary.meanNees = meanOf(nees);
  summary.largestNees = extremeOf(nees);
  summary.largestTrackedError = extremeOf(largest);
  summary.latestFirstTracking = extremeOf(firstTracking);
  summary.meanLargestDistance = meanOf(distances);
  summary.largestDistance = extremeOf(distances);
  return summary;
}

std::string windowsText(const std::vector<ErrorWindow>& windows, LengthUnit unit) {
  const bool inMillimetres = unit == LengthUnit::MILLIMETRES;
  std::ostringstream text;
  text << std::fixed;
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const ErrorWindow& window = windows[k];
    if (k > 0) text << ", ";
    // The precision stays set on the stream, so it is put back to one decimal after a window
    // printed in metres with four.
    text << std::setprecision(1) << window.start << "-" << window.end << " s ";
    if (window.count == 0) {
      text << "none";
    } else if (inMillimetres) {
      text << std::setprecision(1) << millimetres(window.rms);
    } else {
      text << std::setprecision(4) << window.rms;
    }
  }
  return text.str();
}

std::string figureText(const char* format, double value) {
  return std::isnan(value) ? "none" : formatted(format, value);
}

// Three openings, for no ground truth, a usable comparison and a failed one, share the same
// ending. The failed one gives the reason in place of the figures and leaves the sigma out.
std::string figuresText(const RunFigures& figures) {
  const std::string sigma =
      "final 1-sigma " + figureText("%.2f mm", millimetres(figures.finalSigma));
  std::string text;
  if (!figures.groundTruth) {
    text = "no ground truth; " + sigma + "; ";
  } else if (figures.problem.empty()) {
    text = formatted("ATE %.2f mm over %zu outputs; error per window (mm) %s; ",
                     millimetres(figures.ate), figures.compared,
                     windowsText(figures.windows, LengthUnit::MILLIMETRES).c_str()) +
           sigma;
    if (!std::isnan(figures.sigmaToAte)) text += formatted(", %.3f of the ATE", figures.sigmaToAte);
    text +=
        "; NEES " + figureText("%.1f", figures.nees) +
        formatted("; largest TRACKING error %.1f mm; ", millimetres(figures.largestTrackedError));
  } else {
    text = "ATE none (" + figures.problem + "); ";
  }
  text += "largest distance from the first TRACKING position " +
          figureText("%.1f mm", millimetres(figures.largestDistance)) + "; ";
  if (std::isnan(figures.firstTracking)) return text + "first TRACKING never";
  return text + formatted("first TRACKING %.2f s", figures.firstTracking);
}

std::string summaryText(const FiguresSummary& summary) {
  std::string windows;
  for (const WindowSummary& window : summary.windows) {
    windows += formatted("%s%.1f-%.1f s ", windows.empty() ? "" : ", ", window.start, window.end);
    // Mean and worst in millimetres, or "none" when no run had outputs in the window.
    windows += window.runs == 0
                   ? "none"
                   : formatted("%.1f/%.1f", millimetres(window.mean), millimetres(window.worst));
  }
  // A run without a ratio makes both the mean and the smallest NaN, so testing the mean decides
  // for the two.
  const std::string ratio = std::isnan(summary.meanSigmaToAte)
                                ? "final 1-sigma/ATE none"
                                : formatted("final 1-sigma/ATE mean %.3f, smallest %.3f",
                                            summary.meanSigmaToAte, summary.smallestSigmaToAte);
  const std::string nees =
      std::isnan(summary.meanNees)
          ? "NEES none"
          : formatted("NEES mean %.1f, largest %.1f", summary.meanNees, summary.largestNees);
  const std::string distance =
      std::isnan(summary.meanLargestDistance)
          ? "none"
          : formatted("mean %.1f mm, largest %.1f", millimetres(summary.meanLargestDistance),
                      millimetres(summary.largestDistance));
  // Infinity means that at least one run did not reach TRACKING. Without runs figureText decides
  // by the NaN test instead.
  const std::string latest = std::isinf(summary.latestFirstTracking)
                                 ? "never"
                                 : figureText("%.2f s", summary.latestFirstTracking);
  // A failed comparison reaches this line as an infinite mean and worst, which printf writes as
  // "inf".
  return formatted(
             "%zu runs: ATE mean %.2f mm, best %.2f, worst %.2f; error per window mean/worst "
             "(mm) %s; ",
             summary.runs, millimetres(summary.meanAte), millimetres(summary.bestAte),
             millimetres(summary.worstAte), windows.c_str()) +
         ratio + "; " + nees + "; largest TRACKING error " +
         figureText("%.1f mm", millimetres(summary.largestTrackedError)) +
         "; largest distance from the first TRACKING position " + distance +
         formatted("; TRACKING at the end %zu of %zu; first TRACKING at the latest ",
                   summary.trackingAtEnd, summary.runs) +
         latest;
}

}  // namespace euroc

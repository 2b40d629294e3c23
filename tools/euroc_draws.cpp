// euroc_draws DATASET CALIBRATION_JSON [PARAMETERS.yaml] [-name=value ...]
//             [-variant=NAME[:name=value,name=value...] ...] [-seeds=0-7] [-cuts=0,1,2,3] [-jobs=1]
//             [-withDefaults=true]
//
// Judges a configuration on a recording, against its ground truth (a prism track or
// ground_truth_tum.txt beside it, as euroc_run measures it) when it has one, over draws: every
// random seed of `-seeds` (`randomSeed`, in place of the YAML's own; "0-7", "0,3,5", "0-3,6") at
// every start cut of `-cuts` (seconds into the recording at which the run starts: its frames before
// are left out and every IMU row kept, a cold start at another moment of the motion; 0 is the
// recording as it is). Each run is euroc_run's run of the same arguments (the YAML file,
// `-name=value` overrides of its entries, and with `-variant` arguments one set of draws per
// variant, each with the variant's own entries on top; a variant's entry `configuration=FILE`
// gives it a parameter file of its own in place of the command line's, the file meant for that
// mode): the engine on the feeding thread, mono without the stereo initialiser, unless told
// otherwise.
//
// Prints one line per run, in the draws' order (the seeds at the first cut, then at the next):
// the ATE, the RMS error per window after the run's first frame (half-seconds over the first 3 s,
// then 2 s), the final position 1-sigma norm and its ratio to the ATE, the position NEES over the
// run (3 when the covariance covers the error as it claims; tools/runner/run_figures.h), the
// largest error of a TRACKING output, the largest distance from the first TRACKING position (for
// a recording without ground truth of a device at rest, as the EuRoC excerpt, the figure to judge
// by), the first TRACKING output's time after the first frame and the final status. Then per
// variant a block of the means and worst cases over the seeds of each start cut, and over all
// draws: ATE mean, best and worst; each window's mean and worst; the ratio's mean and smallest;
// the NEES's mean and largest; the largest TRACKING error; the largest distance's mean and worst;
// the runs TRACKING at their end; the latest first TRACKING. Lengths in mm. It ends with a table of
// each variant's mean and worst ATE at each start cut and over all draws, its largest TRACKING
// error and its runs TRACKING at their end. With `-withDefaults=true` each variant runs twice,
// first without the parameter file (its draws named NAME/defaults) and then with it, and the table
// gives the two rows of each variant one above the other: the modes with and without a
// configuration.
//
// `-jobs=N` runs N draws at a time on threads of their own: each run is single-threaded on the
// feeding thread, so the figures are the same whatever N (but with `useSlam` the filter takes
// SLAM's results as they are done unless `nonBlockingSlamResults: false`, and such runs depend on
// timing). Bad input ends the program with a message and exit status 1.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "api/output_json.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/run_figures.h"

namespace {

constexpr int kUsageStatus = 2;

const char* kUsage =
    "usage: euroc_draws DATASET CALIBRATION_JSON [PARAMETERS.yaml] [-name=value ...]\n"
    "                   [-variant=NAME[:name=value,name=value...] ...] [-seeds=0-7]\n"
    "                   [-cuts=0,1,2,3] [-jobs=1] [-withDefaults=true]\n"
    "  -seeds  random seeds: a list of seeds and ranges (0-7, 0,3,5, 0-3,6)\n"
    "  -cuts   start cuts, seconds into the recording at which each run starts (0: all of it)\n"
    "  -jobs   runs at a time (the figures are the same for any count)\n"
    "  -withDefaults  each variant also without a parameter file, for the closing table\n"
    "  a variant's entry configuration=FILE: its own parameter file in place of PARAMETERS.yaml\n";

// The last value the command line gives `name`, or `fallback`.
std::string lastEntry(euroc::Overrides& overrides, const char* name, const char* fallback) {
  const std::vector<std::string> values = euroc::takeEntries(overrides, name);
  return values.empty() ? fallback : values.back();
}

void printRun(const std::string& variant, const euroc::Draw& draw, const euroc::RunResult& result,
              const euroc::RunFigures& figures) {
  std::printf("%s seed %u start %g s: %s; %s at the end\n", variant.c_str(), draw.seed,
              draw.startCut, euroc::figuresText(figures).c_str(),
              api::trackingStatusName(result.outputs.back().status));
  std::fflush(stdout);
}

void printSummary(const std::string& label, const euroc::FiguresSummary& summary) {
  std::printf("%s, %s\n", label.c_str(), euroc::summaryText(summary).c_str());
  std::fflush(stdout);
}

// "true" or "false" (the default when not given).
bool parseSwitch(const std::string& text, const char* name) {
  if (text == "true") return true;
  if (text == "false") return false;
  throw euroc::InputError(std::string("-") + name + " '" + text + "': expected true or false");
}

// A configuration a variant runs with: its label in the report and its YAML text.
struct Configuration {
  std::string label;
  std::string yaml;
};

const Configuration kDefaults = {"defaults", ""};

Configuration parameterFile(const std::string& path) {
  return {path, euroc::readParameterFile(path)};
}

// The configurations of a variant's draws: its own parameter file (its entry "configuration", in
// place of the command line's) or the command line's, and with `withDefaults` first none.
std::vector<Configuration> configurationsOf(euroc::Variant& variant,
                                            const Configuration& commandLine, bool withDefaults) {
  const std::vector<std::string> own = euroc::takeEntries(variant.overrides, "configuration");
  const Configuration file = own.empty() ? commandLine : parameterFile(own.back());
  if (!withDefaults) return {file};
  if (file.yaml.empty()) {
    throw euroc::InputError("-withDefaults: the variant " + variant.name +
                            " has no parameter file to compare with the defaults");
  }
  return {kDefaults, file};
}

int runProgram(int argc, char** argv) {
  const euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 2 || arguments.positional.size() > 3) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  euroc::Overrides overrides = arguments.overrides;
  std::vector<euroc::Variant> variants;
  for (const std::string& text : euroc::takeEntries(overrides, "variant")) {
    variants.push_back(euroc::parseVariant(text));
  }
  if (variants.empty()) variants.push_back({"configuration", {}});
  const std::string seedsText = lastEntry(overrides, "seeds", "0-7");
  const std::vector<unsigned> seeds = euroc::parseSeeds(seedsText);
  const std::vector<double> cuts = euroc::parseStartCuts(lastEntry(overrides, "cuts", "0,1,2,3"));
  const unsigned jobs = euroc::parseJobs(lastEntry(overrides, "jobs", "1"));
  const bool withDefaults =
      parseSwitch(lastEntry(overrides, "withDefaults", "false"), "withDefaults");
  if (euroc::configurationNames("", overrides, "randomSeed")) {
    throw euroc::InputError("-randomSeed: the draws set the seed; give -seeds");
  }

  const std::vector<std::string>& positional = arguments.positional;
  euroc::RunOptions options;
  options.dataset = positional[0];
  options.calibrationJson = euroc::readCalibrationFile(positional[1]);
  const Configuration commandLine =
      positional.size() == 3 ? parameterFile(positional[2]) : kDefaults;
  const bool features = euroc::isFeatureFolder(options.dataset);
  const std::vector<euroc::Draw> draws = euroc::drawsOver(seeds, cuts);

  std::vector<euroc::DrawsSummary> summaries;
  for (euroc::Variant& variant : variants) {
    const std::vector<Configuration> configurations =
        configurationsOf(variant, commandLine, withDefaults);
    for (const Configuration& configuration : configurations) {
      // Beside a parameter file's draws the defaults' go by a name of their own (a variant's
      // name holds no '/').
      const std::string name = configurations.size() > 1 && configuration.yaml.empty()
                                   ? variant.name + "/defaults"
                                   : variant.name;
      options.configurationYaml =
          euroc::variantConfiguration(configuration.yaml, overrides, variant.overrides, features);
      std::vector<euroc::RunFigures> figures(draws.size());
      euroc::runDraws(options, draws, jobs, [&](std::size_t index, const euroc::RunResult& result) {
        figures[index] = euroc::figuresOf(result, euroc::accuracyOf(result, options.dataset));
        printRun(name, draws[index], result, figures[index]);
      });
      summaries.push_back(
          euroc::summarizeDraws(variant.name, configuration.label, draws, cuts, figures));
      const euroc::DrawsSummary& summary = summaries.back();
      char label[128];
      for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
        std::snprintf(label, sizeof(label), "%s start %g s", name.c_str(), cuts[cut]);
        printSummary(label, summary.atCuts[cut]);
      }
      if (cuts.size() > 1) printSummary(name + " all starts", summary.all);
    }
  }
  std::printf("\n%s", euroc::comparisonTable(seedsText, summaries).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("euroc_draws", runProgram, argc, argv); }

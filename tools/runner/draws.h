#ifndef QUORLIS_TOOLS_RUNNER_DRAWS_H
#define QUORLIS_TOOLS_RUNNER_DRAWS_H

// One configuration run over draws: random seeds (`randomSeed`, which draws the tracker's and the
// filter's random choices) and start cuts (cold starts at other moments of the recording's
// motion), several runs at a time. An estimator is judged by the means and worst cases of such
// draws, not by one of them.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_figures.h"

namespace euroc {

struct Draw {
  unsigned seed = 0;
  double startCut = 0;  // s, FrameRange::startCut
};

// "0-7", "3", "0,2,5", "0-3,6": the seeds in the order given. Throws InputError for other text.
std::vector<unsigned> parseSeeds(const std::string& text);
// "0,1,2,3", "1.5": start cuts in seconds, from 0 on. Throws InputError for other text.
std::vector<double> parseStartCuts(const std::string& text);
// One start cut in seconds, from 0 on. Throws InputError for other text.
double parseStartCut(const std::string& text);
// Whether the whole text is a finite decimal number, and its value.
bool readNumber(const std::string& text, double& value);

// "4": runs at a time, from 1 on. Throws InputError for other text.
unsigned parseJobs(const std::string& text);

// Every seed at every start cut: the seeds at the first cut, then at the next.
std::vector<Draw> drawsOver(const std::vector<unsigned>& seeds,
                            const std::vector<double>& startCuts);

// Runs `options` once per draw, with "randomSeed: SEED" on top of its configuration and the draw's
// start cut, `jobs` runs at a time on threads of their own. Returns the results in the draws'
// order and calls `onResult` with each result and its index in that order, as soon as it and all
// before it are done (on one of the threads, one call at a time). With the engine on the feeding
// thread (`vioThread: false`) a run gives the same result whatever the job count, and the same as
// run() alone: OpenCV runs on the calling thread of each run (its thread pool is the process's). An
// exception of a run or of `onResult` ends the draws: no further run starts, and once the started
// ones end the exception of the first failed draw is passed on.
std::vector<RunResult> runDraws(
    const RunOptions& options, const std::vector<Draw>& draws, unsigned jobs,
    const std::function<void(std::size_t index, const RunResult& result)>& onResult = {});

// The figures of one variant's draws under one configuration, summarised per start cut (in the
// order of the cuts) and over all of them.
struct DrawsSummary {
  std::string variant;
  std::string configuration;  // "defaults" or the parameter file's path
  std::vector<double> cuts;
  std::vector<FiguresSummary> atCuts;
  FiguresSummary all;
};
// `figures[i]` belongs to `draws[i]`. Throws InputError when the counts differ or a draw's cut is
// not among `cuts`.
DrawsSummary summarizeDraws(const std::string& variant, const std::string& configuration,
                            const std::vector<Draw>& draws, const std::vector<double>& cuts,
                            const std::vector<RunFigures>& figures);

// A Markdown table of the summaries, a row per variant and configuration in the order given: the
// mean and the worst ATE at each start cut and over all the draws (without ground truth in any row:
// the mean and the largest of the largest distance from the first TRACKING position), the largest
// error of a TRACKING output and the runs TRACKING at their end ("none" where a figure is missing),
// under a line that names the figure and the seeds. The summaries must share one list of cuts
// (InputError otherwise).
std::string comparisonTable(const std::string& seeds, const std::vector<DrawsSummary>& rows);

}  // namespace euroc

#endif

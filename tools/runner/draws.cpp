/*
 * Runs one configuration over many draws, a draw being a random seed paired with a start cut, and
 * sums up the results. The parsers turn the seed, start cut and job texts into values, and
 * drawsOver crosses seeds with cuts. runDraws shares the draws out among threads and returns
 * results in draw order, whichever finishes first. summarizeDraws relies on that pairing by index
 * to group the figures by cut, and comparisonTable sets several such summaries side by side as a
 * Markdown table.
 */
#include "tools/runner/draws.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/core/utility.hpp>

namespace euroc {
namespace {

// The comma-separated items of the text; refuses an empty one.
std::vector<std::string> listItems(const std::string& text, const char* what) {
  std::vector<std::string> items;
  std::istringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) items.push_back(item);
  // getline yields nothing after a final comma or for an empty text, so the missing item is added
  // here for the loop below to refuse: "1,2," becomes "1", "2" and "".
  if (text.empty() || text.back() == ',') items.emplace_back();
  for (const std::string& each : items) {
    if (each.empty()) throw InputError(std::string(what) + " '" + text + "': an empty item");
  }
  return items;
}

// Whether the text is a decimal count that fits an unsigned, and its value.
bool readUnsigned(const std::string& text, unsigned& value) {
  // Checked first because stoul would accept a sign and wrap "-1" round to a huge value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    const unsigned long parsed = std::stoul(text);
    // Matters where unsigned long is wider than unsigned; beyond unsigned long, stoul itself
    // throws.
    if (parsed > std::numeric_limits<unsigned>::max()) return false;
    value = static_cast<unsigned>(parsed);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

unsigned parseSeed(const std::string& item, const std::string& text) {
  unsigned seed = 0;
  if (!readUnsigned(item, seed)) {
    throw InputError("seeds '" + text + "': '" + item + "' is not a seed (0, 1, 2 ...)");
  }
  return seed;
}

// "8.10, worst 8.93": a mean and a worst figure in millimetres, or "none".
std::string meanAndWorstCell(double mean, double worst) {
  if (std::isnan(mean)) return "none";
  return figureText("%.2f", millimetres(mean)) + ", worst " +
         figureText("%.2f", millimetres(worst));
}

// The ATE's mean and worst, or for draws without ground truth how far the device wandered.
std::string accuracyCell(const FiguresSummary& summary, bool groundTruth) {
  return groundTruth ? meanAndWorstCell(summary.meanAte, summary.worstAte)
                     : meanAndWorstCell(summary.meanLargestDistance, summary.largestDistance);
}

}  // namespace

// Takes single seeds and inclusive ranges: "1,3-5" gives 1, 3, 4, 5. Order and repeats are kept.
// "-3" and "1-2-3" are refused, since one side of the first dash is then not a plain count.
std::vector<unsigned> parseSeeds(const std::string& text) {
  std::vector<unsigned> seeds;
  for (const std::string& item : listItems(text, "seeds")) {
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      seeds.push_back(parseSeed(item, text));
      continue;
    }
    const unsigned first = parseSeed(item.substr(0, dash), text);
    const unsigned last = parseSeed(item.substr(dash + 1), text);
    if (last < first) throw InputError("seeds '" + text + "': the range " + item + " runs down");
    // The end is tested after the push: with "seed <= last" a range ending at the largest unsigned
    // would never stop, as the increment wraps to 0.
    for (unsigned seed = first;; ++seed) {
      seeds.push_back(seed);
      if (seed == last) break;
    }
  }
  return seeds;
}

unsigned parseJobs(const std::string& text) {
  unsigned jobs = 0;
  if (!readUnsigned(text, jobs) || jobs == 0) {
    throw InputError("jobs '" + text + "': expected a count from 1 on");
  }
  return jobs;
}

// The whole text must be one finite number. On false, value may already hold a partly read or
// non-finite number, so callers must not use it.
bool readNumber(const std::string& text, double& value) {
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && std::isfinite(value);
}

double parseStartCut(const std::string& text) {
  double value = NAN;
  if (!readNumber(text, value) || value < 0) {
    throw InputError("start cut '" + text + "': expected seconds from 0 on");
  }
  return value;
}

std::vector<double> parseStartCuts(const std::string& text) {
  std::vector<double> cuts;
  for (const std::string& item : listItems(text, "start cuts")) cuts.push_back(parseStartCut(item));
  return cuts;
}

// Seeds vary fastest: seeds 1, 2 and cuts 0, 5 give (1, 0), (2, 0), (1, 5), (2, 5).
std::vector<Draw> drawsOver(const std::vector<unsigned>& seeds,
                            const std::vector<double>& startCuts) {
  std::vector<Draw> draws;
  for (double cut : startCuts) {
    for (unsigned seed : seeds) draws.push_back({seed, cut});
  }
  return draws;
}

// figures[i] must belong to draws[i]; only the counts can be checked here.
DrawsSummary summarizeDraws(const std::string& variant, const std::string& configuration,
                            const std::vector<Draw>& draws, const std::vector<double>& cuts,
                            const std::vector<RunFigures>& figures) {
  if (draws.size() != figures.size()) {
    throw InputError("draws: " + std::to_string(figures.size()) + " figures for " +
                     std::to_string(draws.size()) + " draws");
  }
  std::vector<std::vector<RunFigures>> atCuts(cuts.size());
  for (std::size_t i = 0; i < draws.size(); ++i) {
    std::size_t cut = 0;
    while (cut < cuts.size() && cuts[cut] != draws[i].startCut) ++cut;
    if (cut == cuts.size()) throw InputError("draws: a draw's start cut is not among the cuts");
    atCuts[cut].push_back(figures[i]);
  }
  // The overall summary is taken from all figures directly, not by averaging the summaries per
  // cut.
  DrawsSummary summary{variant, configuration, cuts, {}, summarize(figures)};
  for (const std::vector<RunFigures>& runs : atCuts) summary.atCuts.push_back(summarize(runs));
  return summary;
}

std::string comparisonTable(const std::string& seeds, const std::vector<DrawsSummary>& rows) {
  if (rows.empty()) return "";
  const std::vector<double>& cuts = rows.front().cuts;
  std::string header = "| variant | configuration |";
  for (double cut : cuts) {
    char column[48];
    std::snprintf(column, sizeof(column), " start %g s |", cut);
    header += column;
  }
  header += " all starts | largest TRACKING error (mm) | TRACKING at the end |";
  bool groundTruth = false;
  // One row with a ground truth error switches the whole table to ATE, so the cells share one
  // measure; a row without it then shows "none".
  for (const DrawsSummary& row : rows) groundTruth = groundTruth || !std::isnan(row.all.meanAte);
  std::string table = (groundTruth ? "ATE" : "Largest distance from the first TRACKING position") +
                      std::string(" over seeds ") + seeds + ", mean and worst (mm):\n" + header +
                      "\n|";
  // The five are the two leading and three trailing columns around the cuts; two cuts make seven.
  for (std::size_t column = 0; column < cuts.size() + 5; ++column) table += "---|";
  table += "\n";
  for (const DrawsSummary& row : rows) {
    // The header is built from the first row's cuts, so a row with others would put its figures
    // under the wrong headings.
    if (row.cuts != cuts) throw InputError("draws: rows of a table over other start cuts");
    table += "| " + row.variant + " | " + row.configuration + " |";
    for (const FiguresSummary& atCut : row.atCuts) {
      table += " " + accuracyCell(atCut, groundTruth) + " |";
    }
    table += " " + accuracyCell(row.all, groundTruth) + " | " +
             figureText("%.1f", millimetres(row.all.largestTrackedError)) + " | " +
             std::to_string(row.all.trackingAtEnd) + " of " + std::to_string(row.all.runs) + " |\n";
  }
  return table;
}

// Runs the draws on up to jobs threads. After a failure no new draw starts, but those under way
// finish first; then the failure of the lowest draw index is rethrown and no results are returned.
std::vector<RunResult> runDraws(
    const RunOptions& options, const std::vector<Draw>& draws, unsigned jobs,
    const std::function<void(std::size_t index, const RunResult& result)>& onResult) {
  if (jobs == 0) throw InputError("draws: expected at least one job");
  std::mutex mutex;
  std::vector<std::optional<RunResult>> results(draws.size());
  std::vector<std::exception_ptr> failures(draws.size());
  std::size_t next = 0;      // the next draw to start
  std::size_t reported = 0;  // the draws given to onResult
  bool failed = false;
  // The mutex guards next, reported, failed, results and failures while threads run. It is
  // released during run, which is what lets draws overlap.
  auto work = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed || next == draws.size()) return;
        index = next++;
      }
      RunOptions drawOptions = options;
      drawOptions.configurationYaml = mergeConfiguration(
          options.configurationYaml, {{"randomSeed", std::to_string(draws[index].seed)}});
      drawOptions.frames.startCut = draws[index].startCut;
      std::optional<RunResult> result;
      std::exception_ptr failure;
      // An exception leaving a thread's function would end the process, so it is stored and
      // rethrown on the calling thread.
      try {
        result = run(drawOptions);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (failure) {
        failures[index] = failure;
        failed = true;
        return;
      }
      results[index] = std::move(result);
      // Reports the unbroken run of finished draws, so onResult sees them in draw order: if draw 1
      // ends before draw 0, it waits and both are reported once 0 is done. The lock is held
      // meanwhile, so calls never overlap, and a slow callback delays the other threads.
      for (; reported < draws.size() && results[reported]; ++reported) {
        if (!onResult) continue;
        try {
          onResult(reported, *results[reported]);
        } catch (...) {
          failures[reported] = std::current_exception();
          failed = true;
          return;
        }
      }
    }
  };
  // OpenCV's thread pool is the process's, and every engine sets the pool's size as it is built:
  // resized while another run works in it, the pool stalled that run for minutes. So OpenCV works
  // on the draws' own threads alone (the figures are the same either way).
  const int openCvThreads = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < jobs && k < draws.size(); ++k) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  // Restored only after the joins, since a run still working would be affected by the change.
  cv::setNumThreads(openCvThreads);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<RunResult> all;
  // Each optional holds a value here: without a failure, the threads leave only once all draws are
  // taken and finished.
  for (std::optional<RunResult>& result : results) all.push_back(std::move(*result));
  return all;
}

}  // namespace euroc

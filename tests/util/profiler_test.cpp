/*
 * Feeds known samples into util::Profiler and compares its text reports, character for character,
 * with hand-computed ones. Samples go in through addSample, nextFrame closes a frame, and the
 * print methods turn the accumulated state into text, so each test is a sequence of calls followed
 * by an expected string. Timers measure real durations, so for them just the sample count at the
 * end of a report line is checked. The last test works on process-wide profiler slots, which it
 * expects to find empty and leaves empty again.
 */
#include "util/profiler.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

// A report line: the label right-aligned in 35 characters.
std::string row(const std::string& label) {
  // Labels may have at most 35 characters: the subtraction is unsigned, so a longer one would wrap
  // to a huge count and make the string constructor throw.
  return "\n" + std::string(35 - label.size(), ' ') + label;
}

TEST(Profiler, ReportLabelsAreRightAlignedInThirtyFiveCharacters) {
  util::Profiler profiler("test", false);
  profiler.addSample("name", 1.5);
  // Five characters wider than the column, so the name is printed whole and without padding rather
  // than cut.
  const std::string longName(40, 'n');
  profiler.addSample(longName, 2);
  EXPECT_EQ(profiler.printPreviousTimings(),
            "Previous timings [ms]:\n"
            "                               name   1.5\n" +
                longName +
                "   2\n"
                "                              TOTAL   3.5");
}

class ProfilerReports : public ::testing::Test {
 protected:
  // The samples arrive as b, a, c, a, while the reports list names alphabetically. "a" has two
  // samples, which separates the latest value (3) from the sum (4) and the mean (2).
  ProfilerReports() : profiler_("reports", false) {
    profiler_.addSample("b", 2.5);
    profiler_.addSample("a", 1.0);
    profiler_.addSample("c", 1234.5678);
    profiler_.addSample("a", 3.0);
  }

  util::Profiler profiler_;
};

TEST_F(ProfilerReports, PreviousTimingsListLatestSamples) {
  // TOTAL adds the unrounded latest samples, 3 + 2.5 + 1234.5678 = 1240.0678, and is then shown
  // with six significant digits as 1240.07.
  EXPECT_EQ(profiler_.printPreviousTimings(), "Previous timings [ms]:" + row("a") + "   3" +
                                                  row("b") + "   2.5" + row("c") + "   1234.57" +
                                                  row("TOTAL") + "   1240.07");
}

TEST_F(ProfilerReports, PerCallAverages) {
  // TOTAL is the sum of the per-name averages, 2 + 2.5 + 1234.5678 = 1239.0678, not the overall
  // sum divided by the number of calls.
  EXPECT_EQ(profiler_.printPerCallAverages(), "Per-call average timings [ms]:" + row("a") +
                                                  "   2 = 4 / 2" + row("b") + "   2.5 = 2.5 / 1" +
                                                  row("c") + "   1234.57 = 1234.57 / 1" +
                                                  row("TOTAL") + "   1239.07");
}

TEST_F(ProfilerReports, PerFrameAverages) {
  // Before any frame has ended there is nothing to divide by, so the names are left out and TOTAL
  // is 0 although samples exist.
  EXPECT_EQ(profiler_.printPerFrameAverages(),
            "Per-frame average timings [ms]:\nFrame count: 0" + row("TOTAL") + "   0");
  profiler_.nextFrame();
  profiler_.nextFrame();
  // The sums are divided by the two frames, whatever the number of calls: a gives 4 / 2 = 2, b 2.5
  // / 2 = 1.25, c 1234.5678 / 2 = 617.2839.
  EXPECT_EQ(profiler_.printPerFrameAverages(),
            "Per-frame average timings [ms]:\nFrame count: 2" + row("a") + "   2" + row("b") +
                "   1.25" + row("c") + "   617.284" + row("TOTAL") + "   620.534");
}

TEST(Profiler, TotalsAreGroupedByTheTextBeforeTheFirstBar) {
  util::Profiler profiler("totals", false);
  // Just the first bar splits the name: the group is "a" and "b|c" stays as one label. With "a|x"
  // the group sums to 2000, which gives 1234 / 2000 = 61.70 % and 766 / 2000 = 38.30 %.
  profiler.addSample("a|b|c", 1234);
  profiler.addSample("a|x", 766);
  profiler.addSample("plain", 10);
  profiler.addSample("plain", 5);
  // A group whose total is zero must show 0.00 %, not the NaN that 0 / 0 would give.
  profiler.addSample("z|zero", 0);

  EXPECT_EQ(profiler.printTotals(false),
            "Total timings [ms]:\n" + row("[Ungroupped]") + row("plain") + "   15.0   100.00 %" +
                row("Ungroupped") + " total   15.0\n" + row("[a]") + row("b|c") +
                "   1234.0   61.70 %" + row("x") + "   766.0   38.30 %" + row("a") +
                " total   2000.0\n" + row("[z]") + row("zero") + "   0.0   0.00 %" + row("z") +
                " total   0.0");
  // In seconds 15 ms prints as 0.0 but its share stays 100.00 %, so shares come from the unrounded
  // times.
  EXPECT_EQ(profiler.printTotals(true),
            "Total timings [s]:\n" + row("[Ungroupped]") + row("plain") + "   0.0   100.00 %" +
                row("Ungroupped") + " total   0.0\n" + row("[a]") + row("b|c") +
                "   1.2   61.70 %" + row("x") + "   0.8   38.30 %" + row("a") + " total   2.0\n" +
                row("[z]") + row("zero") + "   0.0   0.00 %" + row("z") + " total   0.0");
}

TEST(Profiler, PerCallQuantilesWithoutFrames) {
  util::Profiler profiler("quantiles", true);
  for (double sample : {3.0, 1.0, 4.0, 2.0}) profiler.addSample("x", sample);
  // These values fit taking index floor(fraction * (n - 1)) of the sorted samples, without
  // interpolation: for 0.5 and four samples that is floor(1.5) = 1, which holds 2.
  EXPECT_EQ(profiler.printQuantiles({0, 0.5, 1}), "Per-call timing quantiles [ms]:" + row("x") +
                                                      row("0") + "%:   1" + row("50") + "%:   2" +
                                                      row("100") + "%:   4");
}

TEST(Profiler, PerFrameQuantilesStartAtTheFirstSampleOfAName) {
  util::Profiler profiler("quantiles", true);
  profiler.addSample("early", 1);
  profiler.nextFrame();
  profiler.addSample("early", 2);
  profiler.nextFrame();
  // Ends a frame without samples. It counts as 0 for "early", which is already known, but not for
  // "late", whose list begins with its first sample.
  profiler.nextFrame();
  profiler.addSample("late", 5);
  // Samples of one name within a frame are added up, so this frame counts as 5 + 1 = 6 for "late".
  profiler.addSample("late", 1);
  profiler.addSample("early", 4);
  profiler.nextFrame();
  profiler.addSample("late", 3);  // the current, unfinished frame counts too

  // early: 1, 2, 0, 4, 0 per frame; late: 6, 3.
  EXPECT_EQ(profiler.printQuantiles({0, 0.5, 0.99, 1}),
            "Per-frame timing quantiles [ms]:" + row("early") + row("0") + "%:   0" + row("50") +
                "%:   1" + row("99") + "%:   2" + row("100") + "%:   4" + row("late") + row("0") +
                "%:   3" + row("50") + "%:   3" + row("99") + "%:   3" + row("100") + "%:   6");
}

TEST(Profiler, FractionOutsideZeroToOneIsRefused) {
  util::Profiler profiler("quantiles", true);
  profiler.addSample("x", 1);
  const std::string before = profiler.printQuantiles({0.5});
  // NaN is listed because it compares false with both limits, so a check for "below 0 or above 1"
  // alone would let it through.
  for (double fraction : {1.5, -0.25, std::nan("")}) {
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
                // The valid 0 comes first, so the bad fraction is the second one in the list.
                profiler.printQuantiles({0, fraction});
              }),
              "Quorlis error: x:200")
        << fraction;
  }
  // A refused request must leave the stored samples as they were, so the same query gives the same
  // text as before.
  EXPECT_EQ(profiler.printQuantiles({0.5}), before);
  profiler.addSample("x", 2);  // the mutex was released
}

TEST(Profiler, WithoutSampleHistoriesOnlyTotalsAreKept) {
  util::Profiler profiler("plain", false);
  profiler.addSample("x", 1);
  profiler.nextFrame();
  EXPECT_EQ(profiler.printQuantiles({0.5}), "Quantile computation not enabled.");
  EXPECT_EQ(profiler.printPerFrameAverages(), "Per-frame average timings [ms]:\nFrame count: 1" +
                                                  row("x") + "   1" + row("TOTAL") + "   1");
}

TEST(Profiler, ReportDataNeedsSamplesAndFrameDataAlsoFrames) {
  util::Profiler profiler("flags", true);
  EXPECT_FALSE(profiler.hasReportData());
  // A frame without samples is not yet frame data; the sample added next makes both queries true.
  profiler.nextFrame();
  EXPECT_FALSE(profiler.hasFrameData());
  profiler.addSample("x", 1);
  EXPECT_TRUE(profiler.hasReportData());
  EXPECT_TRUE(profiler.hasFrameData());

  util::Profiler noFrames("flags", true);
  noFrames.addSample("x", 1);
  EXPECT_TRUE(noFrames.hasReportData());
  EXPECT_FALSE(noFrames.hasFrameData());
}

TEST(Profiler, SamplesFromManyThreadsAreAllCounted) {
  util::Profiler profiler("threads", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&profiler] {
      for (int i = 0; i < 1000; ++i) {
        profiler.addSample("x", 1);
        // Runs for i = 0, 100, ..., 900, so ten times per thread and 40 times overall, mixing
        // frame changes with the concurrent addSample calls.
        if (i % 100 == 0) profiler.nextFrame();
      }
    });
  }
  // The threads hold a reference to the local profiler, so they must end before it is read or
  // destroyed.
  for (std::thread& thread : threads) thread.join();
  // 4 * 1000 samples of 1 add up exactly in a double, so a single lost update would change the
  // text.
  EXPECT_EQ(profiler.printPerCallAverages(), "Per-call average timings [ms]:" + row("x") +
                                                 "   1 = 4000 / 4000" + row("TOTAL") + "   1");
  // Without fractions just the heading and the names are printed, which keeps the check
  // independent of how samples fell into frames.
  EXPECT_EQ(profiler.printQuantiles({}), "Per-frame timing quantiles [ms]:" + row("x"));
}

// The line of `name` in the per-call report, or "" when it has none.
std::string perCallLine(const util::Profiler& profiler, const std::string& name) {
  const std::string report = profiler.printPerCallAverages();
  // The row starts with a newline and its full padding, so searching for "step" cannot match
  // inside the "SLAM|step" line.
  const std::size_t start = report.find(row(name) + "   ");
  if (start == std::string::npos) return "";
  // The search starts one past the newline that opens the line, otherwise it would find that same
  // newline.
  const std::size_t end = report.find('\n', start + 1);
  return report.substr(start, end - start);
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size test must come first, since the unsigned subtraction would wrap for a text shorter
  // than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ProfilerTimer, RecordsOneSampleUnderGroupAndName) {
  // Each timer below lives in its own braces, so its destructor records the sample before the
  // report is read. An empty group gives the bare name, without a bar.
  util::Profiler profiler("timers", false);
  { util::Profiler::Timer timer = profiler.timer("step", "SLAM"); }
  { util::Profiler::Timer timer(&profiler, "step", ""); }
  EXPECT_TRUE(endsWith(perCallLine(profiler, "SLAM|step"), " / 1"))
      << profiler.printPerCallAverages();
  EXPECT_TRUE(endsWith(perCallLine(profiler, "step"), " / 1")) << profiler.printPerCallAverages();
}

TEST(ProfilerTimer, StartTimerRecordsWhenReleasedAndNeedsAProfiler) {
  std::unique_ptr<util::Profiler> slot;
  // An empty slot yields a null timer instead of an error, so timing code can run with profiling
  // off.
  EXPECT_EQ(util::startTimer(slot, "step", "VIO"), nullptr);

  slot = std::make_unique<util::Profiler>("slot", false);
  std::unique_ptr<util::Profiler::Timer> timer = util::startTimer(slot, "step", "VIO");
  ASSERT_NE(timer, nullptr);
  // Moving the pointer does not end the measurement; the sample appears when the Timer itself is
  // destroyed by reset().
  std::unique_ptr<util::Profiler::Timer> handedOver = std::move(timer);
  EXPECT_FALSE(slot->hasReportData());
  handedOver.reset();
  EXPECT_TRUE(endsWith(perCallLine(*slot, "VIO|step"), " / 1")) << slot->printPerCallAverages();
}

TEST(ProfilerSlots, CreateGlobalProfilersReplacesTheSevenSlots) {
  // Holds pointers to the global slots rather than to the profilers, so the loops see whatever
  // each slot owns at that moment.
  const std::vector<std::pair<std::unique_ptr<util::Profiler>*, std::string>> slots = {
      {&util::vioFunctionsProfiler, "VIO functions"},
      {&util::vioTotalProfiler, "VIO total"},
      {&util::extraProfiler, "Extra (overlapping)"},
      {&util::slamProfiler, "SLAM"},
      {&util::reconstructionProfiler, "Reconstruction"},
      {&util::autoExposureProfiler, "Auto exposure"},
      {&util::vpsProfiler, "VPS"}};
  for (const auto& slot : slots) EXPECT_EQ(*slot.first, nullptr) << slot.second;

  util::createGlobalProfilers(true);
  // This sample must vanish with the second call, which shows that existing profilers are replaced
  // and not kept.
  util::slamProfiler->addSample("old", 1);
  util::createGlobalProfilers(false);
  for (const auto& slot : slots) {
    ASSERT_NE(*slot.first, nullptr) << slot.second;
    EXPECT_EQ((*slot.first)->name(), slot.second);
    EXPECT_EQ((*slot.first)->printQuantiles({}), "Quantile computation not enabled.");
  }
  EXPECT_FALSE(util::slamProfiler->hasReportData());

  // Puts the globals back to null, the state that the first loop of this test requires.
  for (const auto& slot : slots) slot.first->reset();
}

}  // namespace

// The files a run writes into its output folder.

#include <cstdio>
#include <system_error>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/internal/csv_rows.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

RunOutputFiles::RunOutputFiles(const fs::path& folder) : folder(folder) {
  // A folder that cannot be made shows as files that cannot be opened.
  std::error_code error;
  fs::create_directories(folder, error);
  trajectory.open(folder / "trajectory.txt");
  frameTimes.open(folder / "frame_times.txt");
  if (!trajectory || !frameTimes) refuse(folder.string() + ": cannot write the output files");
}

// Closing flushes what is still buffered, so a failed write may show only here. Stream error bits
// stay set, so the check also catches a row that failed earlier. The destructors would close the
// files too, but without reporting a failure.
void RunOutputFiles::close() {
  trajectory.close();
  frameTimes.close();
  if (!trajectory || !frameTimes) refuse(folder.string() + ": writing the output files failed");
}

void writeRunFiles(const RunResult& result, const fs::path& folder) {
  RunOutputFiles files(folder);
  // Output and frame times are seconds from result.origin; both files use this one conversion, so
  // equal times give equal text.
  auto stamp = [&](double seconds) { return stampText(stampAfter(result.origin, seconds)); };
  char line[256];
  for (const RunOutput& output : result.outputs) {
    const quorlis::Pose& pose = output.pose;
    std::snprintf(line, sizeof(line), "%s %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n",
                  stamp(pose.time).c_str(), pose.position.x, pose.position.y, pose.position.z,
                  pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w);
    files.trajectory << line;
  }
  // apiMilliseconds is read with the index of frameTimes, so it needs at least as many entries.
  for (std::size_t i = 0; i < result.frameTimes.size(); ++i) {
    std::snprintf(line, sizeof(line), "%s %.3f\n", stamp(result.frameTimes[i]).c_str(),
                  result.apiMilliseconds[i]);
    files.frameTimes << line;
  }
  files.close();
}

// Integer division and remainder keep every nanosecond, which a double would lose on long stamps.
// The fraction is padded to nine digits: 1000000042 gives 1.000000042.
std::string stampText(std::int64_t stamp) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%09lld",
                static_cast<long long>(stamp / kNanosecondsPerSecond),
                static_cast<long long>(stamp % kNanosecondsPerSecond));
  return text;
}

}  // namespace euroc

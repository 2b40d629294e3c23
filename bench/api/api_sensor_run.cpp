// Runs a Vio built from the EuRoC excerpt's calibration on its IMU samples, with triggers at 10 Hz
// and GNSS fixes, and checks what a program sees: outputs through a callback and through polling,
// their JSON form, the warnings about dropped fixes, the status rules (with a scripted odometry),
// teardown with unread outputs, and refused inputs. Prints one line per check; exits 1 when one
// fails.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/internal_api.h"
#include "quorlis/vio.h"
#include "tests/support/vio_fakes.h"

namespace {

constexpr double kTriggerInterval = 0.1;  // 10 Hz
// At 200 Hz IMU this sends a bad fix every 20 ms, so the 100th falls on sample 396, about 2 s into
// the recording. The warning check in realOdometryRuns needs at least that many.
constexpr int kImuSamplesPerBadFix = 4;
constexpr int kImuSamplesPerGoodFix = 200;  // 1 Hz at 200 Hz IMU
constexpr double kGoodFixVariance = 1.0;    // m²
constexpr double kBadFixVariance = 100.0;   // a 10 m deviation
constexpr double kLatitude = 47.3667, kLongitude = 8.55, kAltitude = 400.0;
// Length of one degree of latitude. Dividing the sample time by it makes the good fixes move north
// at 1 m/s: at 10 s the latitude has grown by 10 / 111320 degrees, about 10 m.
constexpr double kMetresPerDegree = 111320.0;

// Shared by all checks; main turns it into the exit code.
int failures = 0;

// A failed check is only counted, so the later checks still run and print their line.
void check(bool holds, const std::string& what) {
  std::printf("%s  %s\n", holds ? "PASS" : "FAIL", what.c_str());
  if (!holds) ++failures;
}

// Gives an empty string when the file cannot be opened; main relies on that to report a wrong
// folder.
std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One line of the IMU file, with the time in seconds since the first line that was kept.
struct ImuRow {
  double time;
  quorlis::Vector3d gyroscope;
  quorlis::Vector3d accelerometer;
};

// Turns the CSV lines into rows in file order, skipping blank lines, '#' lines and lines with
// fewer than seven fields. A file that cannot be opened gives an empty vector. A field that is not
// a number makes std::stoll or std::stod throw.
std::vector<ImuRow> readImu(const std::string& path) {
  std::ifstream file(path);
  std::vector<ImuRow> rows;
  std::string line;
  // A negative value means that no stamp has been seen yet, so the stamps themselves must not be
  // negative.
  std::int64_t origin = -1;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    std::string field;
    std::vector<std::string> values;
    while (std::getline(fields, field, ',')) values.push_back(field);
    // The stamp, three gyroscope and three accelerometer values are needed; further columns are
    // ignored.
    if (values.size() < 7) continue;
    const std::int64_t stamp = std::stoll(values[0]);
    if (origin < 0) origin = stamp;
    // The subtraction is done in integers first. A nanosecond stamp of 19 digits is beyond the
    // 2^53 up to which a double holds every integer, so converting before subtracting would lose
    // the low digits. A difference of 5000000 becomes 0.005 s.
    rows.push_back({static_cast<double>(stamp - origin) * 1e-9,
                    {std::stod(values[1]), std::stod(values[2]), std::stod(values[3])},
                    {std::stod(values[4]), std::stod(values[5]), std::stod(values[6])}});
  }
  return rows;
}

quorlis::Matrix3d diagonal(double x, double y, double z) {
  return {{{x, 0.0, 0.0}, {0.0, y, 0.0}, {0.0, 0.0, z}}};
}

// Standard error goes to a file while it is alive, so that the warnings can be counted.
class StderrCapture {
 public:
  // Redirects the file descriptor and not just the stdio stream, so text written straight to
  // descriptor 2 is caught as well. The flush comes first so that text already buffered still goes
  // to the old destination.
  StderrCapture() {
    std::fflush(stderr);
    // A second descriptor for the original destination, which finish needs to put it back.
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDERR_FILENO);
  }
  // Call it exactly once per object: it restores standard error and closes both the saved
  // descriptor and the temporary file. There is no destructor that would do this instead.
  std::string finish() {
    // Has to precede the dup2, or text still in the buffer would go to the restored destination
    // and be absent from the result.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // The duplicated descriptor shares its file offset with file_, so after the writes the
    // position is at the end; reading from there would give nothing.
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// The search resumes one character after each hit, so overlapping occurrences count too. The
// closing parenthesis in a pattern matters to the callers: "(count 1)" does not match inside
// "(count 10)".
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What the checks compare of one output, copied at delivery so that both delivery paths can be
// compared after their Vio is gone.
struct Seen {
  double time;
  int tag;
  quorlis::Pose pose;
  std::string json;
};

// Compares bytes, not values: 0.0 and -0.0 differ, and a NaN equals a NaN with the same bits. That
// is stricter than a comparison with a tolerance and is what "bit for bit" in the check means.
bool samePose(const quorlis::Pose& a, const quorlis::Pose& b) {
  return std::memcmp(&a, &b, sizeof(quorlis::Pose)) == 0;
}

// `extra` is appended as it stands, so it must consist of whole YAML lines and must not repeat one
// of the keys set here.
std::string configuration(const std::string& extra) {
  return "useCameraFrames: false\nvioThread: false\nframesPaceImu: false\n" + extra;
}

// Gives the Vio as the internal interface, which teardown needs for waitForOutput. Ownership moves
// by release() into the new pointer, so the cast has to succeed: a null result would leave the
// object without an owner.
std::unique_ptr<api::InternalAPI> build(const std::string& calibration, const std::string& yaml) {
  std::unique_ptr<quorlis::Vio> vio =
      quorlis::Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML(yaml).build();
  return std::unique_ptr<api::InternalAPI>(dynamic_cast<api::InternalAPI*>(vio.release()));
}

// Feeds the recording: every IMU sample, a trigger every 0.1 s (tags 1, 2, ...), a bad fix every
// few samples and a good one every second. `afterInput` runs after each input call.
int feed(quorlis::Vio& vio, const std::vector<ImuRow>& imu, const std::function<void()>& afterInput) {
  int triggers = 0;
  double nextTrigger = kTriggerInterval;
  for (std::size_t i = 0; i < imu.size(); ++i) {
    const ImuRow& row = imu[i];
    // Sample 0 and every 200th sample meet both conditions, since 200 is a multiple of 4. There
    // the bad fix goes in first and the good one follows with the same time.
    if (i % kImuSamplesPerBadFix == 0) {
      vio.addGnss(row.time, {kLatitude, kLongitude, kAltitude},
                  diagonal(kBadFixVariance, kBadFixVariance, kBadFixVariance));
    }
    if (i % kImuSamplesPerGoodFix == 0) {
      vio.addGnss(row.time, {kLatitude + row.time / kMetresPerDegree, kLongitude, kAltitude},
                  diagonal(kGoodFixVariance, kGoodFixVariance, kGoodFixVariance));
    }
    // The gyroscope sample precedes the accelerometer sample of the same time, with afterInput
    // between them, so a polling caller sees an output whichever of the two calls brought it.
    vio.addGyro(row.time, row.gyroscope);
    afterInput();
    vio.addAcc(row.time, row.accelerometer);
    afterInput();
    // Triggers are answered when the IMU has passed them, so the last ones stay unanswered.
    if (row.time >= nextTrigger && nextTrigger < imu.back().time - 0.5) {
      // At most one trigger goes out per IMU row, which is enough because rows come far more often
      // than every 0.1 s. The increment before use makes the first tag 1.
      vio.addTrigger(nextTrigger, ++triggers);
      afterInput();
      // Repeated addition gathers rounding: ten steps of 0.1 give 0.9999999999999999, not 1.0. The
      // order check below repeats this same sum, so change both together.
      nextTrigger += kTriggerInterval;
    }
  }
  return triggers;
}

// Feeds the same recording to two engines, one delivering by callback and one polled, and compares
// what came out. The checks on order, JSON and warnings then use the callback run alone.
void realOdometryRuns(const std::string& calibration, const std::vector<ImuRow>& imu) {
  // Callback delivery on the output thread.
  std::mutex mutex;
  std::vector<Seen> viaCallback;
  int triggers = 0;
  // Starts before the engine is built and is finished after the engine's block ends, so warnings
  // from construction and destruction are in the text as well.
  StderrCapture capture;
  {
    // The callback thread may lag behind on a busy machine: the producer waits instead of
    // dropping outputs.
    auto vio = build(calibration, configuration("discardOldOutputs: false\n"));
    // The callback runs on another thread than feed, hence the mutex. The checks further down read
    // the vector without it, which relies on no callback running once the Vio has been destroyed.
    vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
      std::lock_guard<std::mutex> lock(mutex);
      viaCallback.push_back({output->pose.time, output->tag, output->pose, output->asJson()});
    });
    triggers = feed(*vio, imu, [] {});
    // Delivery is asynchronous: wait until every trigger has its output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Running into the deadline is not reported here; the count check below then fails because
    // outputs are absent.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(viaCallback.size()) >= triggers) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string warnings = capture.finish();

  // Polling, drained after every input.
  std::vector<Seen> viaPolling;
  {
    // Keeps the second run's warnings off the terminal; its text is dropped, since the first run's
    // is the one checked.
    StderrCapture quiet;
    auto vio =
        build(calibration, configuration("pollVioOutputs: true\ndiscardOldOutputs: false\n"));
    // The inner loop takes outputs until getOutput gives a null pointer, so nothing piles up
    // between two inputs.
    feed(*vio, imu, [&] {
      while (auto output = vio->getOutput()) {
        viaPolling.push_back({output->pose.time, output->tag, output->pose, output->asJson()});
      }
    });
    quiet.finish();
  }

  std::printf("triggers %d, callback outputs %zu, polled outputs %zu\n", triggers,
              viaCallback.size(), viaPolling.size());
  if (!viaCallback.empty()) std::printf("last output: %s\n", viaCallback.back().json.c_str());
  // The lower bound keeps the check from passing on a recording too short to prove anything. The
  // 41st trigger is at 4.1 s and must lie more than 0.5 s before the end, so over 4.6 s of IMU
  // data are needed.
  check(triggers > 40 && static_cast<int>(viaCallback.size()) == triggers,
        "one output per trigger through the callback");
  // Equal sizes are tested first, so the index below is valid in both vectors.
  bool identical = viaCallback.size() == viaPolling.size();
  for (std::size_t i = 0; identical && i < viaCallback.size(); ++i) {
    identical = viaCallback[i].tag == viaPolling[i].tag &&
                viaCallback[i].time == viaPolling[i].time &&
                samePose(viaCallback[i].pose, viaPolling[i].pose) &&
                viaCallback[i].json == viaPolling[i].json;
  }
  check(identical, "callback and polling give identical outputs (times, tags, poses bit for bit)");
  bool inOrder = true;
  for (std::size_t i = 0; i < viaCallback.size(); ++i) {
    const int tag = static_cast<int>(i) + 1;
    inOrder = inOrder && viaCallback[i].tag == tag;
    // The trigger time as sent: the sum of `tag` steps of 0.1 s.
    double sent = kTriggerInterval;
    for (int k = 1; k < tag; ++k) sent += kTriggerInterval;
    inOrder = inOrder && viaCallback[i].time == sent;
  }
  check(inOrder, "each output at its trigger's time, tags in order");
  // Starts out false without outputs, so an empty run cannot pass.
  bool strict = !viaCallback.empty();
  for (const Seen& seen : viaCallback) {
    // The last two arguments turn exceptions and comments off: malformed text gives a discarded
    // value, tested below, and a comment counts as malformed.
    const nlohmann::json parsed = nlohmann::json::parse(seen.json, nullptr, false, false);
    // The default object type is ordered by key, so a round trip that reproduces the text shows
    // that the keys came sorted and compact.
    strict = strict && !parsed.is_discarded() && parsed.dump() == seen.json;
  }
  check(strict, "every asJson parses strictly, keys sorted");
  const std::size_t drops = countOf(warnings, "Dropping `GNSS` global pose inputs");
  const bool warnedAtPowers = countOf(warnings, "(count 1)") == 1 &&
                              countOf(warnings, "(count 10)") == 1 &&
                              countOf(warnings, "(count 100)") == 1;
  std::printf("bad fixes sent %zu, drop warnings %zu\n", imu.size() / kImuSamplesPerBadFix + 1,
              drops);
  // Three warnings in total, with one for each expected count, leaves no room for a warning at
  // another count.
  check(drops == 3 && warnedAtPowers, "fixes 10 m off are dropped, warned at the 1st, 10th and "
                                      "100th drop only");
}

// Replaces the odometry by a list of steps, each with a time, a status and a position, and checks
// how the statuses turn into outputs and rebuilds. In each block the script scope is declared
// before the Vio and so outlives it.
void scriptedRuns(const std::string& calibration) {
  {
    test_support::ScriptedOdometryScope scripted;
    scripted.script->steps = {{0.5, 2, Eigen::Vector3d(1, 0, 0)},
                              {0.6, 2, Eigen::Vector3d(2, 0, 0)},
                              {0.7, 3, Eigen::Vector3d(3, 0, 0)}};
    auto vio = build(calibration, configuration("pollVioOutputs: true\n"));
    // The samples reach 0.99 s, past the last scripted step at 0.7 s.
    for (int i = 0; i < 100; ++i) {
      vio->addGyro(0.01 * i, {0, 0, 0});
      vio->addAcc(0.01 * i, {0, 0, 9.81});
    }
    std::vector<std::shared_ptr<const quorlis::VioOutput>> outputs;
    while (auto output = vio->getOutput()) outputs.push_back(output);
    // The third step carries position 3, but the expected output has 2, the position of the step
    // before. The size is tested first, so outputs[2] exists whenever it is read.
    check(outputs.size() == 3 && outputs[2]->status == quorlis::TrackingStatus::LOST_TRACKING &&
              outputs[2]->pose.position.x == 2.0 && scripted.script->rebuilds == std::vector<bool>{true},
          "statuses 2, 2, 3: one extra LOST_TRACKING output with the last delivered pose, rebuilt "
          "keeping the pose");
  }
  {
    test_support::ScriptedOdometryScope scripted;
    // One good step, then status 0 three times. The steps at 3.4 s and 3.6 s lie on either side of
    // the timeout: the first must not cause a rebuild, the second must.
    scripted.script->steps = {{0.5, 2, Eigen::Vector3d(1, 0, 0)},
                              {1.0, 0, Eigen::Vector3d(2, 0, 0)},
                              {3.4, 0, Eigen::Vector3d(3, 0, 0)},
                              {3.6, 0, Eigen::Vector3d(4, 0, 0)}};
    auto vio = build(calibration, configuration("pollVioOutputs: true\n"));
    bool rebuiltEarly = false;
    for (int i = 0; i < 400; ++i) {
      vio->addGyro(0.01 * i, {0, 0, 0});
      vio->addAcc(0.01 * i, {0, 0, 9.81});
      // Looks after each sample pair below 3.45 s, a point between the last two scripted steps, so
      // a rebuild at 3.4 s is caught as early.
      if (0.01 * i < 3.45) rebuiltEarly = rebuiltEarly || !scripted.script->rebuilds.empty();
    }
    bool tracking = true;
    int count = 0;
    while (auto output = vio->getOutput()) {
      tracking = tracking && output->status == quorlis::TrackingStatus::TRACKING;
      ++count;
    }
    check(count == 4 && tracking && !rebuiltEarly &&
              scripted.script->rebuilds == std::vector<bool>{true},
          "statuses 2, 0, 0: TRACKING until resetTimeout, then rebuilt keeping the pose");
  }
}

// Destroys one Vio with unread outputs and another while a thread waits in it. Both can show their
// failure as a hang, so a watchdog runs alongside.
void teardown(const std::string& calibration) {
  test_support::ScriptedOdometryScope scripted;
  std::atomic<bool> done{false};
  // A blocked destructor cannot be interrupted from here, so this thread ends the whole process.
  // Its 10 s cover both cases, including the up to 5 s of waiting for a first output.
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      std::printf("FAIL  teardown hung for 10 s\n");
      // std::_Exit need not flush stdio buffers, so the line above could be lost without this. It
      // also runs no destructors or exit handlers, which could block again.
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  auto vio = build(calibration, "useCameraFrames: false\nvioThread: true\nframesPaceImu: false\n"
                                "pollVioOutputs: true\ndiscardOldOutputs: false\n");
  // The triggers, at 0.5 s to 0.89 s with tags 1 to 40, go in before any IMU sample; the samples
  // then run to 1.99 s and pass them all.
  for (int i = 0; i < 40; ++i) vio->addTrigger(0.5 + 0.01 * i, i + 1);
  for (int i = 0; i < 200; ++i) {
    vio->addGyro(0.01 * i, {0, 0, 0});
    vio->addAcc(0.01 * i, {0, 0, 9.81});
  }
  // With vioThread on, outputs are made on another thread, so the first may come after the last
  // input call has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!vio->hasOutput() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read before the reset, which leaves the pointer null. A hang in the reset is left to the
  // watchdog.
  const bool queued = vio->hasOutput();
  vio.reset();
  check(queued, "polling without discarding, 40 unread outputs: destroying the Vio returns");

  auto waiting = build(calibration, configuration("pollVioOutputs: true\n"));
  // The poller uses a plain pointer because this thread resets `waiting` at the same time; reading
  // the unique_ptr there would be a data race.
  api::InternalAPI* engine = waiting.get();
  std::atomic<bool> returned{false};
  bool empty = false;
  std::thread poller([&] {
    empty = engine->waitForOutput() == nullptr;
    returned = true;
  });
  // Gives the poller time to be waiting before the teardown starts. This engine gets no input, so
  // no output can end the wait first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiting.reset();
  poller.join();
  // Must come before the join: otherwise the watchdog would run to its deadline and end the
  // process with a failure.
  done = true;
  watchdog.join();
  check(returned && empty, "a thread in waitForOutput gets an empty pointer at teardown");
}

// Sends two invalid inputs, which must throw with a message that names them, and then shows that
// the same engine goes on working.
void refusals(const std::string& calibration) {
  test_support::ScriptedOdometryScope scripted;
  auto vio = build(calibration, configuration("pollVioOutputs: true\n"));
  std::string nan, covariance;
  try {
    vio->addAcc(0.1, {std::numeric_limits<double>::quiet_NaN(), 0, 9.81});
  } catch (const std::exception& e) {
    nan = e.what();
  }
  try {
    // The matrix is finite, so this is refused for its negative variances and not as the NaN above
    // is.
    vio->addGnss(0.1, {kLatitude, kLongitude, kAltitude}, diagonal(-1, -1, 1));
  } catch (const std::exception& e) {
    covariance = e.what();
  }
  std::printf("  %s\n  %s\n", nan.c_str(), covariance.c_str());
  check(nan == "Quorlis error: Got non-finite floating point input `nan` (addAcc).",
        "a NaN accelerometer sample is refused, naming value and operation");
  // Looks for the printed matrix and the operation only, so the rest of the wording may change,
  // unlike the message above, which must match in full.
  check(covariance.find("[[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]]") !=
                std::string::npos &&
            covariance.find("(addGnss)") != std::string::npos,
        "a diag(-1, -1, 1) GNSS covariance is refused, naming value and operation");
  for (int i = 0; i < 100; ++i) {
    vio->addGyro(0.01 * i, {0, 0, 0});
    vio->addAcc(0.01 * i, {0, 0, 9.81});
  }
  // The trigger lies in the past, as the IMU has already reached 0.99 s. Another 50 pairs follow
  // before the poll, and tag 9 must be on the first output.
  vio->addTrigger(0.5, 9);
  for (int i = 100; i < 150; ++i) {
    vio->addGyro(0.01 * i, {0, 0, 0});
    vio->addAcc(0.01 * i, {0, 0, 9.81});
  }
  const auto output = vio->getOutput();
  check(output != nullptr && output->tag == 9, "later inputs still give outputs");
}

}  // namespace

int main(int argc, char** argv) {
  // QUORLIS_SHARED_DATA_DIR must be a string literal, because it is joined to the path by literal
  // concatenation.
  const std::string folder = argc > 1 ? argv[1] : QUORLIS_SHARED_DATA_DIR "/euroc-v101-excerpt";
  const std::string calibration = readText(folder + "/calibration.json");
  const std::vector<ImuRow> imu = readImu(folder + "/mav0/imu0/data.csv");
  // Has to precede the use of imu.back() below, which needs at least one row.
  if (calibration.empty() || imu.empty()) {
    std::printf("FAIL  cannot read %s\n", folder.c_str());
    return 1;
  }
  std::printf("%zu IMU samples over %.2f s\n", imu.size(), imu.back().time);
  realOdometryRuns(calibration, imu);
  scriptedRuns(calibration);
  teardown(calibration);
  refusals(calibration);
  std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
  return failures == 0 ? 0 : 1;
}

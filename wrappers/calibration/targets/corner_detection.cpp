#include "wrappers/calibration/targets/corner_detection.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace rigcal {
namespace {

// Progress is printed for frames 1, 101, 201, ...
constexpr std::size_t kProgressInterval = 100;

// A bounded producer-consumer pool: the producer queues images, every worker detects with its
// own target. One mutex guards the queue, the stop flag, the result maps and the count; one
// condition variable serves all waiting.
class CornerDetectorPool {
 public:
  struct Context {
    CalibCornerMap* detected = nullptr;
    CalibCornerMap* rejected = nullptr;
    std::size_t failed_detections = 0;
  };

  struct Job {
    // Fraction of frames queued, for the jobs that print progress; -1 otherwise.
    float progress = -1.0f;
    std::size_t camera = 0;
    std::int64_t detection_time_ns = 0;
    ImageKey key;
    ImageData image;
  };

  // Makes every target before any thread starts, so a pattern error reaches the caller first.
  CornerDetectorPool(CalibrationPattern& pattern, Context& context, int workers)
      : context_(context) {
    for (int i = 0; i < workers; ++i) targets_.push_back(makeCalibrationPattern(pattern));
    for (const auto& target : targets_) {
      threads_.emplace_back([this, target = target.get()] { workerLoop(*target); });
    }
  }

  ~CornerDetectorPool() {
    if (!threads_.empty()) stopAndJoin();
  }

  // Waits for room; returns false, dropping the job, once a worker has failed.
  bool submit(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return queue_.size() < targets_.size() || error_; });
    if (error_) return false;
    queue_.push_back(std::move(job));
    lock.unlock();
    condition_.notify_one();
    return true;
  }

  // Waits until every queued job was taken, stops the workers and joins them; then throws the
  // first worker error, if any.
  void finish() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [&] { return queue_.empty() || error_; });
    }
    stopAndJoin();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    condition_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  void workerLoop(const AbstractCalibrationPattern& target) {
    CalibCornerData good;
    CalibCornerData bad;
    Job job;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      while (queue_.empty() && !stop_) condition_.wait(lock);
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      condition_.notify_all();

      good.clear();
      bad.clear();
      std::exception_ptr error;
      try {
        target.detectCorners(job.image, good, bad, job.detection_time_ns,
                             static_cast<int>(job.camera));
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      if (error) {
        // The run cannot go on without this image's corners: stop every worker and hand the
        // error to the producer.
        if (!error_) error_ = error;
        stop_ = true;
        queue_.clear();
        condition_.notify_all();
        return;
      }
      context_.detected->emplace(job.key, good);
      context_.rejected->emplace(job.key, bad);
      if (good.corners.empty()) ++context_.failed_detections;
      if (job.progress > 0) {
        std::printf("\rCorner detection progress %.0f%%", job.progress * 100.0);
        std::fflush(stdout);
      }
    }
  }

  Context& context_;
  std::vector<std::shared_ptr<AbstractCalibrationPattern>> targets_;
  std::vector<std::thread> threads_;
  std::deque<Job> queue_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

void detectAllCorners(VioDataset& dataset, CalibrationPattern& pattern, CalibCornerMap& detected,
                      CalibCornerMap& rejected) {
  detected.clear();
  rejected.clear();
  CornerDetectorPool::Context context;
  context.detected = &detected;
  context.rejected = &rejected;
  CornerDetectorPool pool(pattern, context, kCornerDetectionWorkers);

  const std::vector<std::int64_t>& frames = dataset.get_frame_timestamps();
  const std::vector<std::int64_t>& detectionTimes = dataset.get_recorded_frame_timestamps();
  const std::size_t n = frames.size();
  bool running = true;
  for (std::size_t i = 0; i < n && running; ++i) {
    const std::int64_t t = frames[i];
    const std::vector<ImageData> images = dataset.get_image_data(t);
    for (std::size_t j = 0; j < images.size() && running; ++j) {
      if (!images[j].image) continue;
      CornerDetectorPool::Job job;
      if (j == 0 && i % kProgressInterval == 1) {
        job.progress = static_cast<float>(i) / static_cast<float>(n);
      }
      job.camera = j;
      job.detection_time_ns = detectionTimes.at(i);
      job.key = ImageKey{t, j};
      job.image = images[j];
      running = pool.submit(std::move(job));
    }
  }
  pool.finish();

  std::printf("\n");
  if (context.failed_detections != 0) {
    std::printf("Failed detections %zu/%zu.\n", context.failed_detections,
                dataset.get_camera_count() * n);
  }
  std::fflush(stdout);
}

std::size_t countImagesSetAsideWhole(const CalibCornerMap& detected, const CalibCornerMap& rejected,
                                     std::size_t pattern_corners) {
  std::size_t count = 0;
  if (pattern_corners == 0) return count;
  for (const auto& [key, record] : rejected) {
    if (record.corner_ids.size() != pattern_corners) continue;
    const auto accepted = detected.find(key);
    if (accepted == detected.end() || accepted->second.corner_ids.empty()) ++count;
  }
  return count;
}

}  // namespace rigcal

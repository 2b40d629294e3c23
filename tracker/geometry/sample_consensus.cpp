#include "tracker/geometry/sample_consensus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace consensus {

namespace {

// 2^-32: maps a 32-bit engine output onto [0, 1).
constexpr double kUnitScale = 1.0 / 4294967296.0;

}  // namespace

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) : engine_(seed) {}

void RandomNumberGenerator::Seed(std::uint32_t seed) { engine_.seed(seed); }

double RandomNumberGenerator::RandDouble(double lower, double upper) {
  return lower + (upper - lower) * (static_cast<double>(engine_()) * kUnitScale);
}

int RandomNumberGenerator::RandInt(int lower, int upper) {
  // Multiply-shift keeps one draw per value; its bias (range / 2^32) is negligible here.
  const std::uint64_t range =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(upper) - lower) + 1;
  const std::uint64_t offset = (static_cast<std::uint64_t>(engine_()) * range) >> 32;
  return static_cast<int>(lower + static_cast<std::int64_t>(offset));
}

Eigen::Vector4d RandomNumberGenerator::RandVector4d() {
  Eigen::Vector4d vector;
  for (int i = 0; i < 4; ++i) vector[i] = RandDouble(-1.0, 1.0);
  return vector;
}

namespace {

// Appends `count` indices from [0, poolSize) that are distinct from each other and from those
// already in `indices`; a draw that repeats one is redrawn.
void drawDistinctIndices(RandomNumberGenerator& rng, int count, int poolSize,
                         std::vector<int>* indices) {
  const size_t target = indices->size() + static_cast<size_t>(count);
  while (indices->size() < target) {
    const int index = rng.RandInt(0, poolSize - 1);
    if (std::find(indices->begin(), indices->end(), index) == indices->end()) {
      indices->push_back(index);
    }
  }
}

}  // namespace

RandomSampler::RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize)
    : Sampler(sampleSize), rng_(std::move(rng)) {}

bool RandomSampler::Initialize(int numData) {
  numData_ = numData;
  return rng_ && sampleSize_ >= 1 && numData >= sampleSize_;
}

bool RandomSampler::Sample(std::vector<int>* indices) {
  indices->clear();
  if (numData_ < sampleSize_) return false;
  drawDistinctIndices(*rng_, sampleSize_, numData_, indices);
  return true;
}

ProsacSampler::ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize,
                             int rankingIterations)
    : Sampler(sampleSize), rng_(std::move(rng)), rankingIterations_(rankingIterations) {}

bool ProsacSampler::Initialize(int numData) {
  numData_ = numData;
  setSize_ = sampleSize_;
  iteration_ = 0;
  // T_m = T_N * C(m, m) / C(N, m): the share of all samples that fall within the top m data.
  expectedSamples_ = std::max(rankingIterations_, 1);
  for (int i = 0; i < sampleSize_; ++i) {
    expectedSamples_ *= static_cast<double>(sampleSize_ - i) / (numData - i);
  }
  growthIteration_ = 1.0;
  return rng_ && sampleSize_ >= 1 && numData >= sampleSize_;
}

bool ProsacSampler::Sample(std::vector<int>* indices) {
  indices->clear();
  if (numData_ < sampleSize_) return false;
  ++iteration_;
  while (iteration_ > growthIteration_ && setSize_ < numData_) {
    // T_{n+1} = T_n (n + 1) / (n + 1 - m); T'_{n+1} = T'_n + ceil(T_{n+1} - T_n).
    const double next = expectedSamples_ * (setSize_ + 1) / (setSize_ + 1 - sampleSize_);
    growthIteration_ += std::ceil(next - expectedSamples_);
    expectedSamples_ = next;
    ++setSize_;
  }
  if (iteration_ > growthIteration_) {
    // The schedule has run through all data: plain uniform sampling.
    drawDistinctIndices(*rng_, sampleSize_, setSize_, indices);
  } else {
    // The newest datum of the top set with the rest drawn from the data ranked before it.
    indices->push_back(setSize_ - 1);
    drawDistinctIndices(*rng_, sampleSize_ - 1, setSize_ - 1, indices);
  }
  return true;
}

ExhaustiveSampler::ExhaustiveSampler(int sampleSize) : Sampler(sampleSize) {}

bool ExhaustiveSampler::Initialize(int numData) {
  numData_ = numData;
  exhausted_ = sampleSize_ < 1 || numData < sampleSize_;
  next_.clear();
  for (int i = 0; i < sampleSize_ && !exhausted_; ++i) next_.push_back(i);
  return !exhausted_;
}

bool ExhaustiveSampler::Sample(std::vector<int>* indices) {
  indices->clear();
  if (exhausted_) return false;
  *indices = next_;
  // Advance to the next combination: raise the last position that still has room and reset the
  // ones after it to consecutive values.
  int position = sampleSize_ - 1;
  while (position >= 0 && next_[position] == numData_ - sampleSize_ + position) --position;
  if (position < 0) {
    exhausted_ = true;
  } else {
    ++next_[position];
    for (int i = position + 1; i < sampleSize_; ++i) next_[i] = next_[i - 1] + 1;
  }
  return true;
}

void QualityMeasurement::collectInliers(const std::vector<double>& residuals,
                                        std::vector<int>* inliers) const {
  inliers->clear();
  for (size_t i = 0; i < residuals.size(); ++i) {
    if (residuals[i] < errorThreshold_) inliers->push_back(static_cast<int>(i));
  }
}

double InlierSupport::ComputeCost(const std::vector<double>& residuals,
                                  std::vector<int>* inliers) const {
  collectInliers(residuals, inliers);
  return static_cast<double>(residuals.size() - inliers->size());
}

double MLEQualityMeasurement::ComputeCost(const std::vector<double>& residuals,
                                          std::vector<int>* inliers) const {
  collectInliers(residuals, inliers);
  double cost = 0.0;
  // A NaN residual is not below the threshold: it costs as much as an outlier.
  for (double residual : residuals) cost += residual < errorThreshold_ ? residual : errorThreshold_;
  return cost;
}

int RequiredIterations(double inlierRatio, int sampleSize, double failureProbability,
                       int minIterations, int maxIterations) {
  const double allInlierProbability = std::pow(inlierRatio, sampleSize);
  double iterations;
  if (allInlierProbability >= 1.0) {
    iterations = 0.0;
  } else if (allInlierProbability <= 0.0) {
    iterations = maxIterations;
  } else {
    iterations = std::ceil(std::log(failureProbability) / std::log1p(-allInlierProbability));
  }
  if (!(iterations < maxIterations)) return maxIterations;
  return std::max(minIterations, static_cast<int>(iterations));
}

bool ValidRansacParameters(const RansacParameters& parameters) {
  return parameters.rng != nullptr && parameters.errorThreshold > 0.0 &&
         parameters.failureProbability > 0.0 && parameters.failureProbability < 1.0 &&
         parameters.minInlierRatio > 0.0 && parameters.minInlierRatio <= 1.0 &&
         parameters.minIterations >= 0 && parameters.maxIterations > 0 &&
         parameters.minIterations <= parameters.maxIterations;
}

void ReportInitializationFailure() {
  std::printf("Could not initialize ransac estimator for estimating two view reconstructions\n");
}

}  // namespace consensus

#ifndef QUORLIS_TRACKER_GEOMETRY_SAMPLE_CONSENSUS_H
#define QUORLIS_TRACKER_GEOMETRY_SAMPLE_CONSENSUS_H

// Sample consensus (RANSAC, PROSAC and exhaustive search) over a model estimator, with the
// samplers, quality measures, settings and correspondence types the pose estimators share.
//
// Inliers are the data whose error is strictly below the error threshold. Adaptive search stops
// after
//
//   k = ceil(log(failureProbability) / log(1 - w^s))
//
// iterations, s being the sample size and w the inlier ratio of the best model so far, but never
// below minInlierRatio (so the search gives up after the bound for that ratio), and k is clamped
// to [minIterations, maxIterations]. A result is accepted only when its inlier ratio reaches
// minInlierRatio.
//
// Random numbers: every owner of settings creates its own RandomNumberGenerator (a std::mt19937
// seeded from the owner's seed) and hands it to the consensus through RansacParameters::rng.
// Nothing is shared between owners, so estimators running on different threads neither race nor
// disturb each other's sequences, and the same seed with the same calls gives the same result.
// Draws happen in a fixed order: per iteration the sampler draws the sample indices one after
// another, and nothing else draws from the generator.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>

namespace consensus {

// A uniform random source with a documented mapping from the 32-bit outputs of std::mt19937,
// so that sequences repeat across platforms and standard libraries.
class RandomNumberGenerator {
 public:
  explicit RandomNumberGenerator(std::uint32_t seed);

  // Restarts the sequence.
  void Seed(std::uint32_t seed);
  // Uniform in [lower, upper), from one engine output.
  double RandDouble(double lower, double upper);
  // Uniform in [lower, upper] (both inclusive), from one engine output; requires lower <= upper.
  int RandInt(int lower, int upper);
  // Four values uniform in [-1, 1), drawn in vector order.
  Eigen::Vector4d RandVector4d();

 private:
  std::mt19937 engine_;
};

// Settings of one consensus estimation. Owners set every field from their own parameters; the
// defaults only make a record usable once it has a generator.
struct RansacParameters {
  // Source of the sampling; required (Initialize fails without it).
  std::shared_ptr<RandomNumberGenerator> rng;
  // Data with an error strictly below this value are inliers; must be positive.
  double errorThreshold = 1.0;
  // Accepted probability of never drawing an all-inlier sample; in (0, 1).
  double failureProbability = 0.01;
  // Least inlier ratio of an accepted model; in (0, 1].
  double minInlierRatio = 0.1;
  // Iteration bounds of the adaptive search; 0 <= minIterations <= maxIterations, maxIterations >
  // 0.
  int minIterations = 100;
  int maxIterations = std::numeric_limits<int>::max();
  // Score hypotheses with the truncated (MLE) cost instead of the inlier count.
  bool useMle = false;
};

// Codes of the consensus variants; the values are stable. 2 names no variant of its own and,
// like every other unknown value, selects RANSAC.
enum class RansacType : int {
  RANSAC = 0,
  PROSAC = 1,
  EXHAUSTIVE = 3,
};

struct RansacSummary {
  // Indices of the inliers of the returned model, ascending; empty when no model was accepted.
  std::vector<int> inliers;
  // Number of data given to Estimate.
  int numInputDataPoints = 0;
  // Samples drawn, including those from which no model could be estimated.
  int numIterations = 0;
};

// Two normalised image observations of one point.
struct FeatureCorrespondence {
  Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();
  Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();
};

// A normalised image observation of a point with known world coordinates.
struct FeatureCorrespondence2D3D {
  Eigen::Vector2d feature = Eigen::Vector2d::Zero();
  Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// Pose of a calibrated camera: a world point X is seen at rotation * (X - position).
struct CalibratedAbsolutePose {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Motion of the second camera relative to the first: x2 = rotation * (x1 - position).
struct RelativePose {
  Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// A model estimator: fits models to minimal samples and measures the error of single data.
// Only SampleSize, EstimateModel and Error must be provided.
template <class DatumT, class ModelT>
class Estimator {
 public:
  using Datum = DatumT;
  using Model = ModelT;

  virtual ~Estimator() = default;

  // Number of data in a minimal sample.
  virtual int SampleSize() const = 0;
  // Replaces `models` with every model fitted to the minimal sample `data` (a minimal problem
  // may have several solutions); false when none was found.
  virtual bool EstimateModel(const std::vector<Datum>& data, std::vector<Model>* models) const = 0;
  // Fits models to more data than a minimal sample; unsupported (false) unless overridden.
  virtual bool EstimateModelNonminimal(const std::vector<Datum>& data,
                                       std::vector<Model>* models) const {
    (void)data;
    (void)models;
    return false;
  }
  // Improves `model` on `data`; keeps it unchanged unless overridden.
  virtual bool RefineModel(const std::vector<Datum>& data, Model* model) const {
    (void)data;
    (void)model;
    return true;
  }
  // Error of one datum under `model`; compared with the error threshold.
  virtual double Error(const Datum& datum, const Model& model) const = 0;
  // Replaces `residuals` with the error of every datum, in order.
  virtual void Residuals(const std::vector<Datum>& data, const Model& model,
                         std::vector<double>* residuals) const {
    residuals->clear();
    residuals->reserve(data.size());
    for (const Datum& datum : data) residuals->push_back(Error(datum, model));
  }
  // Whether `model` is acceptable at all; hypotheses that are not are skipped.
  virtual bool ValidModel(const Model& model) const {
    (void)model;
    return true;
  }
};

// Draws minimal samples as indices into the data.
class Sampler {
 public:
  explicit Sampler(int sampleSize) : sampleSize_(sampleSize) {}
  virtual ~Sampler() = default;

  // Prepares a new estimation over `numData` data; false when no sample can be drawn.
  virtual bool Initialize(int numData) = 0;
  // Replaces `indices` with the next sample of distinct indices; false when the sampler has
  // nothing more to offer.
  virtual bool Sample(std::vector<int>* indices) = 0;

  int SampleSize() const { return sampleSize_; }

 protected:
  const int sampleSize_;
};

// Uniform samples: each index drawn with RandInt(0, numData - 1), redrawn while it repeats an
// earlier index of the same sample.
class RandomSampler : public Sampler {
 public:
  RandomSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize);
  bool Initialize(int numData) override;
  bool Sample(std::vector<int>* indices) override;

 private:
  std::shared_ptr<RandomNumberGenerator> rng_;
  int numData_ = 0;
};

// Progressive samples (PROSAC) for data sorted from most to least trustworthy: the first sample
// is the top sampleSize data; later samples join the next datum of a growing top set with
// sampleSize - 1 uniform draws from the rest of that set, the set growing on the standard schedule
// that reaches all data after about `rankingIterations` samples; from then on samples are uniform.
class ProsacSampler : public Sampler {
 public:
  ProsacSampler(std::shared_ptr<RandomNumberGenerator> rng, int sampleSize, int rankingIterations);
  bool Initialize(int numData) override;
  bool Sample(std::vector<int>* indices) override;

 private:
  std::shared_ptr<RandomNumberGenerator> rng_;
  const int rankingIterations_;
  int numData_ = 0;
  // n: size of the top set samples are drawn from; t: samples drawn so far.
  int setSize_ = 0;
  long long iteration_ = 0;
  // T_n: expected number of samples within the top n data among rankingIterations uniform ones;
  // T'_n: the iteration after which the top set grows past n.
  double expectedSamples_ = 0.0;
  double growthIteration_ = 0.0;
};

// Every combination of sampleSize distinct indices once, in lexicographic order.
class ExhaustiveSampler : public Sampler {
 public:
  explicit ExhaustiveSampler(int sampleSize);
  bool Initialize(int numData) override;
  bool Sample(std::vector<int>* indices) override;

 private:
  int numData_ = 0;
  std::vector<int> next_;
  bool exhausted_ = true;
};

// Scores a hypothesis from its residuals; lower costs are better.
class QualityMeasurement {
 public:
  explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
  virtual ~QualityMeasurement() = default;

  // Returns the cost and replaces `inliers` with the indices whose residual is below the threshold.
  virtual double ComputeCost(const std::vector<double>& residuals,
                             std::vector<int>* inliers) const = 0;

 protected:
  void collectInliers(const std::vector<double>& residuals, std::vector<int>* inliers) const;

  const double errorThreshold_;
};

// Cost: the number of outliers.
class InlierSupport : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double ComputeCost(const std::vector<double>& residuals,
                     std::vector<int>* inliers) const override;
};

// Cost: the sum of residuals truncated at the threshold (the M-estimator form of MLE scoring),
// which also prefers hypotheses that fit their inliers more tightly.
class MLEQualityMeasurement : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double ComputeCost(const std::vector<double>& residuals,
                     std::vector<int>* inliers) const override;
};

// Iterations needed to draw an all-inlier sample of `sampleSize` with probability
// 1 - failureProbability at `inlierRatio`, clamped to [minIterations, maxIterations].
int RequiredIterations(double inlierRatio, int sampleSize, double failureProbability,
                       int minIterations, int maxIterations);

// Whether the settings are usable: a generator, a positive threshold, failureProbability in
// (0, 1), minInlierRatio in (0, 1], 0 <= minIterations <= maxIterations and maxIterations > 0.
bool ValidRansacParameters(const RansacParameters& parameters);

// Prints the tracker's message for a consensus whose initialisation failed.
void ReportInitializationFailure();

// Initialises `consensus`; on failure reports it and returns false. The pose estimators then
// fail their estimate instead of running an uninitialised consensus.
template <class Consensus>
bool InitializeOrReport(Consensus& consensus) {
  if (consensus.Initialize()) return true;
  ReportInitializationFailure();
  return false;
}

// The consensus loop shared by every variant. The estimator is referenced, not copied, and must
// outlive the consensus. Initialize must succeed before Estimate is used; an uninitialised
// consensus finds no model. Not thread-safe; sampler and work buffers persist between calls.
template <class ModelEstimator>
class SampleConsensusEstimator {
 public:
  using Datum = typename ModelEstimator::Datum;
  using Model = typename ModelEstimator::Model;

  SampleConsensusEstimator(const RansacParameters& parameters, const ModelEstimator& estimator)
      : parameters_(parameters), estimator_(estimator) {}
  virtual ~SampleConsensusEstimator() = default;

  // Chooses sampler and quality measure; false when the settings or the estimator's sample size
  // are unusable.
  virtual bool Initialize() = 0;

  // Searches the model with the lowest cost. Returns true and fills `bestModel` and the summary's
  // inliers when a model with at least minInlierRatio inliers was found; otherwise `bestModel` is
  // left unchanged and the inliers are empty. Fewer data than a sample find no model.
  bool Estimate(const std::vector<Datum>& data, Model* bestModel, RansacSummary* summary);

 protected:
  // Shared part of Initialize. `adaptive` stops the search by the iteration bound; without it
  // the search runs until the sampler is exhausted or maxIterations samples were drawn.
  bool initializeWith(std::unique_ptr<Sampler> sampler, bool adaptive);

  const RansacParameters parameters_;
  const ModelEstimator& estimator_;

 private:
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<QualityMeasurement> quality_;
  bool adaptive_ = true;
  // Work buffers reused between calls.
  std::vector<int> indices_;
  std::vector<Datum> sample_;
  std::vector<Model> models_;
  std::vector<double> residuals_;
  std::vector<int> inliers_;
  std::optional<Model> best_;
};

// Uniform random sampling with the adaptive iteration bound.
template <class ModelEstimator>
class Ransac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool Initialize() override {
    return this->initializeWith(
        std::make_unique<RandomSampler>(this->parameters_.rng, this->estimator_.SampleSize()),
        true);
  }
};

// PROSAC: data must be sorted from most to least trustworthy. The top set reaches all data after
// maxIterations samples; the adaptive iteration bound applies as in RANSAC.
template <class ModelEstimator>
class Prosac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool Initialize() override {
    return this->initializeWith(
        std::make_unique<ProsacSampler>(this->parameters_.rng, this->estimator_.SampleSize(),
                                        this->parameters_.maxIterations),
        true);
  }
};

// Tries every minimal sample in lexicographic order (at most maxIterations of them); the
// probabilistic bound and minIterations do not apply.
template <class ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
 public:
  using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
  bool Initialize() override {
    return this->initializeWith(std::make_unique<ExhaustiveSampler>(this->estimator_.SampleSize()),
                                false);
  }
};

// The consensus variant of `type`: PROSAC for 1, exhaustive for 3, RANSAC for every other value.
// Not yet initialised.
template <class ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> CreateSampleConsensusEstimator(
    RansacType type, const RansacParameters& parameters, const ModelEstimator& estimator) {
  switch (type) {
    case RansacType::PROSAC:
      return std::make_unique<Prosac<ModelEstimator>>(parameters, estimator);
    case RansacType::EXHAUSTIVE:
      return std::make_unique<ExhaustiveRansac<ModelEstimator>>(parameters, estimator);
    default:
      return std::make_unique<Ransac<ModelEstimator>>(parameters, estimator);
  }
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::initializeWith(std::unique_ptr<Sampler> sampler,
                                                              bool adaptive) {
  sampler_.reset();
  quality_.reset();
  if (!ValidRansacParameters(parameters_) || estimator_.SampleSize() < 1) return false;
  sampler_ = std::move(sampler);
  adaptive_ = adaptive;
  if (parameters_.useMle) {
    quality_ = std::make_unique<MLEQualityMeasurement>(parameters_.errorThreshold);
  } else {
    quality_ = std::make_unique<InlierSupport>(parameters_.errorThreshold);
  }
  return true;
}

template <class ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::Estimate(const std::vector<Datum>& data,
                                                        Model* bestModel, RansacSummary* summary) {
  summary->inliers.clear();
  summary->numInputDataPoints = static_cast<int>(data.size());
  summary->numIterations = 0;
  if (!sampler_ || !sampler_->Initialize(static_cast<int>(data.size()))) return false;

  const int sampleSize = sampler_->SampleSize();
  const int numData = static_cast<int>(data.size());
  int iterationBound =
      adaptive_ ? RequiredIterations(parameters_.minInlierRatio, sampleSize,
                                     parameters_.failureProbability, parameters_.minIterations,
                                     parameters_.maxIterations)
                : parameters_.maxIterations;
  double bestCost = std::numeric_limits<double>::infinity();
  best_.reset();
  while (summary->numIterations < iterationBound && sampler_->Sample(&indices_)) {
    ++summary->numIterations;
    sample_.clear();
    for (int index : indices_) sample_.push_back(data[static_cast<size_t>(index)]);
    models_.clear();
    if (!estimator_.EstimateModel(sample_, &models_)) continue;
    for (const Model& model : models_) {
      if (!estimator_.ValidModel(model)) continue;
      estimator_.Residuals(data, model, &residuals_);
      const double cost = quality_->ComputeCost(residuals_, &inliers_);
      if (cost >= bestCost) continue;
      bestCost = cost;
      best_ = model;
      summary->inliers.swap(inliers_);
      if (adaptive_) {
        const double ratio = static_cast<double>(summary->inliers.size()) / numData;
        iterationBound = RequiredIterations(
            ratio > parameters_.minInlierRatio ? ratio : parameters_.minInlierRatio, sampleSize,
            parameters_.failureProbability, parameters_.minIterations, parameters_.maxIterations);
      }
    }
  }
  if (summary->inliers.empty() ||
      static_cast<double>(summary->inliers.size()) < parameters_.minInlierRatio * numData) {
    summary->inliers.clear();
    return false;
  }
  *bestModel = *best_;
  return true;
}

}  // namespace consensus

#endif

/*
 * Turns the ICP settings into the filters, minimisers and registration chain, and records each
 * module with its settings as text. Modules are made through describe, which stores the settings
 * first and hands the stored copy to the constructor, so the record and the module cannot differ.
 * Optional modules stay null when their setting is off, so users test the pointer or the same
 * setting first. The chain comes out without an error minimiser and throws std::logic_error if run
 * before one is set.
 */
#include "slam/registration/internal/chain_configuration.h"

namespace slam {
namespace {

// Records the module and hands its settings to its constructor.
const ModuleParameters& describe(ChainConfiguration& configuration, const char* name,
                                 ModuleParameters parameters) {
  configuration.description.push_back({name, std::move(parameters)});
  // The reference points into a vector and lasts only until the next describe call, so a
  // constructor has to take what it needs at once.
  return configuration.description.back().parameters;
}

}  // namespace

ChainConfiguration configureChain(const odometry::SlamParameters& p) {
  ChainConfiguration c;
  // Below the minimum the pointer stays null and clouds are not thinned. The comparison is in
  // double: 0.001f widens to about 0.00100000005, so a setting of exactly 0.001 still gets a
  // filter.
  if (static_cast<double>(p.icpVoxelSize) >= kMinVoxelSize) {
    c.gridFilter = std::make_shared<GridFilter>(describe(
        c, "OctreeGridDataPointsFilter",
        {{"maxSizeByNode", parameterText(p.icpVoxelSize)}, {"buildParallel", "0"}}));
  }
  if (p.icpSpectralFilter) {
    c.spectralFilter = std::make_shared<SpectralFilter>(
        describe(c, "SpectralDecompositionDataPointsFilter",
                 {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}}));
  }
  NearestNeighbourMatcher matcher(
      describe(c, "KDTreeMatcher", {{"maxDist", parameterText(p.icpMaxCorrespondenceDistance)}}));

  OutlierFilters outliers{
      TrimmedDistanceFilter(
          describe(c, "TrimmedDistOutlierFilter", {{"ratio", parameterText(p.icpTrimRatio)}})),
      {}};
  // The list holds one filter or none, and IcpChain::hasNormalAngleFilter reads its emptiness.
  if (p.icpMaxCorrespondenceAngle > 0.0f) {
    outliers.angle.emplace_back(describe(
        c, "SurfaceNormalOutlierFilter", {{"maxAngle", parameterText(p.icpMaxCorrespondenceAngle)}}));
  }

  // The degrees of freedom are fixed at construction, so point to plane needs two objects to
  // choose from. Point to point has no four-degree form and leaves fourDofMinimizer null.
  if (p.icpPointToPlane) {
    c.fourDofMinimizer = std::make_shared<PointToPlaneMinimizer>(
        describe(c, "PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}}));
    c.sixDofMinimizer = std::make_shared<PointToPlaneMinimizer>(
        describe(c, "PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}));
  } else {
    describe(c, "PointToPointWithCovErrorMinimizer", {});
    c.sixDofMinimizer = std::make_shared<PointToPointMinimizer>();
  }

  CounterChecker counter(describe(c, "CounterTransformationChecker",
                                  {{"maxIterationCount", parameterText(p.icpMaxIterations)}}));
  DifferentialChecker differential(
      describe(c, "DifferentialTransformationChecker",
               {{"minDiffRotErr", parameterText(p.icpMinRotationChange)},
                {"minDiffTransErr", parameterText(p.icpMinTranslationChange)}}));
  BoundChecker bound(describe(c, "BoundTransformationChecker",
                              {{"maxRotationNorm", parameterText(p.icpMaxRotation)},
                               {"maxTranslationNorm", parameterText(p.icpMaxTranslation)}}));
  // This entry is only a record: the timing itself is done by the chain, through the flag passed
  // below.
  if (p.icpPerformanceStats) {
    describe(c, "PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}});
  }
  c.chain = std::make_unique<IcpChain>(std::move(matcher), std::move(outliers), counter,
                                       differential, bound, p.icpPerformanceStats);

  describe(c, "RigidTransformation", {});
  c.rigidTransformation = std::make_shared<RigidTransformation>();

  // All three are made together because toPointSet runs them as one sequence. They are recorded in
  // the order made, which is not the order applied: observation directions come first there.
  if (p.icpEstimateNormals) {
    c.surfaceNormalFilter = std::make_shared<SurfaceNormalFilter>(
        describe(c, "SurfaceNormalDataPointsFilter",
                 {{"knn", parameterText(p.icpNormalsNeighbors)},
                  {"maxDist", parameterText(p.icpNormalsMaxDistance)}}));
    describe(c, "ObservationDirectionDataPointsFilter", {});
    c.observationDirectionFilter = std::make_shared<ObservationDirectionFilter>();
    describe(c, "OrientNormalsDataPointsFilter", {});
    c.orientNormalsFilter = std::make_shared<OrientNormalsFilter>();
  }
  return c;
}

}  // namespace slam

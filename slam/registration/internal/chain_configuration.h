#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_CHAIN_CONFIGURATION_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_CHAIN_CONFIGURATION_H

#include <memory>
#include <vector>

#include "parameters/parameters.h"
#include "slam/registration/internal/error_minimizers.h"
#include "slam/registration/internal/icp_chain.h"
#include "slam/registration/internal/module_parameters.h"
#include "slam/registration/internal/point_filters.h"
#include "slam/registration/internal/rigid_transformation.h"

namespace slam {

// The registration chain and the modules used beside it, made once from the ICP settings of the
// SLAM parameters. Modules the settings do not ask for stay empty.
struct ChainConfiguration {
  std::unique_ptr<IcpChain> chain;
  std::shared_ptr<GridFilter> gridFilter;
  std::shared_ptr<SpectralFilter> spectralFilter;
  std::shared_ptr<RigidTransformation> rigidTransformation;
  std::shared_ptr<PointToPlaneMinimizer> fourDofMinimizer;
  std::shared_ptr<ErrorMinimizer> sixDofMinimizer;
  std::shared_ptr<SurfaceNormalFilter> surfaceNormalFilter;
  std::shared_ptr<ObservationDirectionFilter> observationDirectionFilter;
  std::shared_ptr<OrientNormalsFilter> orientNormalsFilter;
  // Every module made, in the order made, with the settings it was made from.
  std::vector<ModuleDescription> description;
};

// Grid filters are made for voxel sizes from this size on (m).
inline constexpr double kMinVoxelSize = 0.001;

ChainConfiguration configureChain(const odometry::SlamParameters& parameters);

}  // namespace slam

#endif

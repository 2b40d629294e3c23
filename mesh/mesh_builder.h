#ifndef QUORLIS_MESH_MESH_BUILDER_H
#define QUORLIS_MESH_MESH_BUILDER_H

#include <array>
#include <memory>
#include <vector>

#include "meshOctree/mesh_octree.h"
#include "parameters/parameters.h"
#include "quorlis/mapping.h"

namespace mapping {

struct MeshData;

// Turns a batch of mapping key frames into a triangle mesh: oriented, coloured samples from the
// key frames' point clouds become a truncated signed distance on a sparse octree, whose zero level
// the octree mesher extracts through this builder (it is the mesher's traverser); the result is
// smoothed towards the estimated surface, coloured per vertex, rated per face and, with
// `meshTexturing`, textured from the key frames' colour images.
//
// Parameters (SLAM group, borrowed for the builder's life): meshPlaneDistance, meshResolution,
// meshMinDistance, meshMaxDistance, meshFreeSpaceSamples, meshBehindSamples,
// meshRandomSampleSpacing, meshMinNodePoints, meshSplitPoints, meshFitNeighbours,
// meshTruncation, meshFreeSpaceMargin, meshMinFaceQuality, meshColoredPointsOnly, meshTexturing
// and the texture settings meshTextureBlend, meshVertexColorFallback, meshTextureMaxCellScale,
// meshTextureKeyFrameFraction, meshMaxTextureSize.
//
// One thread at a time. The texture atlas and the registered key frames carry over from batch to
// batch; everything else is rebuilt.
class MeshBuilder : public meshOctree::Octree<float>::Traverser {
 public:
  static std::unique_ptr<MeshBuilder> create(const odometry::SlamParameters& parameters);

  virtual ~MeshBuilder() = default;
  // Replaces the record's content by the mesh of the batch. Key frames without a frame set,
  // primary frame or point cloud contribute no samples. Texturing without any colour image warns
  // "Quorlis WARN: no color data for texturization" and leaves the record empty.
  virtual void buildMesh(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                         MeshData& mesh) = 0;
};

}  // namespace mapping

#endif

#ifndef QUORLIS_MESH_INTERNAL_MESH_SAMPLES_H
#define QUORLIS_MESH_INTERNAL_MESH_SAMPLES_H

#include <vector>

#include "mesh/internal/signed_distance_octree.h"
#include "mesh/internal/texturization.h"
#include "parameters/parameters.h"
#include "quorlis/mapping.h"

namespace mapping {

// Registers the key frame for texturing and appends the samples of its point cloud that lie
// between meshMinDistance and meshMaxDistance (both included) from its primary camera, in world
// coordinates, with normals turned to point away from the camera. With texturing, a sample that
// the key frame's registered image sees has that key frame as its texture source, whether or not
// its cloud has colours; a coloured sample that the image does not see loses its colour, and an
// uncoloured sample that it sees takes the colour of its pixel. Key frames without a frame set,
// primary frame or point cloud give no samples.
void gatherSamples(const quorlis::mapping::KeyFrame& keyFrame,
                   const odometry::SlamParameters& parameters, Texturizer& texturizer,
                   std::vector<MeshSample>& samples);

}  // namespace mapping

#endif

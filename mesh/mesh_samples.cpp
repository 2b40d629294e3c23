#include "mesh/internal/mesh_samples.h"

#include <cmath>

namespace mapping {

void gatherSamples(const quorlis::mapping::KeyFrame& keyFrame,
                   const odometry::SlamParameters& parameters, Texturizer& texturizer,
                   std::vector<MeshSample>& samples) {
  // A key frame without a frame set, pose or point cloud has nothing to give.
  if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) return;
  texturizer.registerKeyFrame(keyFrame);
  if (!keyFrame.pointCloud) return;
  const quorlis::CameraPose& pose = keyFrame.frameSet->primaryFrame->cameraPose;
  const quorlis::Vector3d position = pose.getPosition();
  const Vec3 c{static_cast<float>(position.x), static_cast<float>(position.y),
               static_cast<float>(position.z)};
  const quorlis::Matrix4d cameraToWorld = pose.getCameraToWorldMatrix();
  float t[3][4];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) t[r][k] = static_cast<float>(cameraToWorld[r][k]);
  }
  const auto id = static_cast<std::int32_t>(keyFrame.id);
  const quorlis::mapping::PointCloud& cloud = *keyFrame.pointCloud;
  const bool normals = cloud.hasNormals(), colors = cloud.hasColors();
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const quorlis::Vector3f local = cloud.getPosition(i);
    MeshSample sample;
    Vec3 v;
    for (int r = 0; r < 3; ++r) {
      sample.position[r] = t[r][0] * local.x + t[r][1] * local.y + t[r][2] * local.z + t[r][3];
      v[r] = sample.position[r] - c[r];
    }
    const float d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(d >= parameters.meshMinDistance && d <= parameters.meshMaxDistance)) continue;
    sample.viewDirection = {v[0] / d, v[1] / d, v[2] / d};
    if (normals) {
      const quorlis::Vector3f n = cloud.getNormal(i);
      for (int r = 0; r < 3; ++r) sample.normal[r] = t[r][0] * n.x + t[r][1] * n.y + t[r][2] * n.z;
      // The signed distance needs normals pointing away from the camera; the engine's clouds
      // carry them facing the camera.
      const float facing = sample.normal[0] * sample.viewDirection[0] +
                           sample.normal[1] * sample.viewDirection[1] +
                           sample.normal[2] * sample.viewDirection[2];
      if (facing < 0.0f) {
        for (float& component : sample.normal) component = -component;
      }
    } else {
      sample.normal = sample.viewDirection;
    }
    sample.distance = d;
    sample.color = {0, 0, 0};
    sample.textureKeyFrameId = 0;
    if (colors) {
      const std::array<std::uint8_t, 3> rgb = cloud.getRGB24(i);
      sample.color = {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
      const bool black = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
      if (parameters.meshColoredPointsOnly && black) continue;
    }
    // The texture comes from the key frame's image, so a sample that the image sees can be
    // textured whether or not its cloud carries colours (stereo depth clouds of grey cameras
    // carry none); an uncoloured sample takes its colour from the image, for the vertex colours
    // of what no image textures.
    if (parameters.meshTexturing) {
      quorlis::PixelCoordinates pixel;
      sample.textureKeyFrameId =
          texturizer.textureKeyFrameOf(id, {local.x, local.y, local.z}, &pixel);
      if (sample.textureKeyFrameId == 0 && colors) {
        sample.color = {0, 0, 0};
        if (parameters.meshColoredPointsOnly) continue;
      }
      if (sample.textureKeyFrameId != 0 && !colors) {
        sample.color = texturizer.imageColorAt(sample.textureKeyFrameId, pixel);
      }
    }
    samples.push_back(sample);
  }
}

}  // namespace mapping

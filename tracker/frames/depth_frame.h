#ifndef QUORLIS_TRACKER_FRAMES_DEPTH_FRAME_H
#define QUORLIS_TRACKER_FRAMES_DEPTH_FRAME_H

#include <memory>

#include <Eigen/Core>

struct PointCloudData;

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
class PointAttributeBuffer;
}

namespace tracker {

class Camera;
class DisparityImage;

// The depth information of one camera frame: a depth image (or a stereo disparity map) with the
// camera that took it, answering which 3D point a pixel of the frame's own (target) camera sees.
//
// Depth images hold one depth value per pixel, read as the bitmap's own datatype (8-bit, 16-bit
// or float) and multiplied by the depth scale to give metres; 0 means no depth. An aligned depth
// image lies on the target camera's pixel grid, possibly at another resolution; any other is
// searched along the target pixel's ray. A disparity map comes with its DisparityImage as lookup,
// which then answers every point query.
//
// Depth frames are pooled and reused: setup() makes one usable and forgets everything of its
// previous use. Queries never throw: a result of 0 or less means there is no point, and the
// output point is then meaningless. Points are in target-camera coordinates, in metres.
// Not thread-safe while being set up or while building its point cloud.
class DepthFrame {
 public:
  virtual ~DepthFrame() = default;

  // Stores the nominal target image size, the aligned flag, metres per depth unit and both
  // cameras. `referenceToTarget` and `referenceToDepth` place the cameras relative to a common
  // frame; the target-to-depth transform is referenceToDepth * referenceToTarget^-1, the identity
  // without `referenceToDepth` (and referenceToDepth alone without `referenceToTarget`).
  // Then drops the image and the lookup and empties the point cloud.
  virtual void setup(int width, int height, bool aligned, double depthScale,
                     std::shared_ptr<const Camera> targetCamera,
                     std::shared_ptr<const Camera> depthCamera,
                     const Eigen::Matrix4d* referenceToTarget,
                     const Eigen::Matrix4d* referenceToDepth) = 0;
  // The depth image or disparity map, and the DisparityImage that reads a disparity map (null
  // for a depth image). The lookup is shared: a depth frame may outlive the module that made it.
  virtual void setImage(std::shared_ptr<util::Bitmap> image,
                        std::shared_ptr<const DisparityImage> lookup) = 0;

  // The distance from the target camera centre of the point seen at a target pixel.
  virtual float distanceAtPixel(const Eigen::Vector2f& pixel) const = 0;
  // The point seen at a target pixel and its squared distance from the target camera centre.
  virtual float pointAtPixel(const Eigen::Vector2f& pixel, Eigen::Vector3d& point) const = 0;

  // The points seen at every stride-th pixel of every stride-th image row within the configured
  // range, with normals when enabled. Built at the first call after setup() and kept until the
  // next one, which empties it.
  virtual const PointCloudData& getPointCloud() = 0;
  // Replaces the colours of the point cloud (building it first), so that later readers of the
  // frame see a coloured cloud.
  virtual void setPointCloudColors(const util::PointAttributeBuffer& colors) = 0;

  virtual bool hasImage() const = 0;
  virtual std::shared_ptr<const Camera> getTargetCamera() const = 0;
  virtual std::shared_ptr<util::Bitmap> getImage() const = 0;
  virtual double getDepthScale() const = 0;
  virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;

  // The point at integer pixel (x, y) of the target grid; an aligned depth image of another
  // resolution is read at the corresponding pixel. Without alignment (x, y) is taken as a depth
  // image pixel.
  virtual float pointAtFramePixel(int x, int y, Eigen::Vector3f& point) const = 0;
  // The point at pixel (x, y) of the depth image itself.
  virtual float pointAtImagePixel(int x, int y, Eigen::Vector3f& point) const = 0;

  // An unset depth frame bound to `parameters` (which must outlive it): the depth range of the
  // ray search and the point-cloud settings are read from it at every use.
  static std::unique_ptr<DepthFrame> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif

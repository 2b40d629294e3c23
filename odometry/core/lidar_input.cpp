#include "odometry/core/lidar_input.h"

namespace odometry {
namespace {

class PlaceholderLidarInput : public LidarInput {
 public:
  void processScan(const PoseTrail&, std::vector<std::shared_ptr<util::LidarSample>>&,
                   PointCloudRecord&, int, const Eigen::Matrix4d&, double) override {}
  void colourDepthPointCloud(const tracker::FrameSet&,
                             const std::vector<tracker::CameraFrame*>&) override {}
  void computeStereoDepth(const tracker::FrameSet&) override {}
  void collectFeaturePoints(const EkfPoseTrail&, const FrameTrail&,
                            const std::vector<tracker::CameraFrame*>&, const tracker::FrameSet&,
                            OutputFeatureList&) override {}
  void addFeatureDepths(const tracker::FrameSet&, const std::vector<tracker::CameraFrame*>&,
                        std::vector<tracker::Feature>&) override {}
  void setVisualizationSink(VisualizationSink* sink) override { sink_ = sink; }

 private:
  VisualizationSink* sink_ = nullptr;
};

}  // namespace

LidarInput::~LidarInput() = default;

std::unique_ptr<LidarInput> LidarInput::create(const Parameters&) {
  return std::make_unique<PlaceholderLidarInput>();
}

void projectPointsToCameras(const TrackingPrior&, const std::vector<tracker::CameraFrame*>& cameras,
                            const std::vector<SlamPoint>&,
                            std::vector<std::vector<VisualUpdateDebug::Pixel>>& pixels) {
  pixels.assign(cameras.size(), {});
}

}  // namespace odometry

/*
 * Two camera images go in as frames 0 and 1, undistortion adds their rectified counterparts as
 * frames 2 and 3, and matching those two gives frame 2 its depth.
 */
#include "tests/support/stereo_pipeline.h"

#include <gtest/gtest.h>

#include "util/bitmap.h"

namespace test_support {

StereoPipeline::StereoPipeline(const StereoRig& rig, odometry::Parameters& parameters)
    : rig_(rig), parameters_(parameters) {
  parameters_.tracker.undistortEnabled = true;
}

const tracker::CameraFrame& StereoPipeline::run(const std::vector<cv::Mat>& images) {
  frameSet_.resize(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet_.frames[i];
    frame.reset();
    frame.setReady(true);
    frame.camera = rig_.cameras[i];
    frame.bitmap = util::Bitmap::createFromMat(images[i]);
  }
  const std::vector<std::size_t> frameToCamera = {0, 1};
  undistorter_ =
      tracker::ImageUndistorter::create(frameSet_, frameToCamera, rig_.imuToCamera, parameters_);
  undistorter_->process(frameSet_);
  EXPECT_EQ(frameSet_.frames.size(), 4u);
  // The layout is rebuilt after undistortion so that it is made from all four frames, not just the
  // two inputs.
  layout_ = tracker::FrameSetConfig::create();
  layout_->rebuild(frameSet_, frameToCamera, rig_.imuToCamera, {}, parameters_);

  depth_ = tracker::StereoDepthModule::create(parameters_);
  depth_->process({frameSet_.frames[2].get(), frameSet_.frames[3].get()});
  // The frame belongs to frameSet_, so the reference must not be used after another run or after
  // the pipeline is gone.
  return *frameSet_.frames[2];
}

}  // namespace test_support

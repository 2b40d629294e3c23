#include "tracker/blocks/image_undistorter.h"

#include <utility>

#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/frame_undistorter.h"
#include "camera/stereo_rectifier.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr char kGrayPoolName[] = "Frame Rectifier copy as gray frame";

bool hasPixels(const std::shared_ptr<util::Bitmap>& bitmap) { return bitmap && !bitmap->isEmpty(); }

// Depth images are neither undistorted nor paired.
bool carriesImage(const CameraFrame& frame) { return !frame.isDepth() && hasPixels(frame.bitmap); }

// What gets undistorted: the colour version when the frame keeps one. The frame's own image says
// whether there is anything this step, because the colour version survives the frame's refills.
const util::Bitmap* sourceImageOf(const CameraFrame& frame) {
  if (!hasPixels(frame.bitmap)) return nullptr;
  return hasPixels(frame.colorBitmap) ? frame.colorBitmap.get() : frame.bitmap.get();
}

int grayConversionCode(int channels) {
  if (channels == 3) return cv::COLOR_RGB2GRAY;
  if (channels == 4) return cv::COLOR_RGBA2GRAY;
  util::fail("unsuppored number of channels %d", channels);
}

const Camera& cameraOf(const CameraFrame& frame, int index) {
  if (!frame.camera) util::fail("Frame %d has an image but no camera.", index);
  return *frame.camera;
}

// Frame indices of a camera pair; `second` is -1 for a single camera.
struct FramePair {
  int first;
  int second;
};

class ImageUndistorterImpl : public ImageUndistorter {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  ImageUndistorterImpl(const FrameSet& first, const std::vector<std::size_t>& frameToCameraInd,
                       const Matrices& imuToCamera, const odometry::Parameters& parameters)
      : parameters_(&parameters),
        cameraIndexMap_(frameToCameraInd),
        imuToCamera_(imuToCamera),
        firstOutputIndex_(first.frames.size()),
        frameCount_(first.frames.size()) {
    std::vector<int> imageCameras;
    for (std::size_t i = 0; i < first.frames.size(); ++i) {
      if (carriesImage(*first.frames[i])) imageCameras.push_back(static_cast<int>(i));
    }
    if (imageCameras.size() == 1) {
      setUpSingle(first, imageCameras[0]);
    } else if (imageCameras.size() >= 2) {
      setUpPair(first, imageCameras[0], imageCameras[1]);
    }
  }

  void process(FrameSet& frameSet) override {
    if (frameCount_ > frameSet.frames.size()) frameSet.resize(frameCount_);
    std::size_t out = firstOutputIndex_;
    std::size_t k = 0;
    for (const FramePair& pair : pairs_) {
      const bool isPair = pair.second >= 0;
      for (int j = 0; j < (isPair ? 2 : 1); ++j) {
        const int c = j == 0 ? pair.first : pair.second;
        const bool carriesMatrix = j == 0 && isPair;
        CameraFrame& source = *frameSet.frames.at(c);
        FrameUndistorter* undistorter = undistorters_[k++].get();
        if (undistorter) {
          fillOutput(*undistorter, source, c, carriesMatrix, *frameSet.frames[out++]);
        } else if (carriesMatrix && parameters_->tracker.inputRectified) {
          // Only images that are rectified already may carry the matrix: with undistortion off
          // they are raw, and a matcher would take their rows for epipolar lines.
          source.matrixBlock = disparityToDepth_;
        }
      }
    }
  }

 private:
  void setUpSingle(const FrameSet& first, int c) {
    pairs_.push_back({c, -1});
    const CameraFrame& frame = *first.frames[c];
    const float focalLength = static_cast<float>(cameraOf(frame, c).getFocalLength());
    addUndistorter(FrameUndistorter::create(frame.bitmap->getWidth(), frame.bitmap->getHeight(),
                                            parameters_->tracker, /*allowRectifiedInput=*/false,
                                            focalLength));
  }

  void setUpPair(const FrameSet& first, int c0, int c1) {
    pairs_.push_back({c0, c1});
    const CameraFrame& frame0 = *first.frames[c0];
    const CameraFrame& frame1 = *first.frames[c1];
    const CameraDescription description0 = cameraOf(frame0, c0).getDescription();
    const CameraDescription description1 = cameraOf(frame1, c1).getDescription();
    const Matrices pairImuToCamera = {imuToCameraOf(c0), imuToCameraOf(c1)};
    const int width = frame0.bitmap->getWidth();
    const int height = frame0.bitmap->getHeight();
    const std::unique_ptr<StereoRectifier> rectifier = StereoRectifier::create(
        width, height, description0, description1, pairImuToCamera, *parameters_);
    const auto cameras = rectifier->getCameras();
    addUndistorter(FrameUndistorter::createFor(width, height, cameras.first, parameters_->tracker));
    addUndistorter(FrameUndistorter::createFor(frame1.bitmap->getWidth(),
                                               frame1.bitmap->getHeight(), cameras.second,
                                               parameters_->tracker));
    disparityToDepth_ = rectifier->getDisparityToDepth();
  }

  void addUndistorter(std::unique_ptr<FrameUndistorter> undistorter) {
    if (undistorter) ++frameCount_;
    undistorters_.push_back(std::move(undistorter));
  }

  const Eigen::Matrix4d& imuToCameraOf(int frameIndex) const {
    return imuToCamera_.at(cameraIndexMap_.at(static_cast<std::size_t>(frameIndex)));
  }

  void fillOutput(FrameUndistorter& undistorter, const CameraFrame& source, int c,
                  bool carriesMatrix, CameraFrame& output) {
    const util::Bitmap* image = sourceImageOf(source);
    FrameUndistorter::Result result;
    if (image) result = undistorter.process(*image, source.camera);

    output.reset();
    output.setReady(true);
    output.setUndistorted(true);
    output.setSourceIndex(c);
    // Reset keeps the colour image; a grey source must not leave an old one behind.
    output.colorBitmap.reset();
    if (result.image) setImages(std::move(result.image), output);
    output.camera = std::move(result.camera);
    output.setImuToCamera(imuToCameraOf(c));
    if (carriesMatrix) output.matrixBlock = disparityToDepth_;
  }

  // The tracker works on grey images: a colour result becomes the colour image of the frame and
  // a grey copy its image.
  void setImages(std::shared_ptr<util::Bitmap> image, CameraFrame& output) {
    if (image->channels() == 1) {
      output.bitmap = std::move(image);
      return;
    }
    const int code = grayConversionCode(image->channels());
    std::shared_ptr<util::Bitmap> gray = grayPoolFor(*image).next();
    cv::cvtColor(image->getMatConst(), gray->getMat(), code);
    output.bitmap = std::move(gray);
    output.colorBitmap = std::move(image);
  }

  // The images of both cameras have the size of the first one converted.
  util::Allocator<util::Bitmap>& grayPoolFor(const util::Bitmap& image) {
    if (!grayPool_) {
      const int width = image.getWidth();
      const int height = image.getHeight();
      grayPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
          [width, height] {
            return util::Bitmap::createOfDatatype(width, height, 1, util::datatype::UINT8);
          },
          kGrayPoolName, 0);
    }
    return *grayPool_;
  }

  const odometry::Parameters* parameters_;
  // At most one entry.
  std::vector<FramePair> pairs_;
  std::vector<std::size_t> cameraIndexMap_;
  Matrices imuToCamera_;
  // Zero for a single camera.
  Eigen::Matrix4d disparityToDepth_ = Eigen::Matrix4d::Zero();
  // One per camera of the pair, in pair order; null where that camera is left as it is.
  std::vector<std::unique_ptr<FrameUndistorter>> undistorters_;
  // Output frames begin behind the first frame set's frames.
  std::size_t firstOutputIndex_;
  // The size a frame set must have to hold the output frames.
  std::size_t frameCount_;
  std::unique_ptr<util::Allocator<util::Bitmap>> grayPool_;
};

}  // namespace

std::unique_ptr<ImageUndistorter> ImageUndistorter::create(
    const FrameSet& first, const std::vector<std::size_t>& frameToCameraInd,
    const Matrices& imuToCamera, const odometry::Parameters& parameters) {
  return std::make_unique<ImageUndistorterImpl>(first, frameToCameraInd, imuToCamera, parameters);
}

}  // namespace tracker

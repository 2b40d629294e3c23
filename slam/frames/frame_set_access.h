#ifndef QUORLIS_SLAM_FRAMES_FRAME_SET_ACCESS_H
#define QUORLIS_SLAM_FRAMES_FRAME_SET_ACCESS_H

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace util {
class Bitmap;
}

namespace tracker {
class Camera;
class CameraFrame;
class DepthFrame;
class FrameSet;
class Image;
}  // namespace tracker

namespace slam {

// How SLAM reads the camera input of a frame set. SLAM never walks a frame set itself: these
// accessors pick the frames in the tracker's selection order (`FrameSet::selectInputFrames`) and
// return one frame's camera, image, bitmap or depth. A frame set whose first pre-built image
// (`FrameSet::images[0]`) is present is answered from its pre-built images instead.
//
// `frames` is the caller's list, reused from call to call; every accessor that takes it leaves
// the current selection in it. Index errors are std::out_of_range with the standard containers'
// texts: "array::at: __n (which is n) >= _Nm (which is 2)" for the two pre-built images and
// "vector::_M_range_check: __n (which is n) >= this->size() (which is size)" for the selection.
//
// The stereo depth of a stereo pair lives on the pair's first frame (where the tracker's stereo
// depth attaches it), so the depth accessors read that frame.

using FrameList = std::vector<tracker::CameraFrame*>;

// Whether the frame set has a depth frame for SLAM's key-frame point clouds: the first pre-built
// image's depth, else true with a second or a first stereo pair, else whether the first selected
// frame carries a depth frame. Without any selected frame: out of range.
bool hasSlamDepthFrame(const tracker::FrameSet& frameSet, FrameList& frames);
// That depth frame: the first pre-built image's; else that of the second stereo pair, the first
// stereo pair or the first selected frame, in this order of preference. May be null.
std::shared_ptr<tracker::DepthFrame> slamDepthFrame(const tracker::FrameSet& frameSet,
                                                    FrameList& frames);

// The input image of selected frame n, null past the selection. With pre-built images n must be
// 0 or 1 and an absent image gives null.
std::shared_ptr<util::Bitmap> imageAt(const tracker::FrameSet& frameSet, std::size_t n);
// The same without ownership; n past the selection is out of range.
util::Bitmap* imagePtrAt(const tracker::FrameSet& frameSet, std::size_t n, FrameList& frames);
// The image to show for selected frame n: its colour copy when the input supplied one, else its
// input image. Range rules as imagePtrAt.
std::shared_ptr<util::Bitmap> imageViewAt(const tracker::FrameSet& frameSet, std::size_t n,
                                          FrameList& frames);
// The camera of selected frame n (pre-built images are not consulted).
std::shared_ptr<const tracker::Camera> cameraAt(const tracker::FrameSet& frameSet, std::size_t n,
                                                FrameList& frames);
// 2 or 1 with pre-built images (by whether the second is present), else the selected frames.
std::size_t selectedFrameCount(const tracker::FrameSet& frameSet, FrameList& frames);
// The bitmap of pre-built image n when that image is present, else of selected frame n's input
// image; null when there is none. n >= 2 is out of range in every case.
const util::Bitmap* bitmapDataAt(const tracker::FrameSet& frameSet, std::size_t n,
                                 FrameList& frames);
// As bitmapDataAt, but the bitmap must exist: a frame without one throws std::runtime_error
// naming n. Without pre-built images any n within the selection is allowed.
const util::Bitmap& bitmapAt(const tracker::FrameSet& frameSet, std::size_t n, FrameList& frames);

// The depth lookup of a frame set's SLAM image: the first pre-built image's 3D points, or the
// depth frame of the frame that slamDepthFrame reads.
class SlamImage {
 public:
  SlamImage() = default;
  SlamImage(std::shared_ptr<tracker::Image> image, std::shared_ptr<tracker::DepthFrame> depth);

  // Whether there is a depth lookup at all.
  explicit operator bool() const { return image_ != nullptr || depth_ != nullptr; }
  // Distance from the camera of the point seen at `pixel`; 0 or less when there is none.
  float depthAt(const Eigen::Vector2f& pixel) const;

 private:
  std::shared_ptr<tracker::Image> image_;
  std::shared_ptr<tracker::DepthFrame> depth_;
};

// Whether the frame set offers SLAM a depth image, and that image.
bool hasSlamImage(const tracker::FrameSet& frameSet, FrameList& frames);
SlamImage slamImage(const tracker::FrameSet& frameSet, FrameList& frames);

}  // namespace slam

#endif

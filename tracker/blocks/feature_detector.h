#ifndef QUORLIS_TRACKER_BLOCKS_FEATURE_DETECTOR_H
#define QUORLIS_TRACKER_BLOCKS_FEATURE_DETECTOR_H

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace cv {
class Feature2D;
}

namespace odometry {
struct TrackerParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class MatImage;

// Thins `points` in place: walks them in order and keeps a point unless `radius` > 0 and it lies
// closer than `radius` (squared distances in float, strictly less) to an `excluded` point or to
// a point kept before it. Stops after the point at which `maxCount` points are kept, so at least
// the first point survives when nothing excludes it, even for a `maxCount` of 0 or less.
void selectSpacedCorners(std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& excluded,
                         int radius, int maxCount);

// Finds new corners in a grey image while staying away from the features already tracked there.
// Detection runs through an 8-bit mask (non-zero allows a corner): the static mask given at
// construction (the whole image by default), on which each call clears a square around every
// existing feature. Two detectors exist, chosen by the `featureDetector` parameter: "GFTT"
// (OpenCV's good features to track, which keeps its own minimum distance between corners) and
// "FAST" (OpenCV's FAST corners ranked by response and thinned by the exclusion radius,
// optionally with an adaptive threshold).
//
// Reads from the tracker parameters (which must outlive the detector): `maxFeaturesPerImage`,
// `gfttQualityLevel`, `gfttMinDistance` (for a 720-pixel short image side), `gfttBlockSize`,
// `gfttHarrisK`, `fastThreshold`, `adaptiveFastThreshold`, `adaptiveFastTargetFactor` and
// `outputDetectionMasks` at construction, and `maxFeaturesPerImage` again at every FAST call.
//
// Images must have the size given at construction; OpenCV's checks of the image and the mask
// propagate unchanged. A detector keeps per-call state without a lock: one thread at a time.
class FeatureDetector {
 public:
  virtual ~FeatureDetector();

  FeatureDetector(const FeatureDetector&) = delete;
  FeatureDetector& operator=(const FeatureDetector&) = delete;

  // New corner positions of the image's grey matrix in `out`, none inside the squares of half
  // side `radius` around the `existing` points (no square when `radius` <= 0). With
  // `outputDetectionMasks` on and a `maskList`, the call's mask is copied into element
  // `cameraIndex` of the list (std::out_of_range when the list is shorter).
  virtual void detect(const MatImage& image, std::vector<cv::Point2f>& out,
                      const std::vector<cv::Point2f>& existing, int radius,
                      std::vector<cv::Mat>* maskList);
  // The same on a bitmap's matrix.
  virtual void detectInBitmap(const util::Bitmap& image, std::vector<cv::Point2f>& out,
                              const std::vector<cv::Point2f>& existing, int radius,
                              std::vector<cv::Mat>* maskList);
  // Draws the detector's view into `canvas`; the built-in detectors have none to draw.
  virtual void visualize(cv::Mat& canvas) const;

  // Sets to 0 the square around each point (x, y) with 0 < x < columns and 0 < y < rows of
  // `mask` (other points are ignored): with xi, yi the coordinates truncated toward zero, rows
  // max(yi - radius, 0) up to but excluding min(yi + radius, rows - 1), and the same for the
  // columns, so the last row and column are never cleared. Nothing when `radius` <= 0.
  static void clearAroundPoints(cv::Mat& mask, const std::vector<cv::Point2f>& points, int radius);

  // The detector named by `featureDetector` for images of `width` x `height`, with the static
  // mask `mask` (copied; null for the whole image) and the camera index under which it files its
  // mask. Another name fails with "invalid feature detector <name>".
  static std::unique_ptr<FeatureDetector> create(int width, int height,
                                                 const odometry::TrackerParameters& parameters,
                                                 const cv::Mat* mask, std::size_t cameraIndex);

 protected:
  FeatureDetector(int width, int height, const odometry::TrackerParameters& parameters,
                  const cv::Mat* mask, std::size_t cameraIndex, cv::Ptr<cv::Feature2D> detector);

  // The detector-specific part of a call, after the mask is made: here, every corner of the
  // OpenCV detector in its order.
  virtual void detectInMask(const cv::Mat& image, std::vector<cv::Point2f>& out,
                            std::vector<cv::Mat>* maskList);

  // Empties `out`, files the mask when asked to and runs the OpenCV detector through the mask;
  // returns its keypoints (a member, reused between calls).
  std::vector<cv::KeyPoint>& runDetector(const cv::Mat& image, std::vector<cv::Point2f>& out,
                                         std::vector<cv::Mat>* maskList);
  // Lets runDetector look only at the bands of rows where the static mask allows corners, each
  // widened by `margin` pixels of context, instead of the whole image. Only for detectors whose
  // decision at a pixel depends on the pixels within `margin` alone (FAST); their keypoints come
  // out the same and in the same row-major order. `border`: the detector finds no corner within
  // that many pixels of the image edge. Kept to the whole image when the bands would cover half
  // of it or more.
  void restrictToMaskBands(int margin, int border);

  const odometry::TrackerParameters& parameters() const { return *parameters_; }
  // The exclusion radius of the current call.
  int radius() const { return radius_; }

 private:
  void detectInMatrix(const cv::Mat& image, std::vector<cv::Point2f>& out,
                      const std::vector<cv::Point2f>& existing, int radius,
                      std::vector<cv::Mat>* maskList);

  const odometry::TrackerParameters* parameters_;
  int radius_ = 0;
  cv::Mat mask_;
  cv::Mat baseMask_;
  cv::Ptr<cv::Feature2D> detector_;
  std::size_t cameraIndex_;
  bool outputMask_;
  std::vector<cv::KeyPoint> keypoints_;
  // Rows [firstRow, endRow) and the sub-image (those rows and the allowed columns, widened by the
  // margin) in which they are searched. Empty: the whole image.
  struct MaskBand {
    int firstRow;
    int endRow;
    cv::Rect area;
  };
  std::vector<MaskBand> bands_;
  std::vector<cv::KeyPoint> bandKeypoints_;
};

// FAST corners (9 of 16, non-maximum suppression on) at threshold `fastThreshold`, ranked by
// response (stable for equal responses) and thinned with selectSpacedCorners by the call's
// radius to at most `maxFeaturesPerImage`. With `adaptiveFastThreshold` the threshold of the next
// call follows an adaptive threshold fed with the number of corners found before thinning.
class FastDetector : public FeatureDetector {
 public:
  static std::unique_ptr<FastDetector> create(int width, int height,
                                              const odometry::TrackerParameters& parameters,
                                              const cv::Mat* mask, std::size_t cameraIndex);

 protected:
  using FeatureDetector::FeatureDetector;
};

// OpenCV's good features to track (minimum eigenvalue, not Harris) with at most
// `maxFeaturesPerImage` corners, quality level `gfttQualityLevel`, block size `gfttBlockSize`
// and minimum distance min(width, height) / 720 * `gfttMinDistance`; corners in OpenCV's order.
class GfttDetector : public FeatureDetector {
 public:
  static std::unique_ptr<GfttDetector> create(int width, int height,
                                              const odometry::TrackerParameters& parameters,
                                              const cv::Mat* mask, std::size_t cameraIndex);

 protected:
  using FeatureDetector::FeatureDetector;
};

}  // namespace tracker

#endif

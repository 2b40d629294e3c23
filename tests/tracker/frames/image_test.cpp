#include "tracker/frames/image.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/tracker/grey_image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using test_support::GreyImage;

TEST(TrackerImage, KeepsTheGeometryItWasMadeWith) {
  const GreyImage image(640, 480, 1);
  EXPECT_EQ(image.width(), 640);
  EXPECT_EQ(image.height(), 480);
  EXPECT_EQ(image.cameraIndex(), 1);
}

TEST(TrackerImage, WithoutDepthAnswersNeutrally) {
  GreyImage image(8, 6, 0);
  EXPECT_FALSE(image.hasDepth());
  EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(image.getDepthCamera(), nullptr);
  EXPECT_EQ(image.getSharedData(), nullptr);
  // Images without a stereo depth step ignore the request.
  const GreyImage other(8, 6, 1);
  image.computeStereoDepth(other);
  EXPECT_FALSE(image.hasDepth());
}

// Operations an image class cannot answer fail with fixed messages rather than returning a
// default that looks like data.
TEST(TrackerImage, UnsupportedOperationsFailWithTheirMessages) {
  GreyImage image(8, 6, 0);
  struct Case {
    const char* operation;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"getPointCloud", [&] { image.getPointCloud(); }, "Quorlis error: x:380"},
      {"getBitmapShared", [&] { image.getBitmapShared(); },
       "Quorlis error: This image type doesn't support bitmap!"},
      {"getDepthScale", [&] { image.getDepthScale(); },
       "Quorlis error: Depth image not supported. Check that getSharedDepthBitmap() exists "
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(errorOf<std::runtime_error>(c.run), c.message);
  }
}

TEST(TrackerImage, SharedDataIsReplacedAndReleased) {
  GreyImage image(8, 6, 0);
  std::shared_ptr<util::Bitmap> first = util::Bitmap::createZeroed(8, 6, quorlis::ColorFormat::RGB);
  std::shared_ptr<util::Bitmap> second =
      util::Bitmap::createZeroed(8, 6, quorlis::ColorFormat::RGB);
  const std::weak_ptr<util::Bitmap> firstWatch = first;
  const std::weak_ptr<util::Bitmap> secondWatch = second;

  image.setSharedData(first);
  EXPECT_EQ(image.getSharedData(), first);
  first.reset();
  EXPECT_FALSE(firstWatch.expired()) << "the image keeps the attached bitmap alive";

  image.setSharedData(second);
  EXPECT_EQ(image.getSharedData(), second);
  EXPECT_TRUE(firstWatch.expired()) << "replacing the bitmap releases the first one";

  second.reset();
  {
    // Destroyed through the interface, the image lets go of what it holds.
    std::unique_ptr<Image> owned = std::make_unique<GreyImage>(8, 6, 0);
    owned->setSharedData(secondWatch.lock());
  }
  image.setSharedData(nullptr);
  EXPECT_TRUE(secondWatch.expired());
}

}  // namespace
}  // namespace tracker

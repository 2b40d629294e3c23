/*
 * Writes a map's key frames as JSON lines, each pose re-expressed through two given matrices and
 * each loop-closure link coloured by its score. Every line is flushed and checked before the next
 * is built, so a failed write stops the export there.
 */
#include "slam/files/key_frame_json.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace slam {
namespace {

using nlohmann::json;

// A colour component, value × 255 truncated; scores outside [0, 1] (or NaN, which bundle
// adjustment should never produce) are held to the byte's range.
int colourComponent(double value) {
  const double scaled = value * 255.0;
  // Both limits are tested before the cast, because converting a double outside the int range is
  // undefined.
  if (!(scaled >= 0.0)) return 0;
  return scaled >= 255.0 ? 255 : static_cast<int>(scaled);
}

// A score of 0.25 gives red 191.25 and green 63.75, truncated to 191 and 63, hence "#bf3f00".
std::string linkColour(double score) {
  return util::formatMessage("#%02x%02x%02x", colourComponent(1.0 - score), colourComponent(score),
                             0);
}

}  // namespace

void saveKeyFrameJson(SlamMap& map, const util::Transform::Matrix4& first,
                      const util::Transform::Matrix4& second, const std::string& fileName) {
  std::ofstream out(fileName, std::ios::trunc);
  if (!out.is_open()) util::fail("failed to open %s for writing", fileName.c_str());
  const util::Transform firstInverse = util::Transform::inverse(util::Transform::fromMatrix(first));
  const util::Transform secondTransform = util::Transform::fromMatrix(second);
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    const util::Transform pose = util::Transform::compose(
        util::Transform::compose(keyFrame.pose, secondTransform), firstInverse);
    json line = {
        {"time", keyFrame.time},
        {"id", id},
        {"position",
         {{"x", pose.translation.x()}, {"y", pose.translation.y()}, {"z", pose.translation.z()}}},
        {"orientation",
         {{"x", pose.rotation.x()},
          {"y", pose.rotation.y()},
          {"z", pose.rotation.z()},
          {"w", pose.rotation.w()}}}};
    json linkIds = json::array();
    json linkColours = json::array();
    for (const auto& [otherId, link] : map.loopClosuresOf(id)) {
      linkIds.push_back(link.toId);
      linkColours.push_back(linkColour(link.score));
    }
    // The two arrays run in parallel, colour i belonging to link i, so they are added or left out
    // together.
    if (!linkIds.empty()) {
      line["loopClosureIds"] = std::move(linkIds);
      line["loopClosureLinkColors"] = std::move(linkColours);
    }
    out << line.dump() << '\n' << std::flush;
    if (!out) util::fail("failed to write map");
  }
}

}  // namespace slam

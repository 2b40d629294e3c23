#ifndef QUORLIS_REPLAY_FILTERS_OFFSET_FILTERS_H
#define QUORLIS_REPLAY_FILTERS_OFFSET_FILTERS_H

#include <array>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "replay/filters/chained_filter.h"
#include "util/geodesy.h"

// Filters that bias the absolute references of a recording (geodetic poses, headings, external
// velocities), so that the engine's handling of biased references can be tried on recorded data.
namespace odometry {

// Moves and turns every geodetic pose and turns every external velocity. The option text holds
// items separated by ":", each a kind word and its numbers separated by ",":
//   gnss-pos,EAST,NORTH,UP   metres, or "N%" for a percentage of the first pose's altitude
//   gnss-ori,W,X,Y,Z         a world-to-world rotation applied on the left of each orientation
//   gnss-heading,DEGREES     a turn about the vertical (east towards north) around the first pose
// Faulty items are skipped with a warning; a token that is not a number throws the conversion's
// std::invalid_argument or std::out_of_range.
class FilterPoseOffset : public ChainedFilter {
 public:
  FilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string& option);
  bool read(InputData& data) override;

 private:
  void parseItem(const std::string& item);
  void offsetGeoPose(InputData::GeoPose& pose);

  bool positionOffsetOn_ = false;
  Eigen::Vector3d positionOffset_ = Eigen::Vector3d::Zero();  // east, north, up; metres
  Eigen::Vector3d altitudeFactors_ = Eigen::Vector3d::Zero();  // percent / 100 per axis
  bool firstAltitudePending_ = true;
  bool orientationOffsetOn_ = false;
  quorlis::Quaternion orientationOffset_{0.0, 0.0, 0.0, 1.0};
  bool headingRotationOn_ = false;
  Eigen::Matrix3d headingRotation_ = Eigen::Matrix3d::Identity();
  bool enuOriginSet_ = false;
  util::EnuFrame enuFrame_;
};

// Adds a constant number of degrees to every heading sample (the sum is not wrapped).
class FilterHeadingOffset : public ChainedFilter {
 public:
  FilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float degrees);
  bool read(InputData& data) override;

 private:
  float degrees_;
};

// Adds a constant to every external velocity. The option text is "X,Y,Z" or one value for all
// three axes; each value in m/s or "N%" for a percentage of the first velocity's component. A
// faulty text is warned about and the filter then adds nothing.
class FilterVelocityOffset : public ChainedFilter {
 public:
  FilterVelocityOffset(std::shared_ptr<InputFilter> upstream, const std::string& option);
  bool read(InputData& data) override;

 private:
  std::array<double, 3> offset_{};
  std::array<double, 3> factors_{};  // percent / 100 per axis
  bool firstVelocityPending_ = true;
};

}  // namespace odometry

#endif

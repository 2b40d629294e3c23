#ifndef QUORLIS_SLAM_SLAM_H
#define QUORLIS_SLAM_SLAM_H

#include <cstdint>

namespace slam {

// The SLAM object. So far only its request record exists: the odometry keeps a pool of requests
// before the SLAM coupling fills them.
class Slam {
 public:
  // One request of the odometry to the SLAM core. A fresh request has every field zero and no
  // frame.
  struct Input {
    std::int32_t frameNumber = -1;  // -1: no frame yet
  };
};

}  // namespace slam

#endif

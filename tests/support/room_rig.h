#ifndef QUORLIS_TESTS_SUPPORT_ROOM_RIG_H
#define QUORLIS_TESTS_SUPPORT_ROOM_RIG_H

namespace test_support {

// The EuRoC-like stereo rig of the room tests at full size: two pinhole cameras of 752 x 480
// pixels, focal length 458 and principal point (367, 248), kRoomRigBaseline metres apart.
inline constexpr int kRoomRigWidth = 752;
inline constexpr int kRoomRigHeight = 480;
inline constexpr double kRoomRigFocal = 458.0;
inline constexpr double kRoomRigCentreX = 367.0;
inline constexpr double kRoomRigCentreY = 248.0;
inline constexpr double kRoomRigBaseline = 0.11;

}  // namespace test_support

#endif

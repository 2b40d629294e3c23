#ifndef QUORLIS_SLAM_FILES_MAP_BINARY_H
#define QUORLIS_SLAM_FILES_MAP_BINARY_H

#include <iosfwd>

#include "slam/map/slam_map.h"

namespace slam {

// The version text at the start of every binary map: the library version.
constexpr char kMapFileVersion[] = "1.53.1";

// Camera ids below this are raised by it when a map is read, so that the ids of a loaded map never
// collide with the small ids the running system gives its own cameras.
constexpr std::int32_t kLoadedCameraIdOffset = 1000000;

// Writes the whole map as a binary map: a flat little-endian sequence of fields (version text,
// descriptor table, map points with their observations, cameras with their models, key frames
// with poses, chain links, observations, loop closures, point clouds and pose sources). With
// `writeClouds` false the key frames' point clouds are left out (their counts are written as 0).
// True when the stream is still good after the last field; false as soon as the stream fails
// (the bytes written so far stay). A camera without a model, an observation of a map point that
// is not in the map, or a point cloud whose normals or colours do not match its points throws
// the consistency-check error. Never closes the stream.
bool writeBinary(SlamMap& map, std::ostream& stream, bool writeClouds);

// Empties the map, then rebuilds it from a binary map. Camera ids below 1000000 (also those of
// observation measurements) come back raised by 1000000; shared descriptors come back as copies,
// every loop closure's score as 1.0 and every chain-link constraint as a relative-pose constraint.
//
// Returns false when the stream ends or fails early, when a count or length needs more bytes
// than the stream has left (checked before anything is allocated), or when a key frame links to
// a key frame that is not loaded before it. A version text other than kMapFileVersion throws
// (unless `skipVersionCheck`), damaged records throw the consistency-check error, and an
// observation whose descriptor is not in the table throws std::out_of_range. Nothing is rolled
// back: after a failure the map holds what was read so far.
bool readBinary(SlamMap& map, std::istream& stream, bool skipVersionCheck);

}  // namespace slam

#endif

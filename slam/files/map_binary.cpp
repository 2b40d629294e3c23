/*
 * Saves a SlamMap to a binary stream and rebuilds one from it. The format carries no field tags or
 * offsets, so MapWriter and MapReader must walk the same fields in the same order: version,
 * descriptor table, map points, cameras, key frames. A change on one side needs its match on the
 * other and in the item sizes used to check counts. Descriptors precede the map points that name
 * them by number, and a key frame follows the one it links back to. A stream that runs short
 * surfaces as ReadStopped and becomes a false result, whereas a broken consistency rule leaves
 * readBinary as an exception.
 */
#include "slam/files/map_binary.h"

#include <cstdio>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/files/internal/binary_fields.h"
#include "slam/files/internal/descriptor_numbering.h"
#include "util/errors.h"

namespace slam {
namespace {

using map_files::DescriptorNumbering;
using map_files::FieldReader;
using map_files::FieldWriter;
using map_files::ReadStopped;

// Camera ids in this range are written unchanged but cannot come back as they were: adding the
// loading offset moves them next to the ids that loaded maps already use.
constexpr std::int32_t kLargeCameraIdFirst = 500000;
constexpr std::int32_t kLargeCameraIdLast = 999999;
constexpr std::int32_t kMaxCameraParameters = 99;

// The smallest number of bytes each kind of item takes in the file, for checking counts.
constexpr std::uint64_t kPoseBytes = 16 * sizeof(double);
constexpr std::uint64_t kWeightsBytes = 18 * sizeof(float);
constexpr std::uint64_t kVersionCharBytes = 4;
// Nested lists count as empty in these sizes. A figure above the true minimum would make getCount
// refuse valid files, so lower it when a field is removed from the format.
constexpr std::uint64_t kMapPointBytes = 4 + 3 * sizeof(double) + 4;
constexpr std::uint64_t kMapPointObservationBytes = 4 + 4 * sizeof(float);
constexpr std::uint64_t kCameraBytes = 4 + kPoseBytes + 4 + 4;
// Id, time, two poses, four counts and links, three cloud counts, four pose-source flags.
constexpr std::uint64_t kKeyFrameBytes = 4 + 8 + 2 * kPoseBytes + 4 * 4 + 3 * 4 + 4;
constexpr std::uint64_t kMeasurementBytes = 4 + 2 * sizeof(float);
// One measurement is included because the reader demands at least one per observation, which makes
// 25 bytes the true minimum.
constexpr std::uint64_t kKeyFrameObservationBytes = 4 + 1 + 4 + 4 + kMeasurementBytes;
constexpr std::uint64_t kLoopClosureBytes = 4 + 4 + kPoseBytes + kWeightsBytes;
constexpr std::uint64_t kVectorBytes = 3 * sizeof(float);
constexpr std::uint64_t kColourBytes = 3;
// A stored descriptor comes back as one copy per observation that names it. The copies beyond
// the first of each may add at most this many times the bytes read so far: a file of S bytes
// whose one long descriptor is named by every observation would otherwise ask for about S²/20.
constexpr std::uint64_t kRepeatedDescriptorBytesPerByteRead = 4;

// Non-negative ids below the offset are moved up by it and higher ones stay, so saving and
// reloading a loaded map does not shift them a second time. The camera section and the key-frame
// observations both go through here, which keeps their ids matching.
std::int32_t loadedCameraId(std::int32_t id) {
  return id < kLoadedCameraIdOffset ? id + kLoadedCameraIdOffset : id;
}

// Elements go out in storage order and in the matrix's own scalar type, so the type in memory
// fixes the size in the file: a Vector3f takes 12 bytes and a Vector3d 24. Changing such a type
// changes the format.
template <class Matrix>
void putMatrix(FieldWriter& out, const Matrix& matrix) {
  for (Eigen::Index i = 0; i < matrix.size(); ++i) out.put(matrix.data()[i]);
}

template <class Matrix>
void getMatrix(FieldReader& in, Matrix& matrix) {
  for (Eigen::Index i = 0; i < matrix.size(); ++i) {
    matrix.data()[i] = in.get<typename Matrix::Scalar>();
  }
}

void putVectors(FieldWriter& out, const std::vector<Eigen::Vector3f>& vectors) {
  out.put(static_cast<std::int32_t>(vectors.size()));
  for (const Eigen::Vector3f& v : vectors) putMatrix(out, v);
}

// Unlike putVectors, this leaves the count to the caller, which has to compare it with the number
// of points before any vector is read.
void getVectors(FieldReader& in, std::int32_t count, std::vector<Eigen::Vector3f>& vectors) {
  vectors.reserve(in.reservable(count));
  for (std::int32_t i = 0; i < count; ++i) {
    Eigen::Vector3f v;
    getMatrix(in, v);
    vectors.push_back(v);
  }
}

// --- Writing ---

class MapWriter {
 public:
  MapWriter(SlamMap& map, std::ostream& stream, bool writeClouds)
      : map_(map), out_(stream), writeClouds_(writeClouds) {}

  bool write() {
    writeVersion();
    // The chain stops at the first section that fails. The closing good() flushes the last partial
    // block, so the result covers those bytes too.
    return writeDescriptorsAndMapPoints() && writeCameras() && writeKeyFrames() && out_.good();
  }

 private:
  void writeVersion() {
    const std::string version = kMapFileVersion;
    out_.put(static_cast<std::int32_t>(version.size()));
    // Each character takes a 4-byte integer, so a version of 5 characters fills 4 + 5 * 4 = 24
    // bytes. The reader keeps the low 8 bits, which restores the character even when the sign
    // extension filled the upper ones.
    for (const char c : version) out_.put(static_cast<std::int32_t>(static_cast<signed char>(c)));
  }

  bool writeDescriptorsAndMapPoints() {
    // A first walk numbers every descriptor so that the table can be written ahead of the map
    // points; the second walk asks for the same storage addresses and gets the same numbers back.
    // Storage met in the order A, B, A gives 1, 2, 1 and a table of two entries. The descriptors
    // must not move in memory between the walks.
    DescriptorNumbering numbering;
    for (const auto& [id, mapPoint] : map_.mapPoints()) {
      for (const DescriptorView view : map_.descriptors(id))
        numbering.number(view.descriptorBytes());
    }
    const std::uint64_t length = map_.descriptorLength();
    out_.put(static_cast<std::int32_t>(length));
    out_.put(static_cast<std::int32_t>(numbering.byNumber().size()));
    std::int32_t number = 0;
    for (const std::uint8_t* storage : numbering.byNumber()) {
      // Incremented before use, so entry i gets number i + 1 as in DescriptorNumbering; 0 never
      // appears, and the reader refuses it.
      out_.put(++number);
      out_.putBytes(storage, length);
      if (!out_.good()) return false;
    }

    out_.put(static_cast<std::int32_t>(map_.mapPointCount()));
    for (const auto& [id, mapPoint] : map_.mapPoints()) {
      out_.put(id);
      putMatrix(out_, mapPoint.position);
      const Range<HashListCursor> views = map_.descriptors(id);
      out_.put(static_cast<std::int32_t>(views.size()));
      for (const DescriptorView view : views) {
        out_.put(numbering.number(view.descriptorBytes()));
        putMatrix(out_, view.feature.viewDirection);
        out_.put(view.feature.logScale);
      }
      if (!out_.good()) return false;
    }
    return true;
  }

  bool writeCameras() {
    out_.put(static_cast<std::int32_t>(map_.cameraCount()));
    for (const auto& [id, camera] : map_.cameras()) {
      if (id >= kLargeCameraIdFirst && id <= kLargeCameraIdLast) {
        std::fputs("Quorlis WARN: Large camera ID detected. This is likely break in map load\n",
                   stderr);
      }
      // Kind and parameters are read through the model, so a camera without one cannot be stored.
      util::checkConsistency(camera.model != nullptr, 1411);
      out_.put(static_cast<std::int32_t>(id));
      out_.putPose(camera.transform);
      const int count = camera.model->parameterCount();
      out_.put(static_cast<std::int32_t>(camera.model->kind()));
      out_.put(static_cast<std::int32_t>(count));
      const double* parameters = camera.model->parameters();
      for (int i = 0; i < count; ++i) out_.put(parameters[i]);
    }
    return true;
  }

  bool writeKeyFrames() {
    out_.put(static_cast<std::int32_t>(map_.keyFrameCount()));
    for (const auto& [id, keyFrame] : map_.keyFrames()) {
      writeKeyFrame(keyFrame);
      if (!out_.good()) return false;
    }
    return true;
  }

  void writeKeyFrame(const KeyFrame& keyFrame) {
    const std::int32_t id = keyFrame.id;
    out_.put(id);
    out_.put(keyFrame.time);
    out_.putPose(keyFrame.pose);
    out_.putPose(keyFrame.odometryPose);
    // 0 stands for "no previous key frame", which is why the reader refuses a key frame whose own
    // id is 0.
    const std::int32_t previousId = keyFrame.previous ? keyFrame.previous->id : 0;
    out_.put(previousId);
    // Only a relative-pose constraint fits the block; the payloads of other kinds would come back
    // as a bogus relative pose.
    const KeyFrameConstraint* constraint =
        keyFrame.previous ? map_.findConstraint(previousId, id) : nullptr;
    // The flag decides the layout: 1 is followed by a pose and 18 weights, 0 by nothing. A
    // constraint of another kind is therefore not saved.
    if (constraint && constraint->kind == KeyFrameConstraint::RELATIVE_POSE) {
      out_.put(std::int32_t{1});
      out_.putPose(constraint->relativePose.measurement);
      out_.putWeights(constraint->relativePose.weights);
    } else {
      out_.put(std::int32_t{0});
    }

    const std::vector<std::int32_t>& mapPointIds = map_.mapPointIdList(id);
    out_.put(static_cast<std::int32_t>(mapPointIds.size()));
    for (const std::int32_t mapPointId : mapPointIds) {
      // A listed id without a map point stops the save here, before the observation is looked up.
      util::checkConsistency(map_.hasMapPoint(mapPointId), 1412);
      const Observation& observation = map_.observation(id, mapPointId);
      out_.put(observation.distance);
      out_.put(static_cast<std::uint8_t>(observation.distanceFixed ? 1 : 0));
      out_.put(observation.mapPointId);
      out_.put(static_cast<std::int32_t>(observation.entries.size()));
      for (const ObservationEntry& entry : observation.entries) {
        out_.put(entry.cameraId);
        out_.put(entry.x);
        out_.put(entry.y);
      }
    }

    const auto loopClosures = map_.loopClosuresOf(id);
    // The count must precede the links, so the range is walked once to count and once to write.
    out_.put(static_cast<std::int32_t>(std::distance(loopClosures.begin(), loopClosures.end())));
    for (const auto& [otherId, link] : loopClosures) {
      out_.put(link.fromId);
      out_.put(link.toId);
      out_.putPose(link.relativePose);
      out_.putWeights(link.weights);
    }

    writeCloud(keyFrame.pointCloud.get());
    writePoseSources(id);
  }

  void writeCloud(const KeyFramePointCloud* cloud) {
    // Three zero counts, for points, normals and colours, keep the layout the same with or without
    // a cloud; the reader creates no cloud when the point count is 0.
    if (!writeClouds_ || !cloud) {
      for (int i = 0; i < 3; ++i) out_.put(std::int32_t{0});
      return;
    }
    putVectors(out_, cloud->points);
    if (cloud->normals.empty()) {
      out_.put(std::int32_t{0});
    } else {
      // Normals are either absent or one per point. The reader enforces the same rule, so a
      // mismatch is caught here before it gets into a file.
      util::checkConsistency(cloud->normals.size() == cloud->points.size(), 1413);
      putVectors(out_, cloud->normals);
    }
    if (cloud->colors.isEmpty()) {
      out_.put(std::int32_t{0});
      return;
    }
    util::checkConsistency(cloud->colors.pointCount() == cloud->points.size(), 1414);
    out_.put(static_cast<std::int32_t>(cloud->points.size()));
    for (std::size_t i = 0; i < cloud->points.size(); ++i) {
      const std::uint32_t rgb = cloud->colors.rgbAt(i);
      // The lowest byte goes first: 0x112233 is stored as 33 22 11, and readCloud rebuilds it with
      // the same shifts.
      for (int shift = 0; shift < 24; shift += 8) {
        out_.put(static_cast<std::uint8_t>((rgb >> shift) & 0xff));
      }
    }
  }

  void writePoseSources(std::int32_t id) {
    const PoseSource* absolute = map_.findPoseSource(id, PoseSource::ABSOLUTE_POSE);
    out_.put(static_cast<std::uint8_t>(absolute ? 1 : 0));
    if (absolute) {
      const PoseSource::Sample& sample = absolute->sample;
      out_.put(sample.time);
      putMatrix(out_, sample.position);
      putMatrix(out_, sample.positionCovariance);
      // The orientation and its covariance follow whatever this flag says, so the block has a
      // fixed length and the reader needs no second branch.
      out_.put(static_cast<std::uint8_t>(sample.hasOrientation ? 1 : 0));
      putMatrix(out_, sample.orientation.coeffs());
      putMatrix(out_, sample.orientationCovariance);
    }
    // For these kinds only their presence is saved, not their contents. The order of the list
    // decides which init call in readPoseSources each flag reaches, so the two must change
    // together.
    for (const PoseSource::Kind kind :
         {PoseSource::ODOMETRY_POSE_PRIOR, PoseSource::INERTIAL_STATE_PRIOR,
          PoseSource::INITIAL_INERTIAL_STATE_PRIOR}) {
      out_.put(static_cast<std::uint8_t>(map_.findPoseSource(id, kind) ? 1 : 0));
    }
  }

  SlamMap& map_;
  FieldWriter out_;
  const bool writeClouds_;
};

// --- Reading ---

class MapReader {
 public:
  MapReader(SlamMap& map, std::istream& stream) : map_(map), in_(stream) {}

  void read(bool skipVersionCheck) {
    readVersion(skipVersionCheck);
    readDescriptorTable();
    readMapPoints();
    readCameras();
    readKeyFrames();
  }

 private:
  struct StoredDescriptor {
    std::vector<std::uint8_t> bytes;
    bool copied = false;  // into the map already
  };

  void readVersion(bool skipVersionCheck) {
    const std::int32_t length = in_.getCount(kVersionCharBytes);
    std::string version;
    for (std::int32_t i = 0; i < length; ++i) {
      version.push_back(static_cast<char>(in_.get<std::int32_t>() & 0xff));
    }
    // The version text has been consumed by now either way, so skipping the check still leaves the
    // stream at the descriptor table.
    if (!skipVersionCheck && version != kMapFileVersion) {
      util::fail("Binary map version (%s) must be the same as the SDK version (%s)",
                 version.c_str(), kMapFileVersion);
    }
  }

  void readDescriptorTable() {
    descriptorLength_ = in_.get<std::uint32_t>();
    // The length is widened before the addition: in 32 bits, 4 + 4294967295 would wrap to 3 and
    // let a huge count through the check.
    const std::int32_t count = in_.getCount(4 + std::uint64_t{descriptorLength_});
    descriptors_.reserve(in_.reservable(count));
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int32_t index = in_.get<std::int32_t>();
      std::vector<std::uint8_t> bytes;
      in_.appendBytes(bytes, descriptorLength_);
      // emplace would silently keep the first entry for a repeated number, so the repeat is
      // refused explicitly.
      util::checkConsistency(descriptors_.find(index) == descriptors_.end(), 1415);
      descriptors_.emplace(index, StoredDescriptor{std::move(bytes), false});
    }
  }

  void readMapPoints() {
    const std::int32_t count = in_.getCount(kMapPointBytes);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int32_t id = in_.get<std::int32_t>();
      // readBinary cleared the map beforehand, so a hit here means that the file itself lists the
      // id twice.
      util::checkConsistency(!map_.hasMapPoint(id), 1416);
      MapPoint& mapPoint = map_.addMapPoint(id);
      getMatrix(in_, mapPoint.position);
      const std::int32_t observations = in_.getCount(kMapPointObservationBytes);
      map_.resetDescriptors(id);
      for (std::int32_t j = 0; j < observations; ++j) {
        const std::int32_t index = in_.get<std::int32_t>();
        util::checkConsistency(index != 0, 1417);
        FeatureRecord feature;
        getMatrix(in_, feature.viewDirection);
        feature.logScale = in_.get<float>();
        // A number that the table does not hold makes at() throw. That is not a ReadStopped, so it
        // passes through readBinary instead of becoming a false result.
        StoredDescriptor& stored = descriptors_.at(index);
        // The first use of a descriptor is free, since the table entry already supplied its bytes;
        // only further copies are charged.
        if (stored.copied) chargeRepeatedCopy();
        stored.copied = true;
        map_.addDescriptor(id, feature, stored.bytes.data(), descriptorLength_);
      }
    }
  }

  void chargeRepeatedCopy() {
    repeatedDescriptorBytes_ += descriptorLength_;
    // With 1000 bytes read and 32-byte descriptors, 125 repeated copies (4000 bytes) pass and one
    // more stops the load. Each observation itself reads 20 bytes and so raises the limit by 80,
    // which means that descriptors of up to 80 bytes can be shared freely without ever reaching
    // it.
    if (repeatedDescriptorBytes_ > kRepeatedDescriptorBytesPerByteRead * in_.bytesRead()) {
      throw ReadStopped();
    }
  }

  void readCameras() {
    const std::int32_t count = in_.getCount(kCameraBytes);
    for (std::int32_t i = 0; i < count; ++i) {
      CameraRecord& camera = map_.addCamera(loadedCameraId(in_.get<std::int32_t>()));
      camera.transform = in_.getPose();
      const std::int32_t kind = in_.get<std::int32_t>();
      const std::int32_t parameterCount = in_.get<std::int32_t>();
      // Checked before the vector is sized, so a false count can allocate at most 99 doubles.
      util::checkConsistency(parameterCount >= 0 && parameterCount <= kMaxCameraParameters, 1418);
      std::vector<double> parameters(static_cast<std::size_t>(parameterCount));
      for (double& parameter : parameters) parameter = in_.get<double>();
      camera.model = createCameraModel(kind, parameters.data(), parameterCount);
    }
  }

  void readKeyFrames() {
    const std::int32_t count = in_.getCount(kKeyFrameBytes);
    for (std::int32_t i = 0; i < count; ++i) readKeyFrame();
  }

  void readKeyFrame() {
    const std::int32_t id = in_.get<std::int32_t>();
    util::checkConsistency(id != 0, 1419);
    // This reference is used again by readCloud at the end, so the calls in between that add
    // observations, constraints and links must leave the key frame where it is in memory.
    KeyFrame& keyFrame = map_.addKeyFrame(id);
    keyFrame.time = in_.get<double>();
    keyFrame.pose = in_.getPose();
    keyFrame.odometryPose = in_.getPose();

    const std::int32_t previousId = in_.get<std::int32_t>();
    // The comparison with the key frame's own id is needed because it is already in the map by
    // now, and the lookup alone would accept a link to itself.
    if (previousId != 0) {
      // Key frames link to earlier ones, which are loaded first.
      if (previousId == id || !map_.findKeyFrame(previousId, false)) throw ReadStopped();
      map_.setPreviousKeyFrame(id, previousId);
    }
    if (in_.get<std::int32_t>() == 1) {
      const util::Transform measurement = in_.getPose();
      const map_files::Weights weights = in_.getWeights();
      KeyFrameConstraint constraint;
      constraint.setRelativePose(measurement, weights);
      map_.addConstraint(previousId, id) = constraint;
    }

    const std::int32_t observations = in_.getCount(kKeyFrameObservationBytes);
    for (std::int32_t j = 0; j < observations; ++j) readKeyFrameObservation(id);

    const std::int32_t loopClosures = in_.getCount(kLoopClosureBytes);
    for (std::int32_t j = 0; j < loopClosures; ++j) {
      const std::int32_t fromId = in_.get<std::int32_t>();
      const std::int32_t toId = in_.get<std::int32_t>();
      const util::Transform relativePose = in_.getPose();
      const map_files::Weights weights = in_.getWeights();
      LoopClosure& link = map_.addLoopClosure(fromId, toId);
      link.relativePose = relativePose;
      link.weights = weights;
      // The score is not part of the file, so each loaded link starts with the full 1.0, whatever
      // it had when it was saved.
      link.score = 1.0;
    }

    readCloud(keyFrame);
    readPoseSources(id);
  }

  void readKeyFrameObservation(std::int32_t keyFrameId) {
    const float distance = in_.get<float>();
    const bool distanceFixed = in_.get<std::uint8_t>() != 0;
    const std::int32_t mapPointId = in_.get<std::int32_t>();
    const std::int32_t measurements = in_.get<std::int32_t>();
    util::checkConsistency(measurements >= 1, 1420);
    // The room is checked before the reserve below, so a count that a measured stream cannot
    // satisfy allocates nothing.
    in_.requireRoom(measurements, kMeasurementBytes);
    std::vector<ObservationEntry> entries;
    entries.reserve(in_.reservable(measurements));
    for (std::int32_t k = 0; k < measurements; ++k) {
      ObservationEntry entry;
      entry.cameraId = loadedCameraId(in_.get<std::int32_t>());
      entry.x = in_.get<float>();
      entry.y = in_.get<float>();
      entries.push_back(entry);
    }
    // A record without a map point is dropped.
    if (mapPointId == 0) return;
    Observation& observation = map_.addObservation(keyFrameId, mapPointId);
    observation.distance = distance;
    observation.distanceFixed = distanceFixed;
    observation.entries = std::move(entries);
  }

  void readCloud(KeyFrame& keyFrame) {
    const std::int32_t points = in_.getCount(kVectorBytes);
    if (points > 0) {
      keyFrame.pointCloud = std::make_shared<KeyFramePointCloud>();
      getVectors(in_, points, keyFrame.pointCloud->points);
    }
    const std::int32_t normals = in_.getCount(kVectorBytes);
    if (normals > 0) {
      // Equality also guarantees that the cloud exists: normals above 0 mean points above 0, and
      // only then was pointCloud created. The colours below rely on the same reasoning.
      util::checkConsistency(normals == points, 1421);
      getVectors(in_, normals, keyFrame.pointCloud->normals);
    }
    const std::int32_t colours = in_.getCount(kColourBytes);
    if (colours > 0) {
      util::checkConsistency(colours == points, 1422);
      for (std::int32_t i = 0; i < colours; ++i) {
        std::uint32_t rgb = 0;
        for (int shift = 0; shift < 24; shift += 8)
          rgb |= std::uint32_t{in_.get<std::uint8_t>()} << shift;
        keyFrame.pointCloud->colors.pushRgb(rgb);
      }
    }
    // The mean is not stored, so it is computed again from the points. The test also keeps the
    // division away from zero and the pointer from being null.
    if (points > 0) {
      // The cloud's reference point, which nearest-key-frame queries measure between.
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (const Eigen::Vector3f& point : keyFrame.pointCloud->points) sum += point;
      keyFrame.pointCloud->mean = sum / static_cast<float>(points);
    }
  }

  void readPoseSources(std::int32_t id) {
    if (in_.get<std::uint8_t>() != 0) {
      PoseSource::Sample sample;
      sample.time = in_.get<double>();
      getMatrix(in_, sample.position);
      getMatrix(in_, sample.positionCovariance);
      sample.hasOrientation = in_.get<std::uint8_t>() != 0;
      getMatrix(in_, sample.orientation.coeffs());
      getMatrix(in_, sample.orientationCovariance);
      map_.appendPoseSource(id)->initFrom(sample);
    }
    if (in_.get<std::uint8_t>() != 0) map_.appendPoseSource(id)->initKind3();
    if (in_.get<std::uint8_t>() != 0) map_.appendPoseSource(id)->initKind2();
    if (in_.get<std::uint8_t>() != 0) map_.appendPoseSource(id)->initKind4();
  }

  SlamMap& map_;
  FieldReader in_;
  std::uint32_t descriptorLength_ = 0;
  absl::flat_hash_map<std::int32_t, StoredDescriptor> descriptors_;
  // Total over the whole load, not per descriptor, because it is compared with all bytes read so
  // far.
  std::uint64_t repeatedDescriptorBytes_ = 0;
};

}  // namespace

bool writeBinary(SlamMap& map, std::ostream& stream, bool writeClouds) {
  return MapWriter(map, stream, writeClouds).write();
}

bool readBinary(SlamMap& map, std::istream& stream, bool skipVersionCheck) {
  // The old contents go before anything is read, so a failed load does not bring them back; the
  // map then holds whatever was added up to the failure.
  map.clear();
  try {
    MapReader(map, stream).read(skipVersionCheck);
  } catch (const ReadStopped&) {
    return false;
  }
  // Reading ahead through the buffer sets no end-of-file flag, so a map that ends exactly at the
  // end of the stream still counts as good. The stream may by then stand beyond the map's last
  // byte, so a caller cannot count on reading further data from that position.
  return stream.good();
}

}  // namespace slam

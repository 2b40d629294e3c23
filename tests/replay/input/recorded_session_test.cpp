// The recording that the session recorder makes of a generated session through the public Vio
// (committed as tests/recorder/data/session.jsonl, which the recorder's tests keep equal to a fresh
// recording) reads back to what was given to the API, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "replay/input/input_jsonl.h"
#include "tests/recorder/recording_folder.h"
#include "tests/support/sensor_session.h"
#include "tests/support/temporary_directory.h"

namespace {

using odometry::InputData;

// Replays the committed recording through the same JSONL reader a real replay uses and returns the
// records in file order. Both tests call this, so each works on its own fresh copy of the records.
std::vector<InputData> readRecordedSession() {
  test_support::TemporaryDirectory folder;
  folder.write("data.jsonl", recorder_test::readBytes(std::string(QUORLIS_SOURCE_DIR) +
                                                      "/tests/recorder/data/session.jsonl"));
  // The recorder wrote a video per camera beside it; no pixels are read here.
  for (const char* video : {"data.mkv", "data2.mkv", "data3.mkv", "data4.mkv"}) folder.write(video, "");
  // The folder is declared before the input, so the input is destroyed first and never outlives
  // the folder object it was opened on.
  std::unique_ptr<odometry::InputI> input = odometry::InputJSONL::create(folder.path(), {});
  std::vector<InputData> records;
  // One record object is reused for all reads; push_back copies it, so a later read cannot change
  // a record already collected.
  InputData data;
  while (input->read(data)) records.push_back(data);
  return records;
}

// Compares with EXPECT_EQ rather than a tolerance: a number written with too few digits would come
// back as a neighbouring double and fail here.
void expectVector(const quorlis::Vector3d& read, const Eigen::Vector3d& given) {
  EXPECT_EQ(read.x, given.x());
  EXPECT_EQ(read.y, given.y());
  EXPECT_EQ(read.z, given.z());
}

// Generates the session again and walks it beside the records: the k-th sample of a sensor must
// equal the k-th record of that sensor. The check therefore covers order and completeness as well
// as values.
TEST(RecordedSession, SensorRecordsEqualTheGivenSamples) {
  const std::vector<InputData> records = readRecordedSession();
  // Pins the length of the whole recording. ASSERT stops the test, since a lost or extra record
  // would shift the pairing below and bury the cause under many mismatches.
  ASSERT_EQ(records.size(), 210u);
  test_support::SessionLayout layout;
  // The layout must match the one the recording was made from, or the generated times and values
  // differ from the recorded ones.
  layout.duration = 2.0;
  const test_support::SensorSession session = test_support::generateSensorSession(layout);

  // The lists hold pointers into records, which is const and never resized, so they stay valid to
  // the end of the test.
  std::vector<const InputData*> gyroscope, accelerometer;
  std::map<int, std::vector<const InputData*>> byKind;
  using Kind = test_support::AuxiliaryInput::Kind;
  for (const InputData& r : records) {
    if (r.gyroscope.present) gyroscope.push_back(&r);
    if (r.accelerometer.present) accelerometer.push_back(&r);
    if (r.barometer.present) byKind[int(Kind::BAROMETER)].push_back(&r);
    if (r.magnetometer.present) byKind[int(Kind::MAGNETOMETER)].push_back(&r);
    if (r.altitude.present) byKind[int(Kind::ALTITUDE)].push_back(&r);
    if (r.heading.present) byKind[int(Kind::HEADING)].push_back(&r);
    if (r.speed.present) byKind[int(Kind::SPEED)].push_back(&r);
    // Velocities, poses and triggers also occur later in the recording as single values, such as
    // the velocity at 5.0 s, the trigger at 1.5 s and the pose at 2.6 s that the next test reads.
    // The limit of 1.0 s keeps them out of the generated series.
    if (r.externalVelocity.present && r.time < 1.0) byKind[int(Kind::VELOCITY)].push_back(&r);
    if (r.geoPose.present && r.time < 1.0) byKind[int(Kind::POSE)].push_back(&r);
    // A negative tag stands for a record without a trigger, so 0 is a valid tag.
    if (r.triggerTag >= 0 && r.time < 1.0) byKind[int(Kind::TRIGGER)].push_back(&r);
  }
  std::size_t g = 0, a = 0;
  for (const auto& sample : session.gyroscope) {
    // Only inertial samples before 0.25 s are expected in the recording. The record lists have no
    // such limit, so a recorded sample from later on makes the size comparison after the loops
    // fail.
    if (sample.time >= 0.25) continue;
    ASSERT_LT(g, gyroscope.size());
    EXPECT_EQ(gyroscope[g]->time, sample.time);
    expectVector(gyroscope[g++]->gyroscope.value, sample.value);
  }
  for (const auto& sample : session.accelerometer) {
    if (sample.time >= 0.25) continue;
    ASSERT_LT(a, accelerometer.size());
    EXPECT_EQ(accelerometer[a]->time, sample.time);
    expectVector(accelerometer[a++]->accelerometer.value, sample.value);
  }
  EXPECT_EQ(g, gyroscope.size());
  EXPECT_EQ(a, accelerometer.size());

  // operator[] creates a missing counter as 0, so each kind starts at its first record without any
  // setup.
  std::map<int, std::size_t> next;
  for (const test_support::AuxiliaryInput& input : session.auxiliary) {
    if (input.time >= 1.0 || input.kind == Kind::LIDAR) continue;
    SCOPED_TRACE(int(input.kind));
    const std::vector<const InputData*>& list = byKind[int(input.kind)];
    // Checked before the access below, which takes the record and moves this kind's counter on by
    // one.
    ASSERT_LT(next[int(input.kind)], list.size());
    const InputData& r = *list[next[int(input.kind)]++];
    const int id = input.id;
    EXPECT_EQ(r.time, input.time);
    switch (input.kind) {
      case Kind::BAROMETER:
        EXPECT_EQ(r.barometer.value.pressureHectopascals, 1000.0 + 0.25 * id);
        // Odd ids carry a temperature and even ones do not: id 3 expects 1000.75 hPa with 288.15
        // K, id 2 expects 1000.5 hPa and no temperature.
        EXPECT_EQ(r.barometer.value.temperatureKelvins.present, id % 2 == 1);
        if (id % 2) {
          EXPECT_EQ(r.barometer.value.temperatureKelvins.value, 288.15);
        }
        break;
      case Kind::MAGNETOMETER:
        EXPECT_EQ(r.magnetometer.value.x, 20.0 + id);
        EXPECT_EQ(r.magnetometer.value.z, 40.5);
        break;
      case Kind::ALTITUDE:
        // Computed in float, as the field is compared exactly; the same sum in double would not be
        // equal for most ids.
        EXPECT_EQ(r.altitude.value, 10.0f + 0.1f * id);
        break;
      case Kind::HEADING:
        EXPECT_EQ(r.heading.value, 0.1f * id);
        break;
      case Kind::SPEED:
        EXPECT_EQ(r.speed.value.speed, static_cast<float>(1.5 * id));
        // An even id expects -1, the value read where no variance was given.
        EXPECT_EQ(r.speed.value.variance, id % 2 ? 0.01f : -1.0f);
        break;
      case Kind::VELOCITY:
        EXPECT_EQ(r.externalVelocity.value.velocity.y, 0.5 * id);
        // The diagonal entries differ, 0.5 and 2.0, so a covariance read back in the wrong order
        // would show.
        EXPECT_EQ(r.externalVelocity.value.velocityCovariance[2][2], 2.0);
        EXPECT_EQ(r.externalVelocity.value.velocityCovariance[0][0], 0.5);
        break;
      case Kind::POSE: {
        const InputData::GeoPose& pose = r.geoPose.value;
        EXPECT_EQ(pose.latitude, 60.17 + 1e-5 * id);
        EXPECT_EQ(pose.longitude, 24.94);
        // The id selects the variant: id 5 expects kind 2, an orientation z of sqrt(0.5) and a
        // variance of 0.01, while id 6 expects kind 0, z of 0 and -1.
        EXPECT_EQ(static_cast<int>(pose.kind), id % 3);
        EXPECT_EQ(pose.enuPositionCovariance[1][1], 0.5);
        EXPECT_EQ(pose.enuOrientation.z, id % 2 ? std::sqrt(0.5) : 0.0);
        EXPECT_EQ(pose.enuOrientationVariance, id % 2 ? 0.01 : -1.0);
        break;
      }
      case Kind::TRIGGER:
        EXPECT_EQ(r.triggerTag, id);
        break;
      case Kind::LIDAR:
        break;
    }
  }
  // Every recorded entry must have been matched. A kind that was recorded but never given has a
  // counter of 0 here and fails against its list size.
  for (const auto& kind : byKind) EXPECT_EQ(next[kind.first], kind.second.size()) << kind.first;
}

TEST(RecordedSession, FramesAndTheRestEqualWhatWasGiven) {
  const std::vector<InputData> records = readRecordedSession();
  std::map<int, const InputData*> frames;
  for (const InputData& r : records) {
    // Keyed by frame number, so a repeated number would replace the earlier record and the 46
    // below counts distinct numbers. Looking up a missing number with at() throws and ends the
    // test.
    if (r.frames.present) frames[r.frameNumber] = &r;
  }
  ASSERT_EQ(frames.size(), 46u);
  const InputData::Frame& first = frames.at(0)->frames.value.at(0);
  EXPECT_EQ(frames.at(0)->time, 1.0);
  EXPECT_EQ(first.width, 752);
  EXPECT_EQ(first.height, 480);
  EXPECT_EQ(first.colorFormat, static_cast<int>(quorlis::ColorFormat::GRAY));
  const InputData::Frame& focal = frames.at(1)->frames.value.at(0);
  EXPECT_EQ(focal.focalLengthX, 458.0);
  EXPECT_EQ(focal.focalLengthY, 457.5);
  EXPECT_EQ(focal.principalPointX, 367.0);
  EXPECT_EQ(focal.principalPointY, 248.0);
  EXPECT_TRUE(focal.missingBitmap);
  // The aligned and unaligned RGB-D frames with the depth at half size.
  const InputData::Frame& unaligned = frames.at(10)->frames.value.at(0);
  EXPECT_TRUE(unaligned.hasDepth);
  EXPECT_TRUE(unaligned.depthNotAligned);
  EXPECT_EQ(unaligned.depthScale, 0.002);
  EXPECT_EQ(unaligned.depthWidth, 376);
  EXPECT_EQ(unaligned.depthHeight, 240);
  ASSERT_EQ(unaligned.features.size(), 1u);
  const InputData::Frame& features = frames.at(7)->frames.value.at(0);
  ASSERT_EQ(features.features.size(), 2u);
  EXPECT_EQ(features.features[1].id, 2);
  EXPECT_EQ(features.features[1].x, 0.1f);
  EXPECT_EQ(features.features[1].y, 300.0f);
  // The encoded frame set: gain, exposure and descriptors of its first frame.
  const std::vector<InputData::Frame>& set = frames.at(42)->frames.value;
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(frames.at(42)->time, 1.55);
  EXPECT_EQ(set[0].exposureTimeSeconds.value, 0.01f);
  EXPECT_EQ(set[0].gain.value, 2.5f);
  EXPECT_FALSE(set[1].gain.present);
  EXPECT_EQ(set[1].exposureTimeSeconds.value, 0.02f);
  // The descriptor file is named after the frame number, padded to eight digits: 42 gives
  // 00000042.
  EXPECT_EQ(set[0].descriptorPath, "freak1/00000042.bin");
  EXPECT_EQ(set[0].features[0].x, 10.5f);
  EXPECT_EQ(frames.at(45)->frames.value.size(), 4u);  // camera 3 alone

  // Finds the first record with exactly this time that also passes the test, because records of
  // different kinds may share a time. Without a match it reports a failure and returns the first
  // record, so that there is still something to refer to; the frame count asserted above means
  // records is not empty.
  const auto at = [&](double time, auto test) -> const InputData& {
    for (const InputData& r : records) {
      if (r.time == time && test(r)) return r;
    }
    ADD_FAILURE() << "no record at " << time;
    return records.front();
  };
  const InputData& vps = at(2.0, [](const InputData& r) { return r.vpsPoints.present; });
  ASSERT_EQ(vps.vpsPoints.value.size(), 2u);
  EXPECT_EQ(vps.vpsPoints.value[1].ray.y, 0.6);
  EXPECT_EQ(vps.vpsPoints.value[1].point.z, 6.0);
  EXPECT_EQ(at(2.1, [](const InputData& r) { return r.vpsPoints.present; }).vpsPoints.value[0].variance,
            0.04);
  const InputData& wgs = at(2.3, [](const InputData& r) { return r.vpsLatLonAlt.present; });
  EXPECT_EQ(wgs.vpsCameraInd, 1);
  EXPECT_EQ(wgs.vpsLatLonAlt.value[0].point.x, 60.17);
  EXPECT_EQ(wgs.vpsLatLonAlt.value[0].variance, 2.5);
  const InputData& pose = at(2.4, [](const InputData& r) { return r.pose.present; });
  EXPECT_EQ(pose.pose.value.position.y, 2.0);
  EXPECT_EQ(pose.pose.value.orientation.w, 1.0);
  EXPECT_EQ(pose.pose.value.orientationVariance, 0.1);
  EXPECT_EQ(pose.pose.value.positionCovariance[2][2], 2.0);
  EXPECT_EQ(at(2.45, [](const InputData& r) { return r.worldMagneticField.present; })
                .worldMagneticField.value.z,
            44.0);
  EXPECT_EQ(at(5.0, [](const InputData& r) { return r.externalVelocity.present; })
                .externalVelocity.value.velocity.x,
            0.00001);
  EXPECT_EQ(at(1.5, [](const InputData& r) { return r.triggerTag >= 0; }).triggerTag, 7);
  const InputData& gnss = at(2.6, [](const InputData& r) { return r.geoPose.present; });
  EXPECT_EQ(gnss.geoPose.value.enuOrientationVariance, -1.0);  // NaN is not written
  EXPECT_EQ(gnss.geoPose.value.altitude, 1.0);
}

}  // namespace

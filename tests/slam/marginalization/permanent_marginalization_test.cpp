/*
 * Runs the permanent marginalizer on maps of key frame chains and checks what stays behind: the
 * links between key frames, their constraints and the linear prior stored in the map. Both
 * marginalizer tests first fold key frame 1 into a prior over key frame 2 and then call it again,
 * so the second call starts from the prior the first one left. The sync test runs no marginalizer;
 * it puts a prior into a hand-built chain and checks which key frames disappear.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "slam/marginalization/permanent_marginalization.h"
#include "tests/slam/marginalization/key_frame_state.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

constexpr VariableKey keyFrameKey(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }

// Compares each entry below the diagonal with exact zero, so rounding residue fails too; for 3 x 3
// these are (1, 0), (2, 0) and (2, 1). An empty matrix passes unchecked, so the caller tests the
// size separately.
void expectUpperTriangular(const Eigen::MatrixXd& matrix) {
  for (Eigen::Index column = 0; column < matrix.cols(); ++column) {
    for (Eigen::Index row = column + 1; row < matrix.rows(); ++row) {
      EXPECT_EQ(matrix(row, column), 0.0) << row << ", " << column;
    }
  }
}

// The chain start is folded into a square-root prior over the next key frame: 15 rows with
// velocity-and-biases records, 6 without; a second marginalization replaces the prior.
TEST(PermanentMarginalizer, FoldsTheChainStartIntoAPriorOverTheNextKeyFrame) {
  for (const bool inertial : {true, false}) {
    SCOPED_TRACE(inertial ? "inertial" : "poses only");
    const odometry::Parameters parameters;
    test_support::RoomTourSlamMap room;
    if (inertial) {
      room = test_support::buildInertialChain(parameters);
    } else {
      test_support::RoomTourMapOptions options;
      options.keyFrames = 8;
      options.landmarks = 60;
      options.relativePoseConstraints = true;
      room = test_support::buildRoomTourSlamMap(parameters, options);
    }
    SlamMap& chain = *room.map;
    const auto marginalizer = createPermanentMarginalizer(parameters);
    // A pose has 6 degrees of freedom; velocity and the two biases add 3 each, giving 15.
    const int rows = inertial ? 15 : 6;

    ASSERT_TRUE(marginalizer->marginalize(chain, chain.keyFrame(1, false), 2, -1));
    EXPECT_EQ(chain.findKeyFrame(1, true), nullptr);
    EXPECT_EQ(chain.keyFrame(2, false).previous, nullptr);
    EXPECT_FALSE(chain.hasConstraint(1, 2));
    ASSERT_EQ(chain.priorVariables().size(), 1u);
    EXPECT_EQ(chain.priorVariables()[0], keyFrameKey(2));
    EXPECT_EQ(chain.prior().kind, LinearPrior::kSquareRootForm);
    EXPECT_EQ(chain.prior().matrix.rows(), rows);
    EXPECT_EQ(chain.prior().matrix.cols(), rows);
    EXPECT_EQ(chain.prior().vector.size(), rows);
    expectUpperTriangular(chain.prior().matrix);
    // The determinant of a triangular matrix is the product of its diagonal, so a positive
    // diagonal also shows that the prior has full rank.
    EXPECT_GT(chain.prior().matrix.diagonal().minCoeff(), 0.0);

    // Key frame 2 now carries the prior from the first call. The size must stay the same instead
    // of growing, and two removals from 8 key frames leave 6.
    ASSERT_TRUE(marginalizer->marginalize(chain, chain.keyFrame(2, false), 3, -1));
    ASSERT_EQ(chain.priorVariables().size(), 1u);
    EXPECT_EQ(chain.priorVariables()[0], keyFrameKey(3));
    EXPECT_EQ(chain.prior().matrix.rows(), rows);
    EXPECT_EQ(chain.keyFrameCount(), 6u);
  }
}

// A failing marginalization warns once; a prior without a square-root form fails silently. Both
// leave the key frame, its constraint and the old prior.
TEST(PermanentMarginalizer, FailuresLeaveTheMapAndItsPrior) {
  const odometry::Parameters parameters;
  for (const bool failInMarginalization : {true, false}) {
    SCOPED_TRACE(failInMarginalization ? "marginalization fails" : "no square-root form");
    test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters);
    SlamMap& map = *room.map;
    const auto marginalizer = createPermanentMarginalizer(parameters);
    ASSERT_TRUE(marginalizer->marginalize(map, map.keyFrame(1, false), 2, -1));
    // Held by value, so the comparison at the end sees the prior as it was before the failing
    // call.
    const LinearPrior old = map.prior();

    if (failInMarginalization) {
      map.inertialState(2).values[0] = std::numeric_limits<double>::quiet_NaN();
    } else {
      // Nothing ties key frame 4 to 3: the prior over it is singular.
      map.removeConstraint(3, 4);
      map.removeKeyFrameObservations(3);
      map.removeKeyFrameObservations(4);
      // Makes key frame 3 the chain start, while the stored prior still names key frame 2, as the
      // check on its variables below expects.
      map.removeKeyFrame(2, false);
    }
    const std::int32_t first = failInMarginalization ? 2 : 3;
    const std::int32_t next = first + 1;
    // True for (2, 3) in the first case, false for (3, 4) in the second, where the setup already
    // removed it.
    const bool hadConstraint = map.hasConstraint(first, next);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(marginalizer->marginalize(map, map.keyFrame(first, false), next, -1));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Quorlis WARN: unexpected permanent marginalization failure\n") !=
                  std::string::npos,
              failInMarginalization)
        << warnings;
    if (failInMarginalization) {
      // First and last occurrence coincide only if the message appears once; two missing matches
      // would also be equal, so this relies on the check above.
      EXPECT_EQ(warnings.rfind("unexpected permanent marginalization failure"),
                warnings.find("unexpected permanent marginalization failure"));
    }
    EXPECT_NE(map.findKeyFrame(first, false), nullptr);
    EXPECT_EQ(map.hasConstraint(first, next), hadConstraint);
    ASSERT_TRUE(map.hasPriorVariables());
    EXPECT_EQ(map.priorVariables()[0], keyFrameKey(2));
    EXPECT_EQ(map.prior().matrix, old.matrix);
  }
}

// The example of a prior over key frame 10 on key frames 3, 5, 10, 12.
TEST(PermanentPriorSync, RemovesWhatThePriorHasAbsorbed) {
  const odometry::Parameters parameters;
  const auto sync = createPermanentPriorSync(parameters);
  const auto map = SlamMap::create();
  std::int32_t previous = -1;
  for (const std::int32_t id : {3, 5, 10, 12}) {
    map->addKeyFrame(id);
    if (previous != -1) {
      map->setPreviousKeyFrame(id, previous);
      map->addConstraint(previous, id).kind = KeyFrameConstraint::IMU_FACTOR;
    }
    previous = id;
  }
  // Without a prior in the map the sync must change nothing.
  sync->syncWithPermanentPrior(*map);
  EXPECT_EQ(map->keyFrameCount(), 4u);
  EXPECT_TRUE(map->hasConstraint(3, 5));

  LinearPrior prior;
  prior.kind = LinearPrior::kSquareRootForm;
  map->setPrior(prior, {keyFrameKey(10)});
  sync->syncWithPermanentPrior(*map);
  EXPECT_EQ(map->findKeyFrame(3, false), nullptr);
  EXPECT_EQ(map->findKeyFrame(5, false), nullptr);
  EXPECT_NE(map->findKeyFrame(10, false), nullptr);
  EXPECT_NE(map->findKeyFrame(12, false), nullptr);
  EXPECT_FALSE(map->hasConstraint(3, 5));
  // This constraint goes although key frame 10 stays, because its other end is gone; (10, 12)
  // keeps both ends.
  EXPECT_FALSE(map->hasConstraint(5, 10));
  EXPECT_TRUE(map->hasConstraint(10, 12));
  EXPECT_EQ(map->keyFrame(12, false).previous, &map->keyFrame(10, false));
}

}  // namespace
}  // namespace slam

// Cloud preparation of the ICP operations: conversion with normals, the per-object cache, local
// clouds along the map's constraints, and moving clouds by poses.

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "slam/registration/internal/icp_registration.h"
#include "slam/registration/internal/registration_errors.h"

namespace slam {
namespace {

// Diagonal entries scale this by min(|value|, 1), off-diagonal ones take it as it is.
constexpr double kIdentityTolerance = 1e-12;

[[noreturn]] void missingNormals(const char* text) {
  throw std::runtime_error(std::string("Quorlis error: ") + text);
}

}  // namespace

bool isIdentityMatrix(const Eigen::Matrix4d& matrix) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const double value = matrix(row, column);
      if (row == column) {
        // Both tests are written as a negated <=, so a NaN entry fails them and the matrix does
        // not count as the identity.
        if (!(std::abs(value - 1.0) <= kIdentityTolerance * std::min(std::abs(value), 1.0))) {
          return false;
        }
      } else if (!(std::abs(value) <= kIdentityTolerance)) {
        return false;
      }
    }
  }
  return true;
}

// Runs in a fixed order: check the normals, drop non-finite points, then either the spectral
// filter alone or thinning followed by normal estimation.
PointSet IcpRegistration::toPointSet(const KeyFramePointCloud& source) const {
  const std::size_t positionCount = source.points.size();
  const std::size_t normalCount = source.normals.size();
  const ChainConfiguration& c = configuration_;
  // With neither estimation nor the spectral filter, the source is the sole supplier of normals,
  // so a setting that reads them needs exactly one per point.
  if (!parameters_.icpEstimateNormals && !parameters_.icpSpectralFilter) {
    if (parameters_.icpPointToPlane && normalCount != positionCount) {
      missingNormals("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
    }
    if (parameters_.icpMaxCorrespondenceAngle > 0.0f && normalCount != positionCount) {
      missingNormals("Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
    }
  }
  const bool needsNormals =
      parameters_.icpPointToPlane || parameters_.icpMaxCorrespondenceAngle > 0.0f;
  // Estimation is for clouds without a single normal. With 100 points and 40 normals, estimate is
  // false and copyNormals true, so the count check below throws instead of reading past the end of
  // the normals.
  const bool estimate =
      !parameters_.icpSpectralFilter && needsNormals && parameters_.icpEstimateNormals && normalCount == 0;
  const bool copyNormals = !parameters_.icpSpectralFilter && needsNormals && !estimate;
  if (copyNormals && normalCount < positionCount) {
    throw std::runtime_error("Quorlis error: the point cloud has " + std::to_string(positionCount) +
                             " points but only " + std::to_string(normalCount) + " normals");
  }

  // Points (and, where read, normals) that are not finite would poison the kd-tree and the
  // normal equations: they are left out.
  PointSet cloud = PointSet::withSize(static_cast<Eigen::Index>(positionCount));
  // Kept points are packed to the front: kept never exceeds i, and the position and normal of one
  // point share a column.
  Eigen::Index kept = 0;
  for (std::size_t i = 0; i < positionCount; ++i) {
    if (!source.points[i].allFinite()) continue;
    if (copyNormals && !source.normals[i].allFinite()) continue;
    cloud.positions.col(kept) = source.points[i];
    if (copyNormals) cloud.normals.col(kept) = source.normals[i];
    ++kept;
  }
  cloud.positions.conservativeResize(3, kept);
  cloud.normals.conservativeResize(3, kept);

  // configureChain creates this filter under the same setting, so the pointer is set here. The
  // grid filter and the estimation below are skipped on this path.
  if (parameters_.icpSpectralFilter) return c.spectralFilter->filter(cloud);
  // Thinning comes before estimation, so the normals are computed from the neighbours that remain
  // in the thinned cloud.
  if (c.gridFilter && !cloud.empty()) cloud = c.gridFilter->filter(cloud);
  if (estimate) {
    // Read from the inside out: observation directions are added first, then surface normals, and
    // the orientation step runs last because it needs both.
    cloud = c.orientNormalsFilter->filter(
        c.surfaceNormalFilter->filter(c.observationDirectionFilter->filter(cloud)));
    // A tolerance of 0 matches only normals whose three components are all exactly zero; those
    // points are removed, as they have no plane to align to.
    std::vector<Eigen::Index> withNormal;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      if (!cloud.normals.col(i).isZero(0.0f)) withNormal.push_back(i);
    }
    cloud.keepColumns(withNormal);
  }
  return cloud;
}

// The cache holds clouds in the key frame's own coordinates, so one entry serves every pose.
// Entries are found by id alone, so a key frame's points have to stay the same while it is cached.
PointSet IcpRegistration::keyFrameCloud(const KeyFrame& keyFrame, const util::Transform& pose) {
  if (!keyFrame.pointCloud) return PointSet();
  PointSet cloud;
  if (parameters_.icpCacheClouds) {
    const auto cached = cloudCache_.find(keyFrame.id);
    if (cached != cloudCache_.end()) {
      // This is a copy, so moving the cloud below leaves the cached one as it was.
      cloud = cached->second;
    } else {
      cloud = toPointSet(*keyFrame.pointCloud);
      cloudCache_.emplace(keyFrame.id, cloud);
      // A limit of 0 means no limit. Otherwise the smallest id goes, as std::map is ordered by
      // key: with limit 3 and ids 5, 6, 7, adding 8 removes 5. Adding 4 instead removes 4 itself,
      // but cloud still holds its points.
      const auto limit = static_cast<std::size_t>(parameters_.marginalizationMaxKeyFrames);
      if (limit != 0 && cloudCache_.size() > limit) cloudCache_.erase(cloudCache_.begin());
    }
  } else {
    cloud = toPointSet(*keyFrame.pointCloud);
  }
  if (isIdentityMatrix(util::Transform::toMatrix(pose))) return cloud;
  if (!applyTransformation(cloud, pose)) return PointSet();
  return cloud;
}

// Walks back link by link, with relative as the pose of previous in keyFrame's coordinates. From
// key frame 3, cloud 2 is moved by M(2,3) and cloud 1 by M(2,3) · M(1,2), so new factors must go
// on the right.
void IcpRegistration::addPredecessors(PointSet& merged, const KeyFrame& keyFrame, SlamMap& map,
                                      int count) {
  util::Transform relative = util::Transform::identity();
  const KeyFrame* current = &keyFrame;
  const KeyFrame* previous = keyFrame.previous;
  for (int visited = 0; previous != nullptr && visited < count; ++visited) {
    // A missing constraint ends the walk, since nothing ties the older clouds to this one.
    if (!map.hasConstraint(previous->id, current->id)) break;
    relative = relative * map.constraint(previous->id, current->id).relativePose.measurement;
    merged.append(keyFrameCloud(*previous, relative));
    current = previous;
    previous = previous->previous;
  }
}

PointSet IcpRegistration::finishLocalCloud(PointSet merged, const util::Transform& pose) const {
  // Each cloud was thinned on its own, but where they overlap the points pile up again, so the
  // merged cloud is thinned once more.
  if (configuration_.gridFilter && !merged.empty()) merged = configuration_.gridFilter->filter(merged);
  applyTransformation(merged, pose);
  return merged;
}

PointSet IcpRegistration::trailingLocalCloud(const KeyFrame& keyFrame, const util::Transform& pose,
                                             int count, SlamMap& map) {
  // count includes keyFrame itself: 5 means up to 4 predecessors, and 1 or less needs no merging.
  if (count <= 1) return keyFrameCloud(keyFrame, pose);
  PointSet merged = keyFrameCloud(keyFrame, util::Transform::identity());
  addPredecessors(merged, keyFrame, map, count - 1);
  return finishLocalCloud(std::move(merged), pose);
}

PointSet IcpRegistration::centeredLocalCloud(const KeyFrame& keyFrame, const util::Transform& pose,
                                             SlamMap& map, int count) {
  if (count <= 1) return keyFrameCloud(keyFrame, pose);
  // Rounded up and applied to each side: count 5 gives 3 predecessors and 3 successors, up to 7
  // clouds in all.
  const int half = (count + 1) / 2;
  PointSet merged = keyFrameCloud(keyFrame, util::Transform::identity());
  addPredecessors(merged, keyFrame, map, half);
  util::Transform relative = util::Transform::identity();
  for (const KeyFrame* next :
       queries_->keyFramesAfter(map, keyFrame.id, static_cast<std::uint64_t>(half))) {
    if (next->previous == nullptr || !map.hasConstraint(next->previous->id, next->id)) break;
    // Going forward, the constraint is crossed the other way, hence the inverse. The product is
    // right only if each key frame directly follows the one handled before it.
    relative = relative * util::Transform::inverse(
                              map.constraint(next->previous->id, next->id).relativePose.measurement);
    merged.append(keyFrameCloud(*next, relative));
  }
  return finishLocalCloud(std::move(merged), pose);
}

// The pose is reduced to single precision before the check. A matrix that fails it is corrected
// and still applied; false is returned only when a TransformationError is thrown.
bool IcpRegistration::applyTransformation(PointSet& cloud, const util::Transform& pose) const {
  const RigidTransformation& rigid = *configuration_.rigidTransformation;
  Eigen::Matrix4f matrix = util::Transform::toMatrix(pose).cast<float>();
  try {
    if (!rigid.checkParameters(matrix)) {
      std::fputs(
          "Quorlis WARN: ICP::applyTransformation(): transformation is not a valid rigid "
          "transformation! Projecting onto an orthogonal basis.\n",
          stderr);
      matrix = rigid.correctParameters(matrix);
    }
    rigid.apply(cloud, matrix);
    return true;
  } catch (const TransformationError& error) {
    std::fprintf(stderr, "Quorlis WARN: ICP::applyTransformation() failed! Invalid transformation: %s\n",
                 error.what());
    return false;
  }
}

}  // namespace slam

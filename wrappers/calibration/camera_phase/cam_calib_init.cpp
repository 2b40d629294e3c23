// The camera phase's first calibration: camera models with initial intrinsics, then initial
// extrinsics chained through images that two cameras took at the same time.

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "wrappers/calibration/camera_phase/cam_calib_state.h"
#include "wrappers/calibration/camera_phase/initial_intrinsics.h"
#include "wrappers/calibration/core/errors.h"

namespace rigcal {
namespace {

// Up to this many frames every frame is scanned for initial intrinsics, beyond it every third.
constexpr std::size_t kDenseScanFrames = 100;
// With 100 frames all are scanned; with 101 the scan takes indices 0, 3, ... 99, which is 34
// frames.
constexpr std::size_t kSparseScanStride = 3;
// The pinhole estimator takes images with more corners than this.
constexpr std::size_t kMinPinholeCorners = 8;

// The model names of a comma-separated list, each checked; the list's own spelling is kept.
std::vector<std::string> splitModelNames(const std::string& list) {
  // Checks each name by building a model from it, so an unusable name is met before any
  // calibration work. The check runs on a copy, because the caller needs the token as it was
  // typed.
  std::vector<std::string> names;
  std::istringstream stream(list);
  std::string token;
  // A list that ends with a comma, and an empty list, read an empty last name.
  while (stream.good()) {
    std::getline(stream, token, ',');
    std::string checked = token;
    makeCameraModel(checked);
    names.push_back(token);
  }
  return names;
}

// Takes the four pinhole values in the order the estimators deliver them and pinholePart returns
// them.
void initFromPinhole(AnyCameraModel& model, const Eigen::Vector4d& pinhole) {
  model.initFromPinhole(pinhole[0], pinhole[1], pinhole[2], pinhole[3]);
}

// Takes the first four parameters as the pinhole part, so the model must have at least four.
Eigen::Vector4d pinholePart(const AnyCameraModel& model) {
  Eigen::VectorXd params;
  model.getParameters(params);
  return params.head<4>();
}

// The strongest simultaneous view of one camera pair: the lower of the two inlier counts, and the
// frame where it occurred.
struct PairView {
  std::int32_t weight = 0;
  std::int64_t time_ns = 0;
};

}  // namespace

// Fills poses_opt->calib with one model per camera, and must run before initExtrinsics, which
// writes into the same calibration. A base calibration supplies the models when there is one.
// Otherwise each camera is estimated from detected_corners, which must be filled by then: first
// from single images, then, for cameras where that failed, from many images together.
void CamCalibState::initCamIntrinsics() {
  if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
  if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();

  int width = 0, height = 0;
  dataset->get_image_dimensions(width, height);
  if (width <= 0 || height <= 0) {
    throwCalibrationError("The dataset's image size %dx%d is not positive.", width, height);
  }
  const std::size_t num_cams = dataset->get_camera_count();
  if (num_cams == 0) throwCalibrationError("The dataset has no cameras.");

  std::vector<std::string> cam_types = splitModelNames(cam_model);
  // A single name stands for all cameras, so "ds" with three cameras becomes three entries. Any
  // other difference in length is an error.
  if (cam_types.size() == 1 && num_cams != 1) cam_types.resize(num_cams, cam_types.front());
  if (cam_types.size() != num_cams) {
    throwCalibrationError("Number of cameras %zu does not match number of camera types %zu.",
                          num_cams, cam_types.size());
  }

  if (const Calibration<double>* base = dataset->get_base_calibration()) {
    // Works on a new Calibration object, since models may be replaced below while the dataset's
    // own is const.
    poses_opt->calib = std::make_shared<Calibration<double>>(*base);
    Calibration<double>& calib = *poses_opt->calib;
    if (calib.T_i_c.size() != cam_types.size()) {
      throwCalibrationError("Base calibration camera count %zu does not match data camera count %zu.",
                            calib.T_i_c.size(), cam_types.size());
    }
    for (std::size_t i = 0; i < calib.T_i_c.size(); ++i) {
      AnyCameraModel& model = calib.camera_models.at(i);
      const std::string base_name = model.modelName();
      std::string wanted_name = cam_types[i];
      const AnyCameraModel wanted = makeCameraModel(wanted_name);
      // The base intrinsics are kept when the model names agree and the wanted model either sets
      // no active count (below 1) or sets one equal to the base model's parameter count. A wanted
      // count of 5 against a base model with 6 parameters therefore leads to replacement.
      if (base_name == wanted.modelName() &&
          (wanted.active_param_count < 1 || wanted.active_param_count == model.paramCount())) {
        std::printf("Camera #%zu: Copied base camera calibration.\n", i);
      } else {
        std::printf(
            "Camera #%zu: Base camera calibration model `%s` does not match `--cam_model %s`, "
            "replacing intrinsics.\n",
            i, base_name.c_str(), cam_types[i].c_str());
        // Has to be read before the assignment below overwrites the model; the old pinhole values
        // then seed the new one.
        const Eigen::Vector4d pinhole = pinholePart(model);
        model = wanted;
        initFromPinhole(model, pinhole);
      }
    }
  } else {
    poses_opt->resetCalib(num_cams, cam_types);
    Calibration<double>& calib = *poses_opt->calib;
    std::vector<bool> done(num_cams, false);
    const std::vector<std::int64_t>& frames = dataset->get_frame_timestamps();
    const std::size_t stride = frames.size() <= kDenseScanFrames ? 1 : kSparseScanStride;

    // First attempt: the earliest scanned frame that gives an estimate settles the camera, and
    // later frames are not tried.
    for (std::size_t j = 0; j < num_cams; ++j) {
      for (std::size_t k = 0; k < frames.size(); k += stride) {
        const auto record = detected_corners.find(ImageKey{frames[k], j});
        if (record == detected_corners.end()) continue;
        Eigen::Vector4d estimate;
        if (estimateIntrinsicsFromGridRows(record->second, *pattern, width, height, estimate,
                                           min_corners, pose_ransac_options)) {
          done[j] = true;
          initFromPinhole(calib.camera_models[j], estimate);
          break;
        }
      }
    }

    // Second attempt, for cameras still without an estimate: all scanned images with at least 9
    // corners go to the pinhole estimator together. Here failure is an error, since no further
    // method follows.
    for (std::size_t i = 0; i < num_cams; ++i) {
      if (done[i]) continue;
      std::vector<std::reference_wrapper<const CalibCornerData>> images;
      for (std::size_t k = 0; k < frames.size(); k += stride) {
        const auto record = detected_corners.find(ImageKey{frames[k], i});
        if (record != detected_corners.end() &&
            record->second.corners.size() > kMinPinholeCorners) {
          // Holds references into detected_corners, so that map must not change until the estimate
          // is done.
          images.push_back(std::cref(record->second));
        }
      }
      if (images.empty()) {
        throwCalibrationError("No corners detected in camera #%zu, cannot initialize.", i);
      }
      Eigen::Vector4d estimate;
      if (!estimatePinholeFromCorners(images, *pattern, width, height, estimate)) {
        throwCalibrationError("Failed to initialize pinhole model");
      }
      done[i] = true;
      std::cout << "Initialized camera " << i
                << " with pinhole model. You should set pinhole model for this camera!"
                << std::endl;
      initFromPinhole(calib.camera_models[i], estimate);
    }
  }

  Calibration<double>& calib = *poses_opt->calib;
  // Applies to base and estimated models alike. A model with more parameters than its active count
  // is initialised again from its pinhole part: a count of 4 on a 6-parameter model triggers this,
  // a negative count does not.
  for (AnyCameraModel& model : calib.camera_models) {
    const int limit = model.active_param_count;
    if (limit >= 0 && model.paramCount() > limit) initFromPinhole(model, pinholePart(model));
  }
  if (verbose) {
    std::cout << "Done camera intrinsics initialization:" << std::endl;
    for (std::size_t j = 0; j < num_cams; ++j) {
      Eigen::VectorXd params;
      calib.camera_models.at(j).getParameters(params);
      std::cout << "Cam " << j << ": " << params.transpose() << std::endl;
    }
  }
  // One size is used for all cameras, and it replaces any sizes copied from the base calibration.
  calib.image_sizes.assign(num_cams, Eigen::Vector2i(width, height));
}

// Places each camera relative to camera 0. It gathers the best shared view of each camera pair,
// then grows a chain from camera 0, adding one camera per pass. It needs the calibration from
// initCamIntrinsics and filled initial_poses.
void CamCalibState::initExtrinsics() {
  std::cout << std::endl;
  if (dataset->get_base_calibration() != nullptr) {
    std::cout << "Using initial extrinsics from base calibration." << std::endl;
    return;
  }
  std::cout << "Estimating initial extrinsics." << std::endl;

  const std::size_t num_cams = dataset->get_camera_count();
  // Null means that the image has no pose or too few inliers, so a weak pose cannot take part in a
  // pair.
  const auto usable = [&](std::int64_t t, std::size_t camera) -> const InitialPoseData* {
    const auto it = initial_poses.find(ImageKey{t, camera});
    if (it == initial_poses.end()) return nullptr;
    return static_cast<std::int32_t>(it->second.num_inliers) >= min_pose_inliers ? &it->second
                                                                                 : nullptr;
  };
  std::map<std::pair<std::size_t, std::size_t>, PairView> pairs;
  for (std::int64_t t : dataset->get_frame_timestamps()) {
    for (std::size_t i = 0; i < num_cams; ++i) {
      const InitialPoseData* first = usable(t, i);
      if (!first) continue;
      for (std::size_t j = i + 1; j < num_cams; ++j) {
        const InitialPoseData* second = usable(t, j);
        if (!second) continue;
        // A pair is only as good as its weaker view: 40 and 25 inliers give a weight of 25.
        const std::int32_t w = static_cast<std::int32_t>(
            std::min(first->num_inliers, second->num_inliers));
        PairView& pair = pairs[{i, j}];
        // The strict comparison keeps the earliest frame among equals. After a weight of 25, a
        // frame with 28 takes over, and a later 28 changes nothing.
        if (pair.weight < w) pair = PairView{w, t};
      }
    }
  }

  AlignedVector<util::SE3>& T_i_c = poses_opt->calib->T_i_c;
  std::vector<bool> done(num_cams, false);
  // Camera 0 defines the reference frame, so its extrinsic is the identity and the chain starts
  // there.
  done[0] = true;
  T_i_c[0] = util::SE3();
  std::size_t last = 0;
  // The best pair between a remaining camera and `chained`; false when there is none.
  const auto bestPair = [&](std::size_t chained, std::int64_t& best, std::size_t& pick,
                            std::int64_t& time_ns) {
    bool found = false;
    for (std::size_t i = 0; i < num_cams; ++i) {
      if (done[i]) continue;
      // Pairs are stored with the lower index first, so the lookup has to sort the two cameras as
      // well.
      const auto pair = pairs.find({std::min(i, chained), std::max(i, chained)});
      // best comes in from the caller and only a larger weight beats it, which lets one search
      // continue over several chained cameras. Among equal weights the lowest camera index wins.
      if (pair != pairs.end() && pair->second.weight > best) {
        best = pair->second.weight;
        pick = i;
        time_ns = pair->second.time_ns;
        found = true;
      }
    }
    return found;
  };
  for (std::size_t pass = 1; pass < num_cams; ++pass) {
    // Starting at -1 means that any recorded pair beats the initial value.
    std::int64_t best = -1, time_ns = 0;
    std::size_t pick = 0, from = last;
    if (!bestPair(last, best, pick, time_ns)) {
      // The camera added last shares no view with a remaining one: continue the chain from the
      // best pair of any camera chained so far.
      bool found = false;
      for (std::size_t c = 0; c < num_cams; ++c) {
        // best carries over between these calls, so bestPair succeeds only on an improvement, and
        // from ends up at the chained camera with the strongest link.
        if (done[c] && bestPair(c, best, pick, time_ns)) {
          from = c;
          found = true;
        }
      }
      // No remaining camera has a link to the chain, and later passes could not find one either.
      if (!found) break;
    }
    // Both lookups succeed because the pair was recorded at a frame where both cameras had a
    // usable pose.
    const util::SE3& T_p_from = initial_poses.at(ImageKey{time_ns, from}).T_a_c;
    const util::SE3& T_p_pick = initial_poses.at(ImageKey{time_ns, pick}).T_a_c;
    // Reads from right to left: from the picked camera to the board, from the board to the chained
    // camera, then from there to the reference frame. The board cancels out because both poses
    // belong to the same instant.
    T_i_c[pick] = T_i_c[from] * T_p_from.inverse() * T_p_pick;
    done[pick] = true;
    last = pick;
  }
  for (std::size_t i = 0; i < num_cams; ++i) {
    if (!done[i]) {
      std::cerr << "Quorlis WARN: camera " << i
                << " never saw the target together with another camera; its extrinsic stays "
                   "the identity.\n";
    }
  }
  if (verbose) {
    std::cout << "Done camera extrinsics initialization:" << std::endl;
    for (std::size_t i = 0; i < num_cams; ++i) {
      std::cout << "T_c0_c" << i << ":\n" << T_i_c[i].matrix() << std::endl;
    }
  }
}

}  // namespace rigcal

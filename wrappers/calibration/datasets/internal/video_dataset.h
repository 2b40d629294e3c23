#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_VIDEO_DATASET_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_VIDEO_DATASET_H

#include <memory>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace quorlis {
namespace calibration {

// The dataset of one video file (see loadCalibrationDataset).
std::shared_ptr<rigcal::VioDataset> loadVideoDataset(const rigcal::LoadDatasetArgs& args);

}  // namespace calibration
}  // namespace quorlis

#endif

#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_JSONL_DATASET_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_JSONL_DATASET_H

#include <memory>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace quorlis {
namespace calibration {

// The dataset of a recording folder (see loadCalibrationDataset).
std::shared_ptr<rigcal::VioDataset> load_jsonl(const rigcal::LoadDatasetArgs& args);

}  // namespace calibration
}  // namespace quorlis

#endif

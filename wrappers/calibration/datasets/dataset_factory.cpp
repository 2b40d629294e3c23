/*
 * Routes a calibration input to one of two loaders; a path that isVideoFile rejects, even a
 * missing one, goes to the recording-folder loader, which reports the failure.
 */
#include "wrappers/calibration/datasets/dataset_factory.h"

#include "wrappers/calibration/core/paths.h"
#include "wrappers/calibration/datasets/internal/jsonl_dataset.h"
#include "wrappers/calibration/datasets/internal/video_dataset.h"

namespace quorlis {
namespace calibration {

std::shared_ptr<rigcal::VioDataset> loadCalibrationDataset(const rigcal::LoadDatasetArgs& args) {
  if (isVideoFile(args.dataset_path)) return loadVideoDataset(args);
  return load_jsonl(args);
}

}  // namespace calibration
}  // namespace quorlis

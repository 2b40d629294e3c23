#ifndef QUORLIS_MESH_DENSE_RECONSTRUCTION_H
#define QUORLIS_MESH_DENSE_RECONSTRUCTION_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "parameters/parameters.h"
#include "quorlis/mapping.h"
#include "util/allocator.h"

namespace mapping {

class MeshBuilder;
struct MeshData;

// Meshes the key frames of the SLAM map on its own thread ("dense reconstruction"). Every mapper
// output reaches it through the output hook; while a run is in progress further outputs are
// skipped, so each run meshes the whole map as it was when the run was queued. With
// `meshTexturing` it keeps its own copy of every new key frame's colour image, because the mapper
// output builder may release the images of published key frames. Destroying it joins the thread
// and, with `meshObjPath` set, writes the latest mesh there.
//
// Parameters (SLAM group, borrowed for the module's life): denseReconstructionEnabled,
// meshTexturing, meshObjPath and those of the mesh builder.
//
// Errors of a run (the builder's, or a pool whose 100 meshes are all still held elsewhere) are
// written as one "Quorlis ERROR: " line; the batch is dropped, the latest mesh stays. Errors of
// the final save are written the same way.
class DenseReconstruction {
 public:
  // Null when denseReconstructionEnabled is off; otherwise the module with its thread running.
  static std::unique_ptr<DenseReconstruction> create(const odometry::SlamParameters& parameters);

  virtual ~DenseReconstruction();

  // Replaces the pending batch by all key frames of the output's map, putting kept colour images
  // back into their frame sets first.
  virtual void addKeyFrames(const std::shared_ptr<const quorlis::mapping::MapperOutput>& output);
  // Keeps a deep copy of the key frame's colour frame (once per key frame). Throws
  // "Quorlis error: x:1502" for a key frame without a colour frame.
  virtual void keepKeyFrameImage(const quorlis::mapping::KeyFrame& keyFrame);
  // The last finished mesh; null before the first run ends.
  virtual std::shared_ptr<const MeshData> latestMesh();
  // A batch is waiting or being meshed.
  virtual bool isBusy();
  // Returns once no batch is waiting or being meshed, checking every 20 ms.
  virtual void waitUntilIdle();

  // The hook that the SLAM core installs as the mapper output builder's direct callback: keeps
  // the newest key frame's image (with texturing), skips the output while a run is in progress
  // (a final output with meshObjPath set waits instead) and queues the map for meshing. It refers
  // to this module, which must outlive every call of it.
  std::function<void(std::shared_ptr<const quorlis::mapping::MapperOutput>)> outputHook();

 protected:
  explicit DenseReconstruction(const odometry::SlamParameters& parameters);

 private:
  void run();
  // Meshes the pending batch into a pooled record, which becomes the latest mesh.
  void meshBatch();
  // Reports why a run failed and forgets its batch; the latest mesh stays.
  void dropBatch(const char* reason);
  void saveLatestMesh();

  const odometry::SlamParameters* parameters_;
  bool stopRequested_ = false;
  std::vector<quorlis::mapping::KeyFrame> pendingKeyFrames_;
  std::map<std::int64_t, std::shared_ptr<const quorlis::mapping::Frame>> keptFrames_;
  std::unique_ptr<MeshBuilder> meshBuilder_;
  util::Allocator<MeshData> meshPool_;
  std::shared_ptr<MeshData> currentMesh_;
  std::shared_ptr<MeshData> latestMesh_;
  std::thread worker_;
  std::mutex mutex_;
};

}  // namespace mapping

#endif

/*
 * Builds the engine's map output objects from numpy arrays and plain values. Python assembles them
 * from the bottom up: point clouds, meshes, cameras and frames first, then key frames, a map and
 * finally a mapper output, the later ones holding shared pointers to the parts they were given.
 * Position, normal and index arrays pass through `rowsOf`, where None and an empty (0, 3) array
 * both end as an empty list.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "mesh/mesh_data.h"
#include "python/configuration_yaml.h"
#include "quorlis/mapping.h"
#include "tests/python/testing_module.h"
#include "tests/slam/outputs/mapping_object_factory.h"

// Mapping objects made with the map output's own implementations (the frame set, point cloud
// and mesh classes that SLAM hands out), from values given by the tests.
namespace testing_module {
namespace {

using quorlis::mapping::Frame;

// The rows of an (N, 3) array of `T`, or none for None.
template <class T>
std::vector<std::array<T, 3>> rowsOf(
    const std::optional<py::array_t<T, py::array::c_style | py::array::forcecast>>& array) {
  // The `c_style | forcecast` flags of the parameter type make pybind11 convert the input
  // beforehand, so float64 positions arrive here as packed float32.
  std::vector<std::array<T, 3>> rows;
  if (!array) return rows;
  // The dimension count is tested first, so `shape(1)` is not asked of a one-dimensional array. An
  // array of shape (0,) is rejected, whereas (0, 3) passes and gives no rows.
  if (array->ndim() != 2 || array->shape(1) != 3) throw std::invalid_argument("expected (N, 3)");
  auto values = array->template unchecked<2>();
  for (py::ssize_t i = 0; i < values.shape(0); ++i)
    rows.push_back({values(i, 0), values(i, 1), values(i, 2)});
  return rows;
}

using FloatRows = std::optional<py::array_t<float, py::array::c_style | py::array::forcecast>>;
using IndexRows =
    std::optional<py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>>;

// Colours: uint8 of shape (N,) for grey, (N, 3) for RGB.
std::shared_ptr<quorlis::mapping::PointCloud> makePointCloud(
    const FloatRows& positions, const FloatRows& normals,
    const std::optional<py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>>&
        colors) {
  auto cloud = std::make_shared<PointCloudData>();
  for (const auto& p : rowsOf(positions)) cloud->points.emplace_back(p[0], p[1], p[2]);
  for (const auto& n : rowsOf(normals)) cloud->normals.emplace_back(n[0], n[1], n[2]);
  if (colors) {
    const auto* bytes = colors->data();
    if (colors->ndim() == 1) {
      for (py::ssize_t i = 0; i < colors->shape(0); ++i) cloud->colors.pushByte(bytes[i]);
    } else {
      for (py::ssize_t i = 0; i < colors->shape(0); ++i) {
        // Red goes to the lowest byte and blue to the third: (255, 128, 0) gives 255 + 128 * 256 =
        // 33023. The index relies on the packed rows that c_style ensures, so row 2 starts at byte
        // 6.
        cloud->colors.pushRgb(bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16);
      }
    }
  }
  return mapping_fixtures::pointCloudOf(std::move(cloud));
}

std::shared_ptr<quorlis::mapping::Mesh> makeMesh(const FloatRows& positions,
                                                 const FloatRows& normals, const IndexRows& faces,
                                                 const IndexRows& normalIndices) {
  // `rowsOf` deduces its element type from the argument, so positions and normals become float
  // rows and the two index arrays uint32 rows. An argument left as None gives an empty list.
  auto mesh = std::make_shared<mapping::MeshData>();
  mesh->positions = rowsOf(positions);
  mesh->normals = rowsOf(normals);
  mesh->triangles = rowsOf(faces);
  mesh->normalIndices = rowsOf(normalIndices);
  return mapping_fixtures::meshOf(std::move(mesh));
}

// A pinhole camera, or a Brown-Conrady one with these coefficients (k1, k2, p1, p2, k3).
std::shared_ptr<const quorlis::Camera> makeCamera(double focalLength, int width, int height,
                                                  const std::vector<double>& distortion) {
  tracker::CameraDescription description;
  description.focalLengthX = focalLength;
  description.focalLengthY = focalLength;
  // Dividing by 2.0 keeps the half pixel of odd sizes: a width of 641 gives 320.5, where integer
  // division would give 320.
  description.principalPointX = width / 2.0;
  description.principalPointY = height / 2.0;
  description.kind = distortion.empty() ? tracker::CameraModelKind::PINHOLE
                                        : tracker::CameraModelKind::BROWN_CONRADY;
  description.distortionCoefficients = distortion;
  // Pads the Brown-Conrady list with zeros to eight entries: (k1, k2, p1, p2, k3) keeps its five
  // values and gains three zeros. A pinhole has none, by the same test that chose its kind.
  description.distortionCoefficients.resize(distortion.empty() ? 0 : 8, 0.0);
  return std::make_shared<tracker::PublicCamera>(tracker::createCamera(description, width, height));
}

// Features as (id, pixel, world position) triples.
using FeatureTriple = std::tuple<std::int64_t, quorlis::PixelCoordinates, quorlis::Vector3d>;

std::shared_ptr<Frame> makeFrame(std::shared_ptr<const quorlis::Camera> camera,
                                 const quorlis::Pose& pose, const quorlis::Vector3d& velocity,
                                 std::shared_ptr<quorlis::Bitmap> image, double depthScale,
                                 const std::vector<FeatureTriple>& sparseFeatures,
                                 const std::vector<quorlis::mapping::VisualMarker>& visualMarkers) {
  // The braces fill the frame by position, so this list depends on the order of the members in
  // `Frame`. `sparseFeatures` gets its entries only in the loop below.
  auto frame = std::make_shared<Frame>(
      Frame{{pose, velocity, std::move(camera)}, std::move(image), depthScale, {}, visualMarkers});
  for (const auto& [id, pixel, position] : sparseFeatures) {
    frame->sparseFeatures.push_back({id, pixel, position, 0});
  }
  return frame;
}

quorlis::mapping::VisualMarker makeVisualMarker(
    std::int32_t id, float size, const quorlis::PixelCoordinates& center,
    const std::array<quorlis::PixelCoordinates, 4>& corners, bool hasPose,
    const quorlis::Pose& pose) {
  // The pose is stored whether or not `hasPose` is true, so Python has to pass one even for a
  // marker without a pose.
  return {id, size, center, corners, hasPose, pose};
}

}  // namespace

void registerMappingObjects(py::module_& module) {
  using namespace quorlis::mapping;
  // pybind11 turns default values into Python objects while `def` runs, not at the first call. The
  // Vector3d defaults below therefore need their class registered before this function is entered.
  module.def("makePointCloud", &makePointCloud,
             "A key-frame point cloud; colours uint8 (N,) for grey or (N, 3) for RGB.",
             py::arg("positions"), py::arg("normals") = py::none(), py::arg("colors") = py::none());
  module.def("makeMesh", &makeMesh, "A dense-reconstruction mesh.", py::arg("positions"),
             py::arg("normals") = py::none(), py::arg("faces") = py::none(),
             py::arg("normalIndices") = py::none());
  module.def(
      "makeCamera",
      [](double focalLength, int width, int height, const std::vector<double>& distortion) {
        // Only const is dropped; the new pointer shares ownership with the old one.
        // `makeMappingFrame` takes the camera as the same non-const pointer type, and `makeFrame`
        // adds const again.
        return std::const_pointer_cast<quorlis::Camera>(
            makeCamera(focalLength, width, height, distortion));
      },
      "An engine camera model centred in the image: pinhole, or Brown-Conrady with (k1, k2, p1, "
      "p2, k3).",
      py::arg("focalLength"), py::arg("width"), py::arg("height"),
      py::arg("distortion") = std::vector<double>());
  module.def(
      "makeMappingFrame",
      [](std::shared_ptr<quorlis::Camera> camera, const quorlis::Pose& pose,
         const quorlis::Vector3d& velocity, std::shared_ptr<quorlis::Bitmap> image,
         double depthScale, const std::vector<FeatureTriple>& sparseFeatures,
         const std::vector<VisualMarker>& visualMarkers) {
        return makeFrame(camera, pose, velocity, image, depthScale, sparseFeatures, visualMarkers);
      },
      "A mapping frame; features as (id, pixel, world position) triples.", py::arg("camera"),
      py::arg("pose"), py::arg("velocity") = quorlis::Vector3d{}, py::arg("image") = nullptr,
      py::arg("depthScale") = -1.0, py::arg("sparseFeatures") = std::vector<FeatureTriple>(),
      py::arg("visualMarkers") = std::vector<VisualMarker>());
  module.def("makeVisualMarker", &makeVisualMarker, "A visual marker record.", py::arg("id"),
             py::arg("size"), py::arg("center"), py::arg("corners"), py::arg("hasPose"),
             py::arg("pose"));
  module.def("makeFrameSet", &mapping_fixtures::frameSetOf, "A frame set with caches of its own.",
             py::arg("primary") = nullptr, py::arg("secondary") = nullptr, py::arg("rgb") = nullptr,
             py::arg("depth") = nullptr, py::arg("depthRegistered") = false);
  module.def(
      "makeKeyFrame",
      [](std::int64_t id, std::shared_ptr<FrameSet> frameSet, std::shared_ptr<PointCloud> cloud,
         const quorlis::Vector3d& angularVelocity) {
        // When left out, the frame set and the point cloud arrive as null pointers, so a key frame
        // can be made from an id alone.
        return std::make_shared<KeyFrame>(KeyFrame{id, frameSet, cloud, angularVelocity});
      },
      "A key frame.", py::arg("id"), py::arg("frameSet") = nullptr, py::arg("pointCloud") = nullptr,
      py::arg("angularVelocity") = quorlis::Vector3d{});
  module.def(
      "makeMap",
      [](const std::vector<std::shared_ptr<KeyFrame>>& keyFrames,
         const std::map<std::int64_t, quorlis::Vector3d>& mapPoints) {
        auto map = std::make_shared<Map>();
        // Keyed by the key frame's own id, whatever its place in the list. Of two key frames with
        // id 7 the later replaces the earlier, so the map can have fewer entries than the list.
        // The key frames are shared, not copied.
        for (const auto& keyFrame : keyFrames) map->keyFrames[keyFrame->id] = keyFrame;
        map->mapPoints = mapPoints;
        return map;
      },
      "A map of these key frames (by their ids) and map points.", py::arg("keyFrames"),
      py::arg("mapPoints"));
  module.def(
      "makeMapperOutput",
      [](std::shared_ptr<Map> map, const std::vector<std::int64_t>& updatedKeyFrames,
         const std::vector<std::int64_t>& updatedMapPoints, std::shared_ptr<Mesh> mesh,
         bool finalMap) {
        // The id lists are stored as given and not looked up in `map`, so an output may name ids
        // that the map does not hold.
        return std::make_shared<MapperOutput>(
            MapperOutput{map, updatedKeyFrames, updatedMapPoints, mesh, finalMap});
      },
      "A mapper output.", py::arg("map"), py::arg("updatedKeyFrames"), py::arg("updatedMapPoints"),
      py::arg("mesh") = nullptr, py::arg("finalMap") = false);
  module.def("configurationYaml", &bindings::configurationYaml,
             "The configuration text that Replay makes of a dict.", py::arg("configuration"));
}

}  // namespace testing_module

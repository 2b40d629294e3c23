/*
 * Gives Python access to SLAM results through shared pointers, copies and views. A MapperOutput
 * leads to its Map, the Map to KeyFrames, and those to a FrameSet with its Frames. These steps
 * pass shared pointers, so an object that a program keeps stays alive without the one it was read
 * from. Mesh and point cloud data leave through copyRows as independent arrays, while a frame's
 * features and markers point into the frame and keep it alive. registerMapping has to run before
 * the first of these objects is converted to Python.
 */
#include "quorlis/mapping.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "python/registration.h"
#include "python/value_access.h"
#include "quorlis/bitmap.h"

// The classes of the submodule `mapping`: read-only windows on the map that SLAM hands to the
// mapper callback. The engine shares every object as a pointer to const and never changes it
// afterwards; nothing here writes to them, and the views handed out refuse assignments.
namespace bindings {
namespace {

using quorlis::mapping::FrameSet;
using quorlis::mapping::Mesh;
using quorlis::mapping::PointCloud;

// Where users read how to turn on the AprilTag detection.
constexpr const char* kAprilTagDocument =
    "https://github.com/quorlis/quorlis/blob/main/docs/april_tags.md";

// The Python object of an engine object shared as a pointer to const; None for a null pointer.
template <class T>
std::shared_ptr<T> shared(const std::shared_ptr<const T>& object) {
  return std::const_pointer_cast<T>(object);
}

// A new (rows, 3) array holding a copy of `rows` packed triples at `data`, copied once. Without
// data the array has no rows: the engine gives none when the optional attribute is missing.
template <class Element>
py::array_t<Element> copyRows(const Element* data, std::size_t rows) {
  // A count can be nonzero while the attribute is missing: a cloud of 1000 points without normals
  // passes a null pointer and rows = 1000. Setting rows to 0 gives shape (0, 3) instead of 1000
  // rows of uninitialised memory.
  if (data == nullptr) rows = 0;
  // The array allocates and owns its memory, so it can outlive the mesh or cloud, and writing to
  // it in Python does not reach the engine. Its dtype follows from Element, which is deduced from
  // the pointer the getter returns.
  py::array_t<Element> array({rows, std::size_t{3}});
  if (rows > 0) {
    // The new array is C-contiguous, so a flat copy fills it row by row. With rows = 2, six
    // elements are copied and data[3] becomes array[1][0]. The source must hold rows * 3 elements
    // without gaps.
    std::copy(data, data + rows * 3, static_cast<Element*>(array.mutable_data()));
  }
  return array;
}

// Vertices, normals and faces have separate counts, so row i of the normals need not belong to
// vertex i. The two index arrays make the connection: row f of getFaceVertices and row f of
// getFaceNormals describe the same face.
void registerMesh(py::module_& module) {
  py::class_<Mesh, std::shared_ptr<Mesh>> mesh(
      module, "Mesh", "A generic 3D mesh with a few optional properties (e.g., normals).");
  mesh.def("empty", &Mesh::empty, "True when mesh has no vertices");
  mesh.def("vertexCount", &Mesh::vertexCount, "Number of vertices (N)");
  mesh.def("normalCount", &Mesh::normalCount, "Number of normals (M)");
  mesh.def("faceCount", &Mesh::faceCount, "Number of faces (L)");
  mesh.def("hasNormals", &Mesh::hasNormals, "True when mesh has normal data");
  mesh.def(
      "getPositionData",
      [](const Mesh& m) { return copyRows(m.getPositionData(), m.vertexCount()); },
      "A numpy array of size Nx3 that contains all vertex positions");
  mesh.def(
      "getNormalData", [](const Mesh& m) { return copyRows(m.getNormalData(), m.normalCount()); },
      "A numpy array of size Mx3 that contains all vertex normals if they exist");
  mesh.def(
      "getFaceVertices", [](const Mesh& m) { return copyRows(m.getFaceVertices(), m.faceCount()); },
      "A numpy array of size Lx3 that contains all face vertex indices.");
  // The row count is faceCount, not normalCount, because there is one index triple per face. If
  // the engine has no normal indices and returns null, the result has shape (0, 3) even though the
  // mesh has faces.
  mesh.def(
      "getFaceNormals", [](const Mesh& m) { return copyRows(m.getFaceNormals(), m.faceCount()); },
      "A numpy array of size Lx3 that contains all face normals indices if they exist");
}

// The three array getters use the same size(), so row i of positions, normals and colors describes
// the same point. A missing attribute gives zero rows instead of N, so callers should check
// hasNormals or hasColors before combining the arrays by row.
void registerPointCloud(py::module_& module) {
  py::class_<PointCloud, std::shared_ptr<PointCloud>> cloud(
      module, "PointCloud", "Point cloud with position, and optional point normal and color data");
  cloud.def("size", &PointCloud::size, "Number of points");
  cloud.def("empty", &PointCloud::empty, "True when point cloud has no points");
  cloud.def("hasNormals", &PointCloud::hasNormals, "True when point cloud has normal data");
  cloud.def("hasColors", &PointCloud::hasColors, "True when point cloud has color data");
  // The single-point getters cost one call from Python per point. To go through a whole cloud, the
  // array getters below do the copy in one call.
  cloud.def("getPosition", &PointCloud::getPosition, "Get position of a single point");
  cloud.def("getNormal", &PointCloud::getNormal,
            "Get normal of a single point. Check first that normal data exists for this point "
            "cloud");
  cloud.def("getRGB24", &PointCloud::getRGB24,
            "Get color of a single point. Check first that color data exists for this point "
            "cloud");
  cloud.def(
      "getPositionData",
      [](const PointCloud& c) { return copyRows(c.getPositionData(), c.size()); },
      "A numpy array of size Nx3 that contains all point positions");
  cloud.def(
      "getNormalData", [](const PointCloud& c) { return copyRows(c.getNormalData(), c.size()); },
      "A numpy array of size Nx3 that contains all point normals if they exist");
  cloud.def(
      "getRGB24Data", [](const PointCloud& c) { return copyRows(c.getRGB24Data(), c.size()); },
      "A numpy array of size Nx3 that contains all point colors if they exist");
}

// A view of `value`, a record inside the engine object behind `parent`: it keeps the parent
// alive, and its setters refuse assignments.
template <class T>
py::object view(const T& value, py::handle parent) {
  // Passing the address with reference_internal makes the Python object point at the record
  // itself. The record must therefore be stored inside the object that parent wraps: a local copy
  // would be gone once the caller returns, and keeping the parent alive would not help.
  return py::cast(&value, py::return_value_policy::reference_internal, parent);
}

void registerMapperOutput(py::module_& module) {
  using quorlis::mapping::MapperOutput;
  py::class_<MapperOutput, std::shared_ptr<MapperOutput>> output(module, "MapperOutput",
                                                                 "Main mapping output structure");
  output.def_property_readonly(
      "map", [](const MapperOutput& o) { return shared(o.map); }, "The current :class:`.Map`");
  // The lambda returns the ids by value, so Python gets its own list and changes to it do not
  // reach the output. Deleted ids are listed too, so an id found here may have no entry in
  // map.keyFrames; the same holds for updatedMapPoints and map.mapPoints.
  output.def_property_readonly(
      "updatedKeyFrames", [](const MapperOutput& o) { return o.updatedKeyFrames; },
      "List of ``int``. Key frame ids that were updated (created, modified or deleted) since the "
      "last callback");
  output.def_property_readonly(
      "updatedMapPoints", [](const MapperOutput& o) { return o.updatedMapPoints; },
      "List of ``int``. Map points ids that were updated (created, modified or deleted) since the "
      "last callback");
  // The mesh is optional and goes through objectOrNone, so a program must be ready for None here.
  // The map above is handed over without that step.
  output.def_property_readonly(
      "mesh", [](const MapperOutput& o) { return objectOrNone(shared(o.mesh)); },
      ":class:`.Mesh` (Optional) dense reconstruction of the map.");
  output.def_readonly("finalMap", &MapperOutput::finalMap,
                      "A ``bool`` that indicates the map is now final and won't be updated any "
                      "longer. This is true the when the program exits.");
}

// Both properties build a new dictionary on every read, in time proportional to the size of the
// map. A Python loop should read the property once and keep the result, and adding or removing
// entries in it leaves the engine's map unchanged.
void registerMap(py::module_& module) {
  using quorlis::mapping::Map;
  py::class_<Map, std::shared_ptr<Map>> map(module, "Map", "A map generated by SLAM");
  // Both dictionaries are filled in ascending id order, the order of the engine's maps.
  map.def_property_readonly(
      "keyFrames",
      [](const Map& m) {
        py::typing::Dict<std::int64_t, quorlis::mapping::KeyFrame> keyFrames;
        // The values share the engine's key frames instead of copying them. Keeping one value, or
        // the whole dictionary, keeps those key frames alive even after the Map itself is gone,
        // together with the frame sets and images they hold.
        for (const auto& [id, keyFrame] : m.keyFrames) keyFrames[py::int_(id)] = shared(keyFrame);
        return keyFrames;
      },
      "Dictionary where key is key frame id (``int``) and value is :class:`.KeyFrame`. All key "
      "frames belonging to this map. Contains the entire map from start to this moment.");
  map.def_property_readonly(
      "mapPoints",
      [](const Map& m) {
        py::typing::Dict<std::int64_t, quorlis::Vector3d> mapPoints;
        // Positions are copied one by one, unlike the key frames above, so a kept dictionary or
        // point does not hold on to the map.
        for (const auto& [id, position] : m.mapPoints)
          mapPoints[py::int_(id)] = copyToPython(position);
        return mapPoints;
      },
      "Dictionary where key is map point id (``int``) and value is :class:`.Vector3d`. All sparse "
      "map points currently in the map.");
}

void registerKeyFrame(py::module_& module) {
  using quorlis::mapping::KeyFrame;
  py::class_<KeyFrame, std::shared_ptr<KeyFrame>> keyFrame(module, "KeyFrame", "A SLAM KeyFrame");
  keyFrame.def_readonly("id", &KeyFrame::id, "``int`` Unique identifier for this key frame");
  keyFrame.def_property_readonly(
      "frameSet", [](const KeyFrame& k) { return shared(k.frameSet); },
      ":class:`.FrameSet` Cameras for this key frame");
  // A key frame may come without a point cloud, which reads as None. The cloud has its own shared
  // ownership, so keeping it does not keep the key frame.
  keyFrame.def_property_readonly(
      "pointCloud", [](const KeyFrame& k) { return objectOrNone(shared(k.pointCloud)); },
      ":class:`.PointCloud` Point cloud for this key frame in primary frame coordinates");
  defineCopiedField<&KeyFrame::angularVelocity>(
      keyFrame, "angularVelocity",
      ":class:`.Vector3d` Instantaneous angular velocity vector in SI units (rad/s)");
}

void registerFrameSet(py::module_& module) {
  using quorlis::mapping::Frame;
  // The frame arguments convert None to a null frame, which the engine refuses with its error.
  py::class_<FrameSet, std::shared_ptr<FrameSet>> frameSet(
      module, "FrameSet", "A set of camera frames from multiple cameras at a moment of time.");
  // The lambda takes a pointer to non-const because that is the holder type Frame is registered
  // with; it converts to a pointer to const for the engine. If the engine returns the input frame
  // itself, pybind11 finds the existing Python object for that address, so the result is the same
  // object as the argument.
  frameSet.def(
      "getUndistortedFrame",
      [](const FrameSet& set, const std::shared_ptr<Frame>& frame) {
        return shared(set.getUndistortedFrame(frame));
      },
      "Returns an undistorted version of the input frame (i.e., with camera model = undistorted "
      "pinhole). If the input frame is not distorted, returns the input frame.");
  frameSet.def(
      "getAlignedDepthFrame",
      [](const FrameSet& set, const std::shared_ptr<Frame>& target) {
        return shared(set.getAlignedDepthFrame(target));
      },
      "Compute the depth map at the camera pose of the input frame (for example rgbFrame). If "
      "depthFrame is already aligned to the the input camera, returns depthFrame.");
  // The four cameras are optional, and one that the set lacks reads as None. Check for that before
  // passing one of them to the two methods above.
  frameSet.def_property_readonly(
      "primaryFrame", [](const FrameSet& s) { return objectOrNone(shared(s.primaryFrame)); },
      ":class:`.Frame` The primary camera");
  frameSet.def_property_readonly(
      "secondaryFrame", [](const FrameSet& s) { return objectOrNone(shared(s.secondaryFrame)); },
      ":class:`.Frame` The secondary camera");
  frameSet.def_property_readonly(
      "rgbFrame", [](const FrameSet& s) { return objectOrNone(shared(s.rgbFrame)); },
      ":class:`.Frame` The RGB camera");
  frameSet.def_property_readonly(
      "depthFrame", [](const FrameSet& s) { return objectOrNone(shared(s.depthFrame)); },
      ":class:`.Frame` The depth camera");
}

// This is mapping::Frame, a different C++ type from the Frame registered in the main module. The
// two share a Python name without conflict because they belong to different modules, but one is
// not accepted where the other is expected.
void registerFrame(py::module_& module) {
  using quorlis::mapping::Frame;
  py::class_<Frame, std::shared_ptr<Frame>> frame(
      module, "Frame", "A single camera frame with a pose and bitmap image");
  // The camera pose and the map's points are copies: applications keep them, and a view would
  // keep the frame or the map, and with them the images, which are buffers of the engine's
  // frame input. The features and markers are views that keep the frame alive (their setters
  // and the vector's changes are refused), and say so.
  defineCopiedField<&Frame::cameraPose>(frame, "cameraPose",
                                        ":class:`.CameraPose` for this frame");
  frame.def_property_readonly(
      "image", [](const Frame& f) { return objectOrNone(f.image); },
      ":class:`.Bitmap` Image data if it exists. The bitmap is one of the engine's frame "
      "buffers: while it, or the frame, frame set or key frame that carries it, is kept, the "
      "engine has one buffer fewer for new frames. Keep ``toArray()`` of it instead.");
  frame.def_readonly("depthScale", &Frame::depthScale,
                     "``float`` Scale of depth image, for non-depth images this is -1.0");
  frame.def_readonly("sparseFeatures", &Frame::sparseFeatures,
                     "List of :class:`.FeaturePoint`. 2D-to-3D sparse feature matches in this "
                     "frame. Empty if not available for this frame type, e.g., depth frames. A "
                     "view that keeps the frame and its image: keep "
                     "``FeaturePointVector(frame.sparseFeatures)`` instead.");
  // The getter takes the Python object instead of a const Frame&, because view needs that object
  // as the parent to keep alive.
  frame.def_property_readonly(
      "visualMarkers",
      [](py::handle self) {
        // The cast to a reference gives the frame inside self, not a copy. The views made below
        // point into its visualMarkers, so they would dangle if f were a local copy.
        const Frame& f = self.cast<const Frame&>();
        py::typing::List<quorlis::mapping::VisualMarker> markers;
        // The loop variable has to stay a reference, since view stores its address. With two
        // markers the list holds two views, each tied to the frame on its own: dropping the list
        // and keeping one marker still keeps the frame and its image.
        for (const auto& marker : f.visualMarkers) markers.append(view(marker, self));
        return markers;
      },
      "List of :class:`.VisualMarker`. Visual Markers detected in this frame. Only April Tags are "
      "supported currently. Always empty if April Tag detection is not enabled. Each marker is a "
      "view that keeps the frame and its image: keep its ``pose``, ``center`` and ``corners``, "
      "which are copies.");
}

void registerVisualMarker(py::module_& module) {
  using quorlis::mapping::VisualMarker;
  // The text is put together at run time and the string ends with this function. That is enough,
  // because pybind11 copies the doc of a class while creating the type.
  const std::string doc =
      std::string(
          "A visual marker observation in a frame. Only April Tags are supported "
          "currently. To enable April Tag detection in the SDK, see ") +
      kAprilTagDocument;
  // No shared_ptr holder is named, unlike the other classes here, because markers are elements
  // stored inside a frame and have no ownership of their own. Python objects for them come from
  // view and refer to the frame's memory.
  py::class_<VisualMarker> marker(module, "VisualMarker", doc.c_str());
  marker.def_readonly("id", &VisualMarker::id, "``int`` Visual marker ID");
  marker.def_readonly("size", &VisualMarker::size,
                      "``float`` Visual marker size in meters (note: 0 if not available)");
  defineCopiedField<&VisualMarker::center>(
      marker, "center",
      ":class:`.PixelCoordinates` Center of the visual marker in image pixel "
      "coordinates");
  marker.def_property_readonly(
      "corners",
      [](const VisualMarker& m) {
        py::typing::List<quorlis::PixelCoordinates> corners;
        // Appending an lvalue makes pybind11 copy it, so the corners stay valid without the marker
        // or its frame. The order is kept, so corners[2] is the top-right corner.
        for (const quorlis::PixelCoordinates& corner : m.corners) corners.append(corner);
        return corners;
      },
      "List of :class:`.PixelCoordinates`. Corners of the visual marker in image pixel "
      "coordinates. In visual marker coordinate frame: index 0=bottom-left, 1=bottom-right, "
      "2=top-right, 3=top-left");
  // Read this before pose: a marker of unknown size reports an identity pose, which by its values
  // alone looks like a real one.
  marker.def_readonly("hasPose", &VisualMarker::hasPose,
                      "``bool`` Flag that indicates if marker has pose information. Currently "
                      "markers with unknown size don't have pose estimate.");
  defineCopiedField<&VisualMarker::pose>(
      marker, "pose",
      ":class:`.Pose` Camera to visual marker transformation (note: identity if size "
      "is not available). The visual marker's coordinate frame is centered at the "
      "center of the marker, with x-axis to the right, y-axis down, and z-axis into "
      "the tag.");
}

}  // namespace

// The order of these calls is free, although MapperOutput comes before the Map it returns.
// pybind11 looks up argument and result types when a method is called, and by then the whole
// import has finished. A base class or a default argument of a registered type would need its type
// registered first.
void registerMapping(py::module_& mapping) {
  registerMapperOutput(mapping);
  registerMap(mapping);
  registerKeyFrame(mapping);
  registerMesh(mapping);
  registerFrameSet(mapping);
  registerFrame(mapping);
  registerPointCloud(mapping);
  registerVisualMarker(mapping);
}

}  // namespace bindings

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include "python/registration.h"
#include "python/value_access.h"
#include "quorlis/types.h"

namespace bindings {

void registerValueTypes(py::module_& module) {
  using quorlis::PixelCoordinates;
  using quorlis::Pose;
  using quorlis::Quaternion;
  using quorlis::Vector3d;
  using quorlis::Vector3f;
  using quorlis::WgsCoordinates;

  // Default constructors value-initialise, so every field starts at 0.
  py::class_<Vector3d> vector3d(module, "Vector3d",
                                "Vector in R^3. Can represent, e.g., velocity, position or angular "
                                "velocity. Each property is a ``float``.");
  vector3d.def(py::init<>()).def(py::init<double, double, double>());
  defineField(vector3d, "x", &Vector3d::x);
  defineField(vector3d, "y", &Vector3d::y);
  defineField(vector3d, "z", &Vector3d::z);

  py::class_<Vector3f> vector3f(module, "Vector3f", "Vector in R^3. Single precision.");
  vector3f.def(py::init<>()).def(py::init<float, float, float>());
  defineField(vector3f, "x", &Vector3f::x);
  defineField(vector3f, "y", &Vector3f::y);
  defineField(vector3f, "z", &Vector3f::z);

  py::class_<PixelCoordinates> pixel(
      module, "PixelCoordinates",
      "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).");
  pixel.def(py::init<>()).def(py::init<float, float>());
  defineField(pixel, "x", &PixelCoordinates::x);
  defineField(pixel, "y", &PixelCoordinates::y);

  // Made only by native code: no constructor. The scalar part comes first in Python.
  py::class_<Quaternion> quaternion(module, "Quaternion",
                                    "Quaternion representation of a rotation. Hamilton "
                                    "convention. Each property is a ``float``.");
  defineField(quaternion, "w", &Quaternion::w);
  defineField(quaternion, "x", &Quaternion::x);
  defineField(quaternion, "y", &Quaternion::y);
  defineField(quaternion, "z", &Quaternion::z);

  py::class_<Pose> pose(module, "Pose",
                        "Represents the pose (position & orientation) of a device at a given "
                        "time. This typically corresponds the pose of the IMU (configurable). See "
                        ":class:`.CameraPose` for exact poses of the cameras. ");
  defineField(pose, "time", &Pose::time,
              "``float`` timestamp in seconds, synchronized with device monotonic time (not host)");
  defineField(pose, "position", &Pose::position, ":class:`.Vector3d` position of the IMU / camera");
  defineField(pose, "orientation", &Pose::orientation,
              ":class:`.Quaternion` orientation of the IMU / camera, local-to-world");
  pose.def(
      "asMatrix", [](const Pose& value) { return toArray(value.asMatrix()); },
      "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates");
  pose.def_static("fromMatrix", &Pose::fromMatrix,
                  "Create a pose from a timestamp and 4x4 local-to-world matrix");

  py::class_<WgsCoordinates> wgs(module, "WgsCoordinates");
  wgs.def(py::init<>());
  defineField(wgs, "latitude", &WgsCoordinates::latitude);
  defineField(wgs, "longitude", &WgsCoordinates::longitude);
  defineField(wgs, "altitude", &WgsCoordinates::altitude);
}

void registerFeaturePoints(py::module_& module) {
  using quorlis::FeaturePoint;
  using FeaturePointVector = std::vector<FeaturePoint>;
  using Index = FeaturePointVector::difference_type;

  // Bound before FeaturePoint, so pybind11 makes it local to this module.
  auto vector = py::bind_vector<FeaturePointVector>(module, "FeaturePointVector");
  // Elements read by index or iteration are copies instead of references into the storage, which
  // any change of the vector's length moves or frees. The slice form stays first, as bound.
  py::delattr(vector, "__getitem__");
  vector.def(
      "__getitem__",
      [](const FeaturePointVector& points, const py::slice& slice) {
        std::size_t start = 0, stop = 0, step = 0, length = 0;
        if (!slice.compute(points.size(), &start, &stop, &step, &length)) {
          throw py::error_already_set();
        }
        auto result = std::make_unique<FeaturePointVector>();
        result->reserve(length);
        for (std::size_t i = 0; i < length; ++i, start += step) result->push_back(points[start]);
        return result;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  vector.def("__getitem__", [](const FeaturePointVector& points, Index index) -> FeaturePoint {
    const Index size = static_cast<Index>(points.size());
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error();
    return points[static_cast<std::size_t>(index)];
  });
  vector.attr("__iter__") = py::cpp_function(
      [](const FeaturePointVector& points) {
        return py::make_iterator<py::return_value_policy::copy>(points.begin(), points.end());
      },
      py::name("__iter__"), py::is_method(vector), py::keep_alive<0, 1>());

  // A vector that is a view of an engine record (the features of a mapping frame) refuses every
  // change; vectors that Python owns change as lists do. Each guard passes its arguments on, so
  // its docstring is the changing method's own, signatures first, in place of "(*args, **kwargs)".
  for (const char* name :
       {"__setitem__", "__delitem__", "append", "extend", "insert", "pop", "clear"}) {
    const py::object change = vector.attr(name);
    const std::string doc = py::str(change.attr("__doc__"));
    py::options signatureFromDoc;
    signatureFromDoc.disable_function_signatures();
    vector.attr(name) = py::cpp_function(
        [change, name](py::handle self, py::args arguments, py::kwargs keywords) {
          writableValue<FeaturePointVector>(self, name);
          return change(self, *arguments, **keywords);
        },
        py::name(name), py::is_method(vector), py::doc(doc.c_str()));
  }

  // Every member is read-only, so a FeaturePoint never changes once made.
  py::class_<FeaturePoint> point(module, "FeaturePoint",
                                 "Sparse 3D feature point observed from a certain camera frame.");
  point.def(py::init<>());
  point.def_readonly("id", &FeaturePoint::id,
                     "An ``int`` ID to identify same points in different frames.");
  defineCopiedField<&FeaturePoint::pixelCoordinates>(
      point, "pixelCoordinates",
      ":class:`.PixelCoordinates` of the observation in the camera frame.");
  defineCopiedField<&FeaturePoint::position>(
      point, "position", ":class:`.Vector3d` global position of the feature point.");
}

}  // namespace bindings

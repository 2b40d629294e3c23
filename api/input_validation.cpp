#include "api/input_validation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <tuple>
#include <typeinfo>

#include "util/errors.h"
#include "util/strings.h"

namespace api {
namespace {

constexpr double kSymmetryTolerance = 1e-6;
constexpr double kMaxLatitude = 90.0;
constexpr double kMaxLongitude = 180.0;

// The number as "%f" writes it, cut when long.
std::string quoted(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(std::max(length, 0), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return util::excerpt(text, kQuotedNumberLimit);
}

template <class Number>
void checkNumber(const char* label, Number value, Number largestFinite, Number limit,
                 bool limited) {
  if (!(std::abs(value) <= largestFinite)) {
    util::fail("Got non-finite floating point input `%s` (%s).",
               quoted(static_cast<double>(value)).c_str(), label);
  }
  if (limited && std::abs(value) > limit) {
    util::fail("Got unexpectedly large floating point input `%s` (%s).",
               quoted(static_cast<double>(value)).c_str(), label);
  }
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void checkAll(const char* label, std::initializer_list<double> values, double limit) {
  for (const double value : values) checkInput(label, value, limit);
}

// The refusal of `operation` (null: a build step) for a failure described by `text`.
[[noreturn]] void refuse(const char* operation, const char* text) {
  // A build step's refusal keeps the reader's whole text, as the reader made it.
  if (operation == nullptr) throw std::runtime_error(std::string("Quorlis error: ") + text);
  util::fail("%s (%s).", util::excerpt(text).c_str(), operation);
}

}  // namespace

void checkInput(const char* label, double value, double limit) {
  checkNumber(label, value, DBL_MAX, limit, limit > 0);
}

void checkInput(const char* label, float value, double limit) {
  checkNumber(label, value, FLT_MAX, static_cast<float>(limit), limit > 0);
}

void checkInput(const char* label, const quorlis::Vector3d& value, double limit) {
  checkAll(label, {value.x, value.y, value.z}, limit);
}

void checkInput(const char* label, const quorlis::WgsCoordinates& value, double limit) {
  checkAll(label, {value.latitude, value.longitude, value.altitude}, limit);
  // A latitude of 1000 degrees is no place: converted, it would put the estimate thousands of
  // kilometres away.
  for (const auto& [name, degrees, bound] :
       {std::tuple{"latitude", value.latitude, kMaxLatitude},
        std::tuple{"longitude", value.longitude, kMaxLongitude}}) {
    if (std::abs(degrees) > bound) {
      util::fail("Got %s `%s` outside -%g to %g degrees (%s).", name, quoted(degrees).c_str(),
                 bound, bound, label);
    }
  }
}

void checkInput(const char* label, const quorlis::Quaternion& value, double limit) {
  checkAll(label, {value.x, value.y, value.z, value.w}, limit);
}

void checkInput(const char* label, const quorlis::Pose& value, double limit) {
  checkInput(label, value.time, limit);
  checkInput(label, value.position, limit);
  checkInput(label, value.orientation, limit);
}

void checkInput(const char* label, const quorlis::Matrix3d& value, double limit) {
  for (const auto& row : value) checkAll(label, {row[0], row[1], row[2]}, limit);
}

void checkFrameSize(const char* operation, int width, int height) {
  if (width < 1 || height < 1) {
    util::fail("Got a %dx%d frame; a frame needs at least one pixel a side (%s).", width, height,
               operation);
  }
}

void checkCameraIndex(const char* operation, int cameraIndex) {
  if (cameraIndex < 0) {
    util::fail("Got camera index %d; camera indices start at 0 (%s).", cameraIndex, operation);
  }
}

void checkCovariance(const char* label, const Eigen::Matrix3d& covariance) {
  const Eigen::Matrix3d& m = covariance;
  const double determinant = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                             m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                             m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  if (determinant <= 0) {
    util::fail("Got invalid covariance matrix %s (zero or negative determinant) (%s).",
               formatMatrix3(m).c_str(), label);
  }
  for (const auto& [r, c] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
    const double larger = std::max(m(r, c), m(c, r));
    const double tolerance = larger > 1 ? larger * kSymmetryTolerance : kSymmetryTolerance;
    if (std::abs(m(r, c) - m(c, r)) > tolerance) {
      util::fail("Got invalid covariance matrix %s (not symmetric: abs(%f - %f) > %f) (%s).",
                 formatMatrix3(m).c_str(), m(r, c), m(c, r), tolerance, label);
    }
  }
  // A positive determinant alone lets pairs of negative eigenvalues through, diag(-1, -1, 1) say;
  // with symmetry, positive leading minors make the matrix positive definite.
  if (!(m(0, 0) > 0 && m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0) > 0)) {
    util::fail("Got invalid covariance matrix %s (not positive definite) (%s).",
               formatMatrix3(m).c_str(), label);
  }
}

void rethrowAsApiError(const char* operation) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    refuse(operation, "Out of memory");
  } catch (const std::exception& error) {
    if (!startsWith(error.what(), "Quorlis ")) refuse(operation, error.what());
    // Already an engine error: the same text as exactly the one type callers catch.
    if (typeid(error) == typeid(std::runtime_error)) throw;
    throw std::runtime_error(error.what());
  } catch (...) {
    refuse(operation, "Unknown failure");
  }
}

std::string formatMatrix3(const Eigen::Matrix3d& matrix) {
  const Eigen::Matrix3d& m = matrix;
  const auto format = [&](char* buffer, std::size_t size) {
    return std::snprintf(buffer, size,
                         "[[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f]]", m(0, 0),
                         m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
  };
  // Measured first: the text of large elements has no length bound.
  std::string text(std::max(format(nullptr, 0), 0), '\0');
  format(text.data(), text.size() + 1);
  return text;
}

}  // namespace api

#ifndef QUORLIS_API_INPUT_VALIDATION_H
#define QUORLIS_API_INPUT_VALIDATION_H

#include <cstddef>
#include <string>

#include <Eigen/Core>

#include "quorlis/types.h"

// Checks of the numbers a caller hands to the API. Each takes a label naming the input, the value
// and, for the element-wise checks, a magnitude limit, and either returns or throws
// std::runtime_error "Quorlis error: ..." naming the offending number and the label (the message
// cut at 255 characters).
namespace api {

// The magnitude limit every input operation passes.
constexpr double kInputMagnitudeLimit = 1e20;
// No real IMU measures beyond these (100 g; 100 rad/s, about 5700 degrees per second): larger
// samples are refused like non-finite ones rather than integrated into kilometres of drift.
constexpr double kAccelerometerMagnitudeLimit = 100 * 9.80665;
constexpr double kGyroscopeMagnitudeLimit = 100.0;
// The label of every frame time check.
constexpr const char* kFrameTimeLabel = "addFrame* timestamp";
// Longest text of one number that a refusal quotes; longer ones (1e300 written out) are cut, so
// that the message still names the operation.
constexpr std::size_t kQuotedNumberLimit = 48;

// Every component, in storage order (a pose: time, position, orientation x, y, z, w; a matrix:
// row by row), must be finite and, when `limit` > 0, at most `limit` in magnitude; the first
// failing component is reported with its value only. A float is tested in single precision
// against the limit converted to single precision. WGS coordinates must further lie on the globe:
// latitude within ±90 degrees, longitude within ±180 degrees (the refusal names which).
void checkInput(const char* label, double value, double limit);
void checkInput(const char* label, float value, double limit);
void checkInput(const char* label, const quorlis::Vector3d& value, double limit);
void checkInput(const char* label, const quorlis::WgsCoordinates& value, double limit);
void checkInput(const char* label, const quorlis::Quaternion& value, double limit);
void checkInput(const char* label, const quorlis::Pose& value, double limit);
void checkInput(const char* label, const quorlis::Matrix3d& value, double limit);

// A frame of at least one pixel a side: "Got a <w>x<h> frame ... (<operation>)." otherwise.
void checkFrameSize(const char* operation, int width, int height);
// Camera indices start at 0.
void checkCameraIndex(const char* operation, int cameraIndex);

// A covariance must have a positive determinant, be symmetric (each off-diagonal pair within 1e-6,
// or within 1e-6 of the larger signed value when that is above 1) and have positive leading
// principal minors, tested in this order. Finiteness is not tested: run checkInput first.
void checkCovariance(const char* label, const Eigen::Matrix3d& covariance);

// Rethrows the exception in flight as the API's one kind of refusal, a std::runtime_error (never
// a subclass, nor std::invalid_argument or std::out_of_range) whose text begins "Quorlis ": an
// engine error keeps its text; anything else (a parameter reader's bare message, an OpenCV, JSON
// or YAML failure, running out of memory) becomes "Quorlis error: <its text> (<operation>).", or
// "Quorlis error: <its text>" without an operation. Call it only inside a catch block.
[[noreturn]] void rethrowAsApiError(const char* operation);

// "[[a, b, c], [d, e, f], [g, h, i]]" with one decimal per element.
std::string formatMatrix3(const Eigen::Matrix3d& matrix);

}  // namespace api

#endif

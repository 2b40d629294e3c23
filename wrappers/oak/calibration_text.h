#ifndef QUORLIS_WRAPPERS_OAK_CALIBRATION_TEXT_H
#define QUORLIS_WRAPPERS_OAK_CALIBRATION_TEXT_H

// The arithmetic and text pieces of the device calibration JSON: 4 x 4 transforms held row by row
// (aToB maps points of frame a into frame b, so bToC x aToB = aToC), the IMU-to-left-camera
// transforms of the known boards, and the compact JSON number and matrix layout.

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace quorlis {
namespace daiPlugin {

using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix4 identityMatrix4();
// a x b.
Matrix4 multiplyMatrix4(const Matrix4& a, const Matrix4& b);
// Inverse of a rotation and translation; row 4 of the input is ignored.
Matrix4 invertRigidTransform(const Matrix4& transform);

// The IMU-to-left-camera transform of a board, chosen by its name. A name that matches no known
// board warns (naming it) and gives the transform of the "BW" boards.
Matrix4 boardImuToLeftCamera(const std::string& boardName);

// Six significant digits, general notation, trailing zeros dropped, "." as the separator.
std::string jsonNumber(double value);
// "name":value
void writeJsonNumber(std::ostream& out, const char* name, double value);
// [[a,b,c,d],[...],[...],[...]]
std::string matrixToJsonText(const Matrix4& matrix);
// "model":"brown-conrady","distortionCoefficients":[14 numbers]; fewer coefficients are padded
// with zeros and more are cut, each with a warning.
void distortionToJson(std::ostream& out, const std::vector<float>& coefficients);

}  // namespace daiPlugin
}  // namespace quorlis

#endif

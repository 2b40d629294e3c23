/*
 * Does the matrix arithmetic of the calibration and turns numbers, matrices and distortion lists
 * into compact JSON fragments for a caller to join. Matrix elements, distortion coefficients and
 * named values all pass through jsonNumber, which gives them one layout whatever the global locale
 * is. The board transforms are a fixed table tried from top to bottom, so the order of its tests
 * matters. No state is kept between calls.
 */
#include "wrappers/oak/calibration_text.h"

#include <cstddef>
#include <locale>
#include <sstream>

#include "wrappers/oak/errors.h"

namespace quorlis {
namespace daiPlugin {

namespace {

// Every distortion model the engine reads has fourteen Brown-Conrady coefficients.
constexpr std::size_t kDistortionCoefficientCount = 14;

// Searching backwards from position 0 can match only at index 0, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

Matrix4 rows(std::array<double, 4> a, std::array<double, 4> b, std::array<double, 4> c) {
  return Matrix4{a, b, c, {0.0, 0.0, 0.0, 1.0}};
}

Matrix4 bwBoard() {
  return rows({0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025});
}

}  // namespace

Matrix4 identityMatrix4() {
  Matrix4 m{};
  for (int i = 0; i < 4; ++i) m[i][i] = 1.0;
  return m;
}

// The product is built in a matrix of its own, so a caller may assign the result back to one of
// the operands.
Matrix4 multiplyMatrix4(const Matrix4& a, const Matrix4& b) {
  Matrix4 product{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[r][k] * b[k][c];
      product[r][c] = sum;
    }
  }
  return product;
}

// Transposes the rotation R and takes minus that transpose times the translation t. This is the
// inverse only while the upper 3 x 3 block is a pure rotation, without scale. With no rotation and
// t = (1, 2, 3), the result carries (-1, -2, -3).
Matrix4 invertRigidTransform(const Matrix4& transform) {
  Matrix4 inverse = identityMatrix4();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) inverse[r][c] = transform[c][r];
  }
  for (int r = 0; r < 3; ++r) {
    double sum = 0.0;
    // Reads the transposed rotation, so the loop above must have finished.
    for (int k = 0; k < 3; ++k) sum += inverse[r][k] * transform[k][3];
    inverse[r][3] = -sum;
  }
  return inverse;
}

Matrix4 boardImuToLeftCamera(const std::string& name) {
  if (startsWith(name, "BW")) return bwBoard();
  if (contains(name, "OAK_D_SR") || contains(name, "OAK-D-SR")) {
    return rows({-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0});
  }
  // Has to stay ahead of the "DM" prefix test: "DM9095" matches both, and the later branch has
  // another rotation and a non-zero translation.
  if (contains(name, "DM9095")) return rows({1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0});
  if (startsWith(name, "DM") || startsWith(name, "OAK-D-S2")) {
    return rows({0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025});
  }
  if (startsWith(name, "BC")) {
    return rows({0.9999125272304522, 0.010438409104181293, -0.008122653691001415,
                 0.11777870333665189},
                {-0.010417878562420177, 0.999942440616761, 0.002565786361769694,
                 0.014407768632791938},
                {0.008148968883782777, -0.0024809411055731153, 0.999963718960524,
                 -0.021965572651229604});
  }
  if (startsWith(name, "RAE")) {
    return rows({-0.026782301252137763, 0.9996169846558838, -0.006970819687709129,
                 0.021948639715667087},
                {0.49301449762079336, 0.01927471696901628, 0.8698075594184504,
                 -0.024889825829214833},
                {0.8696087703532873, 0.019858732921390454, -0.4933418867797468,
                 -0.049834371192552886});
  }
  warnPlugin("unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera "
             "extrinsics (configuration.imuToCameraLeft)\n",
             name.c_str());
  return bwBoard();
}

std::string jsonNumber(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(6);
  out << value;
  return out.str();
}

// The name is written without escaping, so it must hold no quote or backslash.
void writeJsonNumber(std::ostream& out, const char* name, double value) {
  out << '"' << name << "\":" << jsonNumber(value);
}

std::string matrixToJsonText(const Matrix4& matrix) {
  std::string text = "[";
  for (int r = 0; r < 4; ++r) {
    text += r == 0 ? "[" : ",[";
    for (int c = 0; c < 4; ++c) text += (c == 0 ? "" : ",") + jsonNumber(matrix[r][c]);
    text += "]";
  }
  return text + "]";
}

void distortionToJson(std::ostream& out, const std::vector<float>& coefficients) {
  const std::size_t n = coefficients.size();
  if (n < kDistortionCoefficientCount) {
    warnPlugin("Expected %zu distortion coefficients, but got %zu. Appending 0s...\n",
               kDistortionCoefficientCount, n);
  } else if (n > kDistortionCoefficientCount) {
    warnPlugin("Expected %zu distortion coefficients, but got %zu. Tracking quality is "
               "impaired!\n",
               kDistortionCoefficientCount, n);
  }
  out << "\"model\":\"brown-conrady\",\"distortionCoefficients\":[";
  // Runs to the fixed count, not to n. With 5 coefficients, indices 5 to 13 give 0; with 16, the
  // last two are not read.
  for (std::size_t i = 0; i < kDistortionCoefficientCount; ++i) {
    out << (i == 0 ? "" : ",") << jsonNumber(i < n ? coefficients[i] : 0.0);
  }
  out << "]";
}

}  // namespace daiPlugin
}  // namespace quorlis

#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_KALMAN_UPDATE_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_KALMAN_UPDATE_H

#include <Eigen/Core>

namespace odometry {

// The Joseph form of the covariance update, P = (I - K H0) P (I - K H0)ᵀ + K R Kᵀ, with H0 the
// Jacobian H (m x k) padded with zero columns to P's width: it keeps P symmetric and positive
// semi-definite for any gain K (dim x m). W1 and W2 are work matrices, resized as needed.
void josephCovarianceUpdate(Eigen::MatrixXd& P, const Eigen::MatrixXd& K,
                            const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::MatrixXd>& R, Eigen::MatrixXd& W1,
                            Eigen::MatrixXd& W2);

// Copies the strictly lower triangle of the square matrix M onto its upper triangle.
void mirrorLowerTriangle(Eigen::MatrixXd& M);

// The 0.95 quantile of the chi-square distribution with `degrees` degrees of freedom: the table
// entry up to 200, the Wilson-Hilferty approximation above (233.993 at 200).
double chiSquare95Threshold(int degrees);

}  // namespace odometry

#endif

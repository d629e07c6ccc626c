// Dense: small dense matrices with value semantics for the Kalman filters and
// the image warp. Every operation leaves its operands unchanged and returns a
// new matrix that shares no storage with them.
//
// Shapes that do not fit are programming errors of the caller and throw
// PanicError: "mat: zero length in matrix dimension", "mat: negative
// dimension", "mat: dimension mismatch", "mat: expect square matrix".
// A singular matrix can come from the data, so Inverse reports it as an error.
//
// A Dense is a plain value: distinct objects may be used from different
// threads; one object is safe for concurrent const use.
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "common/core/error.h"

namespace vek::utils {

using MatrixXdR =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class Dense {
 public:
  // Takes the elements of `m` (at least 1 x 1).
  explicit Dense(MatrixXdR m);

  // The n x n identity.
  static Dense NewEye(int n);
  // The r x c matrix with element (i, j) = rows[i][j]; `rows` must hold at
  // least r lists of at least c numbers (extra numbers are ignored).
  static Dense NewDense(int r, int c,
                        const std::vector<std::vector<double>>& rows);

  // this x b. Operands may be any matrix of the facility, views included
  // (b.Data().transpose()).
  Dense Mul(const Eigen::Ref<const MatrixXdR>& b) const;
  Dense Mul(const Dense& b) const { return Mul(b.Data()); }
  // b x this (b on the left).
  Dense LMul(const Eigen::Ref<const MatrixXdR>& b) const;
  Dense LMul(const Dense& b) const { return LMul(b.Data()); }
  // Every element times x (a scaling, not an element-wise product).
  Dense DotMul(double x) const;
  Dense Add(const Eigen::Ref<const MatrixXdR>& b) const;
  Dense Add(const Dense& b) const { return Add(b.Data()); }
  Dense Sub(const Eigen::Ref<const MatrixXdR>& b) const;
  Dense Sub(const Dense& b) const { return Sub(b.Data()); }
  // The transpose as a new matrix.
  Dense T() const;

  // The inverse, by LU with partial pivoting. Fails with kOperationFailed,
  // "matrix singular or near-singular with condition number <c>", when the
  // matrix is exactly singular (c = inf) or its condition number in the
  // infinity norm exceeds 1e16. Throws PanicError for a non-square matrix.
  Result<Dense> Inverse() const;

  // Each element as "%.6f " row by row, each row ended by "\n".
  std::string String() const;

  const MatrixXdR& Data() const { return data_; }
  int Rows() const { return static_cast<int>(data_.rows()); }
  int Cols() const { return static_cast<int>(data_.cols()); }
  double At(int i, int j) const { return data_(i, j); }

 private:
  MatrixXdR data_;
};

}  // namespace vek::utils

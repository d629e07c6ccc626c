/*
 * Forwards matrix arithmetic to Eigen, after shape checks that turn operands that do not fit into
 * a panic. Results are built as new row-major matrices and pass through the Dense constructor,
 * which rejects empty shapes again. Inverse alone reports a failure through its return value,
 * because singularity depends on the elements and not on the shape.
 */
#include "common/utils/matrix/dense.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace vek::utils {
namespace {

void CheckDims(Eigen::Index r, Eigen::Index c) {
  // The negative test comes first, so 0 x -1 is reported as negative and not as zero length.
  if (r < 0 || c < 0) Panic("mat: negative dimension");
  if (r == 0 || c == 0) Panic("mat: zero length in matrix dimension");
}

void CheckSameShape(const MatrixXdR& a, const Eigen::Ref<const MatrixXdR>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols())
    Panic("mat: dimension mismatch");
}

Error SingularError(double cond) {
  return Error(
      Code::kOperationFailed,
      fmt::format(
          "matrix singular or near-singular with condition number {:.4e}",
          cond));
}

}  // namespace

Dense::Dense(MatrixXdR m) : data_(std::move(m)) {
  CheckDims(data_.rows(), data_.cols());
}

Dense Dense::NewEye(int n) {
  CheckDims(n, n);
  return Dense(MatrixXdR::Identity(n, n));
}

Dense Dense::NewDense(int r, int c,
                      const std::vector<std::vector<double>>& rows) {
  // Must run before the allocation and before the casts to size_t, where a negative count would
  // turn into a huge one.
  CheckDims(r, c);
  if (rows.size() < static_cast<size_t>(r)) Panic("mat: dimension mismatch");
  MatrixXdR m(r, c);
  for (int i = 0; i < r; ++i) {
    if (rows[i].size() < static_cast<size_t>(c))
      Panic("mat: dimension mismatch");
    for (int j = 0; j < c; ++j) m(i, j) = rows[i][j];
  }
  return Dense(std::move(m));
}

Dense Dense::Mul(const Eigen::Ref<const MatrixXdR>& b) const {
  if (data_.cols() != b.rows()) Panic("mat: dimension mismatch");
  return Dense(data_ * b);
}

Dense Dense::LMul(const Eigen::Ref<const MatrixXdR>& b) const {
  // The operand stands on the left, so its columns must match the rows of this matrix, the reverse
  // of the test in Mul.
  if (b.cols() != data_.rows()) Panic("mat: dimension mismatch");
  return Dense(b * data_);
}

Dense Dense::DotMul(double x) const { return Dense(data_ * x); }

Dense Dense::Add(const Eigen::Ref<const MatrixXdR>& b) const {
  CheckSameShape(data_, b);
  return Dense(data_ + b);
}

Dense Dense::Sub(const Eigen::Ref<const MatrixXdR>& b) const {
  CheckSameShape(data_, b);
  return Dense(data_ - b);
}

Dense Dense::T() const { return Dense(data_.transpose()); }

Result<Dense> Dense::Inverse() const {
  if (data_.rows() != data_.cols()) Panic("mat: expect square matrix");
  // Eigen's estimate is in the 1-norm; the infinity norm of A is the 1-norm
  // of its transpose, so factorise the transpose and transpose the inverse.
  MatrixXdR at = data_.transpose();
  Eigen::PartialPivLU<MatrixXdR> lu(at);
  const auto diag = lu.matrixLU().diagonal();
  for (Eigen::Index i = 0; i < diag.size(); ++i) {
    // A zero pivot means exact singularity. For {{1, 2}, {2, 4}} the pivot row is (2, 4), and
    // elimination leaves 2 - 0.5 * 4 = 0.
    if (diag(i) == 0)
      return SingularError(std::numeric_limits<double>::infinity());
  }
  double rcond = lu.rcond();
  if (rcond == 0) return SingularError(std::numeric_limits<double>::infinity());
  // The division is defined because a zero rcond has already returned. An rcond of 1e-17 gives
  // 1e17, which is above the limit.
  double cond = 1 / rcond;
  // NaN elements give a NaN estimate: no usable inverse either.
  if (!(cond <= 1e16)) return SingularError(cond);
  return Dense(lu.inverse().transpose());
}

std::string Dense::String() const {
  std::string out;
  for (Eigen::Index i = 0; i < data_.rows(); ++i) {
    for (Eigen::Index j = 0; j < data_.cols(); ++j)
      fmt::format_to(std::back_inserter(out), "{:.6f} ", data_(i, j));
    out += '\n';
  }
  return out;
}

}  // namespace vek::utils

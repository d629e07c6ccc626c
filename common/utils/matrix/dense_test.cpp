/*
 * Checks Dense through its printed form, its element access and its error texts. One test covers
 * values and shapes, one runs a table of calls that must panic, and one covers Inverse with both
 * good and singular input. Exact comparison is used where the arithmetic is exact in double, and a
 * tolerance where the inverse has to round.
 */
#include "common/utils/matrix/dense.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vek::utils {
namespace {

TEST(DenseTest, ShapesAndValues) {
  EXPECT_EQ(Dense::NewEye(1).String(), "1.000000 \n");
  EXPECT_EQ(Dense::NewEye(2).String(),
            "1.000000 0.000000 \n0.000000 1.000000 \n");
  EXPECT_EQ(Dense::NewDense(1, 1, {{-2.5}}).String(), "-2.500000 \n");

  // The first row has a fourth number, 99, which must be ignored because c is 3.
  Dense b = Dense::NewDense(2, 3, {{1, 2, 3, 99}, {4, 5, 6}});
  Dense a = Dense::NewDense(3, 1, {{1}, {0}, {2}});
  Dense ba = b.Mul(a);
  EXPECT_EQ(ba.Rows(), 2);
  EXPECT_EQ(ba.Cols(), 1);
  // Row 0 is 1*1 + 2*0 + 3*2 = 7 and row 1 is 4*1 + 5*0 + 6*2 = 16.
  EXPECT_EQ(ba.String(), "7.000000 \n16.000000 \n");
  // a.LMul(b) puts b on the left, so it is the same product as b.Mul(a).
  Dense lm = a.LMul(b);
  EXPECT_EQ(lm.Data(), ba.Data());

  Dense z = b.DotMul(0);
  EXPECT_EQ(z.Rows(), 2);
  EXPECT_EQ(z.Cols(), 3);
  EXPECT_TRUE(z.Data().isZero());
  EXPECT_EQ(b.At(1, 2), 6);  // operand unchanged
  EXPECT_EQ(b.DotMul(2).At(1, 0), 8);

  // Small whole numbers add and subtract without rounding, so exact equality holds.
  EXPECT_EQ(b.Add(b).Sub(b).Data(), b.Data());
  // A view as operand: b x bᵀ.
  Dense bbt = b.Mul(b.Data().transpose());
  // The diagonal is 1+4+9 = 14 and 16+25+36 = 77; both other elements are 4+10+18 = 32.
  EXPECT_EQ(bbt.String(), "14.000000 32.000000 \n32.000000 77.000000 \n");
  // The product of the transposes in swapped order is the transpose of b x a, hence one row
  // instead of two.
  EXPECT_EQ(a.T().Mul(b.T()).String(), "7.000000 16.000000 \n");
}

TEST(DenseTest, ProgrammingErrorsThrow) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, which keeps the table a simple
    // array.
    void (*fn)();
    const char* what;
  } cases[] = {
      {"eye 0", [] { Dense::NewEye(0); },
       "mat: zero length in matrix dimension"},
      {"eye -1", [] { Dense::NewEye(-1); }, "mat: negative dimension"},
      {"short rows",
       [] {
         Dense::NewDense(2, 2, {{1, 2}});
       },
       "mat: dimension mismatch"},
      {"short row",
       [] {
         Dense::NewDense(2, 2, {{1, 2}, {3}});
       },
       "mat: dimension mismatch"},
      {"mul", [] { Dense::NewEye(2).Mul(Dense::NewEye(3)); },
       "mat: dimension mismatch"},
      {"lmul",
       [] {
         Dense::NewDense(2, 1, {{1}, {2}}).LMul(Dense::NewEye(3));
       },
       "mat: dimension mismatch"},
      {"add", [] { Dense::NewEye(2).Add(Dense::NewEye(3)); },
       "mat: dimension mismatch"},
      {"sub",
       [] {
         // The row counts agree here, so the panic has to come from the column test.
         Dense::NewEye(2).Sub(Dense::NewDense(2, 1, {{1}, {2}}));
       },
       "mat: dimension mismatch"},
      {"inverse",
       [] {
         (void)Dense::NewDense(1, 2, {{1, 2}}).Inverse();
       },
       "mat: expect square matrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fn();
      // This failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no throw";
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(DenseTest, Inverse) {
  Result<Dense> inv = Dense::NewDense(2, 2, {{2, 0}, {0, 4}}).Inverse();
  ASSERT_TRUE(inv) << inv.error().ToString();
  EXPECT_EQ(inv->String(), "0.500000 0.000000 \n0.000000 0.250000 \n");

  Dense m = Dense::NewDense(3, 3, {{4, 7, 2}, {3, 6, 1}, {2, 5, 3}});
  Result<Dense> mi = m.Inverse();
  ASSERT_TRUE(mi);
  // The determinant of m is 9, so the inverse has elements that double cannot hold exactly and the
  // product is only close to the identity.
  EXPECT_TRUE(m.Mul(*mi).Data().isApprox(MatrixXdR::Identity(3, 3), 1e-12));

  const struct {
    const char* name;
    std::vector<std::vector<double>> rows;
    const char* message;
  } failures[] = {
      {"exactly singular",
       {{1, 2}, {2, 4}},
       "matrix singular or near-singular with condition number inf"},
      {"zero",
       {{0, 0}, {0, 0}},
       "matrix singular or near-singular with condition number inf"},
      {"near singular",
       {{1, 0}, {0, 1e-17}},
       "matrix singular or near-singular with condition number 1.0000e+17"},
  };
  // The first two cases stop at a zero pivot. The third has nonzero pivots, but its norm 1 times
  // the inverse's norm 1e17 exceeds the 1e16 limit.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    Result<Dense> r = Dense::NewDense(2, 2, c.rows).Inverse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::kOperationFailed);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace vek::utils

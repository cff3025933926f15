// The fit's conjugate gradient on a system of its own making: a stall far
// from a solution is refused whatever the point sets of the suite reach.
#include "surface/poisson_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// A path's Laplacian, singular along the constant vector: the right side's
// mean stays in every residual, so the solve stalls at a residual of the
// mean's share of the right side.
void stalled_solve(double mean_share)
{
  constexpr std::size_t n = 60;
  Row_by_row_matrix matrix(n);
  for (std::size_t row = 0; row < n; ++row)
  {
    if (row > 0)
      matrix.set_coef(row, row - 1, -1, true);
    matrix.set_coef(row, row, row == 0 || row + 1 == n ? 1 : 2, true);
    if (row + 1 < n)
      matrix.set_coef(row, row + 1, -1, true);
  }
  Counted_conjugate_gradient::Vector b(n), x(n);
  // A right side of mean zero, its norm 1, and then the mean.
  for (std::size_t i = 0; i < n; ++i)
    b[i] = (i < n / 2 ? 1.0 : -1.0) / std::sqrt(double(n)) + mean_share / std::sqrt(double(n));
  Progress progress(Feedback::quiet);
  Throttled_progress throttled(progress);
  const std::string name = "the system";
  Counted_conjugate_gradient solver(throttled, name);
  double d = 0;
  solver.linear_solver(matrix, b, x, d);
}

} // namespace

TEST(Solve, StalledFarFromASolutionIsRefused)
{
  // About 1e-3: above the residual a mesh cannot tell from converged,
  // below any the suite's point sets stall at.
  EXPECT_THROW(stalled_solve(1e-3), Solve_stalled);
}

TEST(Solve, StalledAtALevelTheMeshCannotTellGoesOn)
{
  EXPECT_NO_THROW(stalled_solve(1e-7));
}

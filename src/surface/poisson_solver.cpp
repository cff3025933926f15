#include "surface/poisson_solver.h"

#include "core/messages.h"
#include "core/processors.h"

#include <algorithm>
#include <cmath>

thread_local Throttled_progress* assembly_progress = nullptr;

namespace {
// Relative residual at which the conjugate gradient stops. Eigen's default,
// machine epsilon, spends its last iterations on digits that change no
// vertex of the mesh.
constexpr double solver_tolerance = 1e-8;

// The solve is stopped when its residual has not fallen to `stall_drop` of
// its best within `stall_window` iterations. A residual stopped below
// `usable_residual` still gives a function whose zero set the mesher's
// distance bound cannot tell from the converged one: the run goes on, and
// says so; above it the run fails.
constexpr int stall_window = 200;
constexpr double stall_drop = 0.9;
constexpr double usable_residual = 1e-5;

// A thread of the solve's product is worth its start and its wait only on
// this many unknowns: on a small system, or cores others are busy on, the
// threads spend longer waiting for each other than computing (a 6,000-point
// terrain's solve took 20 times longer on 11 busy cores than on one).
constexpr Eigen::Index unknowns_per_thread = 25000;

// Iterations between looks at the clock for the progress line.
constexpr int iterations_per_look = 10;

} // namespace

void Row_by_row_matrix::close_row() const
{
  const std::size_t first = std::size_t(starts_.back()), row = starts_.size() - 1;
  for (std::size_t i = first + 1; i < columns_.size(); ++i)
    for (std::size_t j = i; j > first && columns_[j - 1] > columns_[j]; --j)
    {
      std::swap(columns_[j - 1], columns_[j]);
      std::swap(values_[j - 1], values_[j]);
    }
  double on_diagonal = 0;
  for (std::size_t i = first; i < columns_.size(); ++i)
    if (std::size_t(columns_[i]) == row)
      on_diagonal += values_[i];
  diagonal_.push_back(on_diagonal);
  starts_.push_back(int(columns_.size()));
}

bool Counted_conjugate_gradient::linear_solver(const Matrix& matrix, const Vector& b, Vector& x, NT& d)
{
  d = 1;
  const Matrix::Map a = matrix.finished();
  const Eigen::Index n = b.size();
  Eigen::setNbThreads(int(std::clamp<Eigen::Index>(n / unknowns_per_thread, 1, Eigen::Index(usable_processors()))));
  const Eigen::VectorXd inverse_diagonal =
      Eigen::Map<const Eigen::VectorXd>(matrix.diagonal().data(), n).cwiseInverse();
  Eigen::VectorXd solution = Eigen::VectorXd::Zero(n);
  const double b_norm2 = b.squaredNorm();
  if (!std::isfinite(b_norm2))
    cannot_solve();
  if (b_norm2 == 0)
  {
    x = solution;
    return true;
  }
  const double threshold2 = solver_tolerance * solver_tolerance * b_norm2;
  Eigen::VectorXd residual = b;
  Eigen::VectorXd direction = inverse_diagonal.cwiseProduct(residual);
  Eigen::VectorXd product(n), preconditioned(n);
  double rz = residual.dot(direction);
  double best2 = residual.squaredNorm(), window_best2 = best2;
  const Eigen::Index most_iterations = 2 * n;
  for (Eigen::Index iteration = 1;; ++iteration)
  {
    product.noalias() = a * direction;
    const double alpha = rz / direction.dot(product);
    solution += alpha * direction;
    residual -= alpha * product;
    const double residual2 = residual.squaredNorm();
    if (residual2 < threshold2)
      break;
    if (!std::isfinite(residual2))
      cannot_solve();
    best2 = std::min(best2, residual2);
    if (iteration % stall_window == 0)
    {
      if (!(best2 < stall_drop * stall_drop * window_best2) || iteration >= most_iterations)
      {
        const double relative = std::sqrt(best2 / b_norm2);
        if (!(relative < usable_residual))
          throw Solve_stalled("the solve for " + *name_ + " stopped converging at residual " +
                          in_exponent_form(relative) + " after " + std::to_string(iteration) +
                          " iterations; check that the normals point outwards and agree with "
                          "each other (try --estimate-normals)");
        progress_->progress().note("note: the solve stopped at iteration " +
                                   std::to_string(iteration) +
                                   ", where its residual stopped falling (" +
                                   in_exponent_form(relative) + ")");
        break;
      }
      window_best2 = best2;
    }
    if (iteration % iterations_per_look == 0)
      progress_->update([iteration] { return "solving, iteration " + std::to_string(iteration); });
    preconditioned = inverse_diagonal.cwiseProduct(residual);
    const double rz_old = rz;
    rz = residual.dot(preconditioned);
    direction = preconditioned + (rz / rz_old) * direction;
  }
  x = solution;
  return true;
}

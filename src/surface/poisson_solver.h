// The solve of the fit's Poisson system: its matrix, as the library
// assembles it, and a conjugate gradient over it on every core.
#pragma once

#include "core/types.h"
#include "core/progress.h"

#include <CGAL/Eigen_vector.h>

#include <Eigen/Sparse>

#include <cstddef>
#include <string>
#include <vector>

// The solve's residual stopped falling far from a solution.
struct Solve_stalled : Run_error
{
  using Run_error::Run_error;
};

// The system's matrix, every coefficient of it, stored row by row as the
// library assembles it: one row per unknown, in order, each coefficient once.
// Kept so, it takes no list of coefficients and no transposed copy while it
// is built (the library's own matrices take both, about three times the
// matrix at their peak), and reads as row-major storage, whose product with
// a vector Eigen runs on every core.
// The fit under way on this thread: the library makes the matrix itself,
// from its size alone, and the assembly is the one long loop of the fit
// that tells of no progress otherwise.
extern thread_local Throttled_progress* assembly_progress;

class Row_by_row_matrix
{
public:
  // A row of the library's system holds about this many coefficients: the
  // vertex and its neighbours in a Delaunay triangulation.
  static constexpr std::size_t usual_row = 16;

  explicit Row_by_row_matrix(std::size_t dimension)
      : dimension_(dimension), progress_(assembly_progress)
  {
    starts_.reserve(dimension + 1);
    starts_.push_back(0);
    columns_.reserve(dimension * usual_row);
    values_.reserve(dimension * usual_row);
  }

  void set_coef(std::size_t row, std::size_t column, double value, bool /*new coefficient*/)
  {
    if (row + 1 < starts_.size() || row >= dimension_ || column >= dimension_)
      throw Run_error("reconstruction failed: the solve's matrix came out of order");
    if (starts_.size() < row + 1 && row % calls_per_look == 0 && progress_)
      progress_->look();
    while (starts_.size() < row + 1)
      close_row();
    columns_.push_back(int(column));
    values_.push_back(value);
  }

  typedef Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, int>> Map;

  // The rows still open are closed: the matrix is complete.
  Map finished() const
  {
    while (starts_.size() < dimension_ + 1)
      close_row();
    return Map(Eigen::Index(dimension_), Eigen::Index(dimension_), Eigen::Index(values_.size()),
               starts_.data(), columns_.data(), values_.data());
  }

  const std::vector<double>& diagonal() const { return diagonal_; }

private:
  // Sorts the last row by column, as the storage wants, and notes its diagonal.
  void close_row() const;


  std::size_t dimension_;
  Throttled_progress* progress_;
  mutable std::vector<int> starts_, columns_;
  mutable std::vector<double> values_, diagonal_;
};

// The library's solver interface over a conjugate gradient of our own. The
// library's symmetric matrix stores one triangle, whose product Eigen runs on
// one core; ours holds every coefficient, and its product runs on every core
// under OpenMP. The loop is
// Eigen's preconditioned conjugate gradient written out, so that the
// progress line can count its iterations and a solve that stalls can be
// stopped, which Eigen's gives no hold on: restarting it in batches would
// lose its search directions and slow it.
class Counted_conjugate_gradient
{
public:
  typedef double NT;
  typedef Row_by_row_matrix Matrix;
  typedef CGAL::Eigen_vector<double> Vector;

  Counted_conjugate_gradient(Throttled_progress& progress, const std::string& name)
      : progress_(&progress), name_(&name)
  {
  }

  // Normals too long for the arithmetic overflow the system. Thrown rather
  // than returned, so that the library prints no line of its own, naming no
  // file, before ours.
  [[noreturn]] void cannot_solve() const
  {
    throw Run_error("cannot solve the Poisson equation for " + *name_ +
                    "; give its normals lengths near 1, or replace them with --estimate-normals");
  }

  bool linear_solver(const Matrix& matrix, const Vector& b, Vector& x, NT& d);


private:
  Throttled_progress* progress_;
  const std::string* name_;
};

#include "fit.h"

#include "messages.h"

#include "processors.h"

#include <CGAL/Eigen_vector.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/property_map.h>

#include <Eigen/Sparse>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <type_traits>
#include <vector>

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


// Told of each point the library inserts in its triangulation, in growing
// fractions of the points, each refined before the next.
struct Refinement_visitor
{
  Throttled_progress* progress;
  std::size_t* inserted;

  void before_insertion() const
  {
    if (++*inserted % calls_per_look == 0)
      progress->update([] { return std::string("refining the triangulation"); });
  }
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
thread_local Throttled_progress* assembly_progress = nullptr;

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
      throw Run_error("Error: reconstruction failed: the solve's matrix came out of order");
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
  void close_row() const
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
    throw Run_error("Error: cannot solve the Poisson equation for " + *name_ +
                    "; give its normals lengths near 1, or replace them with --estimate-normals");
  }

  bool linear_solver(const Matrix& matrix, const Vector& b, Vector& x, NT& d)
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
            throw Run_error("Error: the solve for " + *name_ + " stopped converging at residual " +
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

private:
  Throttled_progress* progress_;
  const std::string* name_;
};

} // namespace

Fitted_function fit_function(const PointList& points, std::size_t scanned_count,
                             const std::string& name, Progress& progress)
{
  auto function = std::make_shared<Poisson_reconstruction_function>(
      points.begin(), points.end(), Position_of_scan_point(),
      Normal_of_scan_point());
  Throttled_progress throttled(progress);
  std::size_t inserted = 0;
  struct Assembly_watched
  {
    explicit Assembly_watched(Throttled_progress& progress) { assembly_progress = &progress; }
    ~Assembly_watched() { assembly_progress = nullptr; }
  } assembly_watched(throttled);
  if (!function->compute_implicit_function(Counted_conjugate_gradient(throttled, name),
                                           Refinement_visitor{&throttled, &inserted}))
    throw Run_error("Error: cannot solve the Poisson equation for " + name);

  const Point inner_point = function->get_inner_point();
  // The mesher searches outwards from the inner point, which must lie inside
  // the surface. On a handful of points the function can come out with no
  // inside at all, and the mesher then never ends.
  if (!((*function)(inner_point) < 0))
    throw Run_error("Error: the function fitted to " + name +
                    " has no inside; the file needs more points, with outward normals");
  const auto& triangulation = function->tr();
  typedef std::decay_t<decltype(triangulation)> Triangulation;
  std::vector<Triangulation::Vertex_handle> hull;
  triangulation.adjacent_vertices(triangulation.infinite_vertex(), std::back_inserter(hull));
  // The solve holds one vertex of the hull at 0, less the function's level
  // at the points, which is near 0 on either side: only the others tell
  // where the hull lies.
  const bool encloses = std::all_of(hull.begin(), hull.end(), [&](const auto& vertex) {
    return triangulation.is_constrained(vertex) || vertex->f() > 0;
  });
  return {function, inner_point, std::sqrt(function->bounding_sphere().squared_radius()),
          std::max(scanned_count, points.size()), encloses};
}

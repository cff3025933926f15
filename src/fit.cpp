#include "fit.h"

#include <CGAL/Eigen_solver_traits.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/property_map.h>

#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <vector>

namespace {

typedef CGAL::Eigen_solver_traits<
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double, 0, int>, Eigen::Lower,
                             Eigen::DiagonalPreconditioner<double>>>
    Poisson_solver;

// Relative residual at which the conjugate gradient stops. Eigen's default,
// machine epsilon, spends its last iterations on digits that change no
// vertex of the mesh.
constexpr double solver_tolerance = 1e-8;

} // namespace

Fitted_function fit_function(const PointList& points, const std::string& name)
{
  auto function = std::make_shared<Poisson_reconstruction_function>(
      points.begin(), points.end(),
      CGAL::make_normal_of_point_with_normal_map(PointList::value_type()));
  Poisson_solver solver;
  solver.solver().setTolerance(solver_tolerance);
  if (!function->compute_implicit_function(solver, false))
    throw Run_error(""); // the library has printed why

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
  const bool encloses =
      std::all_of(hull.begin(), hull.end(), [](const auto& vertex) { return vertex->f() > 0; });
  return {function, inner_point, std::sqrt(function->bounding_sphere().squared_radius()),
          points.size(), encloses};
}

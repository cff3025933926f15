// Fitting the Poisson implicit function to the points.
#pragma once

#include "core/progress.h"
#include "core/types.h"
#include "surface/poisson_solver.h"

#include <memory>
#include <string>

namespace CGAL {
template <class Gt>
class Poisson_reconstruction_function;
}
typedef CGAL::Poisson_reconstruction_function<Kernel> Poisson_reconstruction_function;

// The function, negative inside and zero on the points, with what sizes the
// search for its surface: a point inside it and its bounding sphere's radius.
struct Fitted_function
{
  std::shared_ptr<const Poisson_reconstruction_function> function;
  Point inner_point;
  FT radius;
  // The points of the scan it stands for, thinned or not: what the mesh's
  // detail is weighed against.
  std::size_t point_count;
  // Positive all over the hull of its triangulation: the points enclose a
  // volume, and the zero set is closed and lies well inside. Where they do
  // not (an open scan), the zero set runs out to the hull.
  bool encloses;
};

// Throws Run_error, naming `name`, when the solve fails, stalls far from
// converging (Solve_stalled), or the function has no inside. The solve runs on every core
// the process may use; at a terminal the progress line names the step it
// is in (refining, solving) with its count. `scanned_count` is the points
// of the scan `points` were thinned from.
Fitted_function fit_function(const PointList& points, std::size_t scanned_count,
                             const std::string& name, Progress& progress);

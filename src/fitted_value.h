// The fitted function's value at a place, as the mesher asks for it
// millions of times.
#pragma once

#include "fit.h"

#include <CGAL/Poisson_reconstruction_function.h>

#include <cmath>
#include <memory>
#include <vector>

// Most of a mesh's time goes to finding the cell of the function's
// triangulation that holds each place asked about, by a walk from a cell
// near it. The library walks from the cell of the last place asked, which
// may lie across the surface; here a walk into another cube of a coarse
// grid starts from the cell that holds the cube's centre (see
// bench/calibration.md for what it saves). The library then confirms the cell
// the walk found with exact predicates; where that cell holds the place by
// its own barycentric coordinates, which the value needs anyway, the
// confirmation is spent on nothing. The coordinates are the library's own
// arithmetic, so the value is its to the bit. Places on or next to a face,
// or that the walk missed, go the library's way. Copies share the grid.
class Fitted_value
{
public:
  explicit Fitted_value(const Poisson_reconstruction_function& function)
      : function_(&function), starts_(std::make_shared<Start_grid>(function.bounding_sphere()))
  {
  }

  FT operator()(const Point& p) const
  {
    const auto& tr = function_->tr();
    Cell_handle start = last_;
    const long cube = starts_->cube_of(p);
    if (cube >= 0 && cube != last_cube_)
    {
      last_cube_ = cube;
      Cell_handle& centre = starts_->cells[std::size_t(cube)];
      if (centre == Cell_handle())
        centre = tr.inexact_locate(starts_->centre_of(cube), last_);
      start = centre;
    }
    const Cell_handle cell = tr.inexact_locate(p, start);
    if (!tr.is_infinite(cell))
    {
      const Point& corner = cell->vertex(3)->point();
      const Vector va = cell->vertex(0)->point() - corner, vb = cell->vertex(1)->point() - corner,
                   vc = cell->vertex(2)->point() - corner, vp = p - corner;
      FT i[9];
      CGAL::internal::invert(va.x(), va.y(), va.z(), vb.x(), vb.y(), vb.z(), vc.x(), vc.y(), vc.z(),
                             i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8]);
      const FT a = i[0] * vp.x() + i[3] * vp.y() + i[6] * vp.z();
      const FT b = i[1] * vp.x() + i[4] * vp.y() + i[7] * vp.z();
      const FT c = i[2] * vp.x() + i[5] * vp.y() + i[8] * vp.z();
      const FT d = 1 - (a + b + c);
      if (a > inside && b > inside && c > inside && d > inside)
      {
        last_ = cell;
        return a * cell->vertex(0)->f() + b * cell->vertex(1)->f() + c * cell->vertex(2)->f() +
               d * cell->vertex(3)->f();
      }
    }
    return (*function_)(p);
  }

private:
  typedef Poisson_reconstruction_function::Cell_handle Cell_handle;

  // A place this near a face of the cell, in its barycentric coordinates,
  // may lie in the next cell by the library's exact predicates, or on both,
  // where the library's coordinates in the cell it picks round otherwise.
  static constexpr FT inside = 1e-10;

  // Cubes across the function's bounding sphere, each with the cell that
  // holds its centre once a walk has gone there. Finer cubes measured no
  // faster: more walks start cold.
  struct Start_grid
  {
    static constexpr long side = 64;

    explicit Start_grid(const Sphere& sphere)
    {
      const FT radius = std::sqrt(sphere.squared_radius());
      corner = sphere.center() - Vector(radius, radius, radius);
      cube = 2 * radius / side;
      cells.resize(std::size_t(side * side * side));
    }

    long cube_of(const Point& p) const
    {
      const double x = std::floor((p.x() - corner.x()) / cube), y = std::floor((p.y() - corner.y()) / cube),
                   z = std::floor((p.z() - corner.z()) / cube);
      if (!(x >= 0 && y >= 0 && z >= 0 && x < side && y < side && z < side))
        return -1;
      return (long(x) * side + long(y)) * side + long(z);
    }

    Point centre_of(long at) const
    {
      const long x = at / (side * side), y = at / side % side, z = at % side;
      return Point(corner.x() + (double(x) + 0.5) * cube, corner.y() + (double(y) + 0.5) * cube,
                   corner.z() + (double(z) + 0.5) * cube);
    }

    Point corner;
    FT cube;
    std::vector<Cell_handle> cells;
  };

  const Poisson_reconstruction_function* function_;
  std::shared_ptr<Start_grid> starts_;
  mutable Cell_handle last_{};
  mutable long last_cube_ = -1;
};

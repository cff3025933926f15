// The fitted function's value at a place, as the mesher asks for it
// millions of times.
#pragma once

#include "surface/fit.h"
#include "surface/per_thread.h"

#include <CGAL/Poisson_reconstruction_function.h>

#include <array>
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
// confirmation is spent on nothing. Places on or next to a face, or that
// the walk missed, are located exactly, as the library does. The library's
// own value keeps its last cell, and a cache of its cells' coordinates, for
// all callers at once: this one is asked from every thread of the mesher.
class Fitted_value
{
public:
  explicit Fitted_value(const Poisson_reconstruction_function& function)
      : function_(&function), grid_(function.bounding_sphere()), owner_(new_owner())
  {
  }

  // Asked from every thread of the mesher at once: each thread walks from
  // cells of its own (see Walks).
  FT operator()(const Point& p) const
  {
    const auto& tr = function_->tr();
    Walks& walks = state_on_this_thread<Walks>(owner_);
    if (walks.centres.empty())
      walks.centres.resize(std::size_t(Start_grid::cells));
    Cell_handle start = walks.last;
    const long cube = grid_.cube_of(p);
    FT value;
    if (cube >= 0 && cube != walks.last_cube)
    {
      walks.last_cube = cube;
      // From the last place's cell where that lies nearer than the centre:
      // the mesher's bisections cross from cube to cube in small steps.
      const Point centre_place = grid_.centre_of(cube);
      if (walks.last == Cell_handle() ||
          CGAL::squared_distance(p, walks.last_place) > CGAL::squared_distance(p, centre_place))
      {
        Cell_handle& centre = walks.centres[std::size_t(cube)];
        if (centre == Cell_handle())
          centre = tr.inexact_locate(centre_place, walks.last);
        start = centre;
      }
    }
    else if (walks.last != Cell_handle() && value_inside(walks.last_inverse, p, value))
      // The walk would start from the last place's cell, and stop there at
      // once: the mesher's bisections ask for place after place in one cell.
      return value;
    const Cell_handle cell = tr.inexact_locate(p, start);
    if (!tr.is_infinite(cell))
    {
      const Inverse inverse(cell);
      if (value_inside(inverse, p, value))
      {
        walks.last = cell;
        walks.last_place = p;
        walks.last_inverse = inverse;
        return value;
      }
    }
    // The library's own value keeps its walk's last cell and its cells'
    // coordinates for all threads: here the place is located exactly, as
    // the library does, from where the walk ended.
    const Cell_handle located = tr.locate(p, cell);
    if (tr.is_infinite(located))
      return located->vertex((located->index(tr.infinite_vertex()) + 1) & 3)->f();
    return interpolated(Inverse(located), p);
  }

private:
  typedef Poisson_reconstruction_function::Cell_handle Cell_handle;

  // A cell, with the inverse of the matrix of its edges from its fourth
  // corner, which turns a place into the cell's barycentric coordinates.
  struct Inverse
  {
    Inverse() = default;
    explicit Inverse(Cell_handle cell) : cell(cell)
    {
      const Point& corner = cell->vertex(3)->point();
      const Vector va = cell->vertex(0)->point() - corner, vb = cell->vertex(1)->point() - corner,
                   vc = cell->vertex(2)->point() - corner;
      CGAL::internal::invert(va.x(), va.y(), va.z(), vb.x(), vb.y(), vb.z(), vc.x(), vc.y(), vc.z(),
                             i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8]);
    }

    Cell_handle cell;
    FT i[9];
  };

  // The function's value at `p`, interpolated in the cell, where `p` lies
  // inside it clear of its faces.
  static bool value_inside(const Inverse& inverse, const Point& p, FT& value)
  {
    std::array<FT, 4> at;
    coordinates(inverse, p, at);
    if (!(at[0] > inside && at[1] > inside && at[2] > inside && at[3] > inside))
      return false;
    value = weighted(inverse.cell, at);
    return true;
  }

  static FT interpolated(const Inverse& inverse, const Point& p)
  {
    std::array<FT, 4> at;
    coordinates(inverse, p, at);
    return weighted(inverse.cell, at);
  }

  // The place's barycentric coordinates in the cell.
  static void coordinates(const Inverse& inverse, const Point& p, std::array<FT, 4>& at)
  {
    const FT* i = inverse.i;
    const Vector vp = p - inverse.cell->vertex(3)->point();
    at[0] = i[0] * vp.x() + i[3] * vp.y() + i[6] * vp.z();
    at[1] = i[1] * vp.x() + i[4] * vp.y() + i[7] * vp.z();
    at[2] = i[2] * vp.x() + i[5] * vp.y() + i[8] * vp.z();
    at[3] = 1 - (at[0] + at[1] + at[2]);
  }

  static FT weighted(Cell_handle cell, const std::array<FT, 4>& at)
  {
    return at[0] * cell->vertex(0)->f() + at[1] * cell->vertex(1)->f() +
           at[2] * cell->vertex(2)->f() + at[3] * cell->vertex(3)->f();
  }

  // A place this near a face of the cell, in its barycentric coordinates,
  // may lie in the next cell by the library's exact predicates, or on both,
  // where the library's coordinates in the cell it picks round otherwise.
  static constexpr FT inside = 1e-10;

  // Cubes across the function's bounding sphere, whose centres start the
  // walks into them. Finer cubes measured no faster: more walks start cold.
  struct Start_grid
  {
    static constexpr long side = 64;
    static constexpr long cells = side * side * side;

    explicit Start_grid(const Sphere& sphere)
    {
      const FT radius = std::sqrt(sphere.squared_radius());
      corner = sphere.center() - Vector(radius, radius, radius);
      cube = 2 * radius / side;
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
  };

  // A thread's walks through the function: the cell of the last place it
  // asked for, and the cells that hold the centres of the cubes it has
  // walked into.
  struct Walks
  {
    Cell_handle last{};
    Point last_place = CGAL::ORIGIN;
    Inverse last_inverse;
    long last_cube = -1;
    std::vector<Cell_handle> centres;
  };
  const Poisson_reconstruction_function* function_;
  Start_grid grid_;
  std::size_t owner_;
};

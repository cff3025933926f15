// The fitted function's value at a place, as the mesher asks for it
// millions of times.
#pragma once

#include "fit.h"

#include <CGAL/Poisson_reconstruction_function.h>

// Most of a mesh's time goes to finding the cell of the function's
// triangulation that holds each place asked about. The library finds it by
// a walk in plain doubles, then confirms it with exact predicates; where the
// cell the walk found holds the place by its own barycentric coordinates,
// which the value needs anyway, the confirmation is spent on nothing. The
// coordinates are the library's own arithmetic, so the value is its to the
// bit. Places on a face, or that the walk missed, go the library's way.
// Each copy walks from the cell its last place was found in.
class Fitted_value
{
public:
  explicit Fitted_value(const Poisson_reconstruction_function& function) : function_(&function) {}

  FT operator()(const Point& p) const
  {
    const auto& tr = function_->tr();
    const auto cell = tr.inexact_locate(p, hint_);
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
      if (a > 0 && b > 0 && c > 0 && d > 0)
      {
        hint_ = cell;
        return a * cell->vertex(0)->f() + b * cell->vertex(1)->f() + c * cell->vertex(2)->f() +
               d * cell->vertex(3)->f();
      }
    }
    return (*function_)(p);
  }

private:
  const Poisson_reconstruction_function* function_;
  mutable Poisson_reconstruction_function::Cell_handle hint_{};
};

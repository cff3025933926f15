// Unit directions, and the way a normal must face for a given rule: the
// small helpers the orientation's files share, apart so that none of
// them includes another for them.
#pragma once

#include "core/settings.h"
#include "core/types.h"

#include <cmath>

// A normal within 60 degrees (this cosine) of the way to the scanner says
// surely which side it was seen from; nearer the grazing angle noise can tip
// it over, and those normals follow their neighbours instead. A facet of the
// mesh is judged alike.
constexpr double sure_facing = 0.5;

// `v` scaled to length 1, or `v` itself where it has no length.
inline Vector unit(const Vector& v)
{
  const double length = std::sqrt(v.squared_length());
  return length > 0 ? v / length : v;
}

// The way from `p` to the scanner, a unit vector, when `facing` knows it
// (a viewpoint, or up).
inline Vector towards_scanner(const Facing& facing, const Point& p)
{
  const Vector where(facing.where[0], facing.where[1], facing.where[2]);
  return unit(facing.kind == Facing::viewpoint ? Point(CGAL::ORIGIN) + where - p : where);
}

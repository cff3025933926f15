// Which way a written mesh faces: the share of its area whose facets turn
// away from where the scanner was.
#pragma once

#include "mesh_files.h"

#include <CGAL/Polygon_mesh_processing/measure.h>

#include <functional>

namespace facing {

typedef CGAL::Epick::Point_3 Point;
typedef CGAL::Epick::Vector_3 Vector;

// `towards(p)` is the way a facet at p must face.
inline double area_facing_away(const mesh_files::Mesh& mesh,
                               const std::function<Vector(const Point&)>& towards)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  double away = 0, total = 0;
  for (auto f : mesh.faces())
  {
    const auto h = mesh.halfedge(f);
    const Point& a = mesh.point(mesh.source(h));
    const Point& b = mesh.point(mesh.target(h));
    const Point& c = mesh.point(mesh.target(mesh.next(h)));
    const double area = PMP::face_area(f, mesh);
    total += area;
    if (CGAL::cross_product(b - a, c - a) * towards(CGAL::centroid(a, b, c)) < 0)
      away += area;
  }
  return total > 0 ? away / total : 1.0;
}

inline std::function<Vector(const Point&)> towards_point(const Point& viewpoint)
{
  return [viewpoint](const Point& p) { return viewpoint - p; };
}

inline std::function<Vector(const Point&)> along(const Vector& up)
{
  return [up](const Point&) { return up; };
}

} // namespace facing

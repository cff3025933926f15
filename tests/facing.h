// Which way a written mesh faces: the share of its area whose facets turn
// away from where the scanner was.
#pragma once

#include "mesh_files.h"

#include <CGAL/Polygon_mesh_processing/measure.h>

#include <cmath>
#include <functional>

namespace facing {

typedef CGAL::Epick::Point_3 Point;
typedef CGAL::Epick::Vector_3 Vector;

// `towards(p)` is the way a facet at p must face. With `beyond`, only the
// facets turned away further than that cosine count: 0.5, surely away.
inline double area_facing_away(const mesh_files::Mesh& mesh,
                               const std::function<Vector(const Point&)>& towards, double beyond = 0)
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
    const Vector normal = CGAL::cross_product(b - a, c - a), way = towards(CGAL::centroid(a, b, c));
    if (normal * way < -beyond * std::sqrt(normal.squared_length() * way.squared_length()))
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

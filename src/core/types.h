// The geometry every stage shares: the kernel, its numbers and points, the
// input as points that carry normals and colours, and the output as a
// triangle mesh.
#pragma once

#include "core/failure.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polyhedron_3.h>
#include <boost/property_map/property_map.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

typedef CGAL::Epick Kernel;
typedef Kernel::FT FT;
typedef Kernel::Point_3 Point;
typedef Kernel::Vector_3 Vector;
typedef Kernel::Sphere_3 Sphere;
typedef CGAL::Point_with_normal_3<Kernel> Point_with_normal;

// Red, green and blue, 8 bits each, as mesh files store them.
typedef std::array<std::uint8_t, 3> Colour;

// A scanned point: the library's algorithms read its position and normal
// through the base; its colour rides along, so that whatever a stage keeps,
// drops or reorders, each colour stays with its point.
struct Scan_point : Point_with_normal
{
  Colour colour{};

  Scan_point() = default;
  Scan_point(const Point& position, const Vector& normal, const Colour& colour = {})
      : Point_with_normal(position, normal), colour(colour)
  {
  }
};
typedef std::vector<Scan_point> PointList;

// A scanned point's position and its normal, as the library's algorithms
// take them from a PointList.
struct Position_of_scan_point
{
  typedef Scan_point key_type;
  typedef Point value_type;
  typedef const Point& reference;
  typedef boost::readable_property_map_tag category;
  friend reference get(Position_of_scan_point, const Scan_point& p) { return p.position(); }
};
typedef CGAL::Normal_of_point_with_normal_map<Kernel> Normal_of_scan_point;

// The points of a file, and which of their properties it gave: a scan
// without colours is black throughout, not a scan of black.
struct Scan
{
  PointList points;
  bool coloured = false;
  bool has_normals = false; // some point has a normal
};
typedef CGAL::Polyhedron_3<Kernel, CGAL::Polyhedron_items_3, CGAL::HalfedgeDS_default> Polyhedron;

// Each vertex's place in the mesh's order, from 0, by its address: what
// lists kept beside a mesh (its vertex colours) and the files' vertex
// indices follow. The mesh keeps no numbers of its own.
typedef std::unordered_map<const void*, std::size_t> Vertex_numbers;
inline Vertex_numbers vertex_numbers(const Polyhedron& mesh)
{
  Vertex_numbers numbers;
  numbers.reserve(mesh.size_of_vertices());
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    numbers.emplace(&*v, numbers.size());
  return numbers;
}


// The geometry every stage shares: the kernel, its numbers and points, the
// input as points that carry normals, and the output as a triangle mesh.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polyhedron_3.h>

#include <stdexcept>
#include <vector>

typedef CGAL::Epick Kernel;
typedef Kernel::FT FT;
typedef Kernel::Point_3 Point;
typedef Kernel::Vector_3 Vector;
typedef Kernel::Sphere_3 Sphere;
typedef CGAL::Point_with_normal_3<Kernel> Point_with_normal;
typedef std::vector<Point_with_normal> PointList;
typedef CGAL::Polyhedron_3<Kernel, CGAL::Polyhedron_items_3, CGAL::HalfedgeDS_default> Polyhedron;

// A stage that cannot go on throws this; main prints the message, if it has
// one, as the run's single line on standard error and ends with status 1.
// The message is empty where the library has already said why.
struct Run_error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

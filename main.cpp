// surfrecon: reconstructs a triangulated surface from the oriented points in
// data/kitten.xyz and writes it to kitten_poisson-20-30-0.375.off.
//
// The run: read the points, fit a Poisson implicit function to them, mesh its
// zero set by Delaunay refinement, write the mesh. Status 0 once the mesh file
// is written, 1 on any failure, with at most one line of ours on stderr.

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/property_map.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Eigen_solver_traits.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/remove_outliers.h>
#include <CGAL/Surface_mesh_default_triangulation_3.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/make_surface_mesh.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/IO/Polyhedron_iostream.h>
#include <CGAL/exceptions.h>

#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

typedef CGAL::Epick Kernel;
typedef Kernel::FT FT;
typedef Kernel::Point_3 Point;
typedef Kernel::Sphere_3 Sphere;
typedef CGAL::Point_with_normal_3<Kernel> Point_with_normal;
typedef std::vector<Point_with_normal> PointList;
typedef CGAL::Poisson_reconstruction_function<Kernel> Poisson_reconstruction_function;
typedef CGAL::Eigen_solver_traits<
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double, 0, int>, Eigen::Lower,
                             Eigen::DiagonalPreconditioner<double> > >
    Poisson_solver;
typedef CGAL::Surface_mesh_default_triangulation_3 STr;
typedef CGAL::Surface_mesh_complex_2_in_triangulation_3<STr> C2t3;
typedef CGAL::Implicit_surface_3<Kernel, Poisson_reconstruction_function> Surface_3;
typedef CGAL::Polyhedron_3<Kernel, CGAL::Polyhedron_items_3, CGAL::HalfedgeDS_default>
    Polyhedron;

int main()
try
{
  // Reconstruction parameters: facet angle bound in degrees, then facet size
  // and surface distance bounds as multiples of the points' average spacing.
  const FT sm_angle = 20.0;
  const FT sm_radius = 30;
  const FT sm_distance = 0.375;

  // Read the oriented points. A stream that stops on a read error (a
  // directory, say) has not reached the end of the file and fails too.
  PointList points;
  std::ifstream stream("data/kitten.xyz", std::ios_base::in);
  if (!stream ||
      !CGAL::IO::read_XYZ(stream, std::back_inserter(points),
                          CGAL::parameters::normal_map(
                              CGAL::make_normal_of_point_with_normal_map(PointList::value_type()))) ||
      stream.bad())
  {
    std::cerr << "Error: cannot read file data/kitten.xyz" << std::endl;
    return 1;
  }

  // The library's reconstruction has preconditions the reader does not check:
  // at least one point, points that span a volume, and some normal to orient
  // the function by. Without them it aborts, crashes or never ends.
  if (points.empty())
  {
    std::cerr << "Error: no points in data/kitten.xyz" << std::endl;
    return 1;
  }
  const Point& first_point = points.front().position();
  auto second = std::find_if(points.begin(), points.end(), [&](const Point_with_normal& p) {
    return p.position() != first_point;
  });
  auto third = second == points.end()
                   ? second
                   : std::find_if(second, points.end(), [&](const Point_with_normal& p) {
                       return !CGAL::collinear(first_point, second->position(), p.position());
                     });
  auto fourth = third == points.end()
                    ? third
                    : std::find_if(third, points.end(), [&](const Point_with_normal& p) {
                        return !CGAL::coplanar(first_point, second->position(),
                                               third->position(), p.position());
                      });
  if (fourth == points.end())
  {
    std::cerr << "Error: the points of data/kitten.xyz lie in one plane" << std::endl;
    return 1;
  }

  // Normals need not be unit vectors, but the function scales with them:
  // without any, or when all are vanishingly short, the mesher never finds
  // the surface; one normal far longer than the rest drowns them out, and
  // the mesher wanders for minutes around the spike it raises.
  std::vector<FT> normal_sizes;
  for (const Point_with_normal& p : points)
  {
    const FT size = std::max({std::fabs(p.normal().x()), std::fabs(p.normal().y()),
                              std::fabs(p.normal().z())});
    if (size > 0)
      normal_sizes.push_back(size);
  }
  if (normal_sizes.empty())
  {
    std::cerr << "Error: no normals in data/kitten.xyz" << std::endl;
    return 1;
  }
  std::nth_element(normal_sizes.begin(), normal_sizes.begin() + normal_sizes.size() / 2,
                   normal_sizes.end());
  const FT typical_normal_size = normal_sizes[normal_sizes.size() / 2];
  const FT largest_normal_size = *std::max_element(normal_sizes.begin(), normal_sizes.end());
  if (largest_normal_size < 1e-50)
  {
    std::cerr << "Error: the normals of data/kitten.xyz are too short (components up to "
              << largest_normal_size << "); give them lengths near 1" << std::endl;
    return 1;
  }
  if (largest_normal_size > 1e6 * typical_normal_size)
  {
    std::cerr << "Error: a normal in data/kitten.xyz is over a million times longer than most "
                 "(a component of " << largest_normal_size << "); shorten or remove it"
              << std::endl;
    return 1;
  }

  // The bulk of the points, without the farthest one percent, gives the size
  // and spacing the following checks judge by: a few stray points would skew
  // both.
  std::vector<Point> positions(points.begin(), points.end());
  positions.erase(CGAL::remove_outliers<CGAL::Sequential_tag>(
                      positions, 6, CGAL::parameters::threshold_percent(1.0)),
                  positions.end());
  const FT bulk_spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(positions, 6);
  CGAL::Bbox_3 bulk_box;
  for (const Point& p : positions)
    bulk_box += p.bbox();
  const double bulk_size = std::max({bulk_box.x_span(), bulk_box.y_span(), bulk_box.z_span()});

  // The library's arithmetic holds only for a bounded size: much larger point
  // sets overflow it (never ending, or dying on a floating-point trap), much
  // smaller ones fail its assertions or mesh to nothing.
  if (!(bulk_size >= 1e-10 && bulk_size <= 1e30))
  {
    std::cerr << "Error: the points of data/kitten.xyz span " << bulk_size
              << "; scale them to a size between 1e-10 and 1e+30" << std::endl;
    return 1;
  }
  // Far from the origin, doubles resolve a small point set too coarsely for
  // the library's constructions: its assertions fail, or the mesher never ends.
  const double bulk_distance =
      std::max({std::fabs(bulk_box.xmin()), std::fabs(bulk_box.xmax()), std::fabs(bulk_box.ymin()),
                std::fabs(bulk_box.ymax()), std::fabs(bulk_box.zmin()), std::fabs(bulk_box.zmax())});
  if (bulk_size < 1e-8 * bulk_distance)
  {
    std::cerr << "Error: the points of data/kitten.xyz are too small for their distance from "
                 "the origin; move them nearer to it" << std::endl;
    return 1;
  }

  // A point whose nearest neighbours are all further away than the largest
  // facet belongs to no sampled surface. The function grows a spurious inside
  // around it, and the mesher covers that blob instead of the points' surface,
  // or never ends.
  positions.assign(points.begin(), points.end());
  const std::size_t stray_points =
      positions.end() - CGAL::remove_outliers<CGAL::Sequential_tag>(
                            positions, 6,
                            CGAL::parameters::threshold_percent(100.0).threshold_distance(
                                sm_radius * bulk_spacing));
  if (bulk_spacing > 0 && stray_points > 0)
  {
    std::cerr << "Error: stray points in data/kitten.xyz (" << stray_points
              << " far from the rest); remove them" << std::endl;
    return 1;
  }

  // Fit the Poisson implicit function: negative inside, zero on the points.
  // On a failed solve the library reports the failure itself.
  Poisson_reconstruction_function function(
      points.begin(), points.end(),
      CGAL::make_normal_of_point_with_normal_map(PointList::value_type()));
  if (!function.compute_implicit_function(Poisson_solver(), false))
    return 1;

  // Measures that size the meshing: the points' spacing is the unit of the
  // facet bounds, and the surface is searched from a point inside it.
  const FT average_spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
  const Point inner_point = function.get_inner_point();
  const Sphere bsphere = function.bounding_sphere();
  const FT radius = std::sqrt(bsphere.squared_radius());

  // The mesher searches outwards from the inner point, which must lie inside
  // the surface. On a handful of points the function can come out with no
  // inside at all, and the mesher then never ends.
  if (!(function(inner_point) < 0))
  {
    std::cerr << "Error: the function fitted to data/kitten.xyz has no inside; the file needs "
                 "more points, with outward normals" << std::endl;
    return 1;
  }

  // Mesh the function's zero set inside a sphere around the inner point,
  // bisecting to a small fraction of the distance bound.
  const FT sm_sphere_radius = 5.0 * radius;
  const FT sm_dichotomy_error = sm_distance * average_spacing / 1000.0;
  Surface_3 surface(function,
                    Sphere(inner_point, sm_sphere_radius * sm_sphere_radius),
                    sm_dichotomy_error / sm_sphere_radius);
  CGAL::Surface_mesh_default_criteria_3<STr> criteria(sm_angle,
                                                      sm_radius * average_spacing,
                                                      sm_distance * average_spacing);
  STr tr;
  C2t3 c2t3(tr);
  CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 20);
  if (tr.number_of_vertices() == 0)
    return 1;

  // Write the mesh beside the output and rename it into place only once it is
  // complete, so a failed run never leaves a truncated or half-written file.
  // Coordinates keep full double precision: geo-referenced data needs it.
  std::ofstream out("kitten_poisson-20-30-0.375.off.tmp",
                    std::ios_base::out | std::ios_base::trunc);
  if (!out)
  {
    std::cerr << "Error: cannot write file kitten_poisson-20-30-0.375.off" << std::endl;
    return 1;
  }
  Polyhedron output_mesh;
  // The conversion assumes at least one facet; without one the mesh stays empty.
  if (c2t3.number_of_facets() > 0)
    CGAL::facets_in_complex_2_to_triangle_mesh(c2t3, output_mesh);
  out.precision(std::numeric_limits<double>::max_digits10);
  out << output_mesh;
  out.close();
  if (!out ||
      std::rename("kitten_poisson-20-30-0.375.off.tmp", "kitten_poisson-20-30-0.375.off") != 0)
  {
    std::remove("kitten_poisson-20-30-0.375.off.tmp");
    std::cerr << "Error: cannot write file kitten_poisson-20-30-0.375.off" << std::endl;
    return 1;
  }
  return 0;
}
catch (const CGAL::Failure_exception& error)
{
  // The library reports its own precondition and assertion failures as
  // exceptions; the first line of the message names the kind of failure.
  std::remove("kitten_poisson-20-30-0.375.off.tmp");
  const std::string message = error.what();
  std::cerr << "Error: reconstruction failed: " << message.substr(0, message.find('\n'))
            << std::endl;
  return 1;
}
catch (const std::bad_alloc& error)
{
  // Out of memory: input too large for this machine.
  std::remove("kitten_poisson-20-30-0.375.off.tmp");
  std::cerr << "Error: reconstruction failed: " << error.what() << std::endl;
  return 1;
}

// bare_pipeline: the library's Poisson reconstruction straight through, with
// none of surfrecon's input checks, so that the benchmark can tell what
// surfrecon's own code costs. Reads data/kitten.xyz, writes
// kitten_poisson-20-30-0.375.off; status 1 when reading, the solve or the
// mesher fails.

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/property_map.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Eigen_solver_traits.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/Surface_mesh_default_triangulation_3.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/make_surface_mesh.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/IO/Polyhedron_iostream.h>

#include <Eigen/Sparse>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

// Fits a Poisson implicit function to oriented points, meshes its zero set by Delaunay refinement
// and writes the facets as an OFF file. Each step feeds the next: the solve must finish before the
// function can give an inner point or be meshed, and the points' average spacing turns the
// unitless radius and distance parameters into lengths.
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
typedef CGAL::Polyhedron_3<Kernel> Polyhedron;

int main()
{
  // The same parameters as surfrecon's default run.
  const FT sm_angle = 20.0;
  const FT sm_radius = 30;
  const FT sm_distance = 0.375;

  PointList points;
  // The path is relative, so the program has to be started in the directory that holds data.
  std::ifstream stream("data/kitten.xyz");
  if (!stream ||
      !CGAL::IO::read_XYZ(stream, std::back_inserter(points),
                          CGAL::parameters::normal_map(
                              CGAL::make_normal_of_point_with_normal_map(PointList::value_type()))))
    return 1;

  Poisson_reconstruction_function function(
      points.begin(), points.end(),
      CGAL::make_normal_of_point_with_normal_map(PointList::value_type()));
  // The solver is conjugate gradients with a diagonal preconditioner; false turns off the
  // library's smoother hole filling.
  if (!function.compute_implicit_function(Poisson_solver(), false))
    return 1;

  // Averaged over each point's 6 nearest neighbours.
  const FT average_spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
  const Point inner_point = function.get_inner_point();
  const FT radius = std::sqrt(function.bounding_sphere().squared_radius());

  // The sphere is centred on the inner point, not on the points' own bounding sphere, so it is
  // made five times as wide to enclose the surface.
  const FT sm_sphere_radius = 5.0 * radius;
  // The surface takes its error bound relative to the sphere's radius, hence the division below.
  // With spacing 0.01 and radius 1, the error is 0.00000375 and the bound passed is 0.00000075.
  const FT sm_dichotomy_error = sm_distance * average_spacing / 1000.0;
  Surface_3 surface(function,
                    Sphere(inner_point, sm_sphere_radius * sm_sphere_radius),
                    sm_dichotomy_error / sm_sphere_radius);
  // With spacing 0.01, facets are bounded by a size of 0.3 and a distance of 0.00375 from the
  // surface.
  CGAL::Surface_mesh_default_criteria_3<STr> criteria(sm_angle,
                                                      sm_radius * average_spacing,
                                                      sm_distance * average_spacing);
  STr tr;
  // The complex refers to the triangulation and does not own it, so tr must be declared first and
  // outlive it.
  C2t3 c2t3(tr);
  CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 20);
  // No vertices means the mesher found no starting point on the surface.
  if (tr.number_of_vertices() == 0)
    return 1;

  std::ofstream out("kitten_poisson-20-30-0.375.off");
  Polyhedron output_mesh;
  CGAL::facets_in_complex_2_to_triangle_mesh(c2t3, output_mesh);
  out << output_mesh;
  return 0;
}

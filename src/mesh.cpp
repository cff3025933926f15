#include "mesh.h"

#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Surface_mesh_default_triangulation_3.h>
#include <CGAL/make_surface_mesh.h>

#include <algorithm>
#include <chrono>

namespace {

typedef CGAL::Surface_mesh_default_triangulation_3 STr;
typedef CGAL::Surface_mesh_complex_2_in_triangulation_3<STr> C2t3;

// Watches the mesher through its calls of the function, the only sign of its
// progress: shows the triangulation's vertex count a few times a second, and
// stops a mesh that grows past any use.
class Mesh_watch
{
public:
  Mesh_watch(const STr& tr, std::size_t vertex_limit, Progress& progress, const std::string& name)
      : tr_(tr), vertex_limit_(vertex_limit), progress_(progress), name_(name)
  {
  }

  void call()
  {
    // Looking on every call would cost more than the call.
    if (++calls_ % 4096 != 0)
      return;
    const std::size_t vertices = tr_.number_of_vertices();
    if (vertices > vertex_limit_)
      throw Run_error("Error: the mesh of " + name_ + " grew past " + std::to_string(vertex_limit_) +
                      " vertices, finer than its points can show; raise --distance or --radius, "
                      "or close the surface if it is open");
    if (!progress_.shows_updates())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now - shown_ < std::chrono::milliseconds(250))
      return;
    shown_ = now;
    progress_.update(std::to_string(vertices) + " vertices");
  }

private:
  const STr& tr_;
  const std::size_t vertex_limit_;
  Progress& progress_;
  const std::string& name_;
  std::size_t calls_ = 0;
  std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
};

// The fitted function as the mesher sees it, telling the watch of each call.
// It holds its own copy of the function, as the mesher would.
struct Watched_function
{
  Poisson_reconstruction_function function;
  Mesh_watch* watch;

  FT operator()(const Point& p) const
  {
    watch->call();
    return function(p);
  }
};

// A mesh denser than twice its points shows nothing they do, however fine
// the bounds asked for; small point sets may still be meshed finely.
std::size_t vertex_limit(std::size_t point_count)
{
  return std::max<std::size_t>(100000, 2 * point_count);
}

typedef CGAL::Implicit_surface_3<Kernel, Watched_function> Surface_3;

} // namespace

Polyhedron mesh_surface(const Fitted_function& fitted, FT average_spacing, const Settings& settings,
                        Progress& progress)
{
  // The surface is searched inside a sphere around the inner point, bisected
  // to a small fraction of the distance bound.
  const FT sm_angle = settings.angle;
  const FT sm_radius = settings.radius;
  const FT sm_distance = settings.distance;
  const FT sm_sphere_radius = 5.0 * fitted.radius;
  const FT sm_dichotomy_error = sm_distance * average_spacing / 1000.0;

  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(tr, vertex_limit(fitted.point_count), progress, settings.input);
  Surface_3 surface(
      Watched_function{*fitted.function, &watch},
      Sphere(fitted.inner_point, sm_sphere_radius * sm_sphere_radius),
      sm_dichotomy_error / sm_sphere_radius);
  CGAL::Surface_mesh_default_criteria_3<STr> criteria(sm_angle, sm_radius * average_spacing,
                                                      sm_distance * average_spacing);
  CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 20);
  // On a bumpy function (noisy points, estimated normals) the refinement can
  // end with a few facets missing where the surface folds tighter than the
  // facets. Going on under the closed-manifold rule mends just those places.
  if (c2t3.boundary_edges_begin() != c2t3.boundary_edges_end())
    CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_tag(), 0);
  if (tr.number_of_vertices() == 0)
    throw Run_error(""); // nothing to say: the surface was never found

  Polyhedron mesh;
  // The conversion assumes at least one facet; without one the mesh stays empty.
  if (c2t3.number_of_facets() > 0)
    CGAL::facets_in_complex_2_to_triangle_mesh(c2t3, mesh);
  return mesh;
}

#include "mesh.h"

#include "open_surface.h"

#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Surface_mesh_default_triangulation_3.h>
#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_3.h>
#include <CGAL/make_surface_mesh.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <tuple>

namespace {

typedef CGAL::Surface_mesh_default_triangulation_3 STr;
typedef CGAL::Surface_mesh_complex_2_in_triangulation_3<STr> C2t3;

// Open data, in average spacings: the tangent planes are averaged over
// `open_width`; the facets kept lie within `open_kept` of the points, and
// those across that line are refined down to `open_cut_facet`, so that the
// boundary follows where the data end rather than a large facet's edge.
// The mesher's first points are `open_seed_cell` apart.
constexpr double open_width = 2;
constexpr double open_kept = 2;
constexpr double open_cut_facet = 3;
constexpr double open_seed_cell = 10;

// When the mesher's own first points give no facet on a closed surface, it
// starts again from points of the surface this many spacings apart.
constexpr double closed_seed_cell = 2;

// A closed mesh is kept when this share of its area lies within
// `closed_near` spacings of the points: a hole filled, as in a scan without
// its underside, is a small part of the whole; a hemisphere's closure is
// about 40% of it, a tube's 22%, a terrain's underside half or more.
constexpr double closed_share = 0.85;
constexpr double closed_near = 3;

// The most vertices a mesh of `point_count` points may grow to, and what to
// do past it. A mesh denser than twice its points shows nothing they do,
// however fine the bounds asked for; small point sets may still be meshed
// finely. An open scan's mesh has far fewer vertices than points: one that
// grows on has normals at odds with each other, which fold its surface
// without end, and each of its vertices costs more than a closed mesh's.
struct Vertex_limit
{
  std::size_t vertices;
  std::string past;
};

Vertex_limit vertex_limit(std::size_t point_count, bool open, const std::string& name)
{
  const std::size_t vertices = std::max<std::size_t>(open ? 10000 : 100000, 2 * point_count);
  const std::string grew = "Error: the mesh of " + name + " grew past " + std::to_string(vertices);
  return {vertices, open ? grew + " vertices without settling; its normals may disagree with each "
                                  "other (try --estimate-normals), or raise --distance or --radius"
                         : grew + " vertices, finer than its points can show; raise --distance or "
                                  "--radius, or close the surface if it is open"};
}

// Watches the mesher through its calls of the function, the only sign of its
// progress: shows the triangulation's vertex count a few times a second, and
// stops a mesh that grows past any use.
class Mesh_watch
{
public:
  Mesh_watch(const STr& tr, Vertex_limit limit, Progress& progress)
      : tr_(tr), limit_(std::move(limit)), progress_(progress)
  {
  }

  void call()
  {
    // Looking on every call would cost more than the call.
    if (++calls_ % 4096 != 0)
      return;
    const std::size_t vertices = tr_.number_of_vertices();
    if (vertices > limit_.vertices)
      throw Run_error(limit_.past);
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
  const Vertex_limit limit_;
  Progress& progress_;
  std::size_t calls_ = 0;
  std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
};

// A function as the mesher sees it, telling the watch of each call. It holds
// its own copy of the function, as the mesher would.
template <class Function>
struct Watched
{
  Function function;
  Mesh_watch* watch;

  FT operator()(const Point& p) const
  {
    watch->call();
    return function(p);
  }
};

struct Open_surface_ref
{
  const Open_surface* surface;
  FT operator()(const Point& p) const { return (*surface)(p); }
};

// Refines the facets that cross the line where open data's mesh is cut.
class Cut_refinement : public CGAL::Surface_mesher::Refine_criterion<STr>
{
public:
  Cut_refinement(const Open_surface& surface, FT kept, FT largest)
      : surface_(surface), kept_(kept), squared_largest_(largest * largest)
  {
  }

  bool is_bad(const STr::Facet& facet, Quality& quality) const override
  {
    // Sized as the library sizes facets: by their surface Delaunay ball.
    const Point& corner = facet.first->vertex((facet.second + 1) & 3)->point();
    const FT squared_size =
        CGAL::squared_distance(corner, facet.first->get_facet_surface_center(facet.second));
    quality = squared_size > 0 ? squared_largest_ / squared_size : 1;
    if (!(quality < 1))
      return false;
    int kept_corners = 0;
    for (int i = 1; i <= 3; ++i)
      kept_corners +=
          surface_.distance_to_points(facet.first->vertex((facet.second + i) & 3)->point()) < kept_;
    return kept_corners == 1 || kept_corners == 2;
  }

private:
  const Open_surface& surface_;
  const FT kept_;
  const FT squared_largest_;
};

// The library's three criteria, and the cut's.
class Open_criteria
{
public:
  typedef STr::Facet Facet;
  typedef std::vector<FT> Quality;

  Open_criteria(const Settings& settings, FT average_spacing, const Open_surface& surface)
      : angle_(settings.angle), size_(settings.radius * average_spacing),
        distance_(settings.distance * average_spacing),
        cut_(surface, open_kept * average_spacing, open_cut_facet * average_spacing)
  {
    criteria_.set_criteria({&angle_, &size_, &distance_, &cut_});
  }

  bool is_bad(const Facet& facet, Quality& quality) const { return criteria_.is_bad(facet, quality); }

private:
  CGAL::Surface_mesher::Aspect_ratio_criterion<STr> angle_;
  CGAL::Surface_mesher::Uniform_size_criterion<STr> size_;
  CGAL::Surface_mesher::Curvature_size_criterion<STr> distance_;
  Cut_refinement cut_;
  CGAL::Surface_mesher::Standard_criteria<CGAL::Surface_mesher::Refine_criterion<STr>> criteria_;
};

// Points of the zero set of `function` spread over the data, at most one in
// each cube of side `cell`: where it changes sign along a point's normal,
// within `step` of the point. The mesher grows its mesh from them. Rays from
// a single centre, its own start, meet an open sheet only where it lies
// across their way, and on a few points they can leave the refinement
// nothing to start from.
template <class Function>
std::vector<Point> surface_seeds(const PointList& points, const Function& function, FT step,
                                 FT cell)
{
  std::set<std::tuple<long, long, long>> seeded;
  std::vector<Point> seeds;
  for (const Point_with_normal& p : points)
  {
    const auto key = std::make_tuple(long(std::floor(p.x() / cell)), long(std::floor(p.y() / cell)),
                                     long(std::floor(p.z() / cell)));
    const FT length = CGAL::approximate_sqrt(p.normal().squared_length());
    if (seeded.count(key) || !(length > 0))
      continue;
    const Vector along = p.normal() * (step / length);
    Point behind = p.position() - along, ahead = p.position() + along;
    if (!(function(behind) < 0 && function(ahead) > 0))
      continue;
    for (int halving = 0; halving < 40; ++halving)
    {
      const Point middle = CGAL::midpoint(behind, ahead);
      (function(middle) < 0 ? behind : ahead) = middle;
    }
    seeded.insert(key);
    seeds.push_back(CGAL::midpoint(behind, ahead));
  }
  return seeds;
}

Polyhedron to_polyhedron(C2t3& c2t3)
{
  Polyhedron mesh;
  // The conversion assumes at least one facet; without one the mesh stays empty.
  if (c2t3.number_of_facets() > 0)
    CGAL::facets_in_complex_2_to_triangle_mesh(c2t3, mesh);
  return mesh;
}

// The fitted function's zero set, closed.
Polyhedron mesh_closed(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                       const Settings& settings, Progress& progress)
{
  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(tr, vertex_limit(fitted.point_count, false, settings.input), progress);
  typedef CGAL::Implicit_surface_3<Kernel, Watched<Poisson_reconstruction_function>> Surface_3;
  // The surface is searched inside a sphere around the inner point, bisected
  // to a small fraction of the distance bound.
  const FT sm_angle = settings.angle;
  const FT sm_radius = settings.radius;
  const FT sm_distance = settings.distance;
  const FT sm_sphere_radius = 5.0 * fitted.radius;
  const FT sm_dichotomy_error = sm_distance * average_spacing / 1000.0;
  const Watched<Poisson_reconstruction_function> surface_function{*fitted.function, &watch};
  Surface_3 surface(surface_function,
                    Sphere(fitted.inner_point, sm_sphere_radius * sm_sphere_radius),
                    sm_dichotomy_error / sm_sphere_radius);
  CGAL::Surface_mesh_default_criteria_3<STr> criteria(sm_angle, sm_radius * average_spacing,
                                                      sm_distance * average_spacing);
  CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 20);
  if (c2t3.number_of_facets() == 0)
  {
    // The first points, all on one side or too few, gave no facet.
    c2t3.triangulation().clear();
    const std::vector<Point> seeds = surface_seeds(points, surface_function, average_spacing,
                                                   closed_seed_cell * average_spacing);
    c2t3.triangulation().insert(seeds.begin(), seeds.end());
    CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 0);
  }
  // On a bumpy function (noisy points, estimated normals) the refinement can
  // end with a few facets missing where the surface folds tighter than the
  // facets. Going on under the closed-manifold rule mends just those places.
  if (c2t3.boundary_edges_begin() != c2t3.boundary_edges_end())
    CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_tag(), 0);
  return to_polyhedron(c2t3);
}

// Open data's own surface, cut back to the points. The fitted function does
// not serve here: its zero set runs on past the data to the hull of its
// triangulation, where it jumps across sheets the mesher can never bring
// within its distance bound; and far from the points, where the function
// is nearly flat, its zero set wanders.
Polyhedron mesh_open(const Fitted_function& fitted, const Open_surface& open_surface,
                     FT average_spacing, const Settings& settings, Progress& progress)
{
  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(tr, vertex_limit(fitted.point_count, true, settings.input), progress);
  typedef CGAL::Implicit_surface_3<Kernel, Watched<Open_surface_ref>> Surface_3;
  const FT reach = open_surface.reach();
  const FT sm_sphere_radius = fitted.radius + 2 * reach;
  const FT sm_dichotomy_error = settings.distance * average_spacing / 1000.0;
  Surface_3 surface(Watched<Open_surface_ref>{{&open_surface}, &watch},
                    Sphere(fitted.function->bounding_sphere().center(),
                           sm_sphere_radius * sm_sphere_radius),
                    sm_dichotomy_error / sm_sphere_radius);
  const std::vector<Point> seeds = surface_seeds(
      open_surface.points(), open_surface, open_width * average_spacing, open_seed_cell * average_spacing);
  c2t3.triangulation().insert(seeds.begin(), seeds.end());
  Open_criteria criteria(settings, average_spacing, open_surface);
  CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(), 20);
  return trim_to_points(to_polyhedron(c2t3), open_surface, open_kept * average_spacing);
}

// The share of the mesh's area whose facets' centres lie within `reach` of
// the points. A plain tree of the positions serves: a closed mesh has few
// facets to ask about.
double share_near_points(const Polyhedron& mesh, const PointList& points, FT reach)
{
  typedef CGAL::Orthogonal_k_neighbor_search<CGAL::Search_traits_3<Kernel>> Nearest;
  std::vector<Point> positions;
  positions.reserve(points.size());
  for (const Point_with_normal& p : points)
    positions.push_back(p.position());
  Nearest::Tree tree(positions.begin(), positions.end());
  FT near = 0, all = 0;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    const auto h = f->halfedge();
    const Point &a = h->vertex()->point(), &b = h->next()->vertex()->point(),
                &c = h->prev()->vertex()->point();
    const FT area = CGAL::approximate_sqrt(CGAL::squared_area(a, b, c));
    all += area;
    if (Nearest(tree, CGAL::centroid(a, b, c), 1).begin()->second <= reach * reach)
      near += area;
  }
  return all > 0 ? near / all : 0;
}

} // namespace

Polyhedron mesh_surface(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                        const Settings& settings, Progress& progress)
{
  Polyhedron mesh;
  // Poisson fills holes, but a closed surface mostly away from the points is
  // no hole filled: the points are an open scan the function closed far from
  // them (one side of an object, a terrain with its underside).
  if (fitted.encloses)
    mesh = mesh_closed(fitted, points, average_spacing, settings, progress);
  if (!fitted.encloses ||
      share_near_points(mesh, points, closed_near * average_spacing) < closed_share)
  {
    // The shell behind open data is as thick as the largest facet.
    const Open_surface open_surface(points, open_width * average_spacing,
                                    settings.radius * average_spacing);
    mesh = mesh_open(fitted, open_surface, average_spacing, settings, progress);
  }
  if (mesh.empty())
    throw Run_error("Error: the mesh of " + settings.input +
                    " came out empty; lower --radius, or give the file more points");
  return mesh;
}

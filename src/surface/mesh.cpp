#include "surface/mesh.h"

#include "surface/fitted_value.h"
#include "surface/zero_set.h"
#include "core/messages.h"
#include "points/neighbours.h"
#include "surface/open_surface.h"
#include "surface/mesh_quality.h"
#include "points/spacing.h"

#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/measure.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace {

// The share of the points a mesh must come within `part_away` of to be
// theirs; real scans' meshes reach nine tenths and more.
constexpr double least_share_reached = 0.5;

// A closed mesh is kept when this share of its area lies within
// `closed_near` spacings of the points: a hole filled, as in a scan without
// its underside, is a small part of the whole; a hemisphere's closure is
// about 40% of it, a tube's 22%, a terrain's underside half or more.
constexpr double closed_share = 0.85;
constexpr double closed_near = 3;
// Or within this many of the nearest point's own spacing, where that is
// wider: an object sampled more sparsely than the rest lies that near its
// own points. Not `closed_near` of them: the far walls of a room a
// terrestrial scanner sees stand a hundred times sparser than the walls
// beside it, and a closure that bulges a metre past them lay within three
// of their spacings.
constexpr double own_spacing_near = 1;
constexpr double closure_plausible = 0.5;

// An open mesh is torn where more than `torn_share` of its boundary, and at
// least `fewest_torn_edges` edges, run through the middle of the points,
// judged within `tear_reach` spacings of each edge: measured, the meshes of
// a sphere whose normals are all alike or half flipped are torn along 96%
// of their boundaries, real scans' open meshes along 15-34%.
constexpr double torn_share = 0.7;
constexpr std::size_t fewest_torn_edges = 20;
constexpr double tear_reach = 3;

template <class Function>
struct Outside_beyond
{
  Function function;
  CGAL::Bbox_3 box;

  FT operator()(const Point& p) const
  {
    // Asked all the same: the function's search for a place starts where
    // the last one ended.
    const FT value = function(p);
    return CGAL::do_overlap(box, p.bbox()) ? value : FT(1);
  }
};

// Whether a closed mesh is the points' surface, with a hole filled, as in a
// scan without its underside, rather than an open scan the function closed
// far from them (one side of an object, a terrain with its underside): so
// when `closed_share` of its area lies within `closed_near` of the scan's
// average spacings of the points, or `own_spacing_near` of the nearest
// point's own, where that is wider, so that an object sampled more sparsely
// than the rest counts as near its points too. The index of the points is built at
// the first need, and each point's own spacing at the first question: an
// open scan's mesh needs the index but not the spacings.
class Closure_judge
{
public:
  Closure_judge(const PointList& points, FT average_spacing)
      : points_(points), average_spacing_(average_spacing)
  {
  }

  bool surface_of_points(const std::vector<Kernel::Triangle_3>& triangles)
  {
    FT near = 0, all = 0;
    for (const Kernel::Triangle_3& triangle : triangles)
    {
      const FT area = CGAL::approximate_sqrt(triangle.squared_area());
      all += area;
      if (near_points(CGAL::centroid(triangle[0], triangle[1], triangle[2])))
        near += area;
    }
    return all > 0 && near / all >= closed_share;
  }

  // Whether the function's zero set may be the points' surface, judged
  // without a mesh, from where it crosses the edges of the function's
  // triangulation, each standing for an area as the square of its length.
  // The triangulation is finer near the points, and the judgement leans
  // their way: a closed mesh is made, and judged, unless less than
  // `closure_plausible` of that area lies near the points (the closure of
  // a one-sided scan or of a depth frame, whose closed mesh would cost as
  // much again as its open one). The edges are taken cell by cell, an edge
  // once for each cell it bounds, as their lengths stand for areas alike;
  // every few cells tell it as well as all of them.
  bool may_be_surface_of_points(const Poisson_reconstruction_function& function)
  {
    constexpr std::size_t stride = 8;
    const auto& triangulation = function.tr();
    typedef std::decay_t<decltype(triangulation)>::Cell_handle Cell_handle;
    std::vector<Cell_handle> sampled;
    std::size_t visited = 0;
    for (auto c = triangulation.finite_cells_begin(); c != triangulation.finite_cells_end(); ++c)
      if (visited++ % stride == 0)
        sampled.push_back(c);
    // The crossings are looked up on every core, each edge of a cell in its
    // own slot (a cell has six), and summed after in the cells' order, as
    // one thread would sum them.
    constexpr std::size_t edges_per_cell = 6;
    enum Crossing : unsigned char { none, away, near_them };
    std::vector<FT> areas(edges_per_cell * sampled.size(), 0);
    std::vector<unsigned char> crossings(areas.size(), none);
    distances(); // before the threads ask
    in_parallel(sampled.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k)
      {
        const Cell_handle c = sampled[k];
        std::size_t slot = edges_per_cell * k;
        for (int i = 0; i < 4; ++i)
          for (int j = i + 1; j < 4; ++j, ++slot)
          {
            const auto a = c->vertex(i), b = c->vertex(j);
            if ((a->f() < 0) == (b->f() < 0))
              continue;
            const Point crossing = a->point() + (a->f() / (a->f() - b->f())) * (b->point() - a->point());
            areas[slot] = CGAL::squared_distance(a->point(), b->point());
            crossings[slot] = near_points(crossing) ? near_them : away;
          }
      }
    });
    FT near = 0, all = 0;
    for (std::size_t slot = 0; slot < areas.size(); ++slot)
      if (crossings[slot] != none)
      {
        all += areas[slot];
        if (crossings[slot] == near_them)
          near += areas[slot];
      }
    return all > 0 && near / all >= closure_plausible;
  }

  const Neighbour_index& index()
  {
    if (!index_)
      index_.emplace(points_);
    return *index_;
  }

  // Each point's distances to its neighbours, in the index's numbering.
  // Built before the first question, so that questions only read them and
  // may come from several threads.
  const Neighbour_distances& distances()
  {
    if (!distances_)
      distances_ = neighbour_distances(index());
    return *distances_;
  }

private:
  bool near_points(const Point& p)
  {
    const Neighbour_distances& measured = distances();
    const Neighbour nearest = index_->nearest(p);
    const FT within =
        std::max(closed_near * average_spacing_, own_spacing_near * measured.mean[nearest.index]);
    return nearest.squared_distance <= within * within;
  }

  const PointList& points_;
  const FT average_spacing_;
  std::optional<Neighbour_index> index_;
  std::optional<Neighbour_distances> distances_;
};

// The fitted function's zero set, closed, searched for inside a sphere
// around the inner point; empty where it is not the points' surface. That
// is judged on the first mesh, before the rounds that look for parts it
// missed (on an open scan they would cost as much again), and on the last.
Zero_set_mesh mesh_closed(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                          const Settings& settings, Progress& progress, Closure_judge& judge,
                          const Closed_domain& domain)
{
  const FT search_radius = domain.search_radii * fitted.radius;
  const Mesher_bounds bounds{Sphere(fitted.inner_point, search_radius * search_radius),
                             bisection_share * settings.distance * average_spacing,
                             vertex_limit(fitted.point_count, false, settings.input),
                             /*inside_either_way=*/true};
  const First_mesh_judge surface_of_points = [&judge](const std::vector<Kernel::Triangle_3>& first) {
    return judge.surface_of_points(first);
  };
  // Separate objects each meshed at the density of their own points.
  const std::optional<Part_scale> scale = Part_scale::of(judge.index(), judge.distances());
  CGAL::Bbox_3 box;
  for (const Point_with_normal& p : points)
    box += p.position().bbox();
  const FT margin = domain.margin_radii * fitted.radius;
  box = CGAL::Bbox_3(box.xmin() - margin, box.ymin() - margin, box.zmin() - margin,
                     box.xmax() + margin, box.ymax() + margin, box.zmax() + margin);
  const Outside_beyond<Fitted_value> function{Fitted_value(*fitted.function), box};
  Zero_set_mesh closed = mesh_zero_set(function, bounds,
                                       Facet_criteria(settings, average_spacing, scale), {}, points,
                                       average_spacing, settings, progress, surface_of_points);
  if (closed.grew && !judge.surface_of_points(triangles_of(closed.mesh)))
    closed = {};
  return closed;
}

// The line of a mesh that reaches only `reached` of the points.
std::string reached_too_few_line(const Settings& settings, double reached)
{
  return "the mesh of " + settings.input + " reaches only " + std::to_string(int(100 * reached)) +
         "% of its points, too few to be their surface; " + raise_radius_advice(settings) +
         ", or, where the normals disagree with each other, run with --estimate-normals";
}

} // namespace

Polyhedron mesh_surface(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                        const Settings& settings, Progress& progress, const Mesh_options& options)
{
  Polyhedron mesh;
  // The closed mesh's count, where it is kept: the open one is cut after.
  std::optional<std::size_t> points_away;
  // Poisson fills holes, but a closed surface mostly away from the points is
  // no hole filled: the points are an open scan.
  Closure_judge judge(points, average_spacing);
  if (fitted.encloses && judge.may_be_surface_of_points(*fitted.function))
  {
    Zero_set_mesh closed =
        mesh_closed(fitted, points, average_spacing, settings, progress, judge, options.closed);
    mesh = std::move(closed.mesh);
    points_away = closed.points_away;
    if (!mesh.empty())
      mesh = facing_its_points(mesh, Point_proximity(points, judge.index()));
  }
  if (mesh.empty())
  {
    mesh = mesh_open(fitted, points, judge.index(), average_spacing, settings, progress, options.open);
    points_away.reset();
    // A torn mesh of the file's own normals is no mesh of the scan: the
    // normals contradict the surface, and estimated ones follow it.
    const Tear tear = settings.estimate_normals
                          ? Tear{}
                          : tear_of(mesh, points, judge.index(), tear_reach * average_spacing);
    if (tear.inside_the_data >= fewest_torn_edges &&
        double(tear.inside_the_data) > torn_share * double(tear.boundary_edges))
      throw Run_error("the normals of " + settings.input +
                      " contradict the surface they lie on (its mesh comes out torn through the "
                      "middle of the points); run with --estimate-normals");
  }
  if (mesh.empty())
    throw Run_error(empty_mesh_line(settings));
  // A mesh that most of the points lie away from is not their surface: a
  // blob the mesher found where the function folds (bounds far finer than
  // the scan's noise, normals at odds), which must not pass for the scan.
  if (!points_away)
    points_away = points_away_from(triangles_of(mesh), points, part_away * average_spacing).size();
  const double reached = 1 - double(*points_away) / double(points.size());
  if (reached < least_share_reached)
    throw Reached_too_few(settings, reached, ::average_spacing(judge.distances()));
  return mesh;
}

std::optional<FT> spacing_to_mesh_again(const Settings& settings, FT scan_spacing, FT fitted_spacing)
{
  // Thinned from a scan far denser in places than elsewhere (the rings
  // beside a mobile scanner's path), the function is no finer than the
  // points it was fitted to, and bounds in the scan's spacing ask the mesh
  // to follow it closer than it can: in theirs, it meshes (a million-point
  // street: 46% reached in the scan's spacing, 92% in theirs).
  if (settings.spacing == 0 && fitted_spacing > coarser_fit * scan_spacing)
    return fitted_spacing;
  return std::nullopt;
}

std::string meshed_again_note(const Settings& settings, double reached, FT scan_spacing,
                              FT fitted_spacing)
{
  return "note: the mesh of " + settings.input + " reached only " +
         std::to_string(int(100 * reached)) + "% of its points at the whole scan's spacing (" +
         two_digits(scan_spacing) + "); meshed again at " +
         two_digits(fitted_spacing) +
         ", the spacing of the points the function was fitted to (--spacing sets one)";
}

Reached_too_few::Reached_too_few(const Settings& settings, double reached, FT fitted_spacing)
    : Run_error(reached_too_few_line(settings, reached)), reached(reached), fitted_spacing(fitted_spacing)
{
}

std::size_t count_parts(const Polyhedron& mesh)
{
  std::map<Polyhedron::Facet_const_handle, std::size_t> part_of;
  return CGAL::Polygon_mesh_processing::connected_components(
      mesh, boost::make_assoc_property_map(part_of));
}

Mesh_measures measure_mesh(const Polyhedron& mesh)
{
  Mesh_measures measures;
  measures.vertices = mesh.size_of_vertices();
  measures.faces = mesh.size_of_facets();
  measures.smallest_angle = smallest_angle(mesh);
  measures.boundary_edges = boundary_edges(mesh);
  measures.parts = count_parts(mesh);
  measures.area = CGAL::Polygon_mesh_processing::area(mesh);
  return measures;
}

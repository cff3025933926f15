#include "mesh.h"

#include "checks.h"
#include "fitted_value.h"
#include "neighbours.h"
#include "open_surface.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Surface_mesh_default_triangulation_3.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/make_surface_mesh.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace {

typedef CGAL::Surface_mesh_default_triangulation_3 STr;
typedef CGAL::Surface_mesh_complex_2_in_triangulation_3<STr> C2t3;

// Open data, in average spacings: the facets kept lie within `open_kept` of
// the points, and those across that line are refined down to
// `open_cut_facet`, so that the boundary follows where the data end rather
// than a large facet's edge.
constexpr double open_kept = 2;
constexpr double open_cut_facet = 3;
constexpr double open_reach = 5;
// The points' own tangent planes, where they serve instead, are averaged
// over this many spacings.
constexpr double planes_width = 2;
constexpr double planes_agreement = 0.5;

// The points the mesher starts from, besides its own, lie on the surface at
// most one in each cube of side `seed_cell` spacings (each becomes a vertex:
// more would make the mesh finer than its bounds ask), each within
// `seed_reach` of a point along its normal.
// Where the mesher's own first points gave no facet at all (a few points,
// all on one side), it needs more to start from: `bare_seed_cell` apart.
constexpr double seed_cell = 10;
constexpr double bare_seed_cell = 2;
constexpr double seed_reach = 2;

// Points farther than `part_away` spacings from the mesh belong to a part
// the mesher has not reached (its search starts from one place, and finds
// the surface nearest it); it starts again from points of the surface
// along the missed points, a few rounds at most.
// A few points away from the mesh are not a part: they are noise, or lie
// where the mesh cuts a corner; a part holds at least `part_share` of the
// points, and `part_least`.
constexpr double part_away = 3;
constexpr double part_share = 0.01;
constexpr std::size_t part_least = 10;
constexpr int part_rounds = 3;
// The share of the points a mesh must come within `part_away` of to be
// theirs; real scans' meshes reach nine tenths and more.
constexpr double least_share_reached = 0.5;

// A closed mesh is kept when this share of its area lies within
// `closed_near` spacings of the points: a hole filled, as in a scan without
// its underside, is a small part of the whole; a hemisphere's closure is
// about 40% of it, a tube's 22%, a terrain's underside half or more.
constexpr double closed_share = 0.85;
constexpr double closed_near = 3;
constexpr double closure_plausible = 0.5;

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

// A mesher that asks for the function this many times without adding a
// vertex has stopped making progress: it keeps refining a facet that its
// new point leaves as it was, as where points repeat, or where two sheets
// of the surface lie closer than its bisection can part. A pass over the
// whole triangulation, which precedes the refinement, asks some hundred
// times for each vertex.
constexpr std::size_t stalled_calls_least = std::size_t(1) << 22;
constexpr std::size_t stalled_calls_per_vertex = 2000;

// The vertex limit, or a stall, on the way.
struct Grew_without_settling : Run_error
{
  using Run_error::Run_error;
};

std::string empty_mesh_line(const std::string& name)
{
  return "Error: the mesh of " + name + " came out empty; lower --radius, or give the file more points";
}

// A stall before the mesher has found any facet: the function's zero set
// passes between the places it tries, as where the facets may be far larger
// than the points' extent, and the mesh comes out empty. The rounds that
// start from the points take over; should it ever reach main, it is the
// line of an empty mesh.
struct Found_no_facet : Run_error
{
  explicit Found_no_facet(const std::string& name) : Run_error(empty_mesh_line(name)) {}
};

// Watches the mesher through its calls of the function, the only sign of its
// progress: shows the triangulation's vertex count a few times a second, and
// stops a mesh that grows past any use, or no longer grows.
class Mesh_watch
{
public:
  Mesh_watch(const C2t3& c2t3, Vertex_limit limit, const std::string& name, Progress& progress)
      : c2t3_(c2t3), limit_(std::move(limit)), name_(name), progress_(progress)
  {
  }

  void call()
  {
    if (++calls_ % calls_per_look != 0)
      return;
    const std::size_t vertices = c2t3_.triangulation().number_of_vertices();
    if (vertices > limit_.vertices)
      throw Grew_without_settling(limit_.past);
    if (vertices != vertices_)
    {
      vertices_ = vertices;
      calls_at_change_ = calls_;
    }
    else if (calls_ - calls_at_change_ >
             std::max(stalled_calls_least, stalled_calls_per_vertex * vertices))
    {
      if (c2t3_.number_of_facets() == 0)
        throw Found_no_facet(name_);
      throw Grew_without_settling("Error: the mesher stopped making progress on " + name_ + " at " +
                      std::to_string(vertices) +
                      " vertices; where the normals disagree with each other, run with "
                      "--estimate-normals");
    }
    progress_.update([vertices] { return std::to_string(vertices) + " vertices"; });
  }

  // Each refinement is watched from its own start: a stall counted from
  // before it would fire at once.
  void restart()
  {
    calls_at_change_ = calls_;
    vertices_ = c2t3_.triangulation().number_of_vertices();
  }

private:
  const C2t3& c2t3_;
  const Vertex_limit limit_;
  const std::string& name_;
  Throttled_progress progress_;
  std::size_t calls_ = 0, calls_at_change_ = 0, vertices_ = 0;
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

// Refines the facets that cross the line where open data's mesh is cut.
class Cut_refinement : public CGAL::Surface_mesher::Refine_criterion<STr>
{
public:
  Cut_refinement(const Point_proximity& proximity, FT kept, FT largest)
      : proximity_(proximity), kept_(kept), squared_largest_(largest * largest)
  {
  }

  // How many of the facet's corners lie within the kept distance.
  int kept_corners(const STr::Facet& facet) const
  {
    int kept = 0;
    for (int i = 1; i <= 3; ++i)
      kept += proximity_.closer_than(facet.first->vertex((facet.second + i) & 3)->point(), kept_);
    return kept;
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
    const int kept = kept_corners(facet);
    return kept == 1 || kept == 2;
  }

private:
  const Point_proximity& proximity_;
  const FT kept_;
  const FT squared_largest_;
};

// The library's three criteria, and for open data the cut's. Open data's
// facets with no corner near the points are cut away in the end: they need
// only be small enough to tell the shell's two sides apart, as large as the
// shell is thick, and mostly they are its far side, as large as the rest.
class Facet_criteria
{
public:
  typedef STr::Facet Facet;
  typedef std::vector<FT> Quality;

  Facet_criteria(const Settings& settings, FT average_spacing, const Point_proximity* cut_at,
                 FT shell_thickness = 0)
      : angle_(settings.angle), size_(settings.radius * average_spacing),
        distance_(settings.distance * average_spacing), behind_size_(shell_thickness)
  {
    std::vector<CGAL::Surface_mesher::Refine_criterion<STr>*> all{&angle_, &size_, &distance_};
    if (cut_at)
    {
      cut_.emplace(*cut_at, open_kept * average_spacing, open_cut_facet * average_spacing);
      all.push_back(&*cut_);
      behind_.set_criteria({&behind_size_});
    }
    criteria_.set_criteria(all);
  }

  bool is_bad(const Facet& facet, Quality& quality) const
  {
    if (cut_ && cut_->kept_corners(facet) == 0)
      return behind_.is_bad(facet, quality);
    return criteria_.is_bad(facet, quality);
  }

private:
  typedef CGAL::Surface_mesher::Standard_criteria<CGAL::Surface_mesher::Refine_criterion<STr>> Criteria;
  CGAL::Surface_mesher::Aspect_ratio_criterion<STr> angle_;
  CGAL::Surface_mesher::Uniform_size_criterion<STr> size_;
  CGAL::Surface_mesher::Curvature_size_criterion<STr> distance_;
  std::optional<Cut_refinement> cut_;
  Criteria criteria_;
  CGAL::Surface_mesher::Uniform_size_criterion<STr> behind_size_;
  Criteria behind_;
};

// Points of the zero set of `function` spread over `points`, at most one in
// each cube of side `cell`: where it changes sign along a point's normal,
// within `step` of the point. The mesher grows its mesh from them. Rays from
// a single centre, its own start, meet an open sheet only where it lies
// across their way, meet only the part of the surface nearest the centre,
// and on a few points can leave the refinement nothing to start from.
template <class Function>
std::vector<Point> surface_seeds(const std::vector<const Point_with_normal*>& points,
                                 const Function& function, FT step, FT cell)
{
  std::set<std::tuple<long, long, long>> seeded;
  std::vector<Point> seeds;
  for (const Point_with_normal* p : points)
  {
    const auto key = std::make_tuple(long(std::floor(p->x() / cell)), long(std::floor(p->y() / cell)),
                                     long(std::floor(p->z() / cell)));
    const FT length = CGAL::approximate_sqrt(p->normal().squared_length());
    if (seeded.count(key) || !(length > 0))
      continue;
    const Vector along = p->normal() * (step / length);
    Point behind = p->position() - along, ahead = p->position() + along;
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

std::vector<const Point_with_normal*> all_of(const PointList& points)
{
  std::vector<const Point_with_normal*> all;
  all.reserve(points.size());
  for (const Point_with_normal& p : points)
    all.push_back(&p);
  return all;
}

// The points farther than `away` from every one of `triangles`.
std::vector<const Point_with_normal*> points_away_from(const std::vector<Kernel::Triangle_3>& triangles,
                                                       const PointList& points, FT away)
{
  if (triangles.empty())
    return all_of(points);
  typedef std::vector<Kernel::Triangle_3>::const_iterator Triangle_iterator;
  typedef CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Triangle_iterator>>>
      Triangle_tree;
  Triangle_tree tree(triangles.begin(), triangles.end());
  tree.accelerate_distance_queries();
  // The points are measured on every core, each on its own; the first query
  // builds the tree's search structure, so that the others only read it.
  std::vector<unsigned char> is_away(points.size(), 0);
  if (!points.empty())
    is_away[0] = tree.squared_distance(points[0].position()) > away * away;
  in_parallel(points.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
      is_away[i] = tree.squared_distance(points[i].position()) > away * away;
  });
  std::vector<const Point_with_normal*> away_points;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (is_away[i])
      away_points.push_back(&points[i]);
  return away_points;
}

std::vector<Kernel::Triangle_3> triangles_of(const C2t3& c2t3)
{
  std::vector<Kernel::Triangle_3> triangles;
  for (auto f = c2t3.facets_begin(); f != c2t3.facets_end(); ++f)
    triangles.push_back(c2t3.triangulation().triangle(*f));
  return triangles;
}

std::vector<Kernel::Triangle_3> triangles_of(const Polyhedron& mesh)
{
  std::vector<Kernel::Triangle_3> triangles;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    const auto h = f->halfedge();
    triangles.emplace_back(h->vertex()->point(), h->next()->vertex()->point(),
                           h->prev()->vertex()->point());
  }
  return triangles;
}

// Whether a closed mesh is the points' surface, with a hole filled, as in a
// scan without its underside, rather than an open scan the function closed
// far from them (one side of an object, a terrain with its underside): so
// when `closed_share` of its area lies within `closed_near` spacings of the
// points: of the scan's average spacing, or of the nearest point's own
// where that is wider, so that an object sampled more sparsely than the
// rest counts as near its points too. The index of the points is built at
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
    prepare_near_points();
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

private:
  // The index and the spacings, built before the first question, so that
  // questions only read them and may come from several threads.
  void prepare_near_points()
  {
    if (!prepared_)
      spacings_ = neighbour_distances(index()).mean;
    prepared_ = true;
  }

  bool near_points(const Point& p)
  {
    prepare_near_points();
    const Neighbour nearest = index_->nearest(p);
    const FT within = closed_near * std::max(average_spacing_, spacings_[nearest.index]);
    return nearest.squared_distance <= within * within;
  }

  const PointList& points_;
  const FT average_spacing_;
  std::optional<Neighbour_index> index_;
  std::vector<FT> spacings_; // each point's own
  bool prepared_ = false;
};

// Where and how finely the mesher looks for the zero set, and what it may
// cost.
struct Mesher_bounds
{
  Sphere search;
  FT bisection; // the length at which an edge's crossing of the surface is taken as found
  Vertex_limit limit;
};

// A mesh, and how many of the points lie away from it where that was
// counted on the way.
struct Zero_set_mesh
{
  Polyhedron mesh;
  std::optional<std::size_t> points_away;
  bool grew = false; // the rounds for missed parts added to the first mesh
};

// Every mesh of this program is made here. The mesher starts from its own
// points and `seeds`, then again from the parts of the points its mesh has
// not reached. Where the refinement left a few facets missing, the surface
// is mended: an open scan's too, whose boundary is made by the cut, after.
// `worth_the_rounds`, where given, judges the first mesh: where it says no,
// the mesh comes out empty without them.
typedef std::function<bool(const std::vector<Kernel::Triangle_3>&)> First_mesh_judge;

template <class Function>
Zero_set_mesh mesh_zero_set(const Function& function, const Mesher_bounds& bounds,
                         const Facet_criteria& criteria, const std::vector<Point>& seeds,
                         const PointList& points, FT average_spacing,
                         const Settings& settings, Progress& progress,
                         const First_mesh_judge& worth_the_rounds = {})
{
  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(c2t3, bounds.limit, settings.input, progress);
  const Watched<Function> watched{function, &watch};
  typedef CGAL::Implicit_surface_3<Kernel, Watched<Function>> Surface_3;
  const FT search_radius = CGAL::approximate_sqrt(bounds.search.squared_radius());
  Surface_3 surface(watched, bounds.search, bounds.bisection / search_radius);
  // A stall before any facet leaves the complex as a search that found
  // nothing would: empty, for the rounds below to start from the points.
  const auto refine = [&](int initial_points) {
    watch.restart();
    try
    {
      CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(),
                              initial_points);
    }
    catch (const Found_no_facet&)
    {
      c2t3.clear();
    }
  };
  tr.insert(seeds.begin(), seeds.end());
  refine(20);
  // On a bumpy function (noisy points, estimated normals) the refinement can
  // end with a few facets missing where the surface folds tighter than the
  // facets. Going on under the closed-manifold rule mends just those places.
  const auto mend = [&] {
    if (c2t3.boundary_edges_begin() == c2t3.boundary_edges_end())
      return;
    watch.restart();
    CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_tag(), 0);
  };
  mend();
  std::vector<Kernel::Triangle_3> triangles = triangles_of(c2t3);
  if (worth_the_rounds && !worth_the_rounds(triangles))
    return {};
  // After a start from nothing the seeds cover every part already.
  const bool bare = c2t3.number_of_facets() == 0;
  std::optional<std::size_t> points_away; // from the complex as it stands
  bool grew = false;
  for (int round = 0; round < (bare ? 1 : part_rounds); ++round)
  {
    const FT cell = (bare ? bare_seed_cell : seed_cell) * average_spacing;
    if (round > 0)
      triangles = triangles_of(c2t3);
    const std::vector<const Point_with_normal*> away =
        points_away_from(triangles, points, part_away * average_spacing);
    points_away = away.size();
    if (away.size() < std::max<std::size_t>(part_least, part_share * double(points.size())))
      break;
    // Seeding asks the function too, but adds no vertex: unwatched, so
    // that many seeds do not pass for a stall.
    const std::vector<Point> more =
        surface_seeds(away, function, seed_reach * average_spacing, cell);
    if (more.empty())
      break;
    points_away.reset();
    // The complex keeps counts of its facets that new points would leave
    // stale: the mesher starts over from every point it had, and the new.
    // Points that gave no facet at all are of no use to it.
    std::vector<Point> start;
    if (!bare)
      for (auto v = tr.finite_vertices_begin(); v != tr.finite_vertices_end(); ++v)
        start.push_back(v->point());
    start.insert(start.end(), more.begin(), more.end());
    c2t3.clear();
    tr.clear();
    tr.insert(start.begin(), start.end());
    refine(0);
    mend();
    grew = true;
  }
  Zero_set_mesh meshed{Polyhedron(), points_away, grew};
  // The conversion assumes at least one facet; without one the mesh stays empty.
  if (c2t3.number_of_facets() > 0)
    CGAL::facets_in_complex_2_to_triangle_mesh(c2t3, meshed.mesh);
  return meshed;
}

// The fitted function's zero set, closed, searched for inside a sphere
// around the inner point; empty where it is not the points' surface. That
// is judged on the first mesh, before the rounds that look for parts it
// missed (on an open scan they would cost as much again), and on the last.
Zero_set_mesh mesh_closed(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                       const Settings& settings, Progress& progress, Closure_judge& judge)
{
  const FT search_radius = 5.0 * fitted.radius;
  const Mesher_bounds bounds{Sphere(fitted.inner_point, search_radius * search_radius),
                             settings.distance * average_spacing / 1000.0,
                             vertex_limit(fitted.point_count, false, settings.input)};
  const First_mesh_judge surface_of_points = [&judge](const std::vector<Kernel::Triangle_3>& first) {
    return judge.surface_of_points(first);
  };
  Zero_set_mesh closed = mesh_zero_set(Fitted_value(*fitted.function), bounds,
                                       Facet_criteria(settings, average_spacing, nullptr), {}, points,
                                       average_spacing, settings, progress, surface_of_points);
  if (closed.grew && !judge.surface_of_points(triangles_of(closed.mesh)))
    closed = {};
  return closed;
}

// Open data's mesh, of `function` near the points, cut back to them.
template <class Function>
Polyhedron mesh_open_with(const Function& function, const Fitted_function& fitted,
                          const Point_proximity& proximity, FT average_spacing,
                          const Settings& settings, Progress& progress)
{
  const FT search_radius = fitted.radius + 2 * function.reach();
  const Mesher_bounds bounds{
      Sphere(fitted.function->bounding_sphere().center(), search_radius * search_radius),
      settings.distance * average_spacing / 1000.0,
      vertex_limit(fitted.point_count, true, settings.input)};
  const PointList& points = proximity.points();
  const std::vector<Point> seeds = surface_seeds(all_of(points), function, seed_reach * average_spacing,
                                                 seed_cell * average_spacing);
  const Polyhedron mesh =
      mesh_zero_set(function, bounds,
                    Facet_criteria(settings, average_spacing, &proximity, function.reach()), seeds,
                    points, average_spacing, settings, progress)
          .mesh;
  return trim_to_points(mesh, proximity, open_kept * average_spacing, settings.facing);
}

// Open data is meshed from the fitted function near the points, which
// smooths their noise as the fit does on closed scans. Far from the points
// the function does not serve: there an open scan's zero set runs on past
// the data to the hull of its triangulation, where it jumps across sheets
// the mesher can never bring within its distance bound, and where the
// function is nearly flat it wanders. Near the points it can be so too,
// where the scan is a shallow dome whose closure is a thin lens: the mesh
// grows without settling, or is empty, and the points' own tangent planes
// serve instead: where the normals agree with each other. Where they do
// not, the tangent planes grow on too, for minutes.
Polyhedron mesh_open(const Fitted_function& fitted, const PointList& points,
                     const Neighbour_index& index, FT average_spacing, const Settings& settings,
                     Progress& progress)
{
  const Point_proximity proximity(points, index);
  const Function_near_points near_points(*fitted.function, proximity,
                                         std::min(settings.radius, open_reach) * average_spacing,
                                         average_spacing, settings.facing.knows_scanner());
  try
  {
    Polyhedron mesh =
        mesh_open_with(near_points, fitted, proximity, average_spacing, settings, progress);
    if (!mesh.empty() || near_points.normals_agreement() < planes_agreement)
      return mesh;
  }
  catch (const Grew_without_settling&)
  {
    if (near_points.normals_agreement() < planes_agreement)
      throw;
  }
  // The shell behind the data is as thick as the largest facet.
  const Tangent_planes planes(proximity, planes_width * average_spacing,
                              settings.radius * average_spacing);
  return mesh_open_with(planes, fitted, proximity, average_spacing, settings, progress);
}

} // namespace

Polyhedron mesh_surface(const Fitted_function& fitted, const PointList& points, FT average_spacing,
                        const Settings& settings, Progress& progress)
{
  Polyhedron mesh;
  // The closed mesh's count, where it is kept: the open one is cut after.
  std::optional<std::size_t> points_away;
  // Poisson fills holes, but a closed surface mostly away from the points is
  // no hole filled: the points are an open scan.
  Closure_judge judge(points, average_spacing);
  if (fitted.encloses && judge.may_be_surface_of_points(*fitted.function))
  {
    Zero_set_mesh closed = mesh_closed(fitted, points, average_spacing, settings, progress, judge);
    mesh = std::move(closed.mesh);
    points_away = closed.points_away;
    if (!mesh.empty())
      mesh = facing_its_points(mesh, Point_proximity(points, judge.index()));
  }
  if (mesh.empty())
  {
    mesh = mesh_open(fitted, points, judge.index(), average_spacing, settings, progress);
    points_away.reset();
  }
  if (mesh.empty())
    throw Run_error(empty_mesh_line(settings.input));
  // A mesh that most of the points lie away from is not their surface: a
  // blob the mesher found where the function folds (bounds far finer than
  // the scan's noise, normals at odds), which must not pass for the scan.
  if (!points_away)
    points_away = points_away_from(triangles_of(mesh), points, part_away * average_spacing).size();
  const double reached = 1 - double(*points_away) / double(points.size());
  if (reached < least_share_reached)
    throw Run_error("Error: the mesh of " + settings.input + " reaches only " +
                    std::to_string(int(100 * reached)) +
                    "% of its points, too few to be their surface; raise --radius, or, where "
                    "the normals disagree with each other, run with --estimate-normals");
  return mesh;
}

std::size_t count_parts(const Polyhedron& mesh)
{
  std::map<Polyhedron::Facet_const_handle, std::size_t> part_of;
  return CGAL::Polygon_mesh_processing::connected_components(
      mesh, boost::make_assoc_property_map(part_of));
}

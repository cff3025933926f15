// The one set-up of the library's mesher, for the closed mesh and the open
// one: its criteria, the watch on its progress, and the rounds that start
// it again from the parts of the points it has not reached. It refines the
// surface of the library's volume mesher (Mesh_3), with its facet criteria
// alone, on every processor the run may use: the surface mesher of the
// library refines one facet after another.
#pragma once

#include "open_surface.h"
#include "progress.h"
#include "settings.h"
#include "spacing.h"
#include "types.h"

#include "processors.h"

#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_3/Mesher_3.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/facets_in_complex_3_to_triangle_mesh.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

typedef CGAL::Labeled_mesh_domain_3<Kernel> Mesh_domain;
typedef CGAL::Mesh_triangulation_3<Mesh_domain, CGAL::Default, CGAL::Parallel_tag>::type Mesh_tr;
typedef CGAL::Mesh_complex_3_in_triangulation_3<Mesh_tr> C3t3;
typedef CGAL::Mesh_criteria_3<Mesh_tr> Mesh_criteria;
typedef Mesh_criteria::Facet_criteria::Visitor Facet_visitor;
typedef CGAL::Mesh_3::Abstract_criterion<Mesh_tr, Facet_visitor> Facet_criterion;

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

// The fewest vertices a mesh may grow to, however few its points, closed or
// open.
constexpr std::size_t fewest_limit_vertices = 100000;
constexpr std::size_t fewest_open_limit_vertices = 10000;
// Past twice its points, a mesh shows nothing more of them.
constexpr double limit_vertices_per_point = 2;

Vertex_limit vertex_limit(std::size_t point_count, bool open, const std::string& name);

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

// The line of a mesh that came out empty, with the advice that meshes.
std::string empty_mesh_line(const Settings& settings);

// What the line of a mesh that is not the points' surface advises of the
// size bound: below the default, the default's facets are large enough to
// span the folds of the function that smaller ones mesh as blobs.
std::string raise_radius_advice(const Settings& settings);

// A stall before the mesher has found any facet: the function's zero set
// passes between the places it tries, as where the facets may be far larger
// than the points' extent. The refinement ends with its complex empty, for
// the rounds that start from the points to take over.
struct Found_no_facet
{
};

// Watches the mesher through its calls of the function, the only sign of its
// progress, from every thread it runs on: shows the triangulation's vertex
// count a few times a second, and stops a mesh that grows past any use, or
// no longer grows. The mesher is stopped by its own flag, between two of
// its steps; what stopped it is thrown after.
class Mesh_watch
{
public:
  Mesh_watch(const C3t3& c3t3, Vertex_limit limit, const std::string& name, Progress& progress)
      : c3t3_(c3t3), limit_(std::move(limit)), name_(name), progress_(progress)
  {
  }

  void call()
  {
    // Counted on each thread, and told to all a batch at a time: a count
    // all threads wrote at every call would keep them waiting on each other.
    thread_local std::size_t uncounted = 0;
    if (++uncounted < calls_per_look)
      return;
    uncounted = 0;
    calls_ += calls_per_look;
    const std::unique_lock<std::mutex> looking(look_, std::try_to_lock);
    if (!looking.owns_lock() || stop_)
      return;
    const std::size_t calls = calls_;
    const std::size_t vertices = c3t3_.triangulation().number_of_vertices();
    if (vertices > limit_.vertices)
      return stop(std::make_exception_ptr(Grew_without_settling(limit_.past)));
    if (vertices != vertices_)
    {
      vertices_ = vertices;
      calls_at_change_ = calls;
    }
    else if (calls - calls_at_change_ >
             std::max(stalled_calls_least, stalled_calls_per_vertex * vertices))
    {
      if (c3t3_.number_of_facets_in_complex() == 0)
        return stop(std::make_exception_ptr(Found_no_facet()));
      return stop(std::make_exception_ptr(Grew_without_settling(
          "the mesher stopped making progress on " + name_ + " at " + std::to_string(vertices) +
          " vertices; where the normals disagree with each other, run with --estimate-normals")));
    }
    // The mesher runs on threads of its own, which an exception must not
    // leave: an interrupted run stops it as a mesh too large does.
    try
    {
      progress_.update([vertices] { return std::to_string(vertices) + " vertices"; });
    }
    catch (...)
    {
      stop(std::current_exception());
    }
  }

  // Each refinement is watched from its own start: a stall counted from
  // before it would fire at once.
  void restart()
  {
    calls_at_change_ = calls_;
    vertices_ = c3t3_.triangulation().number_of_vertices();
    stop_ = false;
    stopped_by_ = nullptr;
  }

  std::atomic<bool>* stop_flag() { return &stop_; }

  // Throws what stopped the mesher, if anything did.
  void rethrow() const
  {
    if (stopped_by_)
      std::rethrow_exception(stopped_by_);
  }

private:
  void stop(std::exception_ptr why)
  {
    stopped_by_ = why;
    stop_ = true;
  }

  const C3t3& c3t3_;
  const Vertex_limit limit_;
  const std::string& name_;
  Throttled_progress progress_;
  std::mutex look_;
  std::atomic<std::size_t> calls_{0};
  std::size_t calls_at_change_ = 0, vertices_ = 0;
  std::atomic<bool> stop_{false};
  std::exception_ptr stopped_by_;
};

// The library's warnings go nowhere while one lives.
struct Quiet_library_warnings
{
  Quiet_library_warnings()
      : kept(CGAL::set_warning_handler([](const char*, const char*, const char*, int, const char*) {}))
  {
  }
  ~Quiet_library_warnings() { CGAL::set_warning_handler(kept); }
  CGAL::Failure_function kept;
};

// A function as the mesher sees it, telling the watch of each call, and
// its sign as the mesher's domain labels places: 1 inside the surface, 0
// outside.
template <class Function>
struct Watched
{
  const Function* function;
  Mesh_watch* watch;

  int operator()(const Point& p) const
  {
    watch->call();
    return (*function)(p) < 0 ? 1 : 0;
  }
};

// The facets the mesher refines, besides the library's bounds on their
// angles, sizes and distances: for open data, those that cross the line
// where its mesh is cut, so that the boundary follows where the data end
// rather than a large facet's edge; and for separate parts of the points,
// sizes and distances that follow each part's own spacing (see Part_scale).
// Open data's facets with no corner near the points are cut away in the end:
// they need only be small enough to tell the shell's two sides apart, as
// large as the shell is thick, and mostly they are its far side, as large
// as the rest. The library takes its criteria in one list, each of which
// may call a facet bad; here one criterion of that list decides, as the
// facet's place calls for.
class Facet_criteria : public Facet_criterion
{
public:
  typedef Mesh_tr::Facet Facet;
  typedef ::FT FT;

  // Where the mesh is cut (open data): its facets with a corner within
  // `kept` of the points, and those across that line refined to `largest`.
  struct Cut
  {
    const Point_proximity& proximity;
    ::FT kept, largest;
    ::FT shell_thickness;
  };

  // With `scale`, the size and distance bounds of each separate part of the
  // points follow its own spacing.
  Facet_criteria(const Settings& settings, ::FT average_spacing, const std::optional<Part_scale>& scale,
                 const std::optional<Cut>& cut = std::nullopt)
      : angle_(settings.angle), size_(settings.radius * average_spacing),
        distance_(settings.distance * average_spacing),
        scaled_size_(Scaled_bound{settings.radius * average_spacing, scale ? &*scale : nullptr}),
        scaled_distance_(Scaled_bound{settings.distance * average_spacing, scale ? &*scale : nullptr}),
        scaled_(scale.has_value()), behind_size_(cut ? cut->shell_thickness : 0)
  {
    if (cut)
      cut_.emplace(*cut);
  }

  // The library's criteria: these, and its own that a facet's corners lie
  // on the surface; nothing refines the volume.
  Mesh_criteria mesh_criteria() const
  {
    Mesh_criteria::Facet_criteria facets(0, 0, 0);
    facets.add(clone());
    return Mesh_criteria(facets, Mesh_criteria::Cell_criteria(0, 0));
  }

protected:
  void do_accept(Facet_visitor& visitor) const override { visitor.visit(*this); }
  Facet_criterion* do_clone() const override { return new Facet_criteria(*this); }

  Is_bad do_is_bad(const Mesh_tr& tr, const Facet& facet) const override
  {
    const int kept = cut_ ? kept_corners(tr, facet) : 3;
    if (kept == 0)
      return behind_size_.is_bad(tr, facet);
    if (const Is_bad bad = angle_.is_bad(tr, facet))
      return bad;
    if (const Is_bad bad = scaled_ ? scaled_size_.is_bad(tr, facet) : size_.is_bad(tr, facet))
      return bad;
    if (const Is_bad bad = scaled_ ? scaled_distance_.is_bad(tr, facet) : distance_.is_bad(tr, facet))
      return bad;
    if (kept == 3)
      return Is_bad();
    // Sized as the library sizes facets: by their surface Delaunay ball.
    const ::FT squared_size = CGAL::squared_distance(corner(tr, facet, 1),
                                                   facet.first->get_facet_surface_center(facet.second));
    const ::FT squared_largest = cut_->largest * cut_->largest;
    if (squared_size > squared_largest)
      return Is_bad(squared_largest / squared_size);
    return Is_bad();
  }

private:
  // A bound times the scale of the part under the place it is asked at.
  struct Scaled_bound
  {
    ::FT bound;
    const Part_scale* scale;

    ::FT operator()(const Point& p, int, const Mesh_tr::Vertex::Index&) const
    {
      return scale ? bound * scale->at(p) : bound;
    }
  };

  static Point corner(const Mesh_tr& tr, const Facet& facet, int i)
  {
    return tr.geom_traits().construct_point_3_object()(tr.point(facet.first, (facet.second + i) & 3));
  }

  // How many of the facet's corners lie within the kept distance.
  int kept_corners(const Mesh_tr& tr, const Facet& facet) const
  {
    int kept = 0;
    for (int i = 1; i <= 3; ++i)
      kept += cut_->proximity.closer_than(corner(tr, facet, i), cut_->kept);
    return kept;
  }

  CGAL::Mesh_3::Aspect_ratio_criterion<Mesh_tr, Facet_visitor> angle_;
  CGAL::Mesh_3::Uniform_size_criterion<Mesh_tr, Facet_visitor> size_;
  CGAL::Mesh_3::Uniform_curvature_size_criterion<Mesh_tr, Facet_visitor> distance_;
  CGAL::Mesh_3::Variable_size_criterion<Mesh_tr, Facet_visitor, Scaled_bound> scaled_size_;
  CGAL::Mesh_3::Variable_curvature_size_criterion<Mesh_tr, Facet_visitor, Scaled_bound> scaled_distance_;
  bool scaled_;
  CGAL::Mesh_3::Uniform_size_criterion<Mesh_tr, Facet_visitor> behind_size_;
  std::optional<Cut> cut_;
};

// Where and how finely the mesher looks for the zero set, and what it may
// cost.
struct Mesher_bounds
{
  Sphere search;
  FT bisection; // the length at which an edge's crossing of the surface is taken as found
  Vertex_limit limit;
};

// An edge's crossing of the surface is found to this share of the distance
// bound: far below it, so that the vertices lie on the surface as the
// bound measures it.
constexpr double bisection_share = 1e-3;

// The mesher's own first points: where rays from the centre of its search
// cross the surface, as many rays as give any surface within reach a first
// facet.
constexpr int mesher_initial_points = 20;

// A seed on a point's normal is found by halving the step that brackets the
// zero set: after 40 halvings it is within a trillionth of the step.
constexpr int seed_halvings = 40;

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
    for (int halving = 0; halving < seed_halvings; ++halving)
    {
      const Point middle = CGAL::midpoint(behind, ahead);
      (function(middle) < 0 ? behind : ahead) = middle;
    }
    seeded.insert(key);
    seeds.push_back(CGAL::midpoint(behind, ahead));
  }
  return seeds;
}

// Where `count` rays from the centre of `search`, spread evenly over the
// directions, first cross the zero set of `function`.
template <class Function>
std::vector<Point> ray_seeds(const Function& function, const Sphere& search, int count)
{
  const Point centre = search.center();
  const FT radius = CGAL::approximate_sqrt(search.squared_radius());
  const bool centre_inside = function(centre) < 0;
  std::vector<Point> seeds;
  for (int i = 0; i < count; ++i)
  {
    // The golden angle between one ray and the next, as they climb from
    // the south pole to the north.
    const double z = 1 - (2 * i + 1) / double(count), turn = i * CGAL_PI * (3 - std::sqrt(5.0));
    const double across = std::sqrt(1 - z * z);
    Point from = centre, to = centre + radius * Vector(across * std::cos(turn), across * std::sin(turn), z);
    if ((function(to) < 0) == centre_inside)
      continue;
    for (int halving = 0; halving < seed_halvings; ++halving)
    {
      const Point middle = CGAL::midpoint(from, to);
      ((function(middle) < 0) == centre_inside ? from : to) = middle;
    }
    seeds.push_back(CGAL::midpoint(from, to));
  }
  return seeds;
}

std::vector<const Point_with_normal*> all_of(const PointList& points);

// The points farther than `away` from every one of `triangles`.
std::vector<const Point_with_normal*> points_away_from(const std::vector<Kernel::Triangle_3>& triangles,
                                                       const PointList& points, FT away);

std::vector<Kernel::Triangle_3> triangles_of(const C3t3& c3t3);
std::vector<Kernel::Triangle_3> triangles_of(const Polyhedron& mesh);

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
// not reached. Its mesh is a closed manifold: an open scan's too, whose
// boundary is made by the cut, after. `worth_the_rounds`, where given,
// judges the first mesh: where it says no, the mesh comes out empty
// without them.
typedef std::function<bool(const std::vector<Kernel::Triangle_3>&)> First_mesh_judge;

template <class Function>
Zero_set_mesh mesh_zero_set(const Function& function, const Mesher_bounds& bounds,
                            const Facet_criteria& criteria, const std::vector<Point>& seeds,
                            const PointList& points, FT average_spacing, const Settings& settings,
                            Progress& progress, const First_mesh_judge& worth_the_rounds = {})
{
  C3t3 c3t3;
  Mesh_watch watch(c3t3, bounds.limit, settings.input, progress);
  const Watched<Function> watched{&function, &watch};
  const FT search_radius = CGAL::approximate_sqrt(bounds.search.squared_radius());
  namespace params = CGAL::parameters;
  const Mesh_domain domain(watched, bounds.search,
                           params::relative_error_bound = bounds.bisection / search_radius);
  const Mesh_criteria mesh_criteria = criteria.mesh_criteria();
  const Mesh_domain::Index on_surface =
      domain.index_from_surface_patch_index(Mesh_domain::Surface_patch_index(0, 1));
  // The mesher starts from points of the surface, which must be all of its
  // vertices when it starts: a far point of its own, or a vertex off the
  // surface, would pass for a facet's corner.
  const auto start_from = [&](const std::vector<Point>& start) {
    c3t3 = C3t3();
    const auto weighted = c3t3.triangulation().geom_traits().construct_weighted_point_3_object();
    for (const Point& p : start)
    {
      const C3t3::Vertex_handle v = c3t3.triangulation().insert(weighted(p));
      if (v == C3t3::Vertex_handle())
        continue;
      c3t3.set_dimension(v, 2);
      c3t3.set_index(v, on_surface);
    }
  };
  // The library's mesher asserts a triangulation of at least a plane; fewer
  // points than that give no facet.
  const auto refine = [&] {
    if (c3t3.triangulation().dimension() < 2)
      return;
    watch.restart();
    // Where the starting points give no facet, the library warns on
    // standard error and ends: the complex stays empty, as the rounds below
    // expect, and the line is ours to write.
    const Quiet_library_warnings quiet;
    tbb::task_arena(int(usable_processors())).execute([&] {
      CGAL::Mesh_3::Mesher_3<C3t3, Mesh_criteria, Mesh_domain> mesher(
          c3t3, domain, mesh_criteria, CGAL::MANIFOLD, 0, nullptr, watch.stop_flag());
      mesher.refine_mesh();
    });
    c3t3.clear_manifold_info();
    try
    {
      watch.rethrow();
    }
    catch (const Found_no_facet&)
    {
      // A stall before any facet leaves the complex as a search that found
      // nothing would: empty, for the rounds below to start from the points.
      c3t3 = C3t3();
    }
  };
  std::vector<Point> first = ray_seeds(function, bounds.search, mesher_initial_points);
  first.insert(first.end(), seeds.begin(), seeds.end());
  start_from(first);
  refine();
  std::vector<Kernel::Triangle_3> triangles = triangles_of(c3t3);
  // A first mesh with no facet says nothing of the surface: the rounds
  // start from the points.
  if (worth_the_rounds && !triangles.empty() && !worth_the_rounds(triangles))
    return {};
  std::optional<std::size_t> points_away; // from the complex as it stands
  std::optional<std::size_t> away_before; // before the last round
  bool seeded_closer = false;              // the last round's seeds
  bool grew = false;
  for (int round = 0; round < part_rounds; ++round)
  {
    const bool bare = c3t3.number_of_facets_in_complex() == 0;
    if (round > 0)
      triangles = triangles_of(c3t3);
    const std::vector<const Point_with_normal*> away =
        points_away_from(triangles, points, part_away * average_spacing);
    points_away = away.size();
    const std::size_t part = std::max<std::size_t>(part_least, part_share * double(points.size()));
    if (away.size() < part)
      break;
    // Seeds as far apart as the first mesh's own; closer where those gave
    // no facet (a few points, all on one side), or where the last round's
    // reached fewer points than a part holds: a part thinner than the
    // spaces between its seeds, whose every dual edge passes through it,
    // in and out again, without a change of sign. Where closer seeds
    // reached no part either, the points left are no part the function
    // has a surface for (stray returns, a tree's sparse crown), and each
    // round would cost a whole mesh again.
    const bool seeded_bare = bare && (round > 0 || !seeds.empty());
    const bool reached_no_part = away_before && away.size() + part > *away_before;
    if (reached_no_part && seeded_closer)
      break;
    seeded_closer = seeded_bare || reached_no_part;
    const FT cell = (seeded_closer ? bare_seed_cell : seed_cell) * average_spacing;
    away_before = away.size();
    // Seeding asks the function too, but adds no vertex: unwatched, so
    // that many seeds do not pass for a stall.
    const std::vector<Point> more =
        surface_seeds(away, function, seed_reach * average_spacing, cell);
    if (more.empty())
      break;
    points_away.reset();
    // The complex keeps counts of its facets that new points would leave
    // stale: the mesher starts over from every vertex it had on the
    // surface, and the new. Points that gave no facet at all are of no use
    // to it.
    std::vector<Point> start;
    if (!bare)
      for (auto v = c3t3.triangulation().finite_vertices_begin();
           v != c3t3.triangulation().finite_vertices_end(); ++v)
        if (c3t3.in_dimension(v) == 2)
          start.push_back(c3t3.triangulation().geom_traits().construct_point_3_object()(v->point()));
    start.insert(start.end(), more.begin(), more.end());
    start_from(start);
    refine();
    grew = true;
  }
  Zero_set_mesh meshed{Polyhedron(), points_away, grew};
  // The conversion assumes at least one facet; without one the mesh stays empty.
  if (c3t3.number_of_facets_in_complex() > 0)
    CGAL::facets_in_complex_3_to_triangle_mesh(c3t3, meshed.mesh);
  return meshed;
}

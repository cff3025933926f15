// The one set-up of the library's surface mesher, for the closed mesh and
// the open one: its criteria, the watch on its progress, and the rounds
// that start it again from the parts of the points it has not reached.
#pragma once

#include "core/progress.h"
#include "core/settings.h"
#include "core/types.h"
#include "points/neighbours.h"
#include "points/spacing.h"
#include "surface/open_surface.h"

#include <CGAL/IO/facets_in_complex_2_to_triangle_mesh.h>
#include <CGAL/Implicit_surface_3.h>
#include <CGAL/Surface_mesh_complex_2_in_triangulation_3.h>
#include <CGAL/Surface_mesh_default_criteria_3.h>
#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Delaunay_triangulation_cell_base_with_circumcenter_3.h>
#include <CGAL/Robust_circumcenter_traits_3.h>
#include <CGAL/Surface_mesh_cell_base_3.h>
#include <CGAL/Surface_mesh_vertex_base_3.h>
#include <CGAL/make_surface_mesh.h>
#include <CGAL/Random.h>
#include <CGAL/exceptions.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// A vertex or cell of the mesher's triangulation that knows when it was
// made. The library keeps its queues and sets of vertices, cells and facets
// ordered by their handles, and a handle compares by its address unless its
// type carries such a stamp: ordered by address, the mesh changed with the
// heap's layout (the lengths of the file names given), in its vertices and
// in the order of its faces. Stamped, it follows the order of insertion
// alone, as the library's own Mesh_3 bases do.
template <class Base>
class Stamped : public Base
{
public:
  typedef CGAL::Tag_true Has_timestamp;

  template <class Tds>
  struct Rebind_TDS
  {
    typedef Stamped<typename Base::template Rebind_TDS<Tds>::Other> Other;
  };

  using Base::Base;

  std::size_t time_stamp() const { return time_stamp_; }
  void set_time_stamp(std::size_t stamp) { time_stamp_ = stamp; }

private:
  std::size_t time_stamp_ = std::size_t(-1); // none yet: the container gives one
};

// The library's default triangulation for its surface mesher, stamped.
typedef CGAL::Robust_circumcenter_traits_3<Kernel> Mesher_traits;
typedef CGAL::Triangulation_data_structure_3<
    Stamped<CGAL::Surface_mesh_vertex_base_3<Mesher_traits>>,
    Stamped<CGAL::Delaunay_triangulation_cell_base_with_circumcenter_3<
        Mesher_traits, CGAL::Surface_mesh_cell_base_3<Mesher_traits>>>>
    Mesher_tds;
typedef CGAL::Delaunay_triangulation_3<Mesher_traits, Mesher_tds> STr;
typedef CGAL::Surface_mesh_complex_2_in_triangulation_3<STr> C2t3;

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
// A round starts the whole mesh again, and costs as much as the first
// refinement. It is tried first on the function near the missed points
// alone (within `trial_reach` spacings of them, outside beyond), and made
// only where that trial reaches a part of them: on an airborne scan the
// points left are mostly tree crowns and stray returns, for which the
// function has no surface a round could add.
constexpr double trial_reach = 2 * part_away;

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
// than the points' extent, and the mesh comes out empty. The rounds that
// start from the points take over; should it ever reach main, it is the
// line of an empty mesh.
struct Found_no_facet : Run_error
{
  explicit Found_no_facet(const Settings& settings) : Run_error(empty_mesh_line(settings)) {}
};

// Watches the mesher through its calls of the function, the only sign of its
// progress: keeps the progress line's seconds going, and stops a mesh that
// grows past any use, or no longer grows.
class Mesh_watch
{
public:
  Mesh_watch(const C2t3& c2t3, Vertex_limit limit, const Settings& settings, Progress& progress)
      : c2t3_(c2t3), limit_(std::move(limit)), settings_(settings), progress_(progress)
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
        throw Found_no_facet(settings_);
      throw Grew_without_settling("the mesher stopped making progress on " + settings_.input + " at " +
                      std::to_string(vertices) +
                      " vertices; where the normals disagree with each other, run with "
                      "--estimate-normals");
    }
    // No count: the triangulation holds more vertices than the mesh will
    // (an open scan's is cut back to its points after), and a count shown
    // must never pass the one the run ends with.
    progress_.update([] { return std::string("refining"); });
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
  const Settings& settings_;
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

// The library's size or distance criterion, its bound scaled facet by facet
// to the part of the points under the facet (see Part_scale).
template <class Criterion>
class Part_scaled : public CGAL::Surface_mesher::Refine_criterion<STr>
{
public:
  Part_scaled(FT bound, const Part_scale& scale) : bound_(bound), scale_(scale) {}

  bool is_bad(const Facet& facet, Quality& quality) const override
  {
    const FT scale = scale_.at(facet.first->get_facet_surface_center(facet.second));
    return Criterion(bound_ * scale).is_bad(facet, quality);
  }

private:
  const FT bound_;
  const Part_scale& scale_;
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

  // Where the mesh is cut (open data): its facets with a corner within
  // `kept` of the points, and those across that line refined to `largest`.
  struct Cut
  {
    const Point_proximity& proximity;
    FT kept, largest;
    FT shell_thickness;
  };

  // With `scale`, the size and distance bounds of each separate part of the
  // points follow its own spacing.
  Facet_criteria(const Settings& settings, FT average_spacing, const std::optional<Part_scale>& scale,
                 const std::optional<Cut>& cut = std::nullopt)
      : angle_(settings.angle), size_(settings.radius * average_spacing),
        distance_(settings.distance * average_spacing), behind_size_(cut ? cut->shell_thickness : 0)
  {
    std::vector<CGAL::Surface_mesher::Refine_criterion<STr>*> all{&angle_, &size_, &distance_};
    if (scale)
    {
      scaled_size_.emplace(settings.radius * average_spacing, *scale);
      scaled_distance_.emplace(settings.distance * average_spacing, *scale);
      all = {&angle_, &*scaled_size_, &*scaled_distance_};
    }
    if (cut)
    {
      cut_.emplace(cut->proximity, cut->kept, cut->largest);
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
  std::optional<Part_scaled<CGAL::Surface_mesher::Uniform_size_criterion<STr>>> scaled_size_;
  std::optional<Part_scaled<CGAL::Surface_mesher::Curvature_size_criterion<STr>>> scaled_distance_;
  std::optional<Cut_refinement> cut_;
  Criteria criteria_;
  CGAL::Surface_mesher::Uniform_size_criterion<STr> behind_size_;
  Criteria behind_;
};

// Where and how finely the mesher looks for the zero set, and what it may
// cost.
struct Mesher_bounds
{
  Sphere search;
  FT bisection; // the length at which an edge's crossing of the surface is taken as found
  Vertex_limit limit;
  // Whether seeds are taken where the function's inside lies ahead of the
  // points' normals as well as behind them: the closed fit turns its whole
  // function by the hull of its triangulation, so that in a room scanned
  // from inside the air is its inside, and an object standing in the room
  // has its outward normals running into that inside. The open path's
  // function is turned to lie behind the normals, and a crossing the other
  // way is a fold, no surface to seed.
  bool inside_either_way = false;
  // Whether a round's seeds are tried near the missed points alone first
  // (see `trial_reach`): for the open path's function, already cut to a
  // shell behind the points. A closed function cut so closes its inside
  // near the missed points with a surface of its own, which costs more to
  // mesh than the round it would spare.
  bool rounds_tried_first = false;
};

// An edge's crossing of the surface is found to this share of the distance
// bound: far below it, so that the vertices lie on the surface as the
// bound measures it.
constexpr double bisection_share = 1e-3;

// The mesher's own first points: on rays from its start, as many as give
// any surface within reach a first facet.
constexpr int mesher_initial_points = 20;

// A seed on a point's normal is found by halving the step that brackets the
// zero set: after 40 halvings it is within a trillionth of the step.
constexpr int seed_halvings = 40;

// Points of the zero set of `function` spread over `points`, at most one in
// each cube of side `cell`: where it changes sign along a point's normal,
// from inside behind the point to outside ahead (or either way round, with
// `either_way`), within `step` of the point. The mesher grows its mesh from
// them. Rays from a single centre, its own start, meet an open sheet only
// where it lies across their way, meet only the part of the surface nearest
// the centre, and on a few points can leave the refinement nothing to start
// from.
template <class Function>
std::vector<Point> surface_seeds(const std::vector<const Point_with_normal*>& points,
                                 const Function& function, FT step, FT cell, bool either_way = false)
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
    const bool inside_behind = function(behind) < 0;
    if (inside_behind == (function(ahead) < 0) || !(inside_behind || either_way))
      continue;
    for (int halving = 0; halving < seed_halvings; ++halving)
    {
      const Point middle = CGAL::midpoint(behind, ahead);
      ((function(middle) < 0) == inside_behind ? behind : ahead) = middle;
    }
    seeded.insert(key);
    seeds.push_back(CGAL::midpoint(behind, ahead));
  }
  return seeds;
}

std::vector<const Point_with_normal*> all_of(const PointList& points);

// The points farther than `away` from every one of `triangles`.
std::vector<const Point_with_normal*> points_away_from(const std::vector<Kernel::Triangle_3>& triangles,
                                                       const PointList& points, FT away);

std::vector<Kernel::Triangle_3> triangles_of(const C2t3& c2t3);
std::vector<Kernel::Triangle_3> triangles_of(const Polyhedron& mesh);



// The function where a place lies within `reach` of one of `near`, and
// outside beyond.
template <class Function>
struct Near_only
{
  const Function& function;
  const Neighbour_index& near;
  FT reach;

  FT operator()(const Point& p) const
  {
    return near.nearest(p).squared_distance <= reach * reach ? function(p) : FT(1);
  }
};

// How many of the `missed` points a mesh grown from `seeds`, of the function
// near them alone, comes within `part_away` spacings of.
template <class Function>
std::size_t reached_by_trial(const Function& function, const std::vector<Point>& seeds,
                             const std::vector<const Point_with_normal*>& missed,
                             const Mesher_bounds& bounds, const Facet_criteria& criteria,
                             FT average_spacing, const Settings& settings, Progress& progress)
{
  PointList missed_points;
  missed_points.reserve(missed.size());
  for (const Point_with_normal* p : missed)
    missed_points.emplace_back(p->position(), p->normal());
  const Neighbour_index near(missed_points);
  const Near_only<Function> near_missed{function, near, trial_reach * average_spacing};
  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(c2t3, bounds.limit, settings, progress);
  const Watched<Near_only<Function>> watched{near_missed, &watch};
  const FT search_radius = CGAL::approximate_sqrt(bounds.search.squared_radius());
  const CGAL::Implicit_surface_3<Kernel, Watched<Near_only<Function>>> surface(
      watched, bounds.search, bounds.bisection / search_radius);
  tr.insert(seeds.begin(), seeds.end());
  try
  {
    // A few seeds span no volume: the mesher's own first points, as the
    // first refinement takes them, make one.
    CGAL::make_surface_mesh(c2t3, surface, criteria, CGAL::Manifold_with_boundary_tag(),
                            tr.dimension() < 3 ? mesher_initial_points : 0);
  }
  catch (const Found_no_facet&)
  {
    return 0;
  }
  return missed.size() -
         points_away_from(triangles_of(c2t3), missed_points, part_away * average_spacing).size();
}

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
Zero_set_mesh mesh_zero_set_once(const Function& function, const Mesher_bounds& bounds,
                                 const Facet_criteria& criteria, const std::vector<Point>& seeds,
                                 const PointList& points, FT average_spacing,
                                 const Settings& settings, Progress& progress,
                                 const First_mesh_judge& worth_the_rounds)
{
  STr tr;
  C2t3 c2t3(tr);
  Mesh_watch watch(c2t3, bounds.limit, settings, progress);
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
  refine(mesher_initial_points);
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
    const bool bare = c2t3.number_of_facets() == 0;
    if (round > 0)
      triangles = triangles_of(c2t3);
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
        surface_seeds(away, function, seed_reach * average_spacing, cell, bounds.inside_either_way);
    if (more.empty())
      break;
    // Where the mesh has facets, the round would start it again: it is
    // tried first near the missed points alone, from seeds as close as a
    // round's closest, which a few cells span no less surely than the
    // whole mesh's many.
    if (!bare && bounds.rounds_tried_first)
    {
      const std::vector<Point> closest =
          seeded_closer ? more
                        : surface_seeds(away, function, seed_reach * average_spacing,
                                        bare_seed_cell * average_spacing, bounds.inside_either_way);
      if (reached_by_trial(function, closest, away, bounds, criteria, average_spacing, settings,
                           progress) < part)
        break;
    }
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

// The library's mesher now and then fails one of its own checks on a few
// points (a vertex whose facets it counts in two ways that disagree), for
// some draws of its random start and not for others: a 40-point torus
// meshed at the coarsest bounds failed so under 1 clock in 120. The mesh is
// made again from another start, once, drawn from the seed's generator.
template <class Function>
Zero_set_mesh mesh_zero_set(const Function& function, const Mesher_bounds& bounds,
                            const Facet_criteria& criteria, const std::vector<Point>& seeds,
                            const PointList& points, FT average_spacing,
                            const Settings& settings, Progress& progress,
                            const First_mesh_judge& worth_the_rounds = {})
{
  // The mesher draws its first points from the library's default generator,
  // which is seeded from the clock: each mesh starts from the run's seed
  // instead, so that a run repeats, whatever meshes came before it in the
  // process.
  CGAL::get_default_random() = CGAL::Random(settings.seed);
  try
  {
    return mesh_zero_set_once(function, bounds, criteria, seeds, points, average_spacing, settings,
                              progress, worth_the_rounds);
  }
  catch (const CGAL::Failure_exception&)
  {
    CGAL::get_default_random() = CGAL::Random(CGAL::get_default_random().get_int(0, 1 << 30));
    return mesh_zero_set_once(function, bounds, criteria, seeds, points, average_spacing, settings,
                              progress, worth_the_rounds);
  }
}

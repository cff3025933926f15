// The zero set of a function meshed by the library's surface mesher: its
// first refinement from the mesher's own points and seeds on the surface,
// the mend of the facets it left out, and the rounds that start it again
// from the parts of the points it has not reached.
#pragma once

#include "surface/mesher.h"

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

// One mesh of `Function`'s zero set: the mesher's triangulation and complex,
// the watch on them, and the refinements run on them.
template <class Function>
class Zero_set_refinement
{
public:
  Zero_set_refinement(const Function& function, const Mesher_bounds& bounds,
                      const Facet_criteria& criteria, const Settings& settings, Progress& progress)
      : c2t3_(tr_), watch_(c2t3_, bounds.limit, settings, progress), criteria_(criteria),
        surface_(Watched<Function>{function, &watch_}, bounds.search,
                 bounds.bisection / CGAL::approximate_sqrt(bounds.search.squared_radius()))
  {
  }

  // Starts again from `start`, and `initial_points` of the mesher's own (with
  // `where_flat`, only where `start` spans no volume). A stall before any
  // facet leaves the complex as a search that found nothing would: empty,
  // for the rounds to start from the points.
  void refine_from(const std::vector<Point>& start, int initial_points, bool where_flat = false)
  {
    c2t3_.clear();
    tr_.clear();
    tr_.insert(start.begin(), start.end());
    if (where_flat && tr_.dimension() == 3)
      initial_points = 0;
    watch_.restart();
    try
    {
      CGAL::make_surface_mesh(c2t3_, surface_, criteria_, CGAL::Manifold_with_boundary_tag(),
                              initial_points);
    }
    catch (const Found_no_facet&)
    {
      c2t3_.clear();
    }
  }

  // On a bumpy function (noisy points, estimated normals) the refinement can
  // end with a few facets missing where the surface folds tighter than the
  // facets. Going on under the closed-manifold rule mends just those places.
  void mend()
  {
    if (c2t3_.boundary_edges_begin() == c2t3_.boundary_edges_end())
      return;
    watch_.restart();
    CGAL::make_surface_mesh(c2t3_, surface_, criteria_, CGAL::Manifold_tag(), 0);
  }

  bool bare() const { return c2t3_.number_of_facets() == 0; }
  std::vector<Kernel::Triangle_3> triangles() const { return triangles_of(c2t3_); }

  std::vector<Point> vertices() const
  {
    std::vector<Point> points;
    for (auto v = tr_.finite_vertices_begin(); v != tr_.finite_vertices_end(); ++v)
      points.push_back(v->point());
    return points;
  }

  // The conversion assumes at least one facet; without one the mesh stays empty.
  Polyhedron mesh() const
  {
    Polyhedron mesh;
    if (!bare())
      CGAL::facets_in_complex_2_to_triangle_mesh(c2t3_, mesh);
    return mesh;
  }

private:
  STr tr_;
  C2t3 c2t3_;
  Mesh_watch watch_;
  const Facet_criteria& criteria_;
  CGAL::Implicit_surface_3<Kernel, Watched<Function>> surface_;
};

// What every refinement of one mesh is made of, and for.
struct Zero_set_job
{
  const Mesher_bounds& bounds;
  const Facet_criteria& criteria;
  const PointList& points;
  FT average_spacing;
  const Settings& settings;
  Progress& progress;
};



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
                             const Zero_set_job& job)
{
  PointList missed_points;
  missed_points.reserve(missed.size());
  for (const Point_with_normal* p : missed)
    missed_points.emplace_back(p->position(), p->normal());
  const Neighbour_index near(missed_points);
  const Near_only<Function> near_missed{function, near, trial_reach * job.average_spacing};
  Zero_set_refinement<Near_only<Function>> trial(near_missed, job.bounds, job.criteria, job.settings,
                                                 job.progress);
  // A few seeds span no volume: the mesher's own first points, as the
  // first refinement takes them, make one.
  trial.refine_from(seeds, mesher_initial_points, /*where_flat=*/true);
  if (trial.bare())
    return 0;
  return missed.size() -
         points_away_from(trial.triangles(), missed_points, part_away * job.average_spacing).size();
}

// What the rounds that look for missed parts know of the last one.
struct Rounds_so_far
{
  std::optional<std::size_t> away_before; // the points away before the last round
  bool seeded_closer = false;              // the last round's seeds
};

// The seeds of the next round, from the points `away` from the mesh as it
// stands; none where the rounds are over. Seeds as far apart as the first
// mesh's own; closer where those gave no facet (a few points, all on one
// side), or where the last round's reached fewer points than a part holds:
// a part thinner than the spaces between its seeds, whose every dual edge
// passes through it, in and out again, without a change of sign. Where
// closer seeds reached no part either, the points left are no part the
// function has a surface for (stray returns, a tree's sparse crown), and
// each round would cost a whole mesh again.
template <class Function>
std::vector<Point> next_round_seeds(const Function& function,
                                    const std::vector<const Point_with_normal*>& away, bool bare,
                                    bool seeded_bare, const Zero_set_job& job, Rounds_so_far& so_far)
{
  const std::size_t part = std::max<std::size_t>(part_least, part_share * double(job.points.size()));
  if (away.size() < part)
    return {};
  const bool reached_no_part = so_far.away_before && away.size() + part > *so_far.away_before;
  if (reached_no_part && so_far.seeded_closer)
    return {};
  so_far.seeded_closer = seeded_bare || reached_no_part;
  const FT spacing = job.average_spacing;
  const FT cell = (so_far.seeded_closer ? bare_seed_cell : seed_cell) * spacing;
  so_far.away_before = away.size();
  // Seeding asks the function too, but adds no vertex: unwatched, so
  // that many seeds do not pass for a stall.
  const bool either_way = job.bounds.inside_either_way;
  std::vector<Point> more = surface_seeds(away, function, seed_reach * spacing, cell, either_way);
  // Where the mesh has facets, the round would start it again: it is tried
  // first near the missed points alone, from seeds as close as a round's
  // closest, which a few cells span no less surely than the whole mesh's many.
  if (!more.empty() && !bare && job.bounds.rounds_tried_first)
  {
    const std::vector<Point> closest =
        so_far.seeded_closer
            ? more
            : surface_seeds(away, function, seed_reach * spacing, bare_seed_cell * spacing, either_way);
    if (reached_by_trial(function, closest, away, job) < part)
      return {};
  }
  return more;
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
Zero_set_mesh mesh_zero_set_once(const Function& function, const std::vector<Point>& seeds,
                                 const Zero_set_job& job, const First_mesh_judge& worth_the_rounds)
{
  Zero_set_refinement<Function> refinement(function, job.bounds, job.criteria, job.settings,
                                           job.progress);
  refinement.refine_from(seeds, mesher_initial_points);
  refinement.mend();
  std::vector<Kernel::Triangle_3> triangles = refinement.triangles();
  // A first mesh with no facet says nothing of the surface: the rounds
  // start from the points.
  if (worth_the_rounds && !triangles.empty() && !worth_the_rounds(triangles))
    return {};
  Zero_set_mesh meshed;
  Rounds_so_far so_far;
  for (int round = 0; round < part_rounds; ++round)
  {
    const bool bare = refinement.bare();
    if (round > 0)
      triangles = refinement.triangles();
    const std::vector<const Point_with_normal*> away =
        points_away_from(triangles, job.points, part_away * job.average_spacing);
    meshed.points_away = away.size(); // from the complex as it stands
    const bool seeded_bare = bare && (round > 0 || !seeds.empty());
    const std::vector<Point> more = next_round_seeds(function, away, bare, seeded_bare, job, so_far);
    if (more.empty())
      break;
    meshed.points_away.reset();
    // The complex keeps counts of its facets that new points would leave
    // stale: the mesher starts over from every point it had, and the new.
    // Points that gave no facet at all are of no use to it.
    std::vector<Point> start;
    if (!bare)
      start = refinement.vertices();
    start.insert(start.end(), more.begin(), more.end());
    refinement.refine_from(start, 0);
    refinement.mend();
    meshed.grew = true;
  }
  meshed.mesh = refinement.mesh();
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
  const Zero_set_job job{bounds, criteria, points, average_spacing, settings, progress};
  // The mesher draws its first points from the library's default generator,
  // which is seeded from the clock: each mesh starts from the run's seed
  // instead, so that a run repeats, whatever meshes came before it in the
  // process.
  CGAL::get_default_random() = CGAL::Random(settings.seed);
  try
  {
    return mesh_zero_set_once(function, seeds, job, worth_the_rounds);
  }
  catch (const CGAL::Failure_exception&)
  {
    CGAL::get_default_random() = CGAL::Random(CGAL::get_default_random().get_int(0, 1 << 30));
    return mesh_zero_set_once(function, seeds, job, worth_the_rounds);
  }
}

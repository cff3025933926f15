// The library's surface mesher as this program sets it up, for the closed
// mesh and the open one: its triangulation, its criteria, the watch on its
// progress and the bounds of its search (zero_set.h runs it).
#pragma once

#include "core/progress.h"
#include "core/settings.h"
#include "core/types.h"
#include "points/neighbours.h"
#include "points/spacing.h"
#include "surface/point_proximity.h"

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

// Open scans: what they are meshed from (the fitted function near the
// points, or the points' own tangent planes), the cut that trims the mesh
// back to where the data are, and the meshing itself.
#pragma once

#include "surface/fit.h"
#include "surface/fitted_value.h"
#include "surface/mesh_options.h"
#include "surface/point_proximity.h"
#include "points/neighbours.h"
#include "surface/per_thread.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/types.h"

#include <array>
#include <unordered_map>
#include <vector>

// The fitted function where a place lies within `reach` of the points, and
// outside beyond. Near the data the function is the smooth surface the fit
// made of them, negative behind and positive ahead of it; far from them it
// wanders, and an open scan's zero set runs on to the hull of the fit's
// triangulation. Cut off at the reach, its inside is a shell behind the
// data as thick as the reach: thick enough for facets of that size to tell
// its two sides apart. Only the sign reaches the mesher. The fit orients
// its function by the hull of its triangulation, which an open scan's
// function may meet on either side: here it is turned, where needed, to be
// negative behind the points, as their normals say, compared `step` either
// way of them.
// Nor is the fitted function at one level on all the points: where they are
// sparse or their surface thin (a tree's crown, a deck above the ground),
// its value at them lies far off the level it has on the rest, and a zero
// set at one level passes them by. With `follow_level`, it is measured from
// its own level at the points near each place, smoothed over many of them,
// so that the zero set passes through the data everywhere. That shows every
// patch of normals flipped the wrong way as a surface facing it: it is for
// normals that face a known scanner.
class Function_near_points
{
public:
  Function_near_points(const Poisson_reconstruction_function& function,
                       const Point_proximity& proximity, FT reach, FT step, bool follow_level);

  FT operator()(const Point& p) const;

  FT reach() const { return reach_; }
  // The share of the points asked, less the share against, whose normals
  // agree with the function's rise: near 1 where the normals agree with each
  // other, near 0 where many disagree.
  double normals_agreement() const { return agreement_; }

private:
  Fitted_value function_;
  const Point_proximity* proximity_;
  FT reach_;
  FT level_width_;
  std::vector<FT> levels_; // the function's level at each point; none where it is not followed
  // The level at the corners of a grid of cubes `level_width_` wide, as
  // asked: between them it is interpolated. It changes only over many
  // points, and finding the points near every place the mesher asks of
  // would double the mesher's time.
  struct Corner_hash
  {
    std::size_t operator()(const std::array<long long, 3>& corner) const;
  };
  FT level_at(const Point& p) const;
  // A thread's levels at the corners it has asked of, and the corners of
  // the cube it asked of last.
  struct Corner_levels
  {
    std::unordered_map<std::array<long long, 3>, FT, Corner_hash> levels;
    std::array<long long, 3> cube{};
    std::array<FT, 8> corners{};
    bool cube_levels = false;
  };
  std::size_t owner_; // of each thread's corner levels
  FT orientation_ = 1;
  double agreement_ = 0;
};

// The points' own surface: the signed distance to their tangent planes
// (see Point_proximity), outside again behind the data farther than `reach`
// from every point. It follows every bump of the points' noise, where the
// fitted function smooths it; it serves where that function's zero set
// near the points is too thin or flat to mesh.
class Tangent_planes
{
public:
  Tangent_planes(const Point_proximity& proximity, FT width, FT reach)
      : proximity_(&proximity), width_(width), reach_(reach)
  {
  }

  FT operator()(const Point& p) const;

  FT reach() const { return reach_; }

private:
  const Point_proximity* proximity_;
  FT width_, reach_;
};

// The mesh with each connected piece facing the way the normals of the
// points under it do, by the area that agrees with them: the library's
// conversion of a closed mesh turns every piece by its one highest facet.
Polyhedron facing_its_points(const Polyhedron& mesh, const Point_proximity& proximity);

// The mesh's facets whose corners all lie within `kept` of the points, each
// connected piece facing the way the points' normals do; where `facing`
// knows the scanner, without those surely facing away from it.
Polyhedron trim_to_points(const Polyhedron& mesh, const Point_proximity& proximity, FT kept,
                          const Facing& facing);

// The mesh of open data, indexed by `index`: of the fitted function near the
// points, or of their tangent planes where that does not serve, cut back to
// the points. Throws Run_error as mesh_surface does (mesh.h).
Polyhedron mesh_open(const Fitted_function& fitted, const PointList& points, const Neighbour_index& index,
                     FT average_spacing, const Settings& settings, Progress& progress,
                     const Open_domain& domain = default_mesh_options.open);

// How much of an open mesh's boundary runs through the data rather than
// along their edge: boundary edges whose middle has points all round it,
// within `reach`, with no gap wider than a third of a turn. An open scan's
// mesh ends where the data do, and only a few of its edges (small holes,
// ragged rims) lie inside them; where the normals contradict the surface
// (all alike, or a part of them flipped) the function folds, and its mesh
// tears along the fold, through the middle of the points.
struct Tear
{
  std::size_t boundary_edges = 0;
  std::size_t inside_the_data = 0;
};
Tear tear_of(const Polyhedron& mesh, const PointList& points, const Neighbour_index& index, FT reach);

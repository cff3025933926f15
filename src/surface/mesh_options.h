// What the closed and the open path mesh: each its domain, the open one its
// trim too. Every other setting of the mesher is the run's (Settings).
#pragma once

// The closed path's domain, in radii of the points' bounding sphere. A
// surface the function closes over a hole bulges past the points, never as
// far as the search. Far from the points the function is the solve's reach
// over the coarse cells of its triangulation, and on an unevenly sampled
// scan it can dip below zero there: a sheet with no point near it, which
// folds without end; the inside of a closed surface lies within the box of
// its points, and the closure of a hole bulges past them far less than the
// margin.
struct Closed_domain
{
  double search_radii = 5;   // the zero set is searched for this far from the sphere's centre
  double margin_radii = 0.5; // beyond the points' box grown by this, the function is taken as outside
};

// The open path's domain and trim, in average spacings. The function is
// meshed near the points only, a shell behind them; its facets with no
// corner near the points are cut away after, and those across that line
// are refined, so that the boundary follows where the data end rather than
// a large facet's edge.
struct Open_domain
{
  double reach = 5;              // the shell's thickness behind the points (no more than --radius)
  double kept = 2;               // the facets kept have every corner this near the points
  double cut_facet = 3;          // the facets across that line are refined down to this size
  double planes_width = 2;       // the points' own tangent planes, where they serve, averaged over this
  double planes_agreement = 0.5; // the least agreement of the normals for which those planes serve
};

// The mesher's domains, closed and open.
struct Mesh_options
{
  Closed_domain closed;
  Open_domain open;
};
inline constexpr Mesh_options default_mesh_options{};

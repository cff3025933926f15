// What a mesh tells of each of its vertices besides its place: which way
// the surface faces there, how densely the points lie around it and how
// far the nearest of them is. The colours are drawn by the same normals;
// the Python module hands all of them to its users, who trim a mesh where
// it strays from the points (a hole the function closed).
#pragma once

#include "core/types.h"
#include "points/neighbours.h"

#include <vector>

// Each vertex's normal, in the mesh's vertex order: the sum of its facets'
// area vectors, so that small slivers sway it little. Not of unit length;
// the null vector at a vertex on no facet.
std::vector<Vector> vertex_normals(const Polyhedron& mesh);

// The points a vertex's density is measured by: from the k-th nearest point
// at distance r, (k - 1) / (pi r^2) points per unit area is what a surface
// sampled at random (a Poisson process) holds around it on average, and
// its spread is a quarter of that for 16.
constexpr unsigned int density_neighbours = 16;

struct Vertex_measures
{
  std::vector<Vector> normals;   // of unit length, facing the way the facets do
  std::vector<FT> densities;     // points per unit area around the vertex
  std::vector<FT> distances;     // to the nearest point
};

// The measures of every vertex of `mesh`, in its vertex order, against the
// points `points` indexes (the points the run was given, before any were
// thinned), from as many threads as the run may use.
Vertex_measures measure_vertices(const Polyhedron& mesh, const Neighbour_search& points);

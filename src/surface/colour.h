// Colouring the mesh from the scan's colours.
#pragma once

#include "core/types.h"

#include <vector>

// How the colour of a mesh vertex is drawn from the points around it.
struct Colour_transfer
{
  unsigned int neighbours = 16; // points looked at around each vertex
  double reach = 2;             // in average spacings: the points a vertex's colour is drawn from
  // Cosine between a point's normal and the vertex's below which the point
  // is on another side of the surface (a thin wall's far face) and lends
  // no colour.
  double same_side = 0.2;
};

// A colour for each vertex of `mesh`, in its vertex order: the mean of the
// colours of the points within `reach` spacings that face its way,
// weighted by nearness; the nearest such point's where none is that near,
// and the nearest point's where none faces its way.
std::vector<Colour> colour_vertices(const Polyhedron& mesh, const PointList& points, FT average_spacing,
                                    const Colour_transfer& transfer = {});

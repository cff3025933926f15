// Colouring the mesh from the scan's colours.
#pragma once

#include "types.h"

#include <vector>

// How a file stores a colour channel, by its declared type: the one rule
// every reader scales colours by. Never by the values, which would put the
// values of one channel on two scales (a float 0.5 and 200 as 128 and 200).
enum class Channel_type
{
  eight_bit,   // and integers wider than 16 bits, whose writers store 0 to 255 in them
  sixteen_bit, // LAS's, and PLY's short and ushort
  real,        // float and double, from 0 to 1
};

// The largest value of a channel: 255, 65535 or 1.
double channel_top(Channel_type type);

// A channel's value in 8 bits: from 0 to its top, rounded; clamped outside.
std::uint8_t eight_bit_value(double value, Channel_type type);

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

/*
 * Gives each mesh vertex a colour from the scan points found near it. Vertex positions and normals
 * are gathered first, under one shared numbering. A single neighbour search then calls back for
 * each vertex, to sum the weighted colours of suitable points or fall back on one point's colour.
 */
#include "surface/colour.h"

#include "points/neighbours.h"
#include "surface/vertex_measures.h"

#include <algorithm>
#include <cmath>

std::vector<Colour> colour_vertices(const Polyhedron& mesh, const PointList& points, FT average_spacing,
                                    const Colour_transfer& transfer)
{
  std::vector<Point> places;
  places.reserve(mesh.size_of_vertices());
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    places.push_back(v->point());
  const std::vector<Vector> normals = vertex_normals(mesh);
  const Neighbour_index index(points);
  const double reach = transfer.reach * average_spacing;
  std::vector<Colour> colours(places.size());
  index.for_each_place(places, transfer.neighbours, [&](std::size_t vertex, const std::vector<Neighbour>& found) {
    const Vector& normal = normals[vertex];
    const double normal_length = std::sqrt(normal.squared_length());
    // Comparing against the product of the lengths spares a division and takes normals of any
    // length; 0.2 admits angles up to about 78 degrees.
    const auto faces_its_way = [&](const Scan_point& p) {
      const double length = std::sqrt(p.normal().squared_length());
      // Without a normal, a point is taken to face any way.
      return !(length > 0 && normal_length > 0) ||
             p.normal() * normal >= transfer.same_side * length * normal_length;
    };
    std::array<double, 3> sum{};
    double weights = 0;
    const Scan_point* nearest_facing = nullptr;
    for (const Neighbour& n : found)
    {
      const Scan_point& p = points[n.index];
      if (!faces_its_way(p))
        continue;
      // Kept before the distance test, so that a vertex with no point within reach still has a
      // colour to fall back on.
      if (!nearest_facing)
        nearest_facing = &p;
      const double distance = std::sqrt(n.squared_distance);
      // Stopping here relies on the points coming nearest first.
      if (distance > reach)
        break;
      // Falls to nothing at the reach, so that the colour changes smoothly
      // as points come into it.
      const double weight = CGAL::square(1 - distance / reach);
      for (std::size_t c = 0; c < 3; ++c)
        sum[c] += weight * p.colour[c];
      weights += weight;
    }
    // A point exactly at the reach passes the distance test but weighs 0, so the summed weight,
    // not a count, guards the division.
    if (weights > 0)
      for (std::size_t c = 0; c < 3; ++c)
        colours[vertex][c] = std::uint8_t(std::clamp(std::lround(sum[c] / weights), 0L, 255L));
    else if (nearest_facing)
      colours[vertex] = nearest_facing->colour;
    else if (!found.empty())
      colours[vertex] = points[found.front().index].colour;
  });
  return colours;
}

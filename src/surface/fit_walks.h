// The fit's triangulation around its vertices, for the assembly of the
// Poisson system on several threads at once.
#pragma once

#include "core/types.h"

#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>

#include <algorithm>
#include <optional>
#include <vector>

// The walks the assembly takes around a vertex, in the library's order, but
// marking nothing: the library marks the cells and vertices it passes, so
// that no two of its walks may run at once.
namespace unmarked_walks {

typedef CGAL::Poisson_reconstruction_function<Kernel>::Triangulation Triangulation;
typedef Triangulation::Vertex_handle Vertex_handle;
typedef Triangulation::Cell_handle Cell_handle;
typedef Triangulation::Edge Edge;

// The cells around `v`, in the order of the library's depth-first search
// from v's own cell; a cell is known as met by being in the list, which
// holds a few dozen.
inline void incident_cells(Vertex_handle v, std::vector<Cell_handle>& cells,
                           std::vector<Cell_handle>& stack)
{
  cells.assign(1, v->cell());
  stack.assign(1, v->cell());
  while (!stack.empty())
  {
    const Cell_handle c = stack.back();
    stack.pop_back();
    for (int i = 0; i < 4; ++i)
    {
      if (c->vertex(i) == v)
        continue;
      const Cell_handle next = c->neighbor(i);
      if (std::find(cells.begin(), cells.end(), next) != cells.end())
        continue;
      stack.push_back(next);
      cells.push_back(next);
    }
  }
}

// The edges out of `v`, in the library's order: one for each other vertex,
// in the first of `cells` (v's, as above) that holds it.
inline void incident_edges(Vertex_handle v, const std::vector<Cell_handle>& cells,
                           std::vector<Edge>& edges, std::vector<Vertex_handle>& met)
{
  edges.clear();
  met.clear();
  for (const Cell_handle& c : cells)
    for (int j = 0; j < 4; ++j)
    {
      const Vertex_handle w = c->vertex(j);
      if (w == v || std::find(met.begin(), met.end(), w) != met.end())
        continue;
      met.push_back(w);
      edges.emplace_back(c, c->index(v), j);
    }
}

// A thread's lists, kept from vertex to vertex.
struct Scratch
{
  std::vector<Cell_handle> cells, stack;
  std::vector<Edge> edges;
  std::vector<Vertex_handle> met;
  std::vector<Point> corners;
};

// The area of the Voronoi face dual to `edge`, as the library's
// `area_voronoi_face` sums it, into the thread's list where the library
// allocates one for every edge; none where a cell around the edge is
// infinite, for the library's own reckoning of that case.
inline std::optional<FT> voronoi_face_area(const Triangulation& triangulation, const Edge& edge,
                                           const std::vector<Point>& duals, Scratch& scratch)
{
  scratch.corners.clear();
  auto cell = triangulation.incident_cells(edge);
  const auto done = cell;
  do
  {
    if (triangulation.is_infinite(cell))
      return std::nullopt;
    scratch.corners.push_back(duals[cell->info()]);
  } while (++cell != done);
  FT area = 0.0;
  const std::vector<Point>& c = scratch.corners;
  for (std::size_t i = 1; i + 1 < c.size(); ++i)
    area += std::sqrt(CGAL::squared_area(c[0], c[i], c[i + 1]));
  return area;
}

} // namespace unmarked_walks

// A vertex's position, for the library's sorts.
template <class Vertex_handle>
struct Position_of_vertex
{
  typedef Vertex_handle key_type;
  typedef Point value_type;
  typedef const Point& reference;
  typedef boost::readable_property_map_tag category;
  friend reference get(const Position_of_vertex&, const Vertex_handle& v) { return v->point(); }
};


// The unknowns numbered in Hilbert order of their vertices, where the
// library numbers them in its container's order, which scatters a row's
// columns over the whole of the vector the solve multiplies. The order
// depends on the positions alone, as the container's does.
template <class Vertex_handle>
inline void number_in_hilbert_order(std::vector<Vertex_handle>& unknowns)
{
  typedef CGAL::Spatial_sort_traits_adapter_3<Kernel, Position_of_vertex<Vertex_handle>> Traits;
  CGAL::hilbert_sort(unknowns.begin(), unknowns.end(), Traits(), CGAL::Hilbert_sort_median_policy());
  unsigned int number = 0;
  for (Vertex_handle& v : unknowns)
    v->index() = number++;
}


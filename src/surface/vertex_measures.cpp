/*
 * Builds per-vertex arrays that share one index, the mesh's vertex order: facet areas are summed
 * into normals, and a nearest-point search fills distances and densities.
 */
#include "surface/vertex_measures.h"

#include <CGAL/number_utils.h>

#include <cmath>

std::vector<Vector> vertex_normals(const Polyhedron& mesh)
{
  const Vertex_numbers number = vertex_numbers(mesh);
  std::vector<Vector> normals(mesh.size_of_vertices(), CGAL::NULL_VECTOR);
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    const auto h = f->halfedge();
    const Point &a = h->vertex()->point(), &b = h->next()->vertex()->point(),
                &c = h->next()->next()->vertex()->point();
    // Twice the facet's area long, so the unscaled sum weights each facet by its area. Only three
    // corners are read: facets must be triangles.
    const Vector area = CGAL::cross_product(b - a, c - a);
    auto around = f->facet_begin();
    do
      normals[number.at(&*around->vertex())] = normals[number.at(&*around->vertex())] + area;
    while (++around != f->facet_begin());
  }
  return normals;
}

Vertex_measures measure_vertices(const Polyhedron& mesh, const Neighbour_search& points)
{
  Vertex_measures measures;
  measures.normals = vertex_normals(mesh);
  // A zero sum, from no facet or from facets that cancel, stays zero rather than being divided by
  // zero.
  for (Vector& normal : measures.normals)
    if (const FT length = CGAL::approximate_sqrt(normal.squared_length()); length > 0)
      normal = normal / length;
  std::vector<Point> places;
  places.reserve(mesh.size_of_vertices());
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    places.push_back(v->point());
  measures.densities.assign(places.size(), 0);
  measures.distances.assign(places.size(), 0);
  // Each call writes only its own vertex's slots, in arrays sized beforehand.
  points.for_each_place(places, density_neighbours, [&](std::size_t vertex, const std::vector<Neighbour>& found) {
    if (found.empty())
      return;
    measures.distances[vertex] = CGAL::approximate_sqrt(found.front().squared_distance);
    // Fewer points than asked for: the whole set lies within the farthest.
    const FT farthest = found.back().squared_distance;
    // 16 points with a farthest squared distance of 4 give 15 / (4 pi), about 1.19; a lone point
    // leaves 0.
    if (found.size() > 1 && farthest > 0)
      measures.densities[vertex] = FT(found.size() - 1) / (M_PI * farthest);
  });
  return measures;
}

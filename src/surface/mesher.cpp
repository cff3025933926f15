/*
 * Works out the vertex count past which Mesh_watch gives a mesh up, and words the errors, whose
 * radius advice turns on whether the run's radius is below the default.
 */
#include "surface/mesher.h"

#include "core/messages.h"

#include <cmath>

Vertex_limit vertex_limit(std::size_t point_count, bool open, const std::string& name)
{
  // The larger of a floor and twice the points: 30,000 points give a closed mesh the floor of
  // 100,000, an open one 60,000.
  const std::size_t vertices =
      std::max(open ? fewest_open_limit_vertices : fewest_limit_vertices,
               std::size_t(limit_vertices_per_point * double(point_count)));
  const std::string grew = "the mesh of " + name + " grew past " + std::to_string(vertices);
  return {vertices, open ? grew + " vertices without settling; its normals may disagree with each "
                                  "other (try --estimate-normals), or raise --distance or --radius"
                         : grew + " vertices, finer than its points can show; raise --distance or "
                                  "--radius, or close the surface if it is open"};
}

std::string raise_radius_advice(const Settings& settings)
{
  // Read from a default-built Settings, so the advice follows the default if that changes; a
  // radius equal to it gets the advice without a number.
  const double default_radius = Settings().radius;
  return settings.radius < default_radius
             ? "raise --radius to " + shortest(default_radius) + " (the default) or more"
             : "raise --radius";
}

std::string empty_mesh_line(const Settings& settings)
{
  // Below the default the facets may be too small to find a surface the
  // function folds in; above it, larger than the points' extent.
  const std::string advice =
      settings.radius < Settings().radius ? raise_radius_advice(settings) : "lower --radius";
  return "the mesh of " + settings.input + " came out empty; " + advice +
         ", or give the file more points";
}

/*
 * Estimates and orients point normals in place with CGAL, then splits off the points the
 * orientation could not reach.
 */
#include "normals.h"

#include <CGAL/jet_estimate_normals.h>
#include <CGAL/mst_orient_normals.h>
#include <CGAL/property_map.h>

Estimated_normals estimate_normals(PointList points, unsigned int neighbours,
                                   const std::string& name)
{
  // Equality is refused too: with 18 neighbours, 18 points throw and 19 pass.
  if (points.size() <= neighbours)
    throw Run_error("Error: too few points in " + name + " to estimate normals (" +
                    std::to_string(points.size()) + "; --neighbours " +
                    std::to_string(neighbours) + " needs more than " + std::to_string(neighbours) +
                    ")");
  const auto maps = CGAL::parameters::point_map(CGAL::Identity_property_map<Point_with_normal>())
                        .normal_map(CGAL::make_normal_of_point_with_normal_map(
                            PointList::value_type()));
  CGAL::jet_estimate_normals<CGAL::Sequential_tag>(points, neighbours, maps);
  // The orientation moves the points it cannot reach to the end.
  const auto unoriented = CGAL::mst_orient_normals(points, neighbours, maps);
  // Counted before the erase, which moves the end the count is measured from.
  const std::size_t left_out = points.end() - unoriented;
  points.erase(unoriented, points.end());
  // `points` is this function's own copy, so it can be moved out.
  return {std::move(points), left_out};
}

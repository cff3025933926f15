#include "surface/point_proximity.h"

#include <algorithm>
#include <cmath>

Point_proximity::Point_proximity(const PointList& points, const Neighbour_index& index)
    : points_(points), index_(index), owner_(new_owner())
{
  unit_normals_.reserve(points.size());
  for (const Point_with_normal& p : points)
  {
    const FT length = CGAL::approximate_sqrt(p.normal().squared_length());
    unit_normals_.push_back(length > 0 ? p.normal() / length : Vector(0, 0, 0));
  }
}

bool Point_proximity::closer_than(const Point& p, FT reach) const
{
  // The mesher asks of places near those it asked before, and most of them
  // lie well inside or well outside the reach: the nearest point of a place
  // searched nearby may lie within reach of this one too, or that place lies
  // farther out than the reach by more than the two lie apart. The tree is
  // searched only where neither decides.
  Last_searches& last = state_on_this_thread<Last_searches>(owner_);
  const std::size_t remembered = std::min(last.count, last.searched.size());
  for (std::size_t i = 0; i < remembered; ++i)
  {
    const Searched& near = last.searched[i];
    if (CGAL::squared_distance(p, near.nearest) < reach * reach)
      return true;
    const FT apart = CGAL::approximate_sqrt(CGAL::squared_distance(p, near.place));
    if (near.distance - apart >= reach)
      return false;
  }
  const Neighbour nearest = index_.nearest(p);
  const FT distance = CGAL::approximate_sqrt(nearest.squared_distance);
  last.searched[last.count++ % last.searched.size()] = {p, distance, points_[nearest.index].position()};
  return distance < reach;
}

// Tangent planes averaged at each place: enough to smooth one point's
// noise, few enough to follow the surface's bends.
constexpr unsigned int averaged_planes = 6;

template <class Value>
std::pair<FT, FT> Point_proximity::weighted_mean(const Point& p, FT width, const Value& value) const
{
  FT weighted = 0, weights = 0, nearest_squared = -1;
  for (const auto& [point, squared_distance] : index_.nearest(p, averaged_planes))
  {
    if (nearest_squared < 0)
      nearest_squared = squared_distance;
    // Relative to the nearest, so that far from the points the weights do
    // not all vanish.
    const FT weight = std::exp(-(squared_distance - nearest_squared) / (width * width));
    weighted += weight * value(point);
    weights += weight;
  }
  return {weights > 0 ? weighted / weights : 0, CGAL::approximate_sqrt(nearest_squared)};
}

std::pair<FT, FT> Point_proximity::tangent_plane_distance(const Point& p, FT width) const
{
  return weighted_mean(p, width, [&](std::size_t point) {
    return (p - points_[point].position()) * unit_normals_[point];
  });
}

FT Point_proximity::mean_near(const Point& p, FT width, const std::vector<FT>& values) const
{
  return weighted_mean(p, width, [&](std::size_t point) { return values[point]; }).first;
}

std::vector<FT> Point_proximity::smoothed(const std::vector<FT>& values, unsigned int k) const
{
  std::vector<FT> means(values.size());
  index_.for_each_point(k, [&](std::size_t i, const std::vector<Neighbour>& found) {
    FT sum = 0;
    for (const Neighbour& neighbour : found)
      sum += values[neighbour.index];
    means[i] = sum / FT(found.size());
  });
  return means;
}

Vector Point_proximity::nearest_normal(const Point& p) const
{
  return unit_normals_[index_.nearest(p).index];
}

// The nearest of the points to places the mesher asks about: whether one
// lies within reach, its normal, and the tangent planes near it. Apart from
// the open surface, so that the mesher's set-up and the open path both take
// it without taking each other.
#pragma once

#include "core/types.h"
#include "points/neighbours.h"
#include "surface/per_thread.h"

#include <array>
#include <utility>
#include <vector>

// The nearest of the points to a place, and its normal, found in `index`,
// an index of `points`; both must outlive it. Each thread that asks it
// has the places it searched last remembered apart.
class Point_proximity
{
public:
  Point_proximity(const PointList& points, const Neighbour_index& index);

  // Whether a point lies closer than `reach` to `p`.
  bool closer_than(const Point& p, FT reach) const;
  Vector nearest_normal(const Point& p) const; // unit, or zero where the point has none

  // The mean of the signed distances from `p` to the tangent planes of its
  // nearest points, weighted by nearness over `width` (positive on the side
  // the normals point to), and the distance to the nearest point.
  std::pair<FT, FT> tangent_plane_distance(const Point& p, FT width) const;
  // The mean of `values`, one for each point, at the nearest points to `p`,
  // weighted by nearness over `width` as above.
  FT mean_near(const Point& p, FT width, const std::vector<FT>& values) const;
  // Each point's mean of `values` over its `k` nearest points.
  std::vector<FT> smoothed(const std::vector<FT>& values, unsigned int k) const;

  const PointList& points() const { return points_; }

private:
  // The mean of `value(i)` over the nearest points i to `p`, weighted by
  // nearness over `width`, and the distance to the nearest.
  template <class Value>
  std::pair<FT, FT> weighted_mean(const Point& p, FT width, const Value& value) const;

  const PointList& points_;
  const Neighbour_index& index_;
  std::vector<Vector> unit_normals_;
  // The places a thread searched last, with their nearest points.
  struct Searched
  {
    Point place;
    FT distance;
    Point nearest;
  };
  struct Last_searches
  {
    std::array<Searched, 4> searched;
    std::size_t count = 0;
  };
  std::size_t owner_;
};

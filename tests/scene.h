// Scans of a scene of boxes seen from one sensor, as a depth camera or a
// phone's LiDAR records them: rays drawn at random from the sensor within
// its field of view, each keeping the nearest surface it meets, so that only
// what the sensor sees has points. The points thin out with range as a
// sensor's do, each box may be sampled more or less densely than the rest,
// and each depth is off by noise growing with range.
#pragma once

#include "facing.h"
#include "surface_sampler.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace scene {

using surface_sampler::Vec3;

struct Box
{
  const char* part; // what it is a piece of, for the facing of each part
  Vec3 low, high;   // a rectangle where low and high agree on one axis
  double density = 1; // the share of its hits kept
};

struct Sensor
{
  Vec3 at, looking_at;
  double half_field_degrees;
  double full_density_range; // beyond it the hits kept fall as the range squared
  double noise;              // of the depth, at 1 m; it grows as the range squared
};

// A rotation of the scene into the file's frame: a phone's world frame has
// y up where a scanner's has z.
typedef std::function<Vec3(Vec3)> Frame;
inline Vec3 as_is(Vec3 v) { return v; }
inline Vec3 y_up(Vec3 v) { return {v.x, v.z, -v.y}; }

// The distance along the ray to the box, or infinity where it misses it.
inline double hit(const Box& box, Vec3 from, Vec3 way)
{
  double enter = 0, leave = std::numeric_limits<double>::infinity();
  const double o[3] = {from.x, from.y, from.z}, d[3] = {way.x, way.y, way.z},
               low[3] = {box.low.x, box.low.y, box.low.z}, high[3] = {box.high.x, box.high.y, box.high.z};
  for (int a = 0; a < 3; ++a)
  {
    if (d[a] == 0)
    {
      if (o[a] < low[a] || o[a] > high[a])
        return std::numeric_limits<double>::infinity();
      continue;
    }
    double t1 = (low[a] - o[a]) / d[a], t2 = (high[a] - o[a]) / d[a];
    if (t1 > t2)
      std::swap(t1, t2);
    enter = std::max(enter, t1), leave = std::min(leave, t2);
  }
  return enter <= leave && enter > 0 ? enter : std::numeric_limits<double>::infinity();
}

struct Scan
{
  std::string xyz;         // positions only, in the file's frame
  std::vector<Vec3> points; // the same, in the scene's frame
};

inline Scan scan(const std::vector<Box>& boxes, const Sensor& sensor, std::size_t count,
                 std::uint64_t seed, const Frame& frame = as_is)
{
  std::mt19937_64 random(seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  const Vec3 look = sensor.looking_at - sensor.at;
  const Vec3 forward = (1 / surface_sampler::norm(look)) * look;
  const double within = std::cos(sensor.half_field_degrees * M_PI / 180);
  Scan made;
  std::ostringstream text;
  text.precision(9);
  while (made.points.size() < count)
  {
    Vec3 way{gauss(random), gauss(random), gauss(random)};
    way = (1 / surface_sampler::norm(way)) * way;
    if (surface_sampler::dot(way, forward) < within)
      continue;
    double nearest = std::numeric_limits<double>::infinity();
    const Box* seen = nullptr;
    for (const Box& box : boxes)
      if (const double t = hit(box, sensor.at, way); t < nearest)
        nearest = t, seen = &box;
    if (!seen)
      continue;
    const double kept = seen->density * std::min(1.0, std::pow(sensor.full_density_range / nearest, 2));
    if (uniform(random) >= kept)
      continue;
    const Vec3 p = sensor.at + (nearest + sensor.noise * nearest * nearest * gauss(random)) * way;
    made.points.push_back(p);
    const Vec3 q = frame(p);
    text << q.x << " " << q.y << " " << q.z << "\n";
  }
  made.xyz = text.str();
  return made;
}

// The share of each part's area in the mesh (in the file's frame) whose
// facets turn away from the sensor, each facet given to the nearest box.
inline std::map<std::string, double> area_facing_away_by_part(const mesh_files::Mesh& mesh,
                                                             const std::vector<Box>& boxes,
                                                             const Sensor& sensor,
                                                             const Frame& frame = as_is)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  const Vec3 at = frame(sensor.at);
  std::map<std::string, double> away, total;
  for (auto f : mesh.faces())
  {
    const auto h = mesh.halfedge(f);
    const facing::Point& a = mesh.point(mesh.source(h));
    const facing::Point& b = mesh.point(mesh.target(h));
    const facing::Point& c = mesh.point(mesh.target(mesh.next(h)));
    const facing::Point centre = CGAL::centroid(a, b, c);
    // Back into the scene's frame: each frame here is a rotation, and its
    // inverse is found by applying it to the axes.
    const Vec3 ex = frame({1, 0, 0}), ey = frame({0, 1, 0}), ez = frame({0, 0, 1});
    const Vec3 q{centre.x(), centre.y(), centre.z()};
    const Vec3 s{surface_sampler::dot(q, ex), surface_sampler::dot(q, ey), surface_sampler::dot(q, ez)};
    const Box* nearest = nullptr;
    double closest = std::numeric_limits<double>::infinity();
    for (const Box& box : boxes)
    {
      const double dx = std::max({box.low.x - s.x, 0.0, s.x - box.high.x});
      const double dy = std::max({box.low.y - s.y, 0.0, s.y - box.high.y});
      const double dz = std::max({box.low.z - s.z, 0.0, s.z - box.high.z});
      if (const double d = dx * dx + dy * dy + dz * dz; d < closest)
        closest = d, nearest = &box;
    }
    const double area = PMP::face_area(f, mesh);
    total[nearest->part] += area;
    if (CGAL::cross_product(b - a, c - a) * (facing::Point(at.x, at.y, at.z) - centre) < 0)
      away[nearest->part] += area;
  }
  std::map<std::string, double> share;
  for (const auto& [part, area] : total)
    share[part] = away[part] / area;
  return share;
}

} // namespace scene

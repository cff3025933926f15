#include "points/normals_parts.h"

#include "points/neighbours.h"
#include "points/directions.h"
#include "points/scan_kind.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>

namespace {

// A part of a scan made from inside whose box is narrower than this share of
// the widest part's is an object in the space the sensor moved through (a
// chair in a room), seen from outside; the wider parts bound that space.
// In a fused fragment of a room corner, a chair measured 0.25 of the
// room's width, and the next widest part, a wall with shelves, 0.62.
constexpr double object_share = 0.4;

// Which parts of a scan made from inside are objects within the space
// (narrower than `object_share` of the widest), rather than bounds of it.
std::vector<char> objects_among(const PointList& points, const std::vector<std::size_t>& part,
                                std::size_t part_count)
{
  std::vector<CGAL::Bbox_3> box(part_count);
  for (std::size_t i = 0; i < points.size(); ++i)
    box[part[i]] += points[i].position().bbox();
  const auto width = [](const CGAL::Bbox_3& b) {
    return std::sqrt(CGAL::square(b.x_span()) + CGAL::square(b.y_span()) + CGAL::square(b.z_span()));
  };
  double widest = 0;
  for (const CGAL::Bbox_3& b : box)
    widest = std::max(widest, width(b));
  std::vector<char> object(part_count, 0);
  for (std::size_t k = 0; k < part_count; ++k)
    object[k] = width(box[k]) < object_share * widest;
  return object;
}

// A part this small is judged for a ground of its own no further: it
// cannot be told from a flat patch.
constexpr std::size_t fewest_ground_points = 1000;

// A flat part (a wall seen alone, apart from the rest) has no inside of its
// own: nearly all its normals (`flat_share`) lie within `flat_degrees` of
// one axis. From inside, it faces the middle of the whole scan's box, where
// the space it bounds lies, when that lies off its plane by more than
// `flat_clearance` of the box's width: two walls facing each other across a
// corridor face into it.
constexpr double flat_share = 0.9;
constexpr double flat_degrees = 25;
constexpr double flat_clearance = 0.1;

std::optional<Vector> flat_part_facing(const PointList& points, const Members& members, std::size_t k,
                                       const Vector& axis, const CGAL::Bbox_3& scan_box)
{
  const std::size_t begin = members.start[k], end = members.start[k + 1];
  std::size_t along_axis = 0;
  Vector mean = CGAL::NULL_VECTOR;
  for (std::size_t at = begin; at < end; ++at)
  {
    const Scan_point& p = points[members.point[at]];
    along_axis += std::fabs(unit(p.normal()) * axis) >= std::cos(flat_degrees * CGAL_PI / 180);
    mean = mean + (p.position() - CGAL::ORIGIN) / double(end - begin);
  }
  if (double(along_axis) < flat_share * double(end - begin))
    return std::nullopt;
  const Vector middle((scan_box.xmin() + scan_box.xmax()) / 2, (scan_box.ymin() + scan_box.ymax()) / 2,
                      (scan_box.zmin() + scan_box.zmax()) / 2);
  const double offset = (middle - mean) * axis;
  const double width = std::sqrt(CGAL::square(scan_box.x_span()) + CGAL::square(scan_box.y_span()) +
                                 CGAL::square(scan_box.z_span()));
  if (!(std::fabs(offset) > flat_clearance * width))
    return std::nullopt;
  return offset > 0 ? axis : -axis;
}

} // namespace

// Without a scanner position, each part's normals face out of it, or, for
// a scan made from inside, into it, unless it is an object within it. A point
// that lies furthest along some direction has its outward normal along that
// direction, where the surface is smooth there; at an edge of an open patch
// it need not. Of the points furthest along the 26 directions to the faces,
// edges and corners of a cube, the one whose normal lies nearest its
// direction starts the part, facing along it. A part that stands on its
// ground (a chair on the floor it was seen on) is no object seen from all
// round: out of it, the floor would face down, under it; it faces up from
// its ground, as --up turns it.
std::vector<char> seeds_facing_out(PointList& points, const std::vector<std::size_t>& part,
                                   std::size_t part_count, bool inward)
{
  std::vector<Vector> directions;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z)
        if (x || y || z)
          directions.push_back(unit(Vector(x, y, z)));
  const std::size_t none = std::size_t(-1);
  std::vector<std::size_t> furthest(part_count * directions.size(), none);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t d = 0; d < directions.size(); ++d)
    {
      std::size_t& best = furthest[part[i] * directions.size() + d];
      const Vector p = points[i].position() - CGAL::ORIGIN;
      if (best == none || p * directions[d] > (points[best].position() - CGAL::ORIGIN) * directions[d])
        best = i;
    }
  const std::vector<char> object = objects_among(points, part, part_count);
  const Members members = members_of(part, part_count);
  CGAL::Bbox_3 scan_box;
  for (const Scan_point& p : points)
    scan_box += p.position().bbox();
  std::vector<char> seeds(points.size(), 0);
  for (std::size_t k = 0; k < part_count; ++k)
  {
    if (!inward && members.start[k + 1] - members.start[k] >= fewest_ground_points)
    {
      std::vector<Point> positions;
      for (std::size_t at = members.start[k]; at < members.start[k + 1]; ++at)
        positions.push_back(points[members.point[at]].position());
      if (const std::optional<Ground> ground = dominant_ground(positions))
      {
        bool seeded = false;
        for (std::size_t at = members.start[k]; at < members.start[k + 1]; ++at)
        {
          Scan_point& p = points[members.point[at]];
          const double cosine = p.normal() * ground->up;
          if (std::fabs(cosine) >= sure_facing)
          {
            if (cosine < 0)
              p.normal() = -p.normal();
            seeds[members.point[at]] = seeded = true;
          }
        }
        if (seeded)
          continue;
      }
    }
    const bool into = inward && !object[k];
    std::size_t start = none, along = 0;
    double surest = -1;
    for (std::size_t d = 0; d < directions.size(); ++d)
    {
      const std::size_t i = furthest[k * directions.size() + d];
      const double cosine = std::fabs(points[i].normal() * directions[d]);
      if (cosine > surest)
        surest = cosine, start = i, along = d;
    }
    seeds[start] = 1;
    const std::optional<Vector> flat =
        into ? flat_part_facing(points, members, k, unit(points[start].normal()), scan_box) : std::nullopt;
    if (flat ? points[start].normal() * *flat < 0 : (points[start].normal() * directions[along] < 0) != into)
      points[start].normal() = -points[start].normal();
  }
  return seeds;
}
namespace {

// Where a sensor that moved inside a space stood is not known, but the
// widest part, which bounds that space and faces into it, shows where it
// may have: at the places that the most of its points face. Of those, the
// one furthest from any point is taken, as the sensor keeps clear of the
// surfaces it scans: in a fused fragment of a room corner, that is out in
// front of the corner, where the camera was, and not behind the chair that
// stands in front of the wall. The places tried lie along the normals of an
// even sample of the widest part's points, at these shares of its width.
constexpr std::array<double, 3> sensor_reaches{0.25, 0.5, 1};
constexpr std::size_t sensor_starts = 200;
constexpr std::size_t sensor_judges = 2000;
// Places that this near the most points' share count as facing as many.
constexpr double sensor_share_tolerance = 0.01;

// The share of the judges' normals, an even sample of `count` from `first`
// on in the listed points, that face `place`.
double share_facing(const PointList& points, const std::vector<std::size_t>& listed, std::size_t first,
                    std::size_t count, const Point& place)
{
  const std::size_t judges = std::min(count, sensor_judges);
  std::size_t facing = 0;
  for (std::size_t s = 0; s < judges; ++s)
  {
    const Scan_point& p = points[listed[first + s * count / judges]];
    facing += (place - p.position()) * p.normal() > 0;
  }
  return judges > 0 ? double(facing) / double(judges) : 0.0;
}

// Of the places that the most of the widest part's points face, those that
// the most of the points bounding the space face, objects within it left
// out (a place beyond the wall across a corridor has the widest wall face
// it, but not the other), and of those the clearest.
Point likely_sensor(const PointList& points, const Members& members, std::size_t widest,
                    double width, const Neighbour_search& index, const std::vector<std::size_t>& bounds)
{
  const std::size_t begin = members.start[widest], size = members.start[widest + 1] - begin;
  std::vector<Point> places;
  for (std::size_t s = 0; s < sensor_starts; ++s)
  {
    const Scan_point& p = points[members.point[begin + s * size / sensor_starts]];
    for (double reach : sensor_reaches)
      places.push_back(p.position() + reach * width * unit(p.normal()));
  }
  std::vector<double> share(places.size(), 0), whole(places.size(), -1);
  for (std::size_t j = 0; j < places.size(); ++j)
    share[j] = share_facing(points, members.point, begin, size, places[j]);
  const double most = *std::max_element(share.begin(), share.end());
  for (std::size_t j = 0; j < places.size(); ++j)
    if (share[j] >= most - sensor_share_tolerance)
      whole[j] = share_facing(points, bounds, 0, bounds.size(), places[j]);
  const double most_whole = *std::max_element(whole.begin(), whole.end());
  Point best = places.front();
  double clearest = -1;
  for (std::size_t j = 0; j < places.size(); ++j)
    if (whole[j] >= 0 && whole[j] >= most_whole - sensor_share_tolerance)
    {
      const double clear = index.nearest(places[j]).squared_distance;
      if (clear > clearest)
        clearest = clear, best = places[j];
    }
  return best;
}

// A part is turned when twice as many of its normals face away from the
// likely sensor as face it, within `sure_facing` of the way to it: an object
// seen from all round, half facing it, is left as its extreme points turned
// it. A part is taken as seen from about that place when this share of its
// sure normals face it: the fused fragment's widest part, 98%, and its
// next, a wall with shelves, 82%, which stays as it is.
constexpr std::size_t fewest_sure_normals = 8;
constexpr double one_view_share = 0.9;
} // namespace

namespace {

// The part whose box is widest, and its width (the box's diagonal).
std::pair<std::size_t, double> widest_part(const PointList& points, const std::vector<std::size_t>& part,
                                           std::size_t part_count)
{
  std::vector<CGAL::Bbox_3> box(part_count);
  for (std::size_t i = 0; i < points.size(); ++i)
    box[part[i]] += points[i].position().bbox();
  std::size_t widest = 0;
  double width = 0;
  for (std::size_t k = 0; k < part_count; ++k)
  {
    const double w = std::sqrt(CGAL::square(box[k].x_span()) + CGAL::square(box[k].y_span()) +
                               CGAL::square(box[k].z_span()));
    if (w > width)
      width = w, widest = k;
  }
  return {widest, width};
}

// Each part's sure normals that face `towards`, and those that face away.
void count_sure_facing(const PointList& points, const std::vector<std::size_t>& part,
                       const Facing& towards, std::vector<std::size_t>& facing,
                       std::vector<std::size_t>& away)
{
  std::fill(facing.begin(), facing.end(), 0);
  std::fill(away.begin(), away.end(), 0);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const double cosine = unit(points[i].normal()) * towards_scanner(towards, points[i].position());
    facing[part[i]] += cosine >= sure_facing;
    away[part[i]] += cosine <= -sure_facing;
  }
}

} // namespace

std::optional<Point> face_parts_to_the_likely_sensor(PointList& points, const Neighbour_graph& graph,
                                                     const std::vector<std::size_t>& part,
                                                     std::size_t part_count)
{
  // One part alone is oriented into itself, and left so: the place its
  // normals face most may lie out through an open end (a corridor's).
  const auto [widest, width] = widest_part(points, part, part_count);
  if (part_count < 2 || !(width > 0))
    return std::nullopt;
  const Neighbour_index index(points);
  const std::vector<char> object = objects_among(points, part, part_count);
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!object[part[i]])
      bounds.push_back(i);
  const Point sensor = likely_sensor(points, members_of(part, part_count), widest, width, index, bounds);
  const Facing towards{Facing::viewpoint, {sensor.x(), sensor.y(), sensor.z()}};
  std::vector<std::size_t> facing(part_count, 0), away(part_count, 0);
  count_sure_facing(points, part, towards, facing, away);
  std::vector<char> turn(part_count, 0);
  for (std::size_t k = 0; k < part_count; ++k)
    turn[k] = k != widest && away[k] >= fewest_sure_normals && away[k] > 2 * facing[k];
  // A part nearly all of whose sure normals face the likely sensor (once
  // turned) was seen from about there, as from one station: each of those
  // starts the orientation again, facing it, as --viewpoint turns them, so
  // that a patch the spanning tree turned over across a thin edge is turned
  // back; the other parts keep their normals.
  std::vector<char> seeds(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const std::size_t k = part[i];
    if (turn[k])
      points[i].normal() = -points[i].normal();
    const std::size_t toward = turn[k] ? away[k] : facing[k], from = turn[k] ? facing[k] : away[k];
    const double cosine = unit(points[i].normal()) * towards_scanner(towards, points[i].position());
    seeds[i] = double(toward) < one_view_share * double(toward + from) || std::fabs(cosine) >= sure_facing;
    if (seeds[i] && double(toward) >= one_view_share * double(toward + from) && cosine < 0)
      points[i].normal() = -points[i].normal();
  }
  orient_along_spanning_tree(points, graph, seeds);
  // Where nearly all the sure normals of the whole scan face that place, the
  // scan was seen from about there, and is meshed as from a viewpoint.
  count_sure_facing(points, part, towards, facing, away);
  const double toward = double(std::accumulate(facing.begin(), facing.end(), std::size_t(0))),
               from = double(std::accumulate(away.begin(), away.end(), std::size_t(0)));
  if (toward + from > 0 && toward >= one_view_share * (toward + from))
    return sensor;
  return std::nullopt;
}

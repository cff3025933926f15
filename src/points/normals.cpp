#include "points/normals.h"

#include "core/messages.h"
#include "points/neighbours.h"

#include <CGAL/Eigen_svd.h>
#include <CGAL/Monge_via_jet_fitting.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <numeric>
#include <queue>
#include <random>

namespace {

// Each point linked to its nearest neighbours both ways, as lists packed
// one after another: point i's are linked[start[i]] to linked[start[i + 1]].
struct Neighbour_graph
{
  std::vector<std::size_t> start, linked;
};

// Each point's nearest points, itself among them, nearest first: row i
// holds point i's, `count[i]` of them. One search of the points serves both
// the normals' fit and the graph that orients them. Made on this thread,
// filled on every processor, each row by one.
struct Nearest_rows
{
  std::size_t row;
  std::vector<std::uint32_t> nearest; // fewer than 2^32 points fit in memory at once
  std::vector<std::uint32_t> count;
};

Nearest_rows nearest_rows(const PointList& points, unsigned int k)
{
  Nearest_rows rows{k, std::vector<std::uint32_t>(points.size() * k), std::vector<std::uint32_t>(points.size())};
  const Neighbour_index index(points);
  index.for_each_point(k, [&](std::size_t i, const std::vector<Neighbour>& found) {
    rows.count[i] = std::uint32_t(found.size());
    for (std::size_t j = 0; j < found.size(); ++j)
      rows.nearest[i * rows.row + j] = std::uint32_t(found[j].index);
  });
  return rows;
}

Neighbour_graph neighbour_graph(const Nearest_rows& rows)
{
  // Each point's links: its nearest but itself, or all it found where
  // copies of it crowd it out; each link counted, then filled, both ways.
  const std::size_t point_count = rows.count.size();
  const auto for_each_link = [&](auto&& link) {
    for (std::size_t a = 0; a < point_count; ++a)
      for (std::size_t j = 0; j < rows.count[a]; ++j)
        if (const std::size_t b = rows.nearest[a * rows.row + j]; b != a)
          link(a, b);
  };
  Neighbour_graph graph;
  graph.start.assign(point_count + 1, 0);
  for_each_link([&](std::size_t a, std::size_t b) { ++graph.start[a + 1], ++graph.start[b + 1]; });
  std::partial_sum(graph.start.begin(), graph.start.end(), graph.start.begin());
  graph.linked.resize(graph.start.back());
  std::vector<std::size_t> filled(graph.start.begin(), graph.start.end() - 1);
  for_each_link([&](std::size_t a, std::size_t b) {
    graph.linked[filled[a]++] = b, graph.linked[filled[b]++] = a;
  });
  return graph;
}

// The connected part of the graph each point is in, numbered from 0.
std::vector<std::size_t> parts_of(const Neighbour_graph& graph, std::size_t& part_count)
{
  const std::size_t none = std::size_t(-1);
  std::vector<std::size_t> part(graph.start.size() - 1, none), queue;
  part_count = 0;
  for (std::size_t first = 0; first < part.size(); ++first)
  {
    if (part[first] != none)
      continue;
    part[first] = part_count;
    queue.assign(1, first);
    while (!queue.empty())
    {
      const std::size_t i = queue.back();
      queue.pop_back();
      for (std::size_t at = graph.start[i]; at < graph.start[i + 1]; ++at)
        if (part[graph.linked[at]] == none)
        {
          part[graph.linked[at]] = part_count;
          queue.push_back(graph.linked[at]);
        }
    }
    ++part_count;
  }
  return part;
}

Vector unit(const Vector& v)
{
  const double length = std::sqrt(v.squared_length());
  return length > 0 ? v / length : v;
}

} // namespace

Vector towards_scanner(const Facing& facing, const Point& p)
{
  const Vector where(facing.where[0], facing.where[1], facing.where[2]);
  return unit(facing.kind == Facing::viewpoint ? Point(CGAL::ORIGIN) + where - p : where);
}

namespace {

// Marks the starts the orientation spreads from, each turned the way it must
// face: every normal that surely faces the scanner, when the scanner is
// known, and in each part at least its surest one.
std::vector<char> seeds_facing_the_scanner(PointList& points, const std::vector<std::size_t>& part,
                                           std::size_t part_count, const Facing& facing)
{
  std::vector<char> seeds(points.size(), 0);
  std::vector<std::pair<double, std::size_t>> surest(part_count, {-1.0, 0});
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const double facing_cosine = points[i].normal() * towards_scanner(facing, points[i].position());
    if (facing_cosine < 0)
      points[i].normal() = -points[i].normal();
    seeds[i] = std::fabs(facing_cosine) >= sure_facing;
    surest[part[i]] = std::max(surest[part[i]], {std::fabs(facing_cosine), i});
  }
  for (const auto& [cosine, i] : surest)
    seeds[i] = 1;
  return seeds;
}

// A scan of things standing on the ground (a street, airborne LiDAR, a
// chair on a floor seen by a phone) has one plane under most of its points
// and the rest to one side of it: the side it was seen from. Planes through
// three points drawn at random are tried on an even sample, each counting
// the sample's points within `ground_thickness` of its spacing: a plane
// holding 60% of the points is drawn whole by a try at 0.6^3 = 0.22, so
// that `ground_tries` all miss it at odds of 1 in 10^30. The draws are
// fixed, so that a scan is judged alike under any clock.
constexpr std::size_t ground_sample = 20000;
constexpr std::size_t ground_tries = 300;
constexpr double ground_thickness = 2; // sample spacings either side of the plane
// The floor holds 0.92 of a chair's one view, the ground 0.85 of the Autzen
// tile and 0.91 of the mobile street; a room's floor 0.33 of its station's
// points, the fused fragment's 0.27, the bunny's largest flat 0.20.
constexpr double ground_share = 0.6;
// Of the points off the plane, the share that must lie on one side: the
// Autzen tile's trees and roofs 1.00, the street's facades and cars 0.95.
// Fewer off it than `fewest_standing` of the sample leave a plane alone,
// with no side.
constexpr double standing_side = 0.8;
constexpr double fewest_standing = 0.01;
// Of the points off the plane, the share that must stand over the middle of
// it, within `middle_margin` of its points' spread from each end: a chair on
// a floor 1.0, the Autzen tile 0.78, the street (its facades line the
// edges) 0.20; a milk carton's face, seen with its sides, 0.00.
constexpr double standing_within = 0.1;
constexpr double middle_margin = 0.05;

// A unit direction as the options take it, "X,Y,Z", to hundredths: as
// near as a plane fitted to a sample can tell it.
std::string direction_text(const Vector& v)
{
  const auto hundredths = [](double x) {
    const double rounded = std::round(x * 100) / 100;
    return shortest(rounded == 0 ? 0.0 : rounded);
  };
  return hundredths(v.x()) + "," + hundredths(v.y()) + "," + hundredths(v.z());
}

} // namespace

std::optional<Ground> dominant_ground(const std::vector<Point>& positions)
{
  if (positions.size() < 100)
    return std::nullopt;
  std::mt19937_64 draw(1);
  PointList sample;
  const std::size_t step = std::max<std::size_t>(1, positions.size() / ground_sample);
  for (std::size_t i = 0; i < positions.size(); i += step)
    sample.emplace_back(positions[i], CGAL::NULL_VECTOR);
  // The sample's own average spacing, as the program measures a scan's:
  // its points' mean distance to their 6 nearest.
  double spacing = 0;
  {
    const Neighbour_index index(sample);
    std::vector<double> nearest(sample.size(), 0);
    index.for_each_point(7, [&](std::size_t i, const std::vector<Neighbour>& found) {
      for (std::size_t j = 1; j < found.size(); ++j)
        nearest[i] += std::sqrt(found[j].squared_distance) / double(found.size() - 1);
    });
    spacing = std::accumulate(nearest.begin(), nearest.end(), 0.0) / double(nearest.size());
  }
  const double thickness = ground_thickness * spacing;
  std::uniform_int_distribution<std::size_t> any(0, sample.size() - 1);
  std::size_t best_count = 0;
  Vector best_normal = CGAL::NULL_VECTOR;
  Point best_on = CGAL::ORIGIN;
  for (std::size_t t = 0; t < ground_tries; ++t)
  {
    const Point &a = sample[any(draw)].position(), &b = sample[any(draw)].position(),
                &c = sample[any(draw)].position();
    const Vector normal = unit(CGAL::cross_product(b - a, c - a));
    if (normal == CGAL::NULL_VECTOR)
      continue;
    std::size_t count = 0;
    for (const Scan_point& p : sample)
      count += std::fabs((p.position() - a) * normal) < thickness;
    if (count > best_count)
      best_count = count, best_normal = normal, best_on = a;
  }
  const double share = double(best_count) / double(sample.size());
  if (share < ground_share)
    return std::nullopt;
  std::size_t above = 0, below = 0;
  for (const Scan_point& p : sample)
  {
    const double height = (p.position() - best_on) * best_normal;
    above += height >= thickness, below += height <= -thickness;
  }
  const std::size_t off = above + below;
  if (double(off) < fewest_standing * double(sample.size()) ||
      double(std::max(above, below)) < standing_side * double(off))
    return std::nullopt;
  // What stands on the ground stands over it; the sides of a box seen face
  // on, behind its face, meet it at its edges. Over the plane is within the
  // middle of its points' spread, along two axes in it.
  const Vector across = unit(CGAL::cross_product(
      best_normal, std::fabs(best_normal.x()) < 0.9 ? Vector(1, 0, 0) : Vector(0, 1, 0)));
  const Vector along = CGAL::cross_product(best_normal, across);
  std::vector<double> on_across, on_along;
  for (const Scan_point& p : sample)
    if (std::fabs((p.position() - best_on) * best_normal) < thickness)
    {
      on_across.push_back((p.position() - best_on) * across);
      on_along.push_back((p.position() - best_on) * along);
    }
  const auto share_point = [](std::vector<double>& values, double share) {
    auto at = values.begin() + std::ptrdiff_t(share * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
  };
  const double low_across = share_point(on_across, middle_margin),
               high_across = share_point(on_across, 1 - middle_margin),
               low_along = share_point(on_along, middle_margin),
               high_along = share_point(on_along, 1 - middle_margin);
  std::size_t over = 0;
  for (const Scan_point& p : sample)
    if (std::fabs((p.position() - best_on) * best_normal) >= thickness)
    {
      const double a = (p.position() - best_on) * across, b = (p.position() - best_on) * along;
      over += a > low_across && a < high_across && b > low_along && b < high_along;
    }
  if (double(over) < standing_within * double(off))
    return std::nullopt;
  return Ground{above >= below ? best_normal : -best_normal, share,
                double(std::max(above, below)) / double(off)};
}

std::string ground_reason(const Ground& ground)
{
  return std::to_string(int(std::lround(100 * ground.share))) + "% of the points on one plane and " +
         std::to_string(int(std::lround(100 * ground.side))) +
         "% of the rest to one side of it: their ground, facing up from it (as --up " +
         direction_text(ground.up) + ")";
}

namespace {

// A part of a scan made from inside whose box is narrower than this share of
// the widest part's is an object in the space the sensor moved through (a
// chair in a room), seen from outside; the wider parts bound that space.
// In a fused fragment of a room corner, a chair measured 0.25 of the
// room's width, and the next widest part, a wall with shelves, 0.62.
constexpr double object_share = 0.4;

// Each part's points, listed part after part.
struct Members
{
  std::vector<std::size_t> start, point;
};

Members members_of(const std::vector<std::size_t>& part, std::size_t part_count)
{
  Members members{std::vector<std::size_t>(part_count + 1, 0), std::vector<std::size_t>(part.size())};
  for (std::size_t k : part)
    ++members.start[k + 1];
  std::partial_sum(members.start.begin(), members.start.end(), members.start.begin());
  std::vector<std::size_t> filled(members.start.begin(), members.start.end() - 1);
  for (std::size_t i = 0; i < part.size(); ++i)
    members.point[filled[part[i]]++] = i;
  return members;
}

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
    if ((points[start].normal() * directions[along] < 0) != into)
      points[start].normal() = -points[start].normal();
    seeds[start] = 1;
  }
  return seeds;
}

// Every normal turned the way of the neighbour that joins it to a minimum
// spanning tree of the graph, each link weighted by how far the two normals
// turn from each other (1 - |n1 . n2|), grown from every seed at once, as
// from one root joined to each seed at no cost (Prim's algorithm): the way
// around an edge of the surface is taken where the normals turn least. This
// is the library's mst_orient_normals, on the graph already made: the
// library's searches the points' neighbours again, on one thread, and
// builds a Boost graph of its own, which took 25 of the normals' 37 seconds
// at a million points. Its graph holds a link only one way, from a point to
// a later neighbour, and left points unreached; this one, both ways,
// reaches every point of a part from its seed.
void orient_along_spanning_tree(PointList& points, const Neighbour_graph& graph,
                                const std::vector<char>& seeds)
{
  struct Link
  {
    double turn;
    std::uint32_t to, from;
    bool operator>(const Link& other) const
    {
      return turn != other.turn ? turn > other.turn : to > other.to;
    }
  };
  const std::size_t count = points.size();
  std::vector<double> cheapest(count, std::numeric_limits<double>::infinity());
  std::vector<char> in_tree(count, 0);
  std::priority_queue<Link, std::vector<Link>, std::greater<Link>> next;
  for (std::size_t i = 0; i < count; ++i)
    if (seeds[i])
    {
      cheapest[i] = 0;
      next.push({0, std::uint32_t(i), std::uint32_t(i)});
    }
  while (!next.empty())
  {
    const Link link = next.top();
    next.pop();
    if (in_tree[link.to])
      continue;
    in_tree[link.to] = 1;
    Vector& normal = points[link.to].normal();
    if (link.from != link.to && points[link.from].normal() * normal < 0)
      normal = -normal;
    for (std::size_t at = graph.start[link.to]; at < graph.start[link.to + 1]; ++at)
    {
      const std::size_t j = graph.linked[at];
      if (in_tree[j])
        continue;
      const double turn = std::max(0.0, 1 - std::fabs(normal * points[j].normal()));
      if (turn < cheapest[j])
      {
        cheapest[j] = turn;
        next.push({turn, std::uint32_t(j), link.to});
      }
    }
  }
}

// Where a sensor that moved inside a space stood is not known, but the
// widest part, which bounds that space and faces into it, shows where it
// may have: at the places that the most of its points face. Of those, the
// one furthest from any point is taken, as the sensor keeps clear of the
// surfaces it scans: in a fused fragment of a room corner, that is out in
// front of the corner, where the camera was, and not behind the chair that
// stands in front of the wall. The places tried lie along the normals of an
// even sample of the widest part's points, at these shares of its width.
constexpr std::array<double, 4> sensor_reaches{0.25, 0.5, 1, 2};
constexpr std::size_t sensor_starts = 200;
constexpr std::size_t sensor_judges = 2000;
// Places that this near the most points' share count as facing as many.
constexpr double sensor_share_tolerance = 0.01;

Point likely_sensor(const PointList& points, const Members& members, std::size_t widest,
                    double width, const Neighbour_search& index)
{
  const std::size_t begin = members.start[widest], size = members.start[widest + 1] - begin;
  std::vector<Point> places;
  for (std::size_t s = 0; s < sensor_starts; ++s)
  {
    const Scan_point& p = points[members.point[begin + s * size / sensor_starts]];
    for (double reach : sensor_reaches)
      places.push_back(p.position() + reach * width * unit(p.normal()));
  }
  std::vector<double> share(places.size(), 0);
  const std::size_t judges = std::min(size, sensor_judges);
  for (std::size_t j = 0; j < places.size(); ++j)
  {
    std::size_t facing = 0;
    for (std::size_t s = 0; s < judges; ++s)
    {
      const Scan_point& p = points[members.point[begin + s * size / judges]];
      facing += (places[j] - p.position()) * p.normal() > 0;
    }
    share[j] = double(facing) / double(judges);
  }
  const double most = *std::max_element(share.begin(), share.end());
  Point best = places.front();
  double clearest = -1;
  for (std::size_t j = 0; j < places.size(); ++j)
    if (share[j] >= most - sensor_share_tolerance)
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

void face_parts_to_the_likely_sensor(PointList& points, const Neighbour_graph& graph,
                                     const std::vector<std::size_t>& part, std::size_t part_count)
{
  const Members members = members_of(part, part_count);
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
  if (part_count < 2 || !(width > 0))
    return;
  const Neighbour_index index(points);
  const Point sensor = likely_sensor(points, members, widest, width, index);
  const Facing towards{Facing::viewpoint, {sensor.x(), sensor.y(), sensor.z()}};
  std::vector<std::size_t> facing(part_count, 0), away(part_count, 0);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const double cosine = unit(points[i].normal()) * towards_scanner(towards, points[i].position());
    facing[part[i]] += cosine >= sure_facing;
    away[part[i]] += cosine <= -sure_facing;
  }
  std::vector<char> turn(part_count, 0);
  for (std::size_t k = 0; k < part_count; ++k)
    if (k != widest && away[k] >= fewest_sure_normals && away[k] > 2 * facing[k])
    {
      turn[k] = 1;
      std::swap(facing[k], away[k]);
    }
  for (std::size_t i = 0; i < points.size(); ++i)
    if (turn[part[i]])
      points[i].normal() = -points[i].normal();
  // A part nearly all of whose sure normals face the likely sensor was seen
  // from about there, as from one station: each of those starts the
  // orientation again, facing it, as --viewpoint turns them, so that a patch
  // the spanning tree turned over across a thin edge is turned back; the
  // other parts keep their normals.
  std::vector<char> seeds(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    const std::size_t k = part[i];
    if (double(facing[k]) < one_view_share * double(facing[k] + away[k]))
    {
      seeds[i] = 1;
      continue;
    }
    const double cosine = unit(points[i].normal()) * towards_scanner(towards, points[i].position());
    if (std::fabs(cosine) >= sure_facing)
    {
      seeds[i] = 1;
      if (cosine < 0)
        points[i].normal() = -points[i].normal();
    }
  }
  orient_along_spanning_tree(points, graph, seeds);
}

// The library's jet fit of each point's normal (a quadric through its
// `neighbours` nearest points, itself among them, as jet_estimate_normals
// fits it), on every processor: the library's own parallel loop runs on
// TBB, which aborts the process under an address-space limit rather than
// report it.
void estimate_jet_normals(PointList& points, const Nearest_rows& rows, unsigned int neighbours)
{
  typedef CGAL::Monge_via_jet_fitting<Kernel, CGAL::Simple_cartesian<double>, CGAL::Eigen_svd> Jet_fit;
  constexpr std::size_t fitting_degree = 2, monge_degree = 1;
  std::vector<Vector> normals(points.size());
  in_parallel(points.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<Point> around;
    for (std::size_t i = begin; i < end; ++i)
    {
      around.clear();
      const std::size_t count = std::min<std::size_t>(rows.count[i], neighbours);
      for (std::size_t j = 0; j < count; ++j)
        around.push_back(points[rows.nearest[i * rows.row + j]].position());
      Jet_fit fit;
      normals[i] = fit(around.begin(), around.end(), fitting_degree, monge_degree).normal_direction();
    }
  });
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i].normal() = normals[i];
}

} // namespace

Estimated_normals estimate_normals(PointList points, unsigned int neighbours,
                                   const Facing& facing, const std::string& name)
{
  if (points.size() <= neighbours)
    throw Run_error("too few points in " + name + " to estimate normals (" +
                    std::to_string(points.size()) + "; --neighbours " +
                    std::to_string(neighbours) + " needs more than " + std::to_string(neighbours) +
                    ")");
  const Neighbour_graph graph = [&] {
    const Nearest_rows rows = nearest_rows(points, neighbours + 1);
    estimate_jet_normals(points, rows, neighbours);
    return neighbour_graph(rows);
  }();
  std::size_t part_count = 0;
  const std::vector<std::size_t> part = parts_of(graph, part_count);
  const std::vector<char> seeds =
      facing.knows_scanner()
          ? seeds_facing_the_scanner(points, part, part_count, facing)
          : seeds_facing_out(points, part, part_count, facing.kind == Facing::inward);

  orient_along_spanning_tree(points, graph, seeds);
  if (facing.kind == Facing::inward)
    face_parts_to_the_likely_sensor(points, graph, part, part_count);
  return {std::move(points), part_count};
}

namespace {

constexpr double camera_cone_degrees = 75;  // a depth camera's widest field, half of it
constexpr double points_per_image_cell = 8; // of the image plane, on average
constexpr double one_surface_spread = 0.3;  // of a cell's depths, over the nearest
constexpr double cells_agreeing = 0.9;      // share of the cells whose depths agree

} // namespace

namespace {

// Whether each ray from the origin meets one surface: `seen` holds each
// point's place in the plane the rays are drawn in and its range, and in
// the cells of that plane nine tenths of the depths agree within 30%.
bool one_surface_per_ray(const std::vector<std::array<double, 3>>& seen)
{
  if (seen.size() < 2)
    return false;
  double low_u = seen[0][0], high_u = low_u, low_v = seen[0][1], high_v = low_v;
  for (const auto& s : seen)
  {
    low_u = std::min(low_u, s[0]), high_u = std::max(high_u, s[0]);
    low_v = std::min(low_v, s[1]), high_v = std::max(high_v, s[1]);
  }
  const double cell =
      std::sqrt((high_u - low_u) * (high_v - low_v) * points_per_image_cell / double(seen.size()));
  if (!(cell > 0))
    return false;
  std::vector<std::pair<std::uint64_t, double>> in_cells;
  in_cells.reserve(seen.size());
  const std::uint64_t across = std::uint64_t((high_v - low_v) / cell) + 1;
  for (const auto& s : seen)
    in_cells.emplace_back(std::uint64_t((s[0] - low_u) / cell) * across +
                              std::uint64_t((s[1] - low_v) / cell),
                          s[2]);
  std::sort(in_cells.begin(), in_cells.end());
  std::size_t cells = 0, agreeing = 0;
  for (std::size_t first = 0; first < in_cells.size();)
  {
    std::size_t last = first;
    while (last < in_cells.size() && in_cells[last].first == in_cells[first].first)
      ++last;
    // Sorted by depth within the cell: the nearest first, the farthest last.
    if (last - first >= 3)
    {
      ++cells;
      agreeing += in_cells[last - 1].second - in_cells[first].second <=
                  one_surface_spread * in_cells[first].second;
    }
    first = last;
  }
  return cells > 0 && double(agreeing) >= cells_agreeing * double(cells);
}

} // namespace

bool is_a_depth_frame(const PointList& points)
{
  if (points.size() < 2)
    return false;
  const double cone_cosine = std::cos(camera_cone_degrees * CGAL_PI / 180);
  std::vector<std::array<double, 3>> seen; // x/z, y/z and the range of each point
  seen.reserve(points.size());
  for (const Scan_point& p : points)
  {
    const double range = std::sqrt((p.position() - CGAL::ORIGIN).squared_length());
    if (!(p.z() > cone_cosine * range))
      return false;
    seen.push_back({p.x() / p.z(), p.y() / p.z(), range});
  }
  return one_surface_per_ray(seen);
}


namespace {

// A scanner's station sees each surface at a fixed step of angle: its
// points' spacing grows with their range, as the range itself (a power of
// 1) where they face it. A closed object about the origin, sampled evenly,
// keeps one spacing at every range (a power near 0), and its ranges hardly
// spread. In the room of `../shared/scans`, the power is 1.2 and the
// ranges from the 5th to the 95th percentile spread 44-fold.
constexpr double thinning_with_range = 0.5; // the least power
constexpr double station_range_spread = 4;  // the least spread, from the 5th to the 95th percentile
constexpr std::size_t station_sample = 20000;

} // namespace

std::optional<double> station_at_origin(const PointList& points)
{
  std::vector<std::array<double, 3>> seen; // azimuth, height over range, range
  seen.reserve(points.size());
  for (const Scan_point& p : points)
  {
    const double range = std::sqrt((p.position() - CGAL::ORIGIN).squared_length());
    if (range > 0)
      seen.push_back({std::atan2(p.y(), p.x()), p.z() / range, range});
  }
  if (seen.size() < 100 || !one_surface_per_ray(seen))
    return std::nullopt;
  PointList sample;
  const std::size_t step = std::max<std::size_t>(1, points.size() / station_sample);
  for (std::size_t i = 0; i < points.size(); i += step)
    if (points[i].position() != CGAL::ORIGIN)
      sample.emplace_back(points[i].position(), CGAL::NULL_VECTOR);
  std::vector<double> log_range(sample.size()), log_spacing(sample.size(), 0);
  {
    const Neighbour_index index(sample);
    index.for_each_point(7, [&](std::size_t i, const std::vector<Neighbour>& found) {
      double spacing = 0;
      for (std::size_t j = 1; j < found.size(); ++j)
        spacing += std::sqrt(found[j].squared_distance) / double(found.size() - 1);
      log_spacing[i] = std::log(std::max(spacing, std::numeric_limits<double>::min()));
      log_range[i] = std::log(std::sqrt((sample[i].position() - CGAL::ORIGIN).squared_length()));
    });
  }
  std::vector<double> sorted = log_range;
  std::sort(sorted.begin(), sorted.end());
  const double spread = std::exp(sorted[sorted.size() * 95 / 100] - sorted[sorted.size() * 5 / 100]);
  if (!(spread >= station_range_spread))
    return std::nullopt;
  // The power, as the least-squares slope of the spacing's log on the range's.
  const double n = double(sample.size());
  const double mean_range = std::accumulate(log_range.begin(), log_range.end(), 0.0) / n;
  const double mean_spacing = std::accumulate(log_spacing.begin(), log_spacing.end(), 0.0) / n;
  double covariance = 0, variance = 0;
  for (std::size_t i = 0; i < sample.size(); ++i)
  {
    covariance += (log_range[i] - mean_range) * (log_spacing[i] - mean_spacing);
    variance += CGAL::square(log_range[i] - mean_range);
  }
  const double power = covariance / variance;
  if (!(power >= thinning_with_range))
    return std::nullopt;
  return power;
}

std::string station_reason(double power)
{
  return "one station of a scanner at the origin (each ray from it meets one surface, and the "
         "points' spacing grows with their range, as its " + with_decimals(power, 2) +
         " power), facing it (as --viewpoint 0,0,0)";
}

#include "points/normals.h"

#include "points/neighbours.h"
#include "points/normals_parts.h"

#include <CGAL/Eigen_svd.h>
#include <CGAL/Monge_via_jet_fitting.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>

namespace {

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

} // namespace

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

} // namespace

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
namespace {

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
  std::optional<Point> seen_from;
  if (facing.kind == Facing::inward)
    seen_from = face_parts_to_the_likely_sensor(points, graph, part, part_count);
  return {std::move(points), part_count, seen_from};
}

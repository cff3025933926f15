#include "checks.h"

#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_3.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>
#include <CGAL/property_map.h>

#include <boost/iterator/transform_iterator.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <system_error>
#include <thread>

#include <sched.h>

namespace {

// The limits the checks apply; the README's table of messages states them.
namespace limits {
constexpr double smallest_size = 1e-10;       // span of the bulk of the points
constexpr double largest_size = 1e30;
constexpr double smallest_size_for_distance = 1e-8; // size / distance from the origin
constexpr double shortest_normal = 1e-50;     // largest normal component, over all points
constexpr double longest_normal_ratio = 1e6;  // longest normal / typical normal
constexpr double stray_distance = 30;         // in bulk spacings, the default largest facet
constexpr double off_surface = 4;             // in bulk spacings; clean scans stay below 2.1
constexpr double bulk_share = 0.99;           // points that set the size and the bulk spacing
constexpr std::size_t fewest_points = 10;     // for a function of any use
} // namespace limits

const Point& First_of(const std::pair<Point, std::size_t>& indexed) { return indexed.first; }

typedef CGAL::Search_traits_3<Kernel> Search_traits;
typedef CGAL::Orthogonal_k_neighbor_search<Search_traits> Neighbour_search;
typedef Neighbour_search::Tree Tree;

std::string number(double value)
{
  std::ostringstream text;
  text << value;
  return text.str();
}

// The library's reconstruction needs points that span a volume.
void check_volume(const PointList& points, const std::string& name)
{
  const Point& first = points.front().position();
  auto second = std::find_if(points.begin(), points.end(),
                             [&](const Point_with_normal& p) { return p.position() != first; });
  auto third = second == points.end()
                   ? second
                   : std::find_if(second, points.end(), [&](const Point_with_normal& p) {
                       return !CGAL::collinear(first, second->position(), p.position());
                     });
  auto fourth = third == points.end()
                    ? third
                    : std::find_if(third, points.end(), [&](const Point_with_normal& p) {
                        return !CGAL::coplanar(first, second->position(), third->position(),
                                               p.position());
                      });
  if (fourth == points.end())
    throw Run_error("Error: the points of " + name + " lie in one plane");
}

// Normals need not be unit vectors, but the function scales with them:
// without any, or when all are vanishingly short, the mesher never finds the
// surface; one normal far longer than the rest drowns them out, and the
// mesher wanders for minutes around the spike it raises.
void check_normals(const PointList& points, const std::string& name)
{
  std::vector<FT> sizes;
  for (const Point_with_normal& p : points)
  {
    const FT size = std::max({std::fabs(p.normal().x()), std::fabs(p.normal().y()),
                              std::fabs(p.normal().z())});
    if (size > 0)
      sizes.push_back(size);
  }
  if (sizes.empty())
    throw Run_error("Error: no normals in " + name + "; run with --estimate-normals to estimate them");
  std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
  const FT typical = sizes[sizes.size() / 2];
  const FT longest = *std::max_element(sizes.begin(), sizes.end());
  if (longest < limits::shortest_normal)
    throw Run_error("Error: the normals of " + name + " are too short (components up to " +
                    number(longest) + "); give them lengths near 1");
  if (longest > limits::longest_normal_ratio * typical)
    throw Run_error("Error: a normal in " + name +
                    " is over a million times longer than most (a component of " +
                    number(longest) + "); shorten or remove it");
}

} // namespace

Neighbour_distances neighbour_distances(const PointList& points)
{
  // In Hilbert order, neighbours lie near each other in memory and follow
  // each other through the queries: at a million points the queries take a
  // third of the time they take in the file's order.
  typedef std::pair<Point, std::size_t> Indexed_point;
  std::vector<Indexed_point> sorted(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    sorted[i] = {points[i].position(), i};
  CGAL::hilbert_sort(
      sorted.begin(), sorted.end(),
      CGAL::Spatial_sort_traits_adapter_3<Kernel, CGAL::First_of_pair_property_map<Indexed_point>>());
  Tree tree(boost::make_transform_iterator(sorted.begin(), First_of),
            boost::make_transform_iterator(sorted.end(), First_of));
  tree.build(); // before the queries, which only read it

  Neighbour_distances distances;
  distances.mean.resize(points.size());
  distances.mean_square.resize(points.size());
  auto measure = [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at)
    {
      const auto& [query, i] = sorted[at];
      FT sum = 0, sum_of_squares = 0;
      unsigned int found = 0;
      Neighbour_search search(tree, query, spacing_neighbours + 1);
      for (const auto& neighbour : search)
      {
        const FT squared = CGAL::squared_distance(query, neighbour.first);
        sum += CGAL::approximate_sqrt(squared);
        sum_of_squares += squared;
        ++found;
      }
      distances.mean[i] = sum / FT(found);
      distances.mean_square[i] = sum_of_squares / FT(found);
    }
  };

  // The points are shared out among the processors this run may use. A
  // thread that cannot be started (no memory for its stack) leaves its share
  // to this one.
  cpu_set_t processors;
  const std::size_t thread_count =
      sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  const std::size_t share = points.size() / thread_count + 1;
  std::vector<std::thread> threads;
  std::size_t begin = 0;
  for (; threads.size() + 1 < thread_count && begin + share < points.size(); begin += share)
  {
    try
    {
      threads.emplace_back(measure, begin, begin + share);
    }
    catch (const std::system_error&)
    {
      break;
    }
  }
  measure(begin, points.size());
  for (std::thread& thread : threads)
    thread.join();
  return distances;
}

FT average_spacing(const Neighbour_distances& distances)
{
  FT sum = 0;
  for (FT spacing : distances.mean)
    sum += spacing;
  return sum / FT(distances.mean.size());
}

namespace {

// The bulk of the points, without the most isolated one percent: it gives
// the size and spacing the checks judge by, which a few stray points would
// skew.
struct Bulk
{
  CGAL::Bbox_3 box;
  FT spacing = 0;
};

Bulk bulk_of(const PointList& points, const Neighbour_distances& distances)
{
  std::vector<std::size_t> order(points.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const std::size_t bulk_count = std::size_t(double(points.size()) * limits::bulk_share);
  const auto bulk_end = order.begin() + bulk_count;
  std::nth_element(order.begin(), bulk_end, order.end(), [&](std::size_t a, std::size_t b) {
    return distances.mean_square[a] < distances.mean_square[b];
  });
  Bulk bulk;
  FT spacing_sum = 0;
  for (auto i = order.begin(); i != bulk_end; ++i)
  {
    bulk.box += points[*i].bbox();
    spacing_sum += distances.mean[*i];
  }
  bulk.spacing = bulk_count > 0 ? spacing_sum / FT(bulk_count) : 0;
  return bulk;
}

} // namespace

FT off_surface_distance(const PointList& points, const Neighbour_distances& distances)
{
  return limits::off_surface * bulk_of(points, distances).spacing;
}

FT check_points(const PointList& points, const std::string& name)
{
  check_volume(points, name);
  check_normals(points, name);
  const Neighbour_distances distances = neighbour_distances(points);

  const Bulk bulk = bulk_of(points, distances);
  const CGAL::Bbox_3& bulk_box = bulk.box;
  const FT bulk_spacing = bulk.spacing;
  const double bulk_size = std::max({bulk_box.x_span(), bulk_box.y_span(), bulk_box.z_span()});

  // The library's arithmetic holds only for a bounded size: much larger point
  // sets overflow it (never ending, or dying on a floating-point trap), much
  // smaller ones fail its assertions or mesh to nothing.
  if (!(bulk_size >= limits::smallest_size && bulk_size <= limits::largest_size))
    throw Run_error("Error: the points of " + name + " span " + number(bulk_size) +
                    "; scale them to a size between 1e-10 and 1e+30");
  // Far from the origin, doubles resolve a small point set too coarsely for
  // the library's constructions: its assertions fail, or the mesher never ends.
  const double bulk_distance =
      std::max({std::fabs(bulk_box.xmin()), std::fabs(bulk_box.xmax()), std::fabs(bulk_box.ymin()),
                std::fabs(bulk_box.ymax()), std::fabs(bulk_box.zmin()), std::fabs(bulk_box.zmax())});
  if (bulk_size < limits::smallest_size_for_distance * bulk_distance)
    throw Run_error("Error: the points of " + name +
                    " are too small for their distance from the origin; move them nearer to it");

  // On a handful of points the function is of no use, and the library's
  // refinement of its triangulation can run for minutes on them.
  if (points.size() < limits::fewest_points)
    throw Run_error("Error: too few points in " + name + " (" + std::to_string(points.size()) +
                    "); the reconstruction needs at least " +
                    std::to_string(limits::fewest_points));

  // A point whose nearest neighbours are all further away than the largest
  // facet belongs to no sampled surface. The function grows a spurious inside
  // around it, and the mesher covers that blob instead of the points'
  // surface, or never ends.
  const FT stray_limit = CGAL::square(limits::stray_distance * bulk_spacing);
  const std::size_t stray_points = std::count_if(
      distances.mean_square.begin(), distances.mean_square.end(),
      [&](FT mean_square) { return !(mean_square < stray_limit); });
  if (bulk_spacing > 0 && stray_points > 0)
    throw Run_error("Error: stray points in " + name + " (" + std::to_string(stray_points) +
                    " far from the rest); remove them");

  // Points scattered off the surface, nearer than the strays: each raises a
  // blob of the function's inside around it, and the mesh comes out mostly
  // of blobs. The same measure as the library's remove_outliers, so the
  // count is what --remove-outliers drops.
  const FT off_surface_limit = CGAL::square(limits::off_surface * bulk_spacing);
  const std::size_t off_surface_points = std::count_if(
      distances.mean_square.begin(), distances.mean_square.end(),
      [&](FT mean_square) { return !(mean_square < off_surface_limit); });
  if (bulk_spacing > 0 && off_surface_points > 0)
    throw Run_error("Error: " + std::to_string(off_surface_points) +
                    (off_surface_points == 1 ? " point of " + name + " lies"
                                             : " points of " + name + " lie") +
                    " off its surface, with no neighbours near them; run with "
                    "--remove-outliers to drop them");

  return average_spacing(distances);
}

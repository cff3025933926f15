#include "points/checks.h"

#include "core/messages.h"
#include "points/outliers.h"
#include "points/spacing.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace {

// The limits the checks apply; the README's table of messages states them.
namespace limits {
constexpr double smallest_size = 1e-10;       // span of the bulk of the points
constexpr double largest_size = 1e30;
constexpr double smallest_size_for_distance = 1e-8; // size / distance from the origin
constexpr double shortest_normal = 1e-50;     // largest normal component, over all points
constexpr double longest_normal_ratio = 1e6;  // longest normal / typical normal
constexpr double bulk_share = 0.99;           // points that set the size
constexpr std::size_t fewest_points = 10;     // for a function of any use
constexpr unsigned int solid_neighbours = 96; // the neighbourhood a solid is told by
constexpr std::size_t solid_samples = 4000;   // points whose neighbourhoods are measured
constexpr double solid_thinness = 0.2;        // median share of the thinnest direction
} // namespace limits

// Which way estimated normals face needs to know how the scan was made:
// each kind of scan has its option, the scanner's position first.
const std::string no_normals_advice =
    "estimate them with the option for its kind of scan: --viewpoint X,Y,Z (where it was "
    "scanned from: a depth frame's camera at 0,0,0, one station of a laser scanner), --inside (a "
    "walk-through of rooms and corridors), --up (airborne and terrain data) or --estimate-normals "
    "(an object scanned from all round)";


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
    throw Run_error("the points of " + name + " lie in one plane");
}

// Normals need not be unit vectors, but the function scales with them:
// without any, or when all are vanishingly short, the mesher never finds the
// surface; one normal far longer than the rest drowns them out, and the
// mesher wanders for minutes around the spike it raises.
std::vector<FT> normal_sizes(const PointList& points)
{
  std::vector<FT> sizes;
  for (const Point_with_normal& p : points)
  {
    const FT size = std::max({std::fabs(p.normal().x()), std::fabs(p.normal().y()),
                              std::fabs(p.normal().z())});
    if (size > 0)
      sizes.push_back(size);
  }
  return sizes;
}

} // namespace

bool has_normals(const PointList& points)
{
  return std::any_of(points.begin(), points.end(),
                     [](const Point_with_normal& p) { return p.normal() != CGAL::NULL_VECTOR; });
}

void require_normals(const PointList& points, const std::string& name)
{
  if (!has_normals(points))
    throw Run_error("no normals in " + name + "; " + no_normals_advice);
}

void check_normals(const PointList& points, const std::string& name)
{
  require_normals(points, name);
  std::vector<FT> sizes = normal_sizes(points);
  std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
  const FT typical = sizes[sizes.size() / 2];
  const FT longest = *std::max_element(sizes.begin(), sizes.end());
  if (longest < limits::shortest_normal)
    throw Run_error("the normals of " + name + " are too short (components up to " +
                    six_digits(longest) + "); give them lengths near 1");
  if (longest > limits::longest_normal_ratio * typical)
    throw Run_error("a normal in " + name +
                    " is over a million times longer than most (a component of " +
                    six_digits(longest) + "); shorten or remove it");
}

namespace {

// How thin the neighbourhoods of the points are, in the middle: the share
// of their spread that lies along their thinnest direction, the median over
// an even sample of them (Hilbert order spreads a stride of them over the
// whole scan). Around a point of a surface the neighbours spread along it
// (real scans: 0.001 to 0.05, a wall with noise of two spacings 0.15);
// inside a solid they spread alike in every direction (0.25 to 0.32: a cube,
// a ball, a slab more than five spacings thick, random or on a grid).
double median_thinness(const Hilbert_index& index)
{
  const unsigned int k = limits::solid_neighbours;
  const std::size_t stride = std::max<std::size_t>(1, index.size() / limits::solid_samples);
  std::vector<double> thinness((index.size() + stride - 1) / stride);
  in_parallel(thinness.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<Neighbour> found;
    for (std::size_t s = begin; s < end; ++s)
    {
      index.nearest(index.position(s * stride), k, found);
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      for (const Neighbour& n : found)
      {
        const Point& p = index.position(n.index);
        mean += Eigen::Vector3d(p.x(), p.y(), p.z());
      }
      mean /= double(found.size());
      Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
      for (const Neighbour& n : found)
      {
        const Point& p = index.position(n.index);
        const Eigen::Vector3d d = Eigen::Vector3d(p.x(), p.y(), p.z()) - mean;
        spread += d * d.transpose();
      }
      const Eigen::Vector3d along = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(
                                        spread, Eigen::EigenvaluesOnly).eigenvalues();
      const double all = along.sum();
      thinness[s] = all > 0 ? std::max(0.0, along[0]) / all : 0;
    }
  });
  std::nth_element(thinness.begin(), thinness.begin() + thinness.size() / 2, thinness.end());
  return thinness[thinness.size() / 2];
}

// The box of the bulk of the points, without the most isolated one
// percent: a few stray points would skew the size the checks judge by.
CGAL::Bbox_3 bulk_box_of(const Neighbour_search& points, const Neighbour_distances& distances)
{
  std::vector<std::size_t> order(points.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const std::size_t bulk_count = std::size_t(double(points.size()) * limits::bulk_share);
  const auto bulk_end = order.begin() + bulk_count;
  std::nth_element(order.begin(), bulk_end, order.end(), [&](std::size_t a, std::size_t b) {
    return distances.mean_square[a] < distances.mean_square[b];
  });
  CGAL::Bbox_3 box;
  for (auto i = order.begin(); i != bulk_end; ++i)
    box += points.position(*i).bbox();
  return box;
}

} // namespace

FT check_points(const PointList& points, const std::string& name)
{
  require_normals(points, name);
  const FT spacing = check_positions(points, name);
  check_normals(points, name);
  return spacing;
}

FT check_positions(const PointList& points, const std::string& name, Clean_measures clean)
{
  check_volume(points, name);
  const bool known_clean = clean.index && clean.index->size() == points.size();
  if (!known_clean)
    clean.index = std::make_unique<const Hilbert_index>(in_hilbert_order(points));
  const Hilbert_index& index = *clean.index;
  std::vector<std::uint32_t> surrounding;
  const Neighbour_distances distances =
      known_clean ? std::move(clean.distances) : neighbour_distances(index, &surrounding);

  const CGAL::Bbox_3 bulk_box = bulk_box_of(index, distances);
  const double bulk_size = std::max({bulk_box.x_span(), bulk_box.y_span(), bulk_box.z_span()});

  // The library's arithmetic holds only for a bounded size: much larger point
  // sets overflow it (never ending, or dying on a floating-point trap), much
  // smaller ones fail its assertions or mesh to nothing.
  if (!(bulk_size >= limits::smallest_size && bulk_size <= limits::largest_size))
    throw Run_error("the points of " + name + " span " + six_digits(bulk_size) +
                    "; scale them to a size between " + six_digits(limits::smallest_size) + " and " +
                    six_digits(limits::largest_size));
  // Far from the origin, doubles resolve a small point set too coarsely for
  // the library's constructions: its assertions fail, or the mesher never ends.
  const double bulk_distance =
      std::max({std::fabs(bulk_box.xmin()), std::fabs(bulk_box.xmax()), std::fabs(bulk_box.ymin()),
                std::fabs(bulk_box.ymax()), std::fabs(bulk_box.zmin()), std::fabs(bulk_box.zmax())});
  if (bulk_size < limits::smallest_size_for_distance * bulk_distance)
    throw Run_error("the points of " + name +
                    " are too small for their distance from the origin; move them nearer to it");

  // On a handful of points the function is of no use, and the library's
  // refinement of its triangulation can run for minutes on them.
  if (points.size() < limits::fewest_points)
    throw Run_error("too few points in " + name + " (" + std::to_string(points.size()) +
                    "); the reconstruction needs at least " +
                    std::to_string(limits::fewest_points));

  // Points strewn through a volume have no surface to mesh: the function
  // wraps them in hundreds of blobs, half of them inside out.
  if (points.size() >= 2 * limits::solid_neighbours &&
      median_thinness(index) > limits::solid_thinness)
    throw Run_error("the points of " + name +
                    " fill a volume rather than lie on a surface: around most of them the " +
                    std::to_string(limits::solid_neighbours) +
                    " nearest spread alike in every direction; give it the scan of a surface");

  // Each point off the surface raises a blob of the function's inside
  // around it, and the mesh comes out mostly of blobs; a stray point far
  // from the rest makes the mesher cover a blob around it instead of the
  // surface, or never end. --remove-outliers drops exactly these points.
  const Isolated_points isolated =
      known_clean ? Isolated_points() : isolated_points(index, distances, std::move(surrounding));
  // The removal goes on around what it removes, to the points those left
  // isolated: the advice says how many it drops besides the ones named, so
  // that its count comes as no surprise (4 stray points named, 228 dropped).
  const auto advice = [&points](std::size_t named) {
    PointList removed_from = points;
    const std::size_t dropped = remove_outliers(removed_from);
    const std::size_t more = dropped > named ? dropped - named : 0;
    return "; run with --remove-outliers to drop them" +
           (more == 0   ? std::string()
            : more == 1 ? std::string(" and 1 more point it finds isolated")
                        : " and " + std::to_string(more) + " more points it finds isolated");
  };
  if (isolated.stray > 0)
    throw Run_error("stray points in " + name + " (" + std::to_string(isolated.stray) +
                    " far from the rest)" + advice(isolated.stray));
  const std::size_t off_surface_points = isolated.off_surface.size();
  if (off_surface_points > 0)
    throw Run_error("" + std::to_string(off_surface_points) +
                    (off_surface_points == 1 ? " point of " + name + " lies"
                                             : " points of " + name + " lie") +
                    " off its surface, with no neighbours near them" + advice(off_surface_points));
  const std::size_t detached_points = isolated.detached.size();
  if (detached_points > 0)
    throw Run_error("" + std::to_string(detached_points) + " points of " + name +
                    " lie in small groups apart from the rest" + advice(detached_points));

  return average_spacing(distances, index);
}

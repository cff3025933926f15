#include "checks.h"

#include <Eigen/Eigenvalues>

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>
#include <tuple>

namespace {

// The limits the checks apply; the README's table of messages states them.
namespace limits {
constexpr double smallest_size = 1e-10;       // span of the bulk of the points
constexpr double largest_size = 1e30;
constexpr double smallest_size_for_distance = 1e-8; // size / distance from the origin
constexpr double shortest_normal = 1e-50;     // largest normal component, over all points
constexpr double longest_normal_ratio = 1e6;  // longest normal / typical normal
// A point's distance from its nearest neighbours (root mean square), against
// the median of the same distance over the points around it:
constexpr double off_surface_ratio = 4;       // off its surface beyond this
constexpr double stray_ratio = 30;            // far from the rest: the default largest facet
constexpr double bulk_share = 0.99;           // points that set the size
// Points lie about a smooth surface when their smallest spread (variance),
// or their mean squared miss of a quadric, is at most this share of the
// middle spread (below).
constexpr double flat_spread = 0.1;
// A point whose neighbours lie far from it but which lies on the surface
// through them, within this many of their spacings, is on the surface:
// a chance gap in points drawn at random, not a point off the surface.
constexpr double gap_reach = 2;
// Groups that stand apart are detached when they are this small.
constexpr double detached_share = 0.01;
constexpr std::size_t largest_detached_group = 100;
constexpr std::size_t fewest_points = 10;     // for a function of any use
// Points nearer each other than this share of the spacing their size and
// count suggest are copies of one point, merged; those many places on in
// the order of their positions are looked at for them.
constexpr double duplicate_share = 0.05;
constexpr std::size_t duplicates_looked_at = 64;
} // namespace limits

// Which way estimated normals face needs to know how the scan was made:
// each kind of scan has its option, the scanner's position first.
const std::string no_normals_advice =
    "estimate them with the option for its kind of scan: --viewpoint X,Y,Z (where it was "
    "scanned from: a depth frame's camera at 0,0,0, one station of a laser scanner), --inside (a "
    "walk-through of rooms and corridors), --up (airborne and terrain data) or --estimate-normals "
    "(an object scanned from all round)";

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

void check_no_normals(const PointList& points, const std::string& name)
{
  if (normal_sizes(points).empty())
    throw Run_error("Error: no normals in " + name + "; " + no_normals_advice);
}

void check_normals(const PointList& points, const std::string& name)
{
  check_no_normals(points, name);
  std::vector<FT> sizes = normal_sizes(points);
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

namespace {

// Each point's distances to its nearest neighbours, and, where `around` is
// given, the indices of the points around it (itself left out, `size()`
// where the set has fewer), `surrounding_neighbours` for each: one search
// serves both.
Neighbour_distances measure(const Neighbour_index& index, std::vector<std::uint32_t>* around)
{
  Neighbour_distances distances;
  distances.mean.resize(index.size());
  distances.mean_square.resize(index.size());
  if (around)
    around->assign(index.size() * surrounding_neighbours, std::uint32_t(index.size()));
  const unsigned int k = (around ? surrounding_neighbours : spacing_neighbours) + 1;
  index.for_each_point(k, [&](std::size_t i, const std::vector<Neighbour>& found) {
    // The nearest 7, the point itself among them, as the library counts.
    const std::size_t counted = std::min<std::size_t>(found.size(), spacing_neighbours + 1);
    FT sum = 0, sum_of_squares = 0;
    for (std::size_t n = 0; n < counted; ++n)
    {
      sum += CGAL::approximate_sqrt(found[n].squared_distance);
      sum_of_squares += found[n].squared_distance;
    }
    distances.mean[i] = sum / FT(counted);
    distances.mean_square[i] = sum_of_squares / FT(counted);
    if (!around)
      return;
    std::size_t slot = i * surrounding_neighbours;
    for (const Neighbour& neighbour : found)
      if (neighbour.index != i && slot < (i + 1) * surrounding_neighbours)
        (*around)[slot++] = std::uint32_t(neighbour.index);
  });
  return distances;
}

} // namespace

Neighbour_distances neighbour_distances(const Neighbour_index& index)
{
  return measure(index, nullptr);
}

Neighbour_distances neighbour_distances(const PointList& points)
{
  return neighbour_distances(Neighbour_index(points));
}

namespace {

FT mean_of(const std::vector<FT>& values)
{
  FT sum = 0;
  for (FT value : values)
    sum += value;
  return sum / FT(values.size());
}

// Figures measured in Hilbert order, back in the order of the set.
template <class T>
std::vector<T> in_set_order(const std::vector<T>& figures, const Neighbour_index& index)
{
  std::vector<T> in_set(figures.size());
  for (std::size_t i = 0; i < figures.size(); ++i)
    in_set[index.in_set(i)] = figures[i];
  return in_set;
}

} // namespace

FT average_spacing(const Neighbour_distances& distances)
{
  return mean_of(distances.mean);
}

namespace {

// The box of the bulk of the points, without the most isolated one
// percent: a few stray points would skew the size the checks judge by.
CGAL::Bbox_3 bulk_box_of(const Neighbour_index& points, const Neighbour_distances& distances)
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

namespace {

// The smooth surface points lie about, where they do: in the frame of their
// spreads (variances), its height above the plane of the two largest as a
// quadric over that plane, and whether they lie about that plane or that
// quadric. They do when their smallest spread, or the quadric's mean
// squared miss, is at most `flat_spread` of their middle spread: so on any
// sampled surface, for neighbourhoods smaller than its curvature or a
// little curved, where points strewn in a volume spread alike.
struct Local_surface
{
  Eigen::Vector3d mean;
  Eigen::Matrix3d frame; // columns: the smallest spread's direction first
  Eigen::Matrix<double, 6, 1> quadric;
  bool flat = false, curved = false;

  // The distances from `p` to the plane and to the quadric.
  std::pair<double, double> miss(const Point& p) const
  {
    const Eigen::Vector3d local = frame.transpose() * (Eigen::Vector3d(p.x(), p.y(), p.z()) - mean);
    return {std::fabs(local(0)), std::fabs(local(0) - height(local(1), local(2)))};
  }

  double height(double u, double v) const
  {
    return quadric(0) + quadric(1) * u + quadric(2) * v + quadric(3) * u * u + quadric(4) * u * v +
           quadric(5) * v * v;
  }
};

// The surface of `points` from `first` on; its plane only, unless
// `with_quadric`.
Local_surface surface_through(const std::vector<Point>& points, std::size_t first, bool with_quadric)
{
  Local_surface surface;
  const std::size_t count = points.size() - first;
  surface.mean = Eigen::Vector3d::Zero();
  for (std::size_t i = first; i < points.size(); ++i)
    surface.mean += Eigen::Vector3d(points[i].x(), points[i].y(), points[i].z());
  surface.mean /= double(count);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (std::size_t i = first; i < points.size(); ++i)
  {
    const Eigen::Vector3d d = Eigen::Vector3d(points[i].x(), points[i].y(), points[i].z()) - surface.mean;
    covariance += d * d.transpose();
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  solver.computeDirect(covariance, with_quadric ? Eigen::ComputeEigenvectors : Eigen::EigenvaluesOnly);
  const Eigen::Vector3d spreads = solver.eigenvalues() / double(count); // ascending
  surface.flat = spreads(0) <= limits::flat_spread * spreads(1);
  // Six coefficients need twice as many points to say anything.
  if (!with_quadric || count < 2 * std::size_t(surface.quadric.size()))
    return surface;
  surface.frame = solver.eigenvectors();
  Eigen::MatrixXd terms(count, 6);
  Eigen::VectorXd heights(count);
  for (std::size_t i = 0; i < count; ++i)
  {
    const Point& p = points[first + i];
    const Eigen::Vector3d local =
        surface.frame.transpose() * (Eigen::Vector3d(p.x(), p.y(), p.z()) - surface.mean);
    const double u = local(1), v = local(2);
    terms.row(Eigen::Index(i)) << 1, u, v, u * u, u * v, v * v;
    heights(Eigen::Index(i)) = local(0);
  }
  surface.quadric = terms.colPivHouseholderQr().solve(heights);
  const double squared_miss = (terms * surface.quadric - heights).squaredNorm() / double(count);
  surface.curved = squared_miss <= limits::flat_spread * spreads(1);
  return surface;
}

// Whether points lie about a plane. A quadric would let points strewn
// through a volume pass for a surface more often than a plane does.
bool flat(const std::vector<Point>& points)
{
  return surface_through(points, 0, false).flat;
}

// Whether `p` lies on the surface through its neighbours `around` (from
// `first` on), within `gap_reach` of their spacing, where their squared
// distance to their own neighbours is `typical`.
bool on_surface_of(const Point& p, const std::vector<Point>& around, std::size_t first, FT typical)
{
  if (around.size() < first + 3)
    return false;
  const Local_surface surface = surface_through(around, first, true);
  const auto [from_plane, from_quadric] = surface.miss(p);
  const double reach2 = CGAL::square(limits::gap_reach) * typical;
  return (surface.flat && from_plane * from_plane <= reach2) ||
         (surface.curved && from_quadric * from_quadric <= reach2);
}

// Whether two points lie near enough to belong to one surface: no farther
// apart than a point off the surface would lie from its neighbours.
bool linked(const Neighbour_distances& distances, std::size_t a, FT squared_distance, std::size_t b)
{
  return squared_distance <= CGAL::square(limits::off_surface_ratio) *
                                 std::max(distances.mean_square[a], distances.mean_square[b]);
}

std::size_t root_of(std::vector<std::uint32_t>& parent, std::size_t i)
{
  while (parent[i] != i)
    i = parent[i] = parent[parent[i]];
  return i;
}

// The points of the small groups that stand apart from the rest: groups of
// points linked to each other, each point to those of its 6 nearest
// neighbours `nearest` lists (`count` where it lists none), that
// hold fewer than 1% of the points (and at most 100), and whose every point
// lies farther from any point outside the group than a point off the
// surface would. Each is dense in itself, so no point of it is isolated,
// but the function wraps it in a blob of its own. Larger groups are parts
// of the scan, or objects of their own, and are meshed.
// Each point's group, as a number its group's points share, goes to `group`.
std::vector<std::size_t> detached_points(const Neighbour_index& index,
                                         const Neighbour_distances& distances,
                                         const std::vector<unsigned char>& kind,
                                         const std::vector<std::uint32_t>& nearest,
                                         std::vector<std::size_t>& group)
{
  const std::size_t count = index.size();
  std::vector<std::uint32_t> parent(count);
  std::iota(parent.begin(), parent.end(), std::uint32_t(0));
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t slot = i * spacing_neighbours; slot < (i + 1) * spacing_neighbours; ++slot)
      if (nearest[slot] < count && !kind[i] && !kind[nearest[slot]])
        parent[root_of(parent, i)] = std::uint32_t(root_of(parent, nearest[slot]));
  std::vector<std::uint32_t> size(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    ++size[root_of(parent, i)];

  const std::size_t largest_small = std::min<std::size_t>(
      limits::largest_detached_group, std::size_t(limits::detached_share * double(count)));
  std::vector<bool> apart(count, true); // by group root: no point of it near the rest
  std::vector<Neighbour> found;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::size_t root = root_of(parent, i);
    if (kind[i] || size[root] > largest_small || size[root] >= count || !apart[root])
      continue;
    index.nearest(index.position(i), (unsigned int)(size[root] + 1), found);
    // Points off the surface near a group do not join it to the rest.
    for (const Neighbour& neighbour : found)
      if (root_of(parent, neighbour.index) != root && !kind[neighbour.index] &&
          linked(distances, i, neighbour.squared_distance, neighbour.index))
        apart[root] = false;
  }
  std::vector<std::size_t> detached;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::size_t root = root_of(parent, i);
    if (!kind[i] && size[root] <= largest_small && size[root] < count && apart[root])
    {
      detached.push_back(i);
      group.push_back(root);
    }
  }
  return detached;
}

Isolated_points isolated_points(const Neighbour_index& index, const Neighbour_distances& distances,
                                std::vector<std::uint32_t> surrounding)
{
  // A point is judged by the points around it: its distance from its own
  // nearest neighbours against theirs. A scan's spacing grows a hundredfold
  // with range and grazing angle, but smoothly, so a point of the surface
  // stands about as far from its neighbours as they stand from theirs; a
  // point off the surface, with no points near it, stands many times
  // farther. The median keeps a few such points among the surrounding ones
  // from vouching for each other.
  enum Kind : unsigned char { on_surface, off_surface, stray, unsure };
  std::vector<unsigned char> kind(index.size(), on_surface);
  // Drawn at random, points leave chance gaps: a point beside one has its
  // nearest neighbours several times farther than theirs, yet lies on the
  // surface through them, where a point off the surface does not. Its
  // neighbours' positions, from `first` on in `places`, tell which.
  auto judge = [&](std::size_t i, std::vector<FT>& around, const std::vector<Point>& places,
                   std::size_t first) {
    const auto middle = around.begin() + around.size() / 2;
    std::nth_element(around.begin(), middle, around.end());
    const FT own = distances.mean_square[i], typical = *middle;
    if (!(own <= CGAL::square(limits::stray_ratio) * typical))
      return stray;
    if (!(own <= CGAL::square(limits::off_surface_ratio) * typical) &&
        !on_surface_of(index.position(i), places, first, typical))
      return off_surface;
    return on_surface;
  };
  // Each point's links to its nearest neighbours, for the groups below.
  const std::size_t count = index.size();
  std::vector<std::uint32_t> links(count * spacing_neighbours, std::uint32_t(count));
  in_parallel(count, [&](std::size_t begin, std::size_t end) {
    std::vector<FT> around;
    std::vector<Point> places;
    for (std::size_t i = begin; i < end; ++i)
    {
      around.clear();
      places = {index.position(i)};
      std::size_t link = i * spacing_neighbours;
      for (std::size_t slot = i * surrounding_neighbours;
           slot < (i + 1) * surrounding_neighbours && surrounding[slot] < count; ++slot)
      {
        const std::size_t neighbour = surrounding[slot];
        places.push_back(index.position(neighbour));
        around.push_back(distances.mean_square[neighbour]);
        if (around.size() <= spacing_neighbours &&
            linked(distances, i, CGAL::squared_distance(places.front(), places.back()), neighbour))
          links[link++] = neighbour;
      }
      if (around.empty())
        continue;
      kind[i] = judge(i, around, places, 1);
      if (kind[i] == on_surface && places.size() > 3 && !flat(places))
        kind[i] = unsure;
    }
  });
  // The largest list of all, of no use past here.
  std::vector<std::uint32_t>().swap(surrounding);

  // Points strewn through a volume are judged by each other where they lie
  // thick, far from any surface, and vouch for each other. But their
  // neighbourhoods are no surface: such a point is judged again, against the
  // nearest points whose neighbourhoods are flat, of the surface nearest it.
  // Taken in the index's order, which is Hilbert's, the flat points are in
  // Hilbert order already.
  Hilbert_ordered flat;
  std::vector<Point> unsure_places;
  std::vector<std::size_t> unsure_points;
  for (std::size_t i = 0; i < kind.size(); ++i)
    if (kind[i] == on_surface)
    {
      flat.positions.push_back(index.position(i));
      flat.from.push_back(i);
    }
    else if (kind[i] == unsure)
    {
      unsure_places.push_back(index.position(i));
      unsure_points.push_back(i);
    }
  if (flat.positions.empty())
    std::replace(kind.begin(), kind.end(), (unsigned char)unsure, (unsigned char)on_surface);
  else if (!unsure_points.empty())
  {
    const Neighbour_index flat_index(std::move(flat));
    flat_index.for_each_place(
        unsure_places, surrounding_neighbours, [&](std::size_t j, const std::vector<Neighbour>& found) {
          thread_local std::vector<FT> around;
          thread_local std::vector<Point> places;
          around.clear();
          places.clear();
          for (const Neighbour& neighbour : found)
          {
            around.push_back(distances.mean_square[flat_index.in_set(neighbour.index)]);
            places.push_back(flat_index.position(neighbour.index));
          }
          kind[unsure_points[j]] = judge(unsure_points[j], around, places, 0);
        });
  }

  Isolated_points isolated;
  for (std::size_t i = 0; i < kind.size(); ++i)
    if (kind[i] != on_surface)
    {
      isolated.off_surface.push_back(i);
      isolated.stray += kind[i] == stray;
    }
  isolated.detached = detached_points(index, distances, kind, links, isolated.detached_group);
  return isolated;
}

} // namespace

Isolated_points isolated_points(const PointList& points)
{
  const Neighbour_index index(in_hilbert_order(points));
  std::vector<std::uint32_t> surrounding;
  const Neighbour_distances distances = measure(index, &surrounding);
  Isolated_points isolated = isolated_points(index, distances, std::move(surrounding));
  for (std::size_t& i : isolated.off_surface)
    i = index.in_set(i);
  std::sort(isolated.off_surface.begin(), isolated.off_surface.end());
  // In the set's order, each with its group.
  std::vector<std::pair<std::size_t, std::size_t>> detached;
  for (std::size_t d = 0; d < isolated.detached.size(); ++d)
    detached.emplace_back(index.in_set(isolated.detached[d]), isolated.detached_group[d]);
  std::sort(detached.begin(), detached.end());
  for (std::size_t d = 0; d < detached.size(); ++d)
    std::tie(isolated.detached[d], isolated.detached_group[d]) = detached[d];
  return isolated;
}

namespace {

// For each point, the fewest steps from the nearest of `from` to it, each
// step to a point among the 16 nearest of the last; 0 beyond `most` steps.
std::vector<int> steps_from(const Neighbour_index& index, std::vector<Point> from, int most)
{
  std::vector<int> steps(index.size(), 0);
  std::vector<Neighbour> found;
  for (int step = 1; step <= most; ++step)
  {
    std::vector<Point> reached;
    for (const Point& place : from)
    {
      index.nearest(place, surrounding_neighbours + 1, found);
      for (const Neighbour& neighbour : found)
        if (!steps[neighbour.index])
        {
          steps[neighbour.index] = step;
          reached.push_back(index.position(neighbour.index));
        }
    }
    from = std::move(reached);
  }
  return steps;
}

} // namespace

Isolated_points isolated_points_near(const PointList& points, const std::vector<Point>& places)
{
  // A point is judged by its neighbours and theirs, and a group by all its
  // points': those a few steps from a place may be judged anew, and they
  // are judged among the points two steps farther, which hold all that
  // their verdicts rest on.
  constexpr int judged_steps = 4, kept_steps = judged_steps + 2;
  const Neighbour_index index(points);
  const std::vector<int> steps = steps_from(index, places, kept_steps);
  const auto judged = [&](std::size_t i) { return steps[i] && steps[i] <= judged_steps; };
  PointList around;
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (steps[i])
    {
      around.push_back(points[i]);
      from.push_back(i);
    }
  const Isolated_points found = isolated_points(around);
  Isolated_points isolated;
  for (std::size_t i : found.off_surface)
    if (judged(from[i]))
      isolated.off_surface.push_back(from[i]);
  // A group that the edge of these points cuts looks apart from them: a
  // group is found only where all of it lies among those judged.
  std::map<std::size_t, bool> whole_group;
  for (std::size_t d = 0; d < found.detached.size(); ++d)
    whole_group.emplace(found.detached_group[d], true).first->second &= judged(from[found.detached[d]]);
  for (std::size_t d = 0; d < found.detached.size(); ++d)
    if (whole_group[found.detached_group[d]])
    {
      isolated.detached.push_back(from[found.detached[d]]);
      isolated.detached_group.push_back(found.detached_group[d]);
    }
  return isolated;
}

FT check_points(const PointList& points, const std::string& name)
{
  check_no_normals(points, name);
  const FT spacing = check_positions(points, name);
  check_normals(points, name);
  return spacing;
}

FT check_positions(const PointList& points, const std::string& name)
{
  check_volume(points, name);
  const Neighbour_index index(in_hilbert_order(points));
  std::vector<std::uint32_t> surrounding;
  const Neighbour_distances distances = measure(index, &surrounding);

  const CGAL::Bbox_3 bulk_box = bulk_box_of(index, distances);
  const double bulk_size = std::max({bulk_box.x_span(), bulk_box.y_span(), bulk_box.z_span()});

  // The library's arithmetic holds only for a bounded size: much larger point
  // sets overflow it (never ending, or dying on a floating-point trap), much
  // smaller ones fail its assertions or mesh to nothing.
  if (!(bulk_size >= limits::smallest_size && bulk_size <= limits::largest_size))
    throw Run_error("Error: the points of " + name + " span " + number(bulk_size) +
                    "; scale them to a size between " + number(limits::smallest_size) + " and " +
                    number(limits::largest_size));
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

  // Each point off the surface raises a blob of the function's inside
  // around it, and the mesh comes out mostly of blobs; a stray point far
  // from the rest makes the mesher cover a blob around it instead of the
  // surface, or never end. --remove-outliers drops exactly these points.
  const Isolated_points isolated = isolated_points(index, distances, std::move(surrounding));
  const std::string advice = "; run with --remove-outliers to drop them";
  if (isolated.stray > 0)
    throw Run_error("Error: stray points in " + name + " (" + std::to_string(isolated.stray) +
                    " far from the rest)" + advice);
  const std::size_t off_surface_points = isolated.off_surface.size();
  if (off_surface_points > 0)
    throw Run_error("Error: " + std::to_string(off_surface_points) +
                    (off_surface_points == 1 ? " point of " + name + " lies"
                                             : " points of " + name + " lie") +
                    " off its surface, with no neighbours near them" + advice);
  const std::size_t detached_points = isolated.detached.size();
  if (detached_points > 0)
    throw Run_error("Error: " + std::to_string(detached_points) + " points of " + name +
                    " lie in small groups apart from the rest" + advice);

  // Summed in the set's order, as the library sums, to the last bit.
  return mean_of(in_set_order(distances.mean, index));
}

namespace {

// The points' size as the bulk of them spans it, along each axis, without
// the one percent at either end: a few strays far off would swell it. A
// sample of them tells it as well as all.
double bulk_diagonal(const PointList& points)
{
  constexpr std::size_t sampled = 10000;
  const std::size_t stride = std::max<std::size_t>(1, points.size() / sampled);
  std::vector<double> along;
  double diagonal = 0;
  for (int axis = 0; axis < 3; ++axis)
  {
    along.clear();
    for (std::size_t i = 0; i < points.size(); i += stride)
      along.push_back(points[i].position()[axis]);
    const auto low = along.begin() + std::ptrdiff_t(double(along.size()) * 0.01);
    const auto high = along.begin() + std::ptrdiff_t(double(along.size() - 1) * 0.99);
    std::nth_element(along.begin(), low, along.end());
    const double least = *low;
    std::nth_element(along.begin(), high, along.end());
    diagonal = std::hypot(diagonal, *high - least);
  }
  return diagonal;
}

} // namespace

std::size_t merge_duplicates(PointList& points)
{
  if (points.size() < 2)
    return 0;
  // Points this near each other are copies of one point, as registration
  // and merging leave them: a twentieth of the spacing the points' size
  // and count suggest, below the spacing of all but a scan's densest parts, and above the
  // jitter of floats. The library's refinement around such a pair runs for
  // minutes and gigabytes, and its mesh tears.
  double near = limits::duplicate_share * bulk_diagonal(points) / std::sqrt(double(points.size()));
  if (!std::isfinite(near))
    near = 0;
  // By position, then by place in the set: copies stand together, the first
  // of each in front. The positions are sorted beside their places, not
  // through them: at a million points, fetching each from the set as it is
  // compared took most of the sort's time.
  struct Placed
  {
    double x, y, z;
    std::size_t place;
    bool operator<(const Placed& other) const
    {
      return std::tie(x, y, z, place) < std::tie(other.x, other.y, other.z, other.place);
    }
  };
  std::vector<Placed> placed;
  placed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    placed.push_back({points[i].x(), points[i].y(), points[i].z(), i});
  std::sort(placed.begin(), placed.end());
  // Near copies lie near each other in x, and so in that order; a few
  // places on is far enough to look, as it is for points of one x (a
  // quantised wall), where they sort by y.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t a = 0; a < placed.size(); ++a)
    for (std::size_t b = a + 1;
         b < placed.size() && b - a <= limits::duplicates_looked_at && placed[b].x - placed[a].x <= near; ++b)
    {
      // In units of `near`, so that points of any size compare without
      // overflow; exact copies where it is 0.
      const double x = placed[b].x - placed[a].x, y = placed[b].y - placed[a].y,
                   z = placed[b].z - placed[a].z;
      if (std::fabs(y) <= near && std::fabs(z) <= near &&
          (near > 0 ? CGAL::square(x / near) + CGAL::square(y / near) + CGAL::square(z / near) <= 1
                    : x == 0 && y == 0 && z == 0))
        pairs.emplace_back(placed[a].place, placed[b].place);
    }
  placed = {};
  if (pairs.empty())
    return 0;
  // Groups of the few points in pairs, numbered in the order of the set.
  std::vector<std::size_t> paired;
  for (const auto& [a, b] : pairs)
    paired.insert(paired.end(), {a, b});
  std::sort(paired.begin(), paired.end());
  paired.erase(std::unique(paired.begin(), paired.end()), paired.end());
  const auto number = [&](std::size_t i) {
    return std::size_t(std::lower_bound(paired.begin(), paired.end(), i) - paired.begin());
  };
  std::vector<std::size_t> rank(paired.size()), parent(paired.size());
  std::iota(parent.begin(), parent.end(), 0);
  boost::disjoint_sets<std::size_t*, std::size_t*> copies(rank.data(), parent.data());
  for (const auto& [a, b] : pairs)
    copies.union_set(number(a), number(b));
  // Each group goes into its first point, which takes the mean of their
  // normals, of those that have one.
  std::vector<std::size_t> first(paired.size(), points.size());
  std::vector<Vector> normal_sum(paired.size(), CGAL::NULL_VECTOR);
  std::vector<std::uint32_t> with_normal(paired.size(), 0);
  std::vector<char> gone(points.size(), 0);
  for (std::size_t n = 0; n < paired.size(); ++n)
  {
    const std::size_t group = copies.find_set(n), i = paired[n];
    if (first[group] == points.size())
      first[group] = i;
    else
      gone[i] = 1;
    if (points[i].normal() != CGAL::NULL_VECTOR)
    {
      normal_sum[group] = normal_sum[group] + points[i].normal();
      ++with_normal[group];
    }
  }
  for (std::size_t group = 0; group < paired.size(); ++group)
    if (with_normal[group] > 1)
      points[first[group]].normal() = normal_sum[group] / FT(with_normal[group]);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (!gone[i])
      points[kept++] = points[i];
  const std::size_t merged = points.size() - kept;
  points.resize(kept);
  return merged;
}

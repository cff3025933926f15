#include "points/outliers.h"

#include <Eigen/Eigenvalues>

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>

namespace {

// A point's distance from its nearest neighbours (root mean square), against
// the median of the same distance over the points around it: off its
// surface beyond `off_surface_ratio` (spacing.h), and far from the rest
// beyond this, the default largest facet.
constexpr double stray_ratio = 30;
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
  surface.flat = spreads(0) <= flat_spread * spreads(1);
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
  surface.curved = squared_miss <= flat_spread * spreads(1);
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
  const double reach2 = CGAL::square(gap_reach) * typical;
  return (surface.flat && from_plane * from_plane <= reach2) ||
         (surface.curved && from_quadric * from_quadric <= reach2);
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
std::vector<std::size_t> detached_points(const Neighbour_search& index,
                                         const Neighbour_distances& distances,
                                         const std::vector<unsigned char>& kind,
                                         const std::vector<std::uint32_t>& nearest,
                                         std::vector<std::size_t>& group)
{
  const std::size_t count = index.size();
  std::vector<std::size_t> rank(count), parent(count);
  std::iota(parent.begin(), parent.end(), std::size_t(0));
  boost::disjoint_sets<std::size_t*, std::size_t*> groups(rank.data(), parent.data());
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t slot = i * spacing_neighbours; slot < (i + 1) * spacing_neighbours; ++slot)
      if (nearest[slot] < count && !kind[i] && !kind[nearest[slot]])
        groups.union_set(i, std::size_t(nearest[slot]));
  const auto root_of = [&](std::size_t i) { return groups.find_set(i); };
  std::vector<std::uint32_t> size(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    ++size[root_of(i)];

  const std::size_t largest_small = std::min<std::size_t>(
      largest_detached_group, std::size_t(detached_share * double(count)));
  std::vector<bool> apart(count, true); // by group root: no point of it near the rest
  std::vector<Neighbour> found;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::size_t root = root_of(i);
    if (kind[i] || size[root] > largest_small || size[root] >= count || !apart[root])
      continue;
    index.nearest(index.position(i), (unsigned int)(size[root] + 1), found);
    // Points off the surface near a group do not join it to the rest.
    for (const Neighbour& neighbour : found)
      if (root_of(neighbour.index) != root && !kind[neighbour.index] &&
          linked(distances, i, neighbour.squared_distance, neighbour.index))
        apart[root] = false;
  }
  std::vector<std::size_t> detached;
  for (std::size_t i = 0; i < count; ++i)
  {
    const std::size_t root = root_of(i);
    if (!kind[i] && size[root] <= largest_small && size[root] < count && apart[root])
    {
      detached.push_back(i);
      group.push_back(root);
    }
  }
  return detached;
}

// A point is judged by the points around it: its distance from its own
// nearest neighbours against theirs. A scan's spacing grows a hundredfold
// with range and grazing angle, but smoothly, so a point of the surface
// stands about as far from its neighbours as they stand from theirs; a
// point off the surface, with no points near it, stands many times
// farther. The median keeps a few such points among the surrounding ones
// from vouching for each other.
enum Kind : unsigned char { on_surface, off_surface, stray, unsure };

// Drawn at random, points leave chance gaps: a point beside one has its
// nearest neighbours several times farther than theirs, yet lies on the
// surface through them, where a point off the surface does not. Point i's
// neighbours' positions, from `first` on in `places`, tell which; `around`
// holds their mean squared distances to their own.
Kind judge(const Neighbour_search& index, const Neighbour_distances& distances, std::size_t i,
           std::vector<FT>& around, const std::vector<Point>& places, std::size_t first)
{
  const auto middle = around.begin() + around.size() / 2;
  std::nth_element(around.begin(), middle, around.end());
  const FT own = distances.mean_square[i], typical = *middle;
  if (!(own <= CGAL::square(stray_ratio) * typical))
    return stray;
  if (!(own <= CGAL::square(off_surface_ratio) * typical) &&
      !on_surface_of(index.position(i), places, first, typical))
    return off_surface;
  return on_surface;
}

// Points strewn through a volume are judged by each other where they lie
// thick, far from any surface, and vouch for each other. But their
// neighbourhoods are no surface: such a point (`unsure`) is judged again,
// against the nearest points whose neighbourhoods are flat, of the surface
// nearest it. Taken in the index's order, which is Hilbert's, the flat
// points are in Hilbert order already.
void judge_unsure_again(const Neighbour_search& index, const Neighbour_distances& distances,
                        std::vector<unsigned char>& kind)
{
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
  {
    std::replace(kind.begin(), kind.end(), (unsigned char)unsure, (unsigned char)on_surface);
    return;
  }
  if (unsure_points.empty())
    return;
  const Hilbert_index flat_index(std::move(flat));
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
        kind[unsure_points[j]] = judge(index, distances, unsure_points[j], around, places, 0);
      });
}

} // namespace

Isolated_points isolated_points(const Neighbour_search& index, const Neighbour_distances& distances,
                                std::vector<std::uint32_t> surrounding)
{
  std::vector<unsigned char> kind(index.size(), on_surface);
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
      kind[i] = judge(index, distances, i, around, places, 1);
      if (kind[i] == on_surface && places.size() > 3 && !flat(places))
        kind[i] = unsure;
    }
  });
  // The largest list of all, of no use past here.
  std::vector<std::uint32_t>().swap(surrounding);

  judge_unsure_again(index, distances, kind);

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

Isolated_points isolated_points(const PointList& points, Clean_measures* clean)
{
  auto index = std::make_unique<const Hilbert_index>(in_hilbert_order(points));
  std::vector<std::uint32_t> surrounding;
  Neighbour_distances distances = neighbour_distances(*index, &surrounding);
  Isolated_points isolated = isolated_points(*index, distances, std::move(surrounding));
  if (clean && isolated.off_surface.empty() && isolated.detached.empty())
  {
    clean->index = std::move(index);
    clean->distances = std::move(distances);
    return isolated;
  }
  for (std::size_t& i : isolated.off_surface)
    i = index->in_set(i);
  std::sort(isolated.off_surface.begin(), isolated.off_surface.end());
  // In the set's order, each with its group.
  std::vector<std::pair<std::size_t, std::size_t>> detached;
  for (std::size_t d = 0; d < isolated.detached.size(); ++d)
    detached.emplace_back(index->in_set(isolated.detached[d]), isolated.detached_group[d]);
  std::sort(detached.begin(), detached.end());
  for (std::size_t d = 0; d < detached.size(); ++d)
    std::tie(isolated.detached[d], isolated.detached_group[d]) = detached[d];
  return isolated;
}

#include "points/spacing.h"

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <numeric>

namespace {

FT mean_of(const std::vector<FT>& values)
{
  FT sum = 0;
  for (FT value : values)
    sum += value;
  return sum / FT(values.size());
}

} // namespace

// Each point's distances to its nearest neighbours, and, where `around` is
// given, the indices of the points around it (itself left out, `size()`
// where the set has fewer), `surrounding_neighbours` for each: one search
// serves both.
Neighbour_distances neighbour_distances(const Neighbour_search& index, std::vector<std::uint32_t>* around)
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

Neighbour_distances neighbour_distances(const PointList& points)
{
  return neighbour_distances(Neighbour_index(points));
}

FT average_spacing(const Neighbour_distances& distances)
{
  return mean_of(distances.mean);
}

FT average_spacing(const Neighbour_distances& distances, const Hilbert_index& index)
{
  // Summed in the set's order, as the library sums, to the last bit.
  std::vector<FT> in_set(distances.mean.size());
  for (std::size_t i = 0; i < in_set.size(); ++i)
    in_set[index.in_set(i)] = distances.mean[i];
  return mean_of(in_set);
}

std::optional<Part_scale> Part_scale::of(const Neighbour_index& index, const Neighbour_distances& distances)
{
  // Two points are of one part where they are linked: the links of each
  // point to its nearest neighbours, found in parallel, then joined.
  const std::size_t count = index.size();
  std::vector<std::uint32_t> links(count * spacing_neighbours, std::uint32_t(count));
  index.for_each_point(spacing_neighbours + 1, [&](std::size_t i, const std::vector<Neighbour>& found) {
    std::size_t link = i * spacing_neighbours;
    for (const Neighbour& n : found)
      if (n.index != i && link < (i + 1) * spacing_neighbours &&
          linked(distances, i, n.squared_distance, n.index))
        links[link++] = std::uint32_t(n.index);
  });
  std::vector<std::size_t> rank(count), parent(count);
  std::iota(parent.begin(), parent.end(), std::size_t(0));
  boost::disjoint_sets<std::size_t*, std::size_t*> parts(rank.data(), parent.data());
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t link = i * spacing_neighbours; link < (i + 1) * spacing_neighbours; ++link)
      if (links[link] < count)
        parts.union_set(i, std::size_t(links[link]));

  Part_scale scale;
  scale.index_ = &index;
  scale.part_.resize(count);
  std::vector<std::uint32_t> number_of_root(count, std::uint32_t(-1));
  std::vector<FT> sum;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < count; ++i)
  {
    std::uint32_t& number = number_of_root[parts.find_set(i)];
    if (number == std::uint32_t(-1))
    {
      number = std::uint32_t(sum.size());
      sum.push_back(0);
      members.push_back(0);
    }
    scale.part_[i] = number;
    sum[number] += distances.mean[i];
    ++members[number];
  }
  // Against the whole's spacing as measured, whatever spacing the bounds
  // are given in.
  const FT whole = average_spacing(distances);
  bool any_sparser = false;
  for (std::size_t p = 0; p < sum.size(); ++p)
  {
    const FT ratio = sum[p] / FT(members[p]) / whole;
    const bool sparser_part = members[p] >= fewest_points && ratio > sparser;
    scale.scale_.push_back(sparser_part ? ratio : FT(1));
    any_sparser = any_sparser || sparser_part;
  }
  if (!any_sparser)
    return std::nullopt;
  return scale;
}

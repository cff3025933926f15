#include "spacing.h"

#include <algorithm>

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

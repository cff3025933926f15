// What the stages of the normals share: the neighbour graph the
// orientation spreads along, each connected part's points, and the ways a
// part is faced when no scanner position is known.
#pragma once

#include "core/settings.h"
#include "points/directions.h"
#include "core/types.h"

#include <cstddef>
#include <optional>
#include <vector>

// Each point linked to its nearest neighbours both ways, as lists packed
// one after another: point i's are linked[start[i]] to linked[start[i + 1]].
struct Neighbour_graph
{
  std::vector<std::size_t> start, linked;
};

// Each part's points, listed part after part.
struct Members
{
  std::vector<std::size_t> start, point;
};
Members members_of(const std::vector<std::size_t>& part, std::size_t part_count);

// Every normal turned the way of the neighbour that joins it to a minimum
// spanning tree of the graph, grown from every seed at once.
void orient_along_spanning_tree(PointList& points, const Neighbour_graph& graph,
                                const std::vector<char>& seeds);

// Without a scanner position: the starts of each part, turned out of it,
// or into it for a scan made from inside (objects within excepted), or up
// from the ground it stands on.
std::vector<char> seeds_facing_out(PointList& points, const std::vector<std::size_t>& part,
                                   std::size_t part_count, bool inward);

// For a scan made from inside: the parts that mostly face away from where
// the sensor likely stood turned to face it, and those seen from about
// there oriented again as from one station. Returns that place where
// nearly all the scan's sure normals then face it: the scan was seen from
// about there.
std::optional<Point> face_parts_to_the_likely_sensor(PointList& points, const Neighbour_graph& graph,
                                                     const std::vector<std::size_t>& part,
                                                     std::size_t part_count);

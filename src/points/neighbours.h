// One index of the points' nearest neighbours, for every stage that asks
// which points lie near a place: the library's kd-tree over the points'
// indices, built in Hilbert order.
#pragma once

#include "core/processors.h"
#include "core/types.h"

#include <CGAL/Orthogonal_k_neighbor_search.h>
#include <CGAL/Search_traits_3.h>
#include <CGAL/Search_traits_adapter.h>
#include <CGAL/property_map.h>

#include <cstddef>
#include <functional>
#include <vector>

// A point of the indexed set near a place: its index in the set and its
// squared distance from the place, as CGAL::squared_distance gives it (the
// library's point-set functions measure with that same call).
struct Neighbour
{
  std::size_t index;
  FT squared_distance;
};

// The positions of a set in Hilbert order, and the index in the set each
// came from. A stage that reads the figures of every point's neighbours
// works in this order: in a file's order those figures lie all over memory,
// and at a million points fetching them costs a third of the checks' time.
struct Hilbert_ordered
{
  std::vector<Point> positions;
  std::vector<std::size_t> from;
};

Hilbert_ordered in_hilbert_order(const PointList& points);

// The library's kd-tree over positions held in Hilbert order. It numbers
// the points one way, fixed by its type: Neighbour_index in the order of
// the set indexed, Hilbert_index in its own order.
class Neighbour_search
{
public:
  Neighbour_search(const Neighbour_search&) = delete; // the tree holds the positions' address
  Neighbour_search& operator=(const Neighbour_search&) = delete;

  std::size_t size() const { return positions_.size(); }
  const Point& position(std::size_t number) const { return positions_[slot_of(number)]; }

  // The `k` points nearest to `place` (fewer when the set has fewer), nearest
  // first, into `found`. A point at `place` itself is among them, at 0.
  void nearest(const Point& place, unsigned int k, std::vector<Neighbour>& found) const;
  std::vector<Neighbour> nearest(const Point& place, unsigned int k) const;

  // The nearest point to `place`, with its squared distance.
  Neighbour nearest(const Point& place) const;

  // Calls `visit(i, found)` once for every point i of the set, with its `k`
  // nearest points (itself among them, at 0, as the library's point-set
  // functions count), from as many threads as the run may use processors,
  // at once: `visit` may write only what belongs to point i.
  typedef std::function<void(std::size_t point, const std::vector<Neighbour>& found)> Visit;
  void for_each_point(unsigned int k, const Visit& visit) const;

  // The same for places outside the set: `visit(j, found)` for each place
  // j, with its `k` nearest points of the set, from several threads at once.
  void for_each_place(const std::vector<Point>& places, unsigned int k, const Visit& visit) const;

protected:
  enum Numbering { numbered_in_the_set, numbered_in_hilbert_order };
  Neighbour_search(Hilbert_ordered ordered, Numbering numbering);
  // Numbered in Hilbert order, a point's number is its slot, and no map
  // from numbers to slots is kept.
  std::size_t slot_of(std::size_t number) const { return order_of_.empty() ? number : order_of_[number]; }
  std::size_t number_at(std::size_t slot) const { return order_of_.empty() ? slot : index_of_[slot]; }

  std::vector<std::size_t> index_of_; // slot -> index in the set, in Hilbert order

private:
  // The tree holds positions' slots in Hilbert order; this map reads a
  // slot's position.
  typedef CGAL::Pointer_property_map<Point>::const_type Position_of_slot;
  typedef CGAL::Search_traits_adapter<std::size_t, Position_of_slot, CGAL::Search_traits_3<Kernel>>
      Search_traits;
  typedef CGAL::Orthogonal_k_neighbor_search<Search_traits> Search;

  std::vector<std::size_t> order_of_; // index in the set -> slot; none when numbered by slot
  std::vector<Point> positions_;      // by slot: neighbours lie near each other in memory
  Search::Tree tree_;                 // reads positions_ through its address
};

// The points of a set, numbered as the set numbers them.
class Neighbour_index : public Neighbour_search
{
public:
  // `points` need not outlive the index.
  explicit Neighbour_index(const PointList& points);
};

// Positions numbered in their Hilbert order, for the stages that read the
// figures of every point's neighbours: `in_set` tells where each came from.
class Hilbert_index : public Neighbour_search
{
public:
  explicit Hilbert_index(Hilbert_ordered&& ordered);
  std::size_t in_set(std::size_t number) const { return index_of_[number]; }
};

// Calls `job(begin, end)` on consecutive runs of [0, count) that together
// cover it, from as many threads as the run may use processors, at once.
void in_parallel(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job);

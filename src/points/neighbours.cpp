#include "points/neighbours.h"

#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/hilbert_sort.h>

#include <boost/iterator/counting_iterator.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>


namespace {

// In Hilbert order, neighbours lie near each other in memory and follow
// each other through the queries: at a million points the queries take a
// third of the time they take in the file's order.
// The positions are sorted beside their indices, not through them: fetching
// each from the set as it is compared costs more than the sort.
Hilbert_ordered hilbert_ordered(const PointList& items)
{
  typedef std::pair<Point, std::size_t> Placed;
  std::vector<Placed> placed;
  placed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    placed.emplace_back(items[i].position(), i);
  CGAL::hilbert_sort(placed.begin(), placed.end(),
                     CGAL::Spatial_sort_traits_adapter_3<Kernel, CGAL::First_of_pair_property_map<Placed>>(),
                     CGAL::Hilbert_sort_middle_policy());
  Hilbert_ordered ordered;
  ordered.positions.reserve(placed.size());
  ordered.from.reserve(placed.size());
  for (const Placed& p : placed)
  {
    ordered.positions.push_back(p.first);
    ordered.from.push_back(p.second);
  }
  return ordered;
}

std::vector<std::size_t> inverse(const std::vector<std::size_t>& order)
{
  std::vector<std::size_t> inverse(order.size());
  for (std::size_t slot = 0; slot < order.size(); ++slot)
    inverse[order[slot]] = slot;
  return inverse;
}

} // namespace

Hilbert_ordered in_hilbert_order(const PointList& points)
{
  return hilbert_ordered(points);
}

Neighbour_index::Neighbour_index(const PointList& points)
    : Neighbour_search(hilbert_ordered(points), numbered_in_the_set)
{
}

Hilbert_index::Hilbert_index(Hilbert_ordered&& ordered)
    : Neighbour_search(std::move(ordered), numbered_in_hilbert_order)
{
}

Neighbour_search::Neighbour_search(Hilbert_ordered ordered, Numbering numbering)
    : index_of_(std::move(ordered.from)),
      order_of_(numbering == numbered_in_the_set ? inverse(index_of_) : std::vector<std::size_t>()),
      positions_(std::move(ordered.positions)),
      tree_(boost::counting_iterator<std::size_t>(0),
            boost::counting_iterator<std::size_t>(positions_.size()), Search::Tree::Splitter(),
            Search_traits(Position_of_slot(positions_.data())))
{
  // Built before any query: queries only read it, from several threads.
  // Built on every core, the tree is the one built on one, node for node.
  if (library_threads_allowed())
    tree_.template build<CGAL::Parallel_tag>();
  else
    tree_.build();
}

void Neighbour_search::nearest(const Point& place, unsigned int k,
                              std::vector<Neighbour>& found) const
{
  found.clear();
  if (positions_.empty() || k == 0)
    return;
  Search search(tree_, place, k, 0, true, Search::Distance(Position_of_slot(positions_.data())));
  for (const auto& neighbour : search)
    found.push_back({number_at(neighbour.first),
                     CGAL::squared_distance(place, positions_[neighbour.first])});
}

std::vector<Neighbour> Neighbour_search::nearest(const Point& place, unsigned int k) const
{
  std::vector<Neighbour> found;
  nearest(place, k, found);
  return found;
}

Neighbour Neighbour_search::nearest(const Point& place) const
{
  // Without a list of its own: the mesher asks this on every call of its
  // function.
  if (positions_.empty())
    throw std::out_of_range("nearest point of an empty index");
  Search search(tree_, place, 1, 0, true, Search::Distance(Position_of_slot(positions_.data())));
  const std::size_t slot = search.begin()->first;
  return {number_at(slot), CGAL::squared_distance(place, positions_[slot])};
}

void in_parallel(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job)
{
  // Our own threads, not the library's Parallel_tag. Under an address-space
  // limit TBB cannot start its workers, and throws from inside its own
  // threads: compute_average_spacing<Parallel_tag> on 20,000 points, on 15
  // processors, aborts the process (std::terminate, status 134) at every
  // limit from 32 MB to 256 MB but one. A std::thread that cannot be started
  // is an exception here, in this thread: its share is left to this one,
  // and a run short of memory still ends in one line. So does a share that
  // runs out of memory: its exception is carried to this thread, once all
  // have stopped, where it would end the process from the thread it struck.
  const std::size_t thread_count = usable_processors();
  const std::size_t share = count / thread_count + 1;
  std::vector<std::exception_ptr> failed(thread_count);
  const auto run = [&](std::size_t slot, std::size_t begin, std::size_t end) {
    try
    {
      job(begin, end);
    }
    catch (...)
    {
      failed[slot] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::size_t begin = 0;
  for (; threads.size() + 1 < thread_count && begin + share < count; begin += share)
  {
    try
    {
      threads.emplace_back(run, threads.size() + 1, begin, begin + share);
    }
    catch (const std::system_error&)
    {
      break;
    }
  }
  run(0, begin, count);
  for (std::thread& thread : threads)
    thread.join();
  for (const std::exception_ptr& failure : failed)
    if (failure)
      std::rethrow_exception(failure);
}

void Neighbour_search::for_each_point(unsigned int k, const Visit& visit) const
{
  // Each thread takes a run of consecutive slots: points near each other in
  // space, so that its queries walk the same branches of the tree.
  in_parallel(positions_.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<Neighbour> found;
    for (std::size_t slot = begin; slot < end; ++slot)
    {
      nearest(positions_[slot], k, found);
      visit(number_at(slot), found);
    }
  });
}

void Neighbour_search::for_each_place(const std::vector<Point>& places, unsigned int k,
                                     const Visit& visit) const
{
  in_parallel(places.size(), [&](std::size_t begin, std::size_t end) {
    std::vector<Neighbour> found;
    for (std::size_t place = begin; place < end; ++place)
    {
      nearest(places[place], k, found);
      visit(place, found);
    }
  });
}

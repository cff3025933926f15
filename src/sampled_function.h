// An open scan's function sampled once, on every core, at the corners of a
// grid over the places within its reach of the points: the mesher asks it
// millions of times, and each exact value costs a walk through the fit's
// triangulation and a search of the points.
#pragma once

#include "open_surface.h"
#include "types.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// How the grid is laid: its cells' side, in the points' average spacings.
struct Sampling_options
{
  double cell = 1;       // a cell's side; the function bends over several spacings
  int block = 8;         // cells along a block's side: blocks are stored where the points are
};

// The function, trilinear in each cell of the grid between its values at the
// corners, and outside (1) in every cell beyond the reach of the points. The
// values are computed block by block, each by one thread in a fixed order, so
// that they are the same on any number of threads.
class Sampled_function
{
public:
  Sampled_function(const Function_near_points& function, const Point_proximity& proximity,
                   FT average_spacing, const Sampling_options& options = {});

  FT operator()(const Point& p) const;

  FT reach() const { return grid_->reach; }
  // The blocks stored, and the corners whose exact value was asked.
  std::size_t blocks() const { return grid_->values.size() / grid_->corners_per_block; }
  std::size_t exact_corners() const { return grid_->exact_corners; }

private:
  struct Grid
  {
    Point origin;
    FT cell = 1;
    FT reach = 0;
    long block = 8;
    std::size_t corners_per_block = 0;
    std::unordered_map<std::uint64_t, std::size_t> block_at; // a block's key: its first value's slot
    std::vector<FT> values;
    std::size_t exact_corners = 0;
  };
  // Shared by the copies the mesher makes of it: the grid is only read.
  std::shared_ptr<const Grid> grid_;
};

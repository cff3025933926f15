// Writes an oriented point set of an analytic shape to standard output:
//   sample_points SHAPE COUNT [SEED [DENSITY_RATIO]]
// SHAPE is kitten, sphere (unit, at the origin), torus (radii 1 and 0.4
// around the z axis), or one of the open scans: terrain, disc, hemisphere,
// cap, holed-sphere (without a 20-degree polar cap) or tube. The points are
// spread evenly; with DENSITY_RATIO they are random projections onto the
// surface instead, as a scanner leaves them, DENSITY_RATIO times denser at
// the bottom than at the top (1 for projections of even density). The same
// arguments always give the same file; the sample data is
// `sample_points kitten 25000 > data/kitten.xyz`.

#include "surface_sampler.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv)
{
  if (argc < 3 || argc > 5)
  {
    std::cerr << "usage: sample_points SHAPE COUNT [SEED [DENSITY_RATIO]]; SHAPE: kitten, sphere, "
                 "torus, terrain, disc, hemisphere, cap, holed-sphere, tube" << std::endl;
    return 2;
  }
  try
  {
    const auto shape = surface_sampler::shape_named(argv[1]);
    const unsigned long count = std::stoul(argv[2]);
    const unsigned long seed = argc >= 4 ? std::stoul(argv[3]) : 1;
    const auto points = argc == 5 ? surface_sampler::uneven_sample(shape, count, seed,
                                                                    std::stod(argv[4]))
                                  : surface_sampler::sample(shape, count, seed);
    std::cout << surface_sampler::to_xyz(points);
    return std::cout.flush() ? 0 : 1;
  }
  catch (const std::exception& error)
  {
    std::cerr << "sample_points: " << error.what() << std::endl;
    return 1;
  }
}

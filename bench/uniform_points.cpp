// uniform_points SHAPE N: N points drawn uniformly at random over a shape's
// surface, with their exact outward normals, as xyz text. The even sampler
// (sample_points) thins its candidates Poisson-disk style, which takes most
// of an hour at a million points; the dense rows of the bench need 4 and 10
// million, where a uniform draw does as well for timing.
#include "surface_sampler.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::fprintf(stderr, "usage: uniform_points SHAPE COUNT\n");
    return 2;
  }
  using namespace surface_sampler;
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  Uniform uniform(5);
  std::size_t drawn = 0;
  const auto points = shell_samples(shape_named(argv[1]), count, uniform, drawn);
  // In blocks, so that ten million points are never one string.
  for (std::size_t first = 0; first < points.size(); first += 100000)
  {
    const std::vector<Oriented_point> block(points.begin() + first,
                                            points.begin() + std::min(points.size(), first + 100000));
    std::fputs(to_xyz(block).c_str(), stdout);
  }
}

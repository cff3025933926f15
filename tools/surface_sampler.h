// Analytic shapes and an even sampler of their surfaces, for the sample data,
// the test fixtures and the benchmarks.
//
// A shape is a field that is negative inside, zero on the surface and has an
// exact gradient, so every sample gets the true outward unit normal. The
// sampler draws candidates uniformly in a thin shell around the surface,
// projects them onto it, then thins them Poisson-disk style to an even spread.
// Everything is driven by one seeded generator: same arguments, same points.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace surface_sampler {

struct Vec3
{
  double x, y, z;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(Vec3 a) { return std::sqrt(dot(a, a)); }

// A field value with its gradient at one point.
struct Field
{
  double value;
  Vec3 gradient;
};

struct Shape
{
  std::function<Field(const Vec3&)> field;
  Vec3 box_min, box_max; // holds the whole surface, or clips it to an open patch
  // The part of the zero set that is sampled; all of it when empty. Open
  // scans are closed shapes with a part left out.
  std::function<bool(const Vec3&)> sampled = {};
};

struct Oriented_point
{
  Vec3 position, normal;
};

inline Shape sphere(Vec3 centre, double radius)
{
  const Vec3 margin{radius * 0.1, radius * 0.1, radius * 0.1};
  const Vec3 half{radius, radius, radius};
  return {[=](const Vec3& p) {
            const Vec3 d = p - centre;
            const double length = norm(d);
            return Field{length - radius, length > 0 ? (1.0 / length) * d : Vec3{0, 0, 1}};
          },
          centre - half - margin, centre + half + margin};
}

// A ring around the z axis: `major` from the centre to the tube's axis,
// `minor` the tube's radius.
inline Shape torus(Vec3 centre, double major, double minor)
{
  const double reach = major + minor * 1.1;
  return {[=](const Vec3& p) {
            const Vec3 d = p - centre;
            const double ring = std::hypot(d.x, d.y);
            const Vec3 axis_point =
                ring > 0 ? Vec3{major * d.x / ring, major * d.y / ring, 0} : Vec3{major, 0, 0};
            const Vec3 off_axis = d - axis_point;
            const double length = norm(off_axis);
            return Field{length - minor, (1.0 / length) * off_axis};
          },
          centre - Vec3{reach, reach, minor * 1.1}, centre + Vec3{reach, reach, minor * 1.1}};
}

// Primitives of the cat, each the zero set of a field with an exact gradient.
inline std::function<Field(const Vec3&)> ellipsoid(Vec3 centre, Vec3 radii)
{
  const double scale = std::min({radii.x, radii.y, radii.z});
  return [=](const Vec3& p) {
    const Vec3 d = p - centre;
    const Vec3 q{d.x / radii.x, d.y / radii.y, d.z / radii.z};
    const double length = norm(q);
    const Vec3 g{q.x / radii.x, q.y / radii.y, q.z / radii.z};
    return Field{(length - 1) * scale, (scale / length) * g};
  };
}

inline std::function<Field(const Vec3&)> capsule(Vec3 a, Vec3 b, double radius)
{
  return [=](const Vec3& p) {
    const Vec3 ab = b - a;
    const double t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
    const Vec3 d = p - (a + t * ab);
    const double length = norm(d);
    return Field{length - radius, (1.0 / length) * d};
  };
}

// Polynomial smooth minimum over `blend`: the union of the primitives with
// rounded joins. Its gradient is the same blend of the two gradients.
inline Field smooth_union(const Field& a, const Field& b, double blend)
{
  const double h = std::clamp(0.5 + 0.5 * (b.value - a.value) / blend, 0.0, 1.0);
  return {b.value + h * (a.value - b.value) - blend * h * (1 - h),
          b.gradient + h * (a.gradient - b.gradient)};
}

// A sitting-up cat about two units long, facing +x, standing on z = 0.
inline Shape kitten()
{
  typedef std::function<Field(const Vec3&)> Part;
  const std::vector<Part> parts = {
      ellipsoid({0.0, 0.0, 0.55}, {0.62, 0.3, 0.3}),                 // body
      capsule({0.45, 0.0, 0.68}, {0.68, 0.0, 0.9}, 0.14),            // neck
      ellipsoid({0.72, 0.0, 0.95}, {0.24, 0.25, 0.22}),              // head
      capsule({0.72, 0.10, 1.10}, {0.70, 0.16, 1.30}, 0.055),        // left ear
      capsule({0.72, -0.10, 1.10}, {0.70, -0.16, 1.30}, 0.055),      // right ear
      capsule({0.40, 0.16, 0.45}, {0.44, 0.17, 0.07}, 0.085),        // front left leg
      capsule({0.40, -0.16, 0.45}, {0.44, -0.17, 0.07}, 0.085),      // front right leg
      capsule({-0.40, 0.16, 0.45}, {-0.42, 0.17, 0.07}, 0.09),       // back left leg
      capsule({-0.40, -0.16, 0.45}, {-0.42, -0.17, 0.07}, 0.09),     // back right leg
      capsule({-0.55, 0.0, 0.62}, {-0.88, 0.0, 0.88}, 0.055),        // tail root
      capsule({-0.88, 0.0, 0.88}, {-0.92, 0.0, 1.22}, 0.05),         // tail tip
  };
  const double blend = 0.08;
  return {[=](const Vec3& p) {
            Field f = parts.front()(p);
            for (std::size_t i = 1; i < parts.size(); ++i)
              f = smooth_union(f, parts[i](p), blend);
            return f;
          },
          {-1.1, -0.5, -0.1}, {1.1, 0.5, 1.5}};
}

// A rolling height field over the square [-1, 1]^2, open on all four sides,
// normals up: terrain as an airborne scan sees it.
inline Shape terrain()
{
  return {[](const Vec3& p) {
            const double h = 0.12 * std::sin(2.1 * p.x + 0.4) * std::cos(1.7 * p.y) +
                             0.05 * std::sin(4.3 * p.x - 3.1 * p.y + 1.0);
            const double hx = 0.12 * 2.1 * std::cos(2.1 * p.x + 0.4) * std::cos(1.7 * p.y) +
                              0.05 * 4.3 * std::cos(4.3 * p.x - 3.1 * p.y + 1.0);
            const double hy = -0.12 * 1.7 * std::sin(2.1 * p.x + 0.4) * std::sin(1.7 * p.y) -
                              0.05 * 3.1 * std::cos(4.3 * p.x - 3.1 * p.y + 1.0);
            const double length = std::sqrt(1 + hx * hx + hy * hy);
            return Field{(p.z - h) / length, {-hx / length, -hy / length, 1 / length}};
          },
          {-1, -1, -0.3}, {1, 1, 0.3}};
}

// The unit disc on a sphere of radius 4, bulging up by an eighth.
inline Shape disc()
{
  Shape shape = sphere({0, 0, -4}, 4);
  shape.box_min = {-1.05, -1.05, -0.2};
  shape.box_max = {1.05, 1.05, 0.05};
  shape.sampled = [](const Vec3& p) { return p.x * p.x + p.y * p.y < 1; };
  return shape;
}

// The unit sphere above the plane z = `lowest`: a hemisphere at 0, a cap
// above it.
inline Shape sphere_above(double lowest)
{
  Shape shape = sphere({0, 0, 0}, 1);
  shape.sampled = [lowest](const Vec3& p) { return p.z > lowest; };
  return shape;
}

// The unit sphere without the cap within `degrees` of its north pole.
inline Shape holed_sphere(double degrees)
{
  Shape shape = sphere({0, 0, 0}, 1);
  const double highest = std::cos(degrees * 3.14159265358979323846 / 180);
  shape.sampled = [highest](const Vec3& p) { return p.z < highest; };
  return shape;
}

// A tube of radius 0.5 along z from -1 to 1, open at both ends.
inline Shape tube()
{
  return {[](const Vec3& p) {
            const double ring = std::hypot(p.x, p.y);
            return Field{ring - 0.5, ring > 0 ? Vec3{p.x / ring, p.y / ring, 0} : Vec3{1, 0, 0}};
          },
          {-0.6, -0.6, -1}, {0.6, 0.6, 1}};
}

inline Shape shape_named(const std::string& name)
{
  if (name == "kitten")
    return kitten();
  if (name == "sphere")
    return sphere({0, 0, 0}, 1);
  if (name == "torus")
    return torus({0, 0, 0}, 1, 0.4);
  if (name == "terrain")
    return terrain();
  if (name == "disc")
    return disc();
  if (name == "hemisphere")
    return sphere_above(0);
  if (name == "cap")
    return sphere_above(0.5);
  if (name == "holed-sphere")
    return holed_sphere(20);
  if (name == "tube")
    return tube();
  throw std::invalid_argument("unknown shape " + name +
                              " (kitten, sphere, torus, terrain, disc, hemisphere, cap, "
                              "holed-sphere or tube)");
}

// Uniform doubles in [0, 1) from the 53 high bits, the same on every platform.
class Uniform
{
public:
  explicit Uniform(std::uint64_t seed) : engine_(seed) {}
  double operator()() { return (engine_() >> 11) * 0x1.0p-53; }

private:
  std::mt19937_64 engine_;
};

// Greedy Poisson-disk thinning: keeps, in order, each candidate farther than
// `spacing` from every candidate kept before it.
inline std::vector<std::size_t> thin(const std::vector<Oriented_point>& candidates, double spacing)
{
  auto cell_of = [spacing](double v) { return static_cast<std::int64_t>(std::floor(v / spacing)); };
  auto key = [](std::int64_t i, std::int64_t j, std::int64_t k) {
    return (static_cast<std::uint64_t>(i) * 73856093u) ^ (static_cast<std::uint64_t>(j) * 19349663u) ^
           (static_cast<std::uint64_t>(k) * 83492791u);
  };
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> grid;
  std::vector<std::size_t> kept;
  for (std::size_t c = 0; c < candidates.size(); ++c)
  {
    const Vec3& p = candidates[c].position;
    const std::int64_t i = cell_of(p.x), j = cell_of(p.y), k = cell_of(p.z);
    bool free = true;
    for (std::int64_t di = -1; di <= 1 && free; ++di)
      for (std::int64_t dj = -1; dj <= 1 && free; ++dj)
        for (std::int64_t dk = -1; dk <= 1 && free; ++dk)
        {
          auto cell = grid.find(key(i + di, j + dj, k + dk));
          if (cell == grid.end())
            continue;
          for (std::size_t other : cell->second)
            if (norm(candidates[other].position - p) < spacing)
            {
              free = false;
              break;
            }
        }
    if (free)
    {
      grid[key(i, j, k)].push_back(c);
      kept.push_back(c);
    }
  }
  return kept;
}

// Newton steps along the gradient from `p` onto the zero set: the surface
// point near `p`, with its outward unit normal, for points already close to
// the surface.
inline Oriented_point project(const Shape& shape, Vec3 p)
{
  Field f = shape.field(p);
  for (int step = 0; step < 20 && std::fabs(f.value) > 1e-14; ++step)
  {
    p = p - (f.value / dot(f.gradient, f.gradient)) * f.gradient;
    f = shape.field(p);
  }
  return {p, (1.0 / norm(f.gradient)) * f.gradient};
}

// Half the width of the shell around the surface that samples are drawn
// from, in field units.
inline double shell_half_width(const Shape& shape) { return 0.002 * norm(shape.box_max - shape.box_min); }

// Points drawn uniformly in a thin shell around the surface and projected
// onto it: `wanted` of them, uniform over the surface, with outward unit
// normals. `drawn` counts the draws in the box it took.
inline std::vector<Oriented_point> shell_samples(const Shape& shape, std::size_t wanted,
                                                 Uniform& uniform, std::size_t& drawn)
{
  const Vec3 extent = shape.box_max - shape.box_min;
  const double shell = shell_half_width(shape);
  std::vector<Oriented_point> samples;
  drawn = 0;
  while (samples.size() < wanted)
  {
    ++drawn;
    const Vec3 p = shape.box_min + Vec3{uniform() * extent.x, uniform() * extent.y, uniform() * extent.z};
    const Field f = shape.field(p);
    if (std::fabs(f.value) >= shell * norm(f.gradient))
      continue;
    const Oriented_point q = project(shape, p);
    if (shape.sampled && !shape.sampled(q.position))
      continue;
    samples.push_back(q);
  }
  return samples;
}

// `count` points spread evenly over the surface of `shape`, with outward unit
// normals.
inline std::vector<Oriented_point> sample(const Shape& shape, std::size_t count, std::uint64_t seed)
{
  Uniform uniform(seed);
  const Vec3 extent = shape.box_max - shape.box_min;
  const double shell = shell_half_width(shape);
  std::size_t drawn = 0;
  const std::vector<Oriented_point> candidates = shell_samples(shape, 8 * count + 64, uniform, drawn);

  // The shell's share of the box estimates the area; the spacing that keeps
  // at least `count` points is then found by bisection.
  const double area = extent.x * extent.y * extent.z * candidates.size() / drawn / (2 * shell);
  double low = 0.2 * std::sqrt(area / count), high = 2.0 * std::sqrt(area / count);
  std::vector<std::size_t> kept = thin(candidates, low);
  for (int round = 0; round < 30; ++round)
  {
    const double middle = 0.5 * (low + high);
    std::vector<std::size_t> trial = thin(candidates, middle);
    if (trial.size() >= count)
    {
      low = middle;
      kept.swap(trial);
    }
    else
      high = middle;
  }
  if (kept.size() < count)
    throw std::runtime_error("too few candidates for " + std::to_string(count) + " points");
  kept.resize(count);

  std::vector<Oriented_point> points;
  points.reserve(count);
  for (std::size_t c : kept)
    points.push_back(candidates[c]);
  return points;
}

// `count` points over the surface of `shape` as a scanner leaves them:
// candidates drawn in the shell and projected onto the surface, with no
// thinning (clumps and gaps as random draws make them), each kept with a
// probability that falls from 1 at the bottom of the box to 1 / `density_ratio`
// at its top, so the density varies that much from one end to the other.
inline std::vector<Oriented_point> uneven_sample(const Shape& shape, std::size_t count,
                                                 std::uint64_t seed, double density_ratio)
{
  if (!(density_ratio >= 1))
    throw std::invalid_argument("the density ratio must be at least 1");
  Uniform uniform(seed);
  const double height = shape.box_max.z - shape.box_min.z;
  std::vector<Oriented_point> points;
  std::size_t drawn = 0;
  while (points.size() < count)
  {
    const Oriented_point candidate = shell_samples(shape, 1, uniform, drawn).front();
    const double up = (candidate.position.z - shape.box_min.z) / height;
    if (uniform() * std::pow(density_ratio, up) < 1)
      points.push_back(candidate);
  }
  return points;
}

// `count` points over the surface of `shape` drawn at random as in
// `uneven_sample`, in `bands` slabs across the box along x, y or z (`axis`
// 0, 1 or 2), every other one `density_ratio` times sparser: the overlaps
// and edges of scan strips, where the density jumps rather than varies.
inline std::vector<Oriented_point> banded_sample(const Shape& shape, std::size_t count,
                                                 std::uint64_t seed, double density_ratio,
                                                 int bands, int axis)
{
  Uniform uniform(seed);
  const auto along = [axis](const Vec3& v) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; };
  const double low = along(shape.box_min), width = along(shape.box_max) - low;
  std::vector<Oriented_point> points;
  std::size_t drawn = 0;
  while (points.size() < count)
  {
    const Oriented_point candidate = shell_samples(shape, 1, uniform, drawn).front();
    const int band = int(std::floor(bands * (along(candidate.position) - low) / width));
    if (band % 2 == 0 || uniform() * density_ratio < 1)
      points.push_back(candidate);
  }
  return points;
}

// `count` points drawn at random over the faces of a box of `sides` centred
// at `centre`, each face as often as its area asks, with outward normals.
inline std::vector<Oriented_point> random_box(Vec3 centre, Vec3 sides, std::size_t count,
                                              std::uint64_t seed)
{
  Uniform uniform(seed);
  const double side[3] = {sides.x, sides.y, sides.z};
  double areas[3];
  for (int axis = 0; axis < 3; ++axis)
    areas[axis] = side[(axis + 1) % 3] * side[(axis + 2) % 3];
  const double total = areas[0] + areas[1] + areas[2];
  std::vector<Oriented_point> points;
  while (points.size() < count)
  {
    double pick = uniform() * total, at[3], normal[3] = {0, 0, 0};
    int axis = 0;
    while (axis < 2 && pick >= areas[axis])
      pick -= areas[axis++];
    const double sign = uniform() < 0.5 ? -1 : 1;
    for (int a = 0; a < 3; ++a)
      at[a] = (uniform() - 0.5) * side[a];
    at[axis] = sign * side[axis] / 2;
    normal[axis] = sign;
    points.push_back({centre + Vec3{at[0], at[1], at[2]}, {normal[0], normal[1], normal[2]}});
  }
  return points;
}

// One line per point: "x y z nx ny nz" with `digits` significant digits.
inline std::string to_xyz(const std::vector<Oriented_point>& points, int digits = 9)
{
  std::string text;
  char line[256];
  for (const Oriented_point& p : points)
  {
    std::snprintf(line, sizeof line, "%.*g %.*g %.*g %.*g %.*g %.*g\n", digits, p.position.x,
                  digits, p.position.y, digits, p.position.z, digits, p.normal.x, digits,
                  p.normal.y, digits, p.normal.z);
    text += line;
  }
  return text;
}

} // namespace surface_sampler

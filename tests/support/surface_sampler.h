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
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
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
  // The next `count` of them, as `count` calls give them.
  void fill(double* out, std::size_t count)
  {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = (engine_() >> 11) * 0x1.0p-53;
  }

private:
  std::mt19937_64 engine_;
};

// Runs `work(begin, end)` over [0, count) in slices, one thread a slice.
inline void in_slices(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work)
{
  static const std::size_t threads =
      std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), 16));
  if (threads == 1 || count < 4096)
  {
    work(0, count);
    return;
  }
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < threads; ++t)
    running.emplace_back(work, count * t / threads, count * (t + 1) / threads);
  for (std::thread& thread : running)
    thread.join();
}

// The candidates that the thinning below compares, found once: for each
// candidate, the earlier ones nearer than `reach`, with their distances.
// Thinning at any spacing up to `reach` then needs no search, only a walk
// through these lists and a flag for each candidate kept, which stays in
// cache where a grid of a million points' cells does not: the bisection
// below thins eight million candidates some thirty times.
class Earlier_neighbours
{
public:
  Earlier_neighbours(const std::vector<Oriented_point>& candidates, double reach)
      : candidates_(candidates), reach_(reach), first_(candidates.size() + 1, 0)
  {
    const std::size_t count = candidates.size();
    // Cells `reach` wide, in the order of their keys; each cell's candidates
    // in their own order.
    auto cell_of = [reach](double v) { return static_cast<std::int64_t>(std::floor(v / reach)); };
    auto key = [](std::int64_t i, std::int64_t j, std::int64_t k) {
      return (static_cast<std::uint64_t>(i + (1 << 20)) << 42) |
             (static_cast<std::uint64_t>(j + (1 << 20)) << 21) | static_cast<std::uint64_t>(k + (1 << 20));
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(count);
    for (std::size_t c = 0; c < count; ++c)
    {
      const Vec3& p = candidates[c].position;
      order[c] = {key(cell_of(p.x), cell_of(p.y), cell_of(p.z)), std::uint32_t(c)};
    }
    std::sort(order.begin(), order.end());
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> cells;
    for (std::size_t at = 0; at < count;)
    {
      std::size_t end = at;
      while (end < count && order[end].first == order[at].first)
        ++end;
      cells.emplace(order[at].first, std::make_pair(at, end));
      at = end;
    }
    // Twice over the cells, for the caches: first counting each candidate's
    // list, then filling it.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    runs.reserve(cells.size());
    for (std::size_t at = 0; at < count; at = cells[order[at].first].second)
      runs.push_back(cells[order[at].first]);
    auto visit = [&](const std::pair<std::size_t, std::size_t>& run, const auto& found) {
      const Vec3& corner = candidates[order[run.first].second].position;
      const std::int64_t i = cell_of(corner.x), j = cell_of(corner.y), k = cell_of(corner.z);
      std::pair<std::size_t, std::size_t> around[27];
      int arounds = 0;
      for (std::int64_t di = -1; di <= 1; ++di)
        for (std::int64_t dj = -1; dj <= 1; ++dj)
          for (std::int64_t dk = -1; dk <= 1; ++dk)
          {
            auto cell = cells.find(key(i + di, j + dj, k + dk));
            if (cell != cells.end())
              around[arounds++] = cell->second;
          }
      for (std::size_t at = run.first; at < run.second; ++at)
      {
        const std::uint32_t c = order[at].second;
        const Vec3& p = candidates[c].position;
        for (int a = 0; a < arounds; ++a)
          for (std::size_t o = around[a].first; o < around[a].second && order[o].second < c; ++o)
          {
            // As the thinning measures it, to the bit.
            const double distance = norm(candidates[order[o].second].position - p);
            if (distance < reach)
              found(c, order[o].second, distance);
          }
      }
    };
    std::vector<std::uint32_t> sizes(count, 0);
    in_slices(runs.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        visit(runs[r], [&](std::uint32_t c, std::uint32_t, double) { ++sizes[c]; });
    });
    for (std::size_t c = 0; c < count; ++c)
      first_[c + 1] = first_[c] + sizes[c];
    other_.resize(first_[count]);
    distance_.resize(first_[count]);
    in_slices(runs.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        visit(runs[r], [&](std::uint32_t c, std::uint32_t other, double distance) {
          // Sixteen bits of the distance, in 1 / 65536 of the reach, keep the
          // lists small; a distance too near a spacing to tell is measured again.
          const std::size_t slot = first_[c] + --sizes[c];
          other_[slot] = other;
          distance_[slot] = std::uint16_t(std::min(65535.0, std::floor(distance / reach_ * 65536)));
        });
    });
  }

  double reach() const { return reach_; }

  // What `thin` keeps at `spacing`, at most `reach`.
  std::vector<std::size_t> thin(double spacing) const
  {
    const std::size_t count = first_.size() - 1;
    std::vector<std::uint64_t> kept_flag(count / 64 + 1, 0); // a bit a candidate, for the cache
    std::vector<std::size_t> kept;
    const double limit = spacing / reach_ * 65536;
    const auto nearer = [&](std::size_t c, std::size_t slot) {
      const double at = distance_[slot];
      if (at + 1 < limit - 1e-6)
        return true;
      if (at > limit + 1e-6)
        return false;
      return norm(candidates_[other_[slot]].position - candidates_[c].position) < spacing;
    };
    for (std::size_t c = 0; c < count; ++c)
    {
      bool free = true;
      for (std::size_t slot = first_[c]; slot < first_[c + 1]; ++slot)
        if ((kept_flag[other_[slot] / 64] >> (other_[slot] % 64) & 1) && nearer(c, slot))
        {
          free = false;
          break;
        }
      if (free)
      {
        kept_flag[c / 64] |= std::uint64_t(1) << (c % 64);
        kept.push_back(c);
      }
    }
    return kept;
  }

private:
  const std::vector<Oriented_point>& candidates_;
  double reach_;
  std::vector<std::size_t> first_; // candidate c's list: [first_[c], first_[c + 1])
  std::vector<std::uint32_t> other_;
  std::vector<std::uint16_t> distance_;
};

// Greedy Poisson-disk thinning: keeps, in order, each candidate farther than
// `spacing` from every candidate kept before it.
inline std::vector<std::size_t> thin(const std::vector<Oriented_point>& candidates, double spacing)
{
  return Earlier_neighbours(candidates, spacing).thin(spacing);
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

// The cells of a fine grid over a shape's box that may hold a point of its
// shell; a draw in any other cell is refused without its field. Most of the
// box is far from the surface, where the field's value at a cell's centre
// rules the whole cell out: every field here has gradients at most a unit
// long and changes by at most `steepest` times the distance moved (the
// terrain, not a distance, by about 2.5), and the shell is where the value is
// below the half width times the gradient's length.
class Shell_cells
{
public:
  explicit Shell_cells(const Shape& shape)
      : origin_(shape.box_min), cell_(shell_half_width(shape))
  {
    const Vec3 extent = shape.box_max - shape.box_min;
    const double reach = shell_half_width(shape);
    for (int axis = 0; axis < 3; ++axis)
      cells_[axis] = std::max<std::int64_t>(
          1, std::int64_t(std::ceil((axis == 0 ? extent.x : axis == 1 ? extent.y : extent.z) / cell_)));
    near_.assign(std::size_t(cells_[0] * cells_[1] * cells_[2]), 0);
    // Blocks of cells first, each ruled out whole where it can be, the rest
    // split in eight, down to single cells.
    constexpr std::int64_t block = 8;
    std::vector<std::array<std::int64_t, 3>> blocks;
    for (std::int64_t i = 0; i < cells_[0]; i += block)
      for (std::int64_t j = 0; j < cells_[1]; j += block)
        for (std::int64_t k = 0; k < cells_[2]; k += block)
          blocks.push_back({i, j, k});
    in_slices(blocks.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b)
        mark(shape, reach, blocks[b], block);
    });
    // A bit a cell, to stay in cache.
    bits_.assign(near_.size() / 64 + 1, 0);
    for (std::size_t c = 0; c < near_.size(); ++c)
      bits_[c / 64] |= std::uint64_t(near_[c]) << (c % 64);
    std::vector<unsigned char>().swap(near_);
  }

  // Whether a draw at `p`, in the box, may fall in the shell.
  bool may_hold(const Vec3& p) const
  {
    const Vec3 d = p - origin_;
    const std::int64_t at[3] = {std::int64_t(d.x / cell_), std::int64_t(d.y / cell_),
                                std::int64_t(d.z / cell_)};
    for (int axis = 0; axis < 3; ++axis)
      if (at[axis] < 0 || at[axis] >= cells_[axis])
        return true; // on the box's far faces, rounding aside
    const std::size_t c = std::size_t((at[0] * cells_[1] + at[1]) * cells_[2] + at[2]);
    return bits_[c / 64] >> (c % 64) & 1;
  }

private:
  static constexpr double steepest = 4;

  void mark(const Shape& shape, double reach, std::array<std::int64_t, 3> from, std::int64_t size)
  {
    const std::int64_t i1 = std::min(from[0] + size, cells_[0]), j1 = std::min(from[1] + size, cells_[1]),
                       k1 = std::min(from[2] + size, cells_[2]);
    if (from[0] >= i1 || from[1] >= j1 || from[2] >= k1 ||
        !may_reach(shape, reach, from[0], i1, from[1], j1, from[2], k1))
      return;
    if (size == 1)
    {
      near_[std::size_t((from[0] * cells_[1] + from[1]) * cells_[2] + from[2])] = 1;
      return;
    }
    const std::int64_t half = size / 2;
    for (int octant = 0; octant < 8; ++octant)
      mark(shape, reach,
           {from[0] + (octant & 1) * half, from[1] + (octant >> 1 & 1) * half, from[2] + (octant >> 2) * half},
           half);
  }

  bool may_reach(const Shape& shape, double reach, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                 std::int64_t j1, std::int64_t k0, std::int64_t k1) const
  {
    const Vec3 low = origin_ + Vec3{i0 * cell_, j0 * cell_, k0 * cell_};
    const Vec3 high = origin_ + Vec3{i1 * cell_, j1 * cell_, k1 * cell_};
    const Vec3 centre = 0.5 * (low + high);
    const double half_diagonal = 0.5 * norm(high - low);
    // A tenth more, for rounding and for the cells' edges.
    return std::fabs(shape.field(centre).value) < 1.1 * (reach + steepest * half_diagonal);
  }

  Vec3 origin_;
  double cell_;
  std::int64_t cells_[3];
  std::vector<unsigned char> near_; // while the cells are found
  std::vector<std::uint64_t> bits_;
};

// Points drawn uniformly in a thin shell around the surface and projected
// onto it: `wanted` of them, uniform over the surface, with outward unit
// normals. `drawn` counts the draws in the box it took. `cells`, of the same
// shape, saves evaluating the field far from the surface; without it they
// are found anew.
inline std::vector<Oriented_point> shell_samples(const Shape& shape, std::size_t wanted,
                                                 Uniform& uniform, std::size_t& drawn,
                                                 const Shell_cells* cells = nullptr)
{
  std::optional<Shell_cells> own;
  if (!cells)
    cells = &own.emplace(shape);
  const Vec3 extent = shape.box_max - shape.box_min;
  const double shell = shell_half_width(shape);
  std::vector<Oriented_point> samples;
  drawn = 0;
  auto sampled = [&](const Vec3& p) -> std::optional<Oriented_point> {
    if (!cells->may_hold(p))
      return std::nullopt;
    const Field f = shape.field(p);
    if (std::fabs(f.value) >= shell * norm(f.gradient))
      return std::nullopt;
    const Oriented_point q = project(shape, p);
    if (shape.sampled && !shape.sampled(q.position))
      return std::nullopt;
    return q;
  };
  // One at a time for a few, as the scanners' samplers below ask.
  while (wanted - samples.size() < 64 && samples.size() < wanted)
  {
    ++drawn;
    const Vec3 p = shape.box_min + Vec3{uniform() * extent.x, uniform() * extent.y, uniform() * extent.z};
    if (const auto q = sampled(p))
      samples.push_back(*q);
  }
  // The draws are made in turn, in batches, and shared among threads for
  // the field's work; the samples are taken in the draws' order until there
  // are enough. A batch's draws past the last sample taken would be the
  // next call's: they are left to it by drawing the batch again from a copy
  // of the generator, only as far as that sample.
  std::vector<double> numbers;
  while (samples.size() < wanted)
  {
    const std::size_t missing = wanted - samples.size();
    const std::size_t size = std::min<std::size_t>(missing * 64, std::size_t(1) << 20);
    const Uniform before = uniform;
    numbers.resize(3 * size);
    uniform.fill(numbers.data(), numbers.size());
    // Each thread's samples, in the order of its draws.
    std::vector<std::vector<std::pair<std::size_t, Oriented_point>>> found;
    std::mutex found_lock;
    in_slices(size, [&](std::size_t begin, std::size_t end) {
      std::vector<std::pair<std::size_t, Oriented_point>> own;
      for (std::size_t d = begin; d < end; ++d)
        if (const auto q = sampled(shape.box_min + Vec3{numbers[3 * d] * extent.x,
                                                        numbers[3 * d + 1] * extent.y,
                                                        numbers[3 * d + 2] * extent.z}))
          own.emplace_back(d, *q);
      const std::lock_guard<std::mutex> hold(found_lock);
      found.push_back(std::move(own));
    });
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return !b.empty() && (a.empty() || a.front().first < b.front().first);
    });
    std::size_t used = size;
    for (const auto& slice : found)
      for (const auto& [d, q] : slice)
        if (samples.size() < wanted)
        {
          samples.push_back(q);
          used = d + 1;
        }
    if (samples.size() < wanted)
      used = size;
    drawn += used;
    if (used < size)
    {
      uniform = before;
      for (std::size_t d = 0; d < 3 * used; ++d)
        uniform();
    }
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
  // at least `count` points is then found by bisection, the candidates'
  // neighbours found once for all spacings below the first that keeps too
  // few (the first tried, on every shape here).
  const double area = extent.x * extent.y * extent.z * candidates.size() / drawn / (2 * shell);
  double low = 0.2 * std::sqrt(area / count), high = 2.0 * std::sqrt(area / count);
  std::optional<Earlier_neighbours> near;
  near.emplace(candidates, 0.5 * (low + high));
  auto thinned = [&](double spacing) {
    if (spacing > near->reach())
      near.emplace(candidates, spacing);
    return near->thin(spacing);
  };
  std::vector<std::size_t> kept = thinned(low);
  for (int round = 0; round < 30; ++round)
  {
    const double middle = 0.5 * (low + high);
    std::vector<std::size_t> trial = thinned(middle);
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
  const Shell_cells cells(shape);
  while (points.size() < count)
  {
    const Oriented_point candidate = shell_samples(shape, 1, uniform, drawn, &cells).front();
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
  const Shell_cells cells(shape);
  while (points.size() < count)
  {
    const Oriented_point candidate = shell_samples(shape, 1, uniform, drawn, &cells).front();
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

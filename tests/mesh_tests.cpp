// The meshes surfrecon writes, read back and checked with the library: triangles
// only, a valid, manifold and consistently oriented surface, closed but for a
// few boundary edges, the angle bound met, and close to the shape sampled.
// The mesher is seeded from the clock, so each check must hold for any seed.

#include "harness.h"
#include "surface/mesh_quality.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/OFF.h>
#include <CGAL/IO/read_xyz_points.h>
#include <CGAL/Point_with_normal_3.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/property_map.h>

#include <regex>
#include <tuple>

#include <sched.h>

using namespace harness;

namespace {

typedef CGAL::Epick Kernel;
typedef Kernel::Point_3 Point;
typedef CGAL::Surface_mesh<Point> Mesh;
namespace PMP = CGAL::Polygon_mesh_processing;

// The unit of the size and distance bounds, measured by the library.
double average_spacing(const std::string& xyz)
{
  std::vector<CGAL::Point_with_normal_3<Kernel>> points;
  std::istringstream in(xyz);
  EXPECT_TRUE(CGAL::IO::read_XYZ(in, std::back_inserter(points)));
  return CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
}

// The default distance bound, 0.375 times the average spacing.
double distance_bound(const std::string& xyz)
{
  return 0.375 * average_spacing(xyz);
}

// Reads the output as a polygon soup and checks, on the way to a surface
// mesh, what every output must be.
Mesh read_surface(const fs::path& path)
{
  std::vector<Point> points;
  std::vector<std::vector<std::size_t>> polygons;
  Mesh mesh;
  EXPECT_TRUE(CGAL::IO::read_OFF(path.string(), points, polygons)) << path;
  for (const auto& polygon : polygons)
    EXPECT_EQ(polygon.size(), 3u);
  // Manifold and consistently oriented: otherwise the soup is no mesh.
  EXPECT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(polygons));
  PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  EXPECT_TRUE(CGAL::is_valid_polygon_mesh(mesh));
  EXPECT_EQ(mesh.number_of_vertices(), points.size()) << "isolated vertices in the file";
  return mesh;
}

// The checks shared by every closed shape; `distance` gives a vertex's
// distance to the true surface.
void expect_good_surface(const Mesh& mesh, double bound,
                         const std::function<double(const Point&)>& distance, int euler_characteristic)
{
  ASSERT_GT(mesh.number_of_faces(), 100u);
  const std::size_t border = boundary_edges(mesh);
  EXPECT_LE(border, 4u) << "boundary edges";
  if (border == 0)
  {
    EXPECT_TRUE(PMP::is_outward_oriented(mesh));
    const long euler = static_cast<long>(mesh.number_of_vertices()) -
                       static_cast<long>(mesh.number_of_edges()) +
                       static_cast<long>(mesh.number_of_faces());
    EXPECT_EQ(euler, euler_characteristic);
  }
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-9);
  double farthest = 0;
  for (auto v : mesh.vertices())
    farthest = std::max(farthest, distance(mesh.point(v)));
  EXPECT_LE(farthest, bound);
}

struct Shape_case
{
  const char* name;
  std::function<std::string()> input;
  std::function<double(const Point&)> distance; // to the true surface
  int euler_characteristic;
  // How many distance bounds a vertex may be from the true surface. The
  // bound is the mesher's, against the fitted function; far from the origin
  // the fitted function itself strays further (up to 1.21 bounds over 46
  // clock seeds, against 0.8 for the same sphere at the origin), while
  // coordinates cut to six digits put vertices 12 bounds off.
  double bounds_allowed = 1.0;
};

void PrintTo(const Shape_case& shape, std::ostream* out) { *out << shape.name; }

class ClosedShape : public ::testing::TestWithParam<Shape_case>
{
};

TEST_P(ClosedShape, MeshIsClosedValidAndAccurate)
{
  Workdir dir;
  const std::string xyz = GetParam().input();
  dir.write_input(xyz);
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  expect_good_surface(read_surface(dir.output()), GetParam().bounds_allowed * distance_bound(xyz),
                      GetParam().distance, GetParam().euler_characteristic);
}

double distance_to_sphere(const Point& p, const Point& centre, double radius)
{
  return std::fabs(std::sqrt(CGAL::squared_distance(p, centre)) - radius);
}

const Point geo_centre(450000, 5400000, 300);

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClosedShape,
    ::testing::Values(
        Shape_case{"Sphere", [] { return sphere_points(2000); },
                   [](const Point& p) { return distance_to_sphere(p, CGAL::ORIGIN, 1); }, 2},
        Shape_case{"Torus", [] { return torus_points(3000); },
                   [](const Point& p) {
                     const auto torus = surface_sampler::torus({0, 0, 0}, 1, 0.4);
                     return std::fabs(torus.field({p.x(), p.y(), p.z()}).value);
                   },
                   0},
        // Far from the origin: coordinates need every digit a double has.
        Shape_case{"GeoReferencedSphere",
                   [] { return sphere_points(2000, 17, {450000, 5400000, 300}, 10); },
                   [](const Point& p) { return distance_to_sphere(p, geo_centre, 10); }, 2,
                   1.5}),
    [](const ::testing::TestParamInfo<Shape_case>& info) { return std::string(info.param.name); });

TEST(Output, OutwardOnTheSphere)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  ASSERT_EQ(dir.run().status, 0);
  const Mesh mesh = read_surface(dir.output());
  ASSERT_GT(mesh.number_of_faces(), 0u);
  for (auto f : mesh.faces())
  {
    const Kernel::Vector_3 normal = PMP::compute_face_normal(f, mesh);
    const Point corner = mesh.point(mesh.target(mesh.halfedge(f)));
    EXPECT_GT(normal * (corner - CGAL::ORIGIN), 0) << "facet facing inwards";
  }
}

TEST(Output, SecondRunReplacesTheFile)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  write_file(dir.output(), "an earlier mesh\n");
  for (int run_number = 0; run_number < 2; ++run_number)
  {
    const Outcome run = dir.run();
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string text = read_file(dir.output());
    EXPECT_EQ(text.rfind("OFF\n", 0), 0u);
    EXPECT_EQ(text.find("OFF", 1), std::string::npos) << "a second mesh appended";
    EXPECT_EQ(text.find("earlier"), std::string::npos);
    const Mesh mesh = read_surface(dir.output());
    EXPECT_GT(mesh.number_of_faces(), 100u);
    EXPECT_EQ(dir.files(), std::set<std::string>{output_name});
  }
}

// On 200 points of a sphere, the mesher's first points gave no facet at all
// under some seeds (these among them: the clock's, when the clock seeded
// the mesher), and an empty file was written as a success. Every seed must
// give the closed sphere.
TEST(Output, SparsePointsStillMeshUnderEverySeed)
{
  Workdir dir;
  dir.write_input(sphere_points(200));
  for (const char* seed : {"1699999992", "1699999996", "1699999990", "0"})
  {
    const Outcome run = dir.run({"--seed", seed});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.error, "");
    const Mesh mesh = read_surface(dir.output());
    EXPECT_GT(mesh.number_of_faces(), 50u) << seed;
    EXPECT_TRUE(CGAL::is_closed(mesh)) << seed;
    for (auto v : mesh.vertices())
      EXPECT_NEAR(std::sqrt((mesh.point(v) - CGAL::ORIGIN).squared_length()), 1, 0.1) << seed;
  }
}

// The sample cat is one closed surface of genus 0.
TEST(Output, SampleReconstructs)
{
  Workdir dir;
  fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_surface(dir.output());
  EXPECT_LE(boundary_edges(mesh), 4u);
  EXPECT_GT(mesh.number_of_vertices(), 1000u);
  EXPECT_GE(smallest_angle(mesh), 20.0 - 1e-9);
}

// The fixed run gives the same mesh under any clock, from its default seed.
// Its counts are pinned here: a change to the pipeline that moves them must
// be meant, and the counts regenerated with it.
TEST(Output, SampleUnderTheDefaultSeedIsStable)
{
  Workdir dir;
  fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_surface(dir.output());
  EXPECT_EQ(mesh.number_of_vertices(), 1516u);
  EXPECT_EQ(mesh.number_of_faces(), 3028u);
  EXPECT_EQ(boundary_edges(mesh), 0u);
}

// --- The facet bounds from the command line ---------------------------------

const std::string& sphere_2000()
{
  static const std::string xyz = sphere_points(2000);
  return xyz;
}

Mesh mesh_sphere_with(const std::vector<std::string>& bounds)
{
  Workdir dir;
  dir.write_input(sphere_2000());
  std::vector<std::string> arguments = bounds;
  arguments.insert(arguments.end(), {"-o", "mesh.off"});
  const Outcome run = dir.run(arguments);
  EXPECT_EQ(run.status, 0) << describe(run);
  return read_surface(dir.root() / "mesh.off");
}

// The smallest angle meets the bound and comes close to it: on the sample
// the mesher refines only what violates it. At 20 degrees a few corners of
// the cat need no refining (20.1 to 22.6 over 18 clock seeds); at 26 most do
// (26.0 to 26.4).
TEST(Bounds, SmallestAngleMeetsTheAngleBound)
{
  for (const auto& [angle, above] : {std::pair<const char*, double>{"20", 4.0}, {"26", 1.5}})
  {
    Workdir dir;
    fs::copy_file(fs::path(SOURCE_DIR) / "data" / "kitten.xyz", dir.input());
    const Outcome run = dir.run({"--angle", angle, "-o", "mesh.off"});
    ASSERT_EQ(run.status, 0) << describe(run);
    const Mesh mesh = read_surface(dir.root() / "mesh.off");
    ASSERT_GT(mesh.number_of_faces(), 1000u);
    const double smallest = smallest_angle(mesh);
    EXPECT_GE(smallest, std::stod(angle) - 1e-9);
    EXPECT_LT(smallest, std::stod(angle) + above);
  }
}

// The largest over the facets of `measure`, given a facet's three corners.
double largest_over_facets(const Mesh& mesh,
                           const std::function<double(const Point&, const Point&, const Point&)>& measure)
{
  double largest = 0;
  for (auto f : mesh.faces())
  {
    const auto h = mesh.halfedge(f);
    largest = std::max(largest, measure(mesh.point(mesh.source(h)), mesh.point(mesh.target(h)),
                                        mesh.point(mesh.target(mesh.next(h)))));
  }
  return largest;
}

// Where the size bound rules, no facet exceeds it, and the largest come near.
TEST(Bounds, NoFacetExceedsTheRadiusBound)
{
  const double spacing = average_spacing(sphere_2000());
  for (double radius : {1.5, 3.0})
  {
    std::ostringstream text;
    text << radius;
    const Mesh mesh = mesh_sphere_with({"--radius", text.str(), "--distance", "10"});
    const double largest =
        largest_over_facets(mesh, [](const Point& p, const Point& q, const Point& r) {
          return std::sqrt(CGAL::squared_radius(p, q, r));
        }) / spacing;
    EXPECT_LE(largest, radius);
    EXPECT_GT(largest, 0.7 * radius);
  }
}

// Where the distance bound rules, every facet's circumcentre lies within it
// of the sphere (the fitted function strays a little further), and the
// farthest come near it.
TEST(Bounds, MeshStaysWithinTheDistanceBound)
{
  const double spacing = average_spacing(sphere_2000());
  for (double distance : {0.5, 1.0})
  {
    std::ostringstream text;
    text << distance;
    const Mesh mesh = mesh_sphere_with({"--distance", text.str(), "--radius", "100"});
    const double farthest =
        largest_over_facets(mesh, [](const Point& p, const Point& q, const Point& r) {
          return distance_to_sphere(CGAL::circumcenter(p, q, r), CGAL::ORIGIN, 1);
        }) / spacing;
    EXPECT_LE(farthest, distance + 0.3);
    EXPECT_GT(farthest, 0.5 * distance);
  }
}

// A sphere with a thin disc through its equator, like a ringed planet: where
// disc and sphere meet, a mesher free to leave non-manifold edges and
// vertices does so on every seed. The mesh must stay a closed manifold.
TEST(Bounds, RingedSphereStaysManifold)
{
  using namespace surface_sampler;
  std::vector<Oriented_point> points;
  for (const Oriented_point& p : sample(sphere({0, 0, 0}, 1), 1000, 7))
    if (std::pow(p.position.x / 2.5, 2) + std::pow(p.position.y / 2.5, 2) +
            std::pow(p.position.z / 0.04, 2) >= 1)
      points.push_back(p);
  // A sphere's points, squashed: the disc's rim gets the most of them.
  for (const Oriented_point& p : sample(sphere({0, 0, 0}, 1), 2000, 8))
  {
    const Vec3 q{2.5 * p.position.x, 2.5 * p.position.y, 0.04 * p.position.z};
    const Vec3 n{p.normal.x / 2.5, p.normal.y / 2.5, p.normal.z / 0.04};
    if (dot(q, q) > 1)
      points.push_back({q, (1.0 / norm(n)) * n});
  }
  Workdir dir;
  dir.write_input(to_xyz(points));
  const Outcome run = dir.run();
  ASSERT_EQ(run.status, 0) << describe(run);
  const Mesh mesh = read_surface(dir.output());
  EXPECT_GT(mesh.number_of_faces(), 1000u);
  EXPECT_EQ(boundary_edges(mesh), 0u);
}


// Spheres apart from each other, as objects on a turntable: each is meshed,
// closed, and the summary counts them. The mesher's own search starts from
// one place and finds only the object nearest it.
struct Objects_case
{
  const char* name;
  std::vector<std::pair<surface_sampler::Vec3, double>> spheres; // centre, radius
};

void PrintTo(const Objects_case& c, std::ostream* out) { *out << c.name; }

class SeparateObjects : public ::testing::TestWithParam<Objects_case>
{
};

TEST_P(SeparateObjects, EachIsMeshed)
{
  using namespace surface_sampler;
  const auto& spheres = GetParam().spheres;
  std::vector<Oriented_point> points;
  for (std::size_t i = 0; i < spheres.size(); ++i)
    for (const Oriented_point& p : sample(sphere(spheres[i].first, spheres[i].second), 2000, 7 + i))
      points.push_back(p);
  Workdir dir;
  dir.write_input(to_xyz(points));
  const Outcome run = dir.run({"--verbose"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::string parts = std::to_string(spheres.size()) + " parts, seed ";
  EXPECT_NE(run.error.find(" boundary edges, " + parts), std::string::npos) << run.error;

  Mesh mesh = read_surface(dir.output());
  EXPECT_TRUE(CGAL::is_closed(mesh));
  auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:component").first;
  EXPECT_EQ(PMP::connected_components(mesh, component), spheres.size());
  // Every vertex lies on one of the spheres, and every sphere has its share.
  std::vector<std::size_t> vertices_on(spheres.size(), 0);
  for (auto v : mesh.vertices())
  {
    double nearest = 1e300;
    std::size_t on = 0;
    for (std::size_t i = 0; i < spheres.size(); ++i)
    {
      const Vec3& c = spheres[i].first;
      const double off = distance_to_sphere(mesh.point(v), Point(c.x, c.y, c.z), spheres[i].second);
      if (off < nearest)
        std::tie(nearest, on) = std::make_tuple(off, i);
    }
    EXPECT_LE(nearest, 0.05 * spheres[on].second);
    ++vertices_on[on];
  }
  for (std::size_t i = 0; i < spheres.size(); ++i)
    EXPECT_GE(vertices_on[i], 40u) << "sphere " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Apart, SeparateObjects,
    ::testing::Values(Objects_case{"TwoSpheres", {{{0, 0, 0}, 1}, {{10, 0, 0}, 1}}},
                      Objects_case{"ThreeOfTwoSizes",
                                   {{{0, 0, 0}, 1}, {{4, 0, 0}, 0.5}, {{0, 5, 3}, 0.5}}}),
    [](const ::testing::TestParamInfo<Objects_case>& info) { return std::string(info.param.name); });

// Separate objects of different sizes and densities, their points drawn at
// random: each comes out one closed piece facing out of itself, whatever
// the clock. The library's conversion turned every piece by the one highest
// facet, so that some came out inside out on most clocks; and a sparse
// object beside a dense one was taken for an open scan and meshed in
// shreds.
struct Solid
{
  enum Kind { ball, box } kind;
  surface_sampler::Vec3 centre, size; // a ball's radius is size.x
  std::size_t points;

  double volume() const
  {
    return kind == ball ? 4 * M_PI / 3 * std::pow(size.x, 3) : size.x * size.y * size.z;
  }
};

struct Solids_case
{
  const char* name;
  std::vector<Solid> solids;
  std::vector<std::string> arguments;
};

void PrintTo(const Solids_case& c, std::ostream* out) { *out << c.name; }

class FacingOfSolids : public ::testing::TestWithParam<Solids_case>
{
};

TEST_P(FacingOfSolids, EachPieceIsClosedAndFacesOut)
{
  using namespace surface_sampler;
  const Solids_case& param = GetParam();
  std::vector<Oriented_point> points;
  for (std::size_t i = 0; i < param.solids.size(); ++i)
  {
    const Solid& solid = param.solids[i];
    const auto drawn = solid.kind == Solid::ball
                           ? uneven_sample(sphere(solid.centre, solid.size.x), solid.points, 11 + i, 1)
                           : random_box(solid.centre, solid.size, solid.points, 11 + i);
    points.insert(points.end(), drawn.begin(), drawn.end());
  }
  const bool estimating = std::find(param.arguments.begin(), param.arguments.end(),
                                    "--estimate-normals") != param.arguments.end();
  std::string xyz;
  for (const std::string& line : split_lines(to_xyz(points)))
  {
    // Positions only, where the normals are to be estimated.
    std::istringstream values(line);
    double x, y, z;
    values >> x >> y >> z;
    xyz += estimating ? std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n"
                      : line + "\n";
  }
  // The seeds the clocks 2024-01-01 00:00:01 and 00:00:02, 2024-02-01
  // 00:00:03 and 2024-07-01 00:00:04 gave, when the clock seeded the mesher.
  for (const char* seed : {"1704067201", "1704067202", "1706745603", "1719792004"})
  {
    SCOPED_TRACE(std::string("seed ") + seed);
    Workdir dir;
    dir.write_input(xyz);
    Options options;
    options.arguments = param.arguments;
    options.arguments.insert(options.arguments.end(), {"--seed", seed});
    const Outcome run = dir.run(options);
    ASSERT_EQ(run.status, 0) << describe(run);
    Mesh mesh = read_surface(dir.output());
    EXPECT_TRUE(CGAL::is_closed(mesh));
    auto piece = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:piece").first;
    const std::size_t pieces = PMP::connected_components(mesh, piece);
    ASSERT_EQ(pieces, param.solids.size());
    // Each piece's signed volume, and the solid its first facet lies nearest.
    std::vector<double> volume(pieces, 0);
    std::vector<std::size_t> solid_of(pieces, param.solids.size());
    for (auto f : mesh.faces())
    {
      const auto h = mesh.halfedge(f);
      const Point &a = mesh.point(mesh.source(h)), &b = mesh.point(mesh.target(h)),
                  &c = mesh.point(mesh.target(mesh.next(h)));
      volume[piece[f]] += CGAL::determinant(a - CGAL::ORIGIN, b - CGAL::ORIGIN, c - CGAL::ORIGIN) / 6;
      if (solid_of[piece[f]] < param.solids.size())
        continue;
      double nearest = 1e300;
      for (std::size_t s = 0; s < param.solids.size(); ++s)
      {
        const Vec3& o = param.solids[s].centre;
        const double d = CGAL::squared_distance(a, Point(o.x, o.y, o.z));
        if (d < nearest)
          std::tie(nearest, solid_of[piece[f]]) = std::make_tuple(d, s);
      }
    }
    // And each is meshed at its own density: a sparse object gets no more
    // vertices than it has points, however dense the other.
    std::vector<std::size_t> vertices(pieces, 0);
    for (auto v : mesh.vertices())
      if (!mesh.is_isolated(v))
        ++vertices[piece[mesh.face(mesh.halfedge(v))]];
    std::vector<int> pieces_of(param.solids.size(), 0);
    for (std::size_t p = 0; p < pieces; ++p)
    {
      const Solid& solid = param.solids[solid_of[p]];
      ++pieces_of[solid_of[p]];
      EXPECT_GT(volume[p], 0.7 * solid.volume()) << "solid " << solid_of[p];
      EXPECT_LT(volume[p], 1.4 * solid.volume()) << "solid " << solid_of[p];
      EXPECT_LE(vertices[p], solid.points) << "solid " << solid_of[p];
    }
    for (std::size_t s = 0; s < param.solids.size(); ++s)
      EXPECT_EQ(pieces_of[s], 1) << "solid " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Apart, FacingOfSolids,
    ::testing::Values(
        Solids_case{"BallAndBox",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 4000},
                     {Solid::box, {3, 0, 0}, {1.5, 1, 0.8}, 4000}},
                    {}},
        Solids_case{"BallAndFourSmallOnes",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 8000},
                     {Solid::ball, {4, 0, 0}, {0.2, 0, 0}, 400},
                     {Solid::ball, {-4, 0, 0}, {0.2, 0, 0}, 400},
                     {Solid::ball, {0, 4, 0}, {0.2, 0, 0}, 400},
                     {Solid::ball, {0, 0, 4}, {0.2, 0, 0}, 400}},
                    {}},
        Solids_case{"DenseBallBesideSparseBox",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 8000},
                     {Solid::box, {3, 0, 0}, {1.5, 1, 0.8}, 400}},
                    {}},
        Solids_case{"DenseBallBesideSparseBall",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 8000},
                     {Solid::ball, {2.3, 0, 0}, {0.5, 0, 0}, 500}},
                    {}},
        Solids_case{"SparseBallFarFromADenseOne",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 8000},
                     {Solid::ball, {5, 0, 0}, {1, 0, 0}, 300}},
                    {}},
        // The mesher's first search finds the big ball alone; the small one,
        // a twentieth of the points, is found by the rounds that follow.
        Solids_case{"SmallDenseBallTheFirstSearchMisses",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 8000},
                     {Solid::ball, {4, 0, 0}, {0.15, 0, 0}, 400}},
                    {}},
        // Seeds on the thin box as far apart as the ball's find no sign
        // change on their dual edges, which pass through it and out again.
        Solids_case{"ThinBoxTheFirstSeedsMiss",
                    {{Solid::ball, {0, 0, 0}, {1.5, 0, 0}, 4000},
                     {Solid::box, {3, 3, -2}, {1.2, 0.3, 0.6}, 500}},
                    {}},
        Solids_case{"BallAndBoxEstimated",
                    {{Solid::ball, {0, 0, 0}, {1, 0, 0}, 4000},
                     {Solid::box, {3, 0, 0}, {1.5, 1, 0.8}, 4000}},
                    {"--estimate-normals"}}),
    [](const ::testing::TestParamInfo<Solids_case>& info) { return std::string(info.param.name); });

// A random sample of a sphere whose Poisson system, once its near copies
// are merged, has no solution, with estimated normals as with exact ones:
// refused as a solve that stopped converging, where merging its nearest
// pairs too leaves points that solve.
class SingularSolve : public ::testing::TestWithParam<bool>
{
};

TEST_P(SingularSolve, RandomSphereMeshesClosed)
{
  const bool with_normals = GetParam();
  std::string xyz;
  for (const std::string& line :
       split_lines(read_file(fs::path(SOURCE_DIR) / "tests" / "data" / "sphere_3000_singular_solve.xyz")))
    // On the unit sphere a point's outward normal is its position.
    xyz += with_normals ? line + " " + line + "\n" : line + "\n";
  Workdir dir;
  dir.write_input(xyz);
  Options options;
  options.arguments = {"--verbose"};
  if (!with_normals)
    options.arguments.push_back("--estimate-normals");
  const Outcome run = dir.run(options);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.error.find(", 0 boundary edges, 1 part, seed 0\n"), std::string::npos) << run.error;
  EXPECT_TRUE(CGAL::is_closed(read_surface(dir.output())));
}

INSTANTIATE_TEST_SUITE_P(Sample, SingularSolve, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FileNormals" : "EstimatedNormals");
                         });

// Every point of a 20-point sphere written 7 times: the mesher's first
// search never found the surface, and asked on without end. The copies are
// merged as the file is read, so the run ends within seconds with the mesh
// of the points once each.
TEST(Stalled, RepeatedPointsMeshAsThePointsOnce)
{
  const std::string once = sphere_points(20);
  std::string repeated;
  for (int i = 0; i < 7; ++i)
    repeated += once;
  Workdir dir;
  dir.write_input(repeated);
  Options options;
  options.time_limit = 20;
  options.arguments = {"--verbose"};
  const Outcome run = dir.run(options);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_LT(run.seconds, 10);
  EXPECT_NE(run.error.find("140 points, 120 repeated ones merged"), std::string::npos) << run.error;
  const Mesh mesh = read_surface(dir.output());
  EXPECT_TRUE(CGAL::is_closed(mesh));
  EXPECT_GT(mesh.number_of_faces(), 20u);
}

// --- Threads -----------------------------------------------------------------

// A run traced for the threads it starts: strace logs each clone call, of
// any thread of it, in the file `trace`.
struct Threads_case
{
  const char* name;
  std::vector<std::string> arguments;
  // Dense enough that every parallel stage starts threads: the neighbour
  // searches, and at 40,000 the solve's product too (over 50,000 unknowns).
  std::size_t points;
  bool starts_threads; // where the run may use more than one processor
};

void PrintTo(const Threads_case& c, std::ostream* out) { *out << c.name; }

class Threads : public ::testing::TestWithParam<Threads_case>
{
};

TEST_P(Threads, StartedAsAskedAndTheMeshMeetsItsBounds)
{
  Workdir dir;
  const std::string xyz = sphere_points(GetParam().points);
  dir.write_input(xyz);
  Options traced;
  traced.arguments = GetParam().arguments;
  traced.through = {"strace", "-f", "-qq", "-o", (dir.root() / "trace").string(), "-e", "trace=clone,clone3"};
  const Outcome run = dir.run(traced);
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  const std::string trace = read_file(dir.root() / "trace");
  cpu_set_t processors;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
  if (!GetParam().starts_threads)
    EXPECT_EQ(trace, "") << "threads were started";
  else if (CPU_COUNT(&processors) > 1)
    EXPECT_NE(trace.find("CLONE_THREAD"), std::string::npos) << "no thread was started: " << trace;
  expect_good_surface(read_surface(dir.output()), distance_bound(xyz),
                      [](const Point& p) { return distance_to_sphere(p, CGAL::ORIGIN, 1); }, 2);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Threads,
    ::testing::Values(Threads_case{"One", {"--threads", "1"}, 40000, false},
                      Threads_case{"Two", {"--threads", "2"}, 2000, true},
                      Threads_case{"EveryProcessorByDefault", {}, 40000, true}),
    [](const ::testing::TestParamInfo<Threads_case>& info) { return std::string(info.param.name); });

} // namespace

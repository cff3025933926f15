// Colours: read from PLY and text columns, carried to the mesh's vertices
// from the points near each, and written where the format holds them.

#include "harness.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh/IO/PLY.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

using namespace harness;

namespace {

typedef std::array<int, 3> Rgb;
const Rgb red{200, 30, 30}, blue{30, 30, 200};

struct Coloured_point
{
  double x, y, z, nx, ny, nz;
  Rgb colour;
};

// A unit sphere drawn at random, its top half red and its bottom half blue.
std::vector<Coloured_point> two_coloured_sphere(std::size_t count, unsigned seed)
{
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<Coloured_point> points;
  while (points.size() < count)
  {
    const double x = normal(random), y = normal(random), z = normal(random);
    const double length = std::sqrt(x * x + y * y + z * z);
    if (length < 1e-9)
      continue;
    points.push_back({x / length, y / length, z / length, x / length, y / length, z / length,
                      z > 0 ? red : blue});
  }
  return points;
}

// A slab `thickness` thick, its top face red and every other face blue,
// drawn at random over its area.
std::vector<Coloured_point> two_coloured_slab(std::size_t count, double thickness, unsigned seed)
{
  const double half = 1, t = thickness / 2;
  struct Face
  {
    int axis; // 0, 1, 2 for x, y, z
    double side;
    double area;
  };
  const std::vector<Face> faces = {{2, 1, 4}, {2, -1, 4}, {0, 1, 4 * t}, {0, -1, 4 * t},
                                   {1, 1, 4 * t}, {1, -1, 4 * t}};
  double total = 0;
  for (const Face& f : faces)
    total += f.area;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1, 1), pick(0, total);
  std::vector<Coloured_point> points;
  while (points.size() < count)
  {
    double at = pick(random);
    std::size_t f = 0;
    while (f + 1 < faces.size() && at > faces[f].area)
      at -= faces[f++].area;
    std::array<double, 3> p{half * unit(random), half * unit(random), t * unit(random)}, n{0, 0, 0};
    const int axis = faces[f].axis;
    p[std::size_t(axis)] = faces[f].side * (axis == 2 ? t : half);
    n[std::size_t(axis)] = faces[f].side;
    points.push_back({p[0], p[1], p[2], n[0], n[1], n[2], axis == 2 && faces[f].side > 0 ? red : blue});
  }
  return points;
}

std::string as_text(const std::vector<Coloured_point>& points)
{
  std::ostringstream out;
  out.precision(9);
  for (const Coloured_point& p : points)
    out << p.x << ' ' << p.y << ' ' << p.z << ' ' << p.nx << ' ' << p.ny << ' ' << p.nz << ' '
        << p.colour[0] << ' ' << p.colour[1] << ' ' << p.colour[2] << '\n';
  return out.str();
}

// As a binary PLY whose colour properties are of `type`: uchar as they
// are, ushort scaled to 0..65535, float to 0..1.
std::string as_ply(const std::vector<Coloured_point>& points, const std::string& type)
{
  std::ostringstream out;
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << points.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
         "property float nz\nproperty "
      << type << " red\nproperty " << type << " green\nproperty " << type << " blue\nend_header\n";
  const auto put = [&](auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
  for (const Coloured_point& p : points)
  {
    for (double v : {p.x, p.y, p.z, p.nx, p.ny, p.nz})
      put(float(v));
    for (int c : p.colour)
      if (type == "uchar")
        put(std::uint8_t(c));
      else if (type == "ushort")
        put(std::uint16_t(c * 257));
      else
        put(float(c / 255.0));
  }
  return out.str();
}

struct Coloured_vertex
{
  double x, y, z;
  Rgb colour;
};

// The vertices of a mesh file the program wrote, with their colours: COFF
// and OBJ by their lines, PLY through the library's reader; none where the
// file has no colours.
std::vector<Coloured_vertex> coloured_vertices(const fs::path& path)
{
  std::vector<Coloured_vertex> vertices;
  const std::string extension = path.extension().string();
  if (extension == ".ply")
  {
    CGAL::Surface_mesh<CGAL::Epick::Point_3> mesh;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(CGAL::IO::read_PLY(in, mesh)) << path;
    const auto colours =
        mesh.property_map<CGAL::Surface_mesh<CGAL::Epick::Point_3>::Vertex_index, CGAL::IO::Color>("v:color");
    if (!colours.second)
      return vertices;
    for (auto v : mesh.vertices())
    {
      const auto& p = mesh.point(v);
      const CGAL::IO::Color c = colours.first[v];
      vertices.push_back({p.x(), p.y(), p.z(), {c.red(), c.green(), c.blue()}});
    }
    return vertices;
  }
  std::istringstream in(read_file(path));
  std::string word;
  if (extension == ".off")
  {
    in >> word;
    if (word != "COFF")
      return vertices;
    std::size_t count = 0, faces = 0, edges = 0;
    in >> count >> faces >> edges;
    for (std::size_t i = 0; i < count; ++i)
    {
      Coloured_vertex v;
      in >> v.x >> v.y >> v.z >> v.colour[0] >> v.colour[1] >> v.colour[2];
      vertices.push_back(v);
    }
    return vertices;
  }
  for (std::string line; std::getline(in, line);)
  {
    std::istringstream words(line);
    Coloured_vertex v;
    std::array<double, 3> channel;
    if (words >> word && word == "v" && words >> v.x >> v.y >> v.z >> channel[0] >> channel[1] >> channel[2])
    {
      for (std::size_t c = 0; c < 3; ++c)
        v.colour[c] = int(std::lround(channel[c] * 255));
      vertices.push_back(v);
    }
  }
  return vertices;
}

// How far a colour is from another, the largest difference of a channel.
int difference(const Rgb& a, const Rgb& b)
{
  int most = 0;
  for (std::size_t c = 0; c < 3; ++c)
    most = std::max(most, std::abs(a[c] - b[c]));
  return most;
}

// The sphere's spacing: the points cover 4 pi, each about spacing squared.
double sphere_spacing(std::size_t count) { return std::sqrt(4 * M_PI / double(count)); }

struct Written
{
  const char* name;
  std::string input_name;
  std::function<std::string(const std::vector<Coloured_point>&)> input;
  std::string output_name;
};

void PrintTo(const Written& w, std::ostream* out) { *out << w.name; }

class ColouredSphere : public ::testing::TestWithParam<Written>
{
};

// Each half's vertices come out in its colour; only near the border, within
// two spacings, do the two mix.
TEST_P(ColouredSphere, EachHalfInItsColour)
{
  const std::size_t count = 6000;
  Workdir dir;
  write_file(dir.root() / GetParam().input_name, GetParam().input(two_coloured_sphere(count, 7)));
  const Outcome run = dir.run({GetParam().input_name, "-o", GetParam().output_name, "--verbose"});
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_NE(run.error.find(" points with colours"), std::string::npos) << run.error;
  const std::vector<Coloured_vertex> vertices = coloured_vertices(dir.root() / GetParam().output_name);
  ASSERT_GT(vertices.size(), 100u);
  const double border = 2 * sphere_spacing(count);
  std::size_t wrong = 0;
  for (const Coloured_vertex& v : vertices)
  {
    if (std::fabs(v.z) <= border)
      continue;
    const Rgb& expected = v.z > 0 ? red : blue;
    // Points of one colour average to it exactly: any difference is a
    // channel read or scaled wrong.
    wrong += difference(v.colour, expected) != 0;
  }
  EXPECT_EQ(wrong, 0u) << "of " << vertices.size() << " vertices";
  for (const Coloured_vertex& v : vertices)
    EXPECT_TRUE(difference(v.colour, red) <= 2 || difference(v.colour, blue) <= 2 || std::fabs(v.z) <= border)
        << "a mixed colour at z = " << v.z;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ColouredSphere,
    ::testing::Values(Written{"TextToCoff", "scan.xyz", as_text, "mesh.off"},
                      Written{"TextToObj", "scan.xyz", as_text, "mesh.obj"},
                      Written{"TextToPly", "scan.xyz", as_text, "mesh.ply"},
                      Written{"PlyOfBytes", "scan.ply", [](const auto& p) { return as_ply(p, "uchar"); }, "mesh.off"},
                      Written{"PlyOfShorts", "scan.ply", [](const auto& p) { return as_ply(p, "ushort"); },
                              "mesh.off"},
                      Written{"PlyOfFloats", "scan.ply", [](const auto& p) { return as_ply(p, "float"); },
                              "mesh.ply"}),
    [](const ::testing::TestParamInfo<Written>& info) { return std::string(info.param.name); });

// A wall about one spacing thick, red above and blue below: the points of
// the far face lie within the reach of each vertex, and must lend it no
// colour. (Without the test of facing, nearly every vertex mixes the two.)
TEST(Colours, NoBleedingThroughAThinWall)
{
  const std::size_t count = 12000;
  const double thickness = 0.028;
  Workdir dir;
  write_file(dir.root() / "slab.xyz", as_text(two_coloured_slab(count, thickness, 3)));
  const Outcome run = dir.run({"slab.xyz", "-o", "mesh.off"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::vector<Coloured_vertex> vertices = coloured_vertices(dir.root() / "mesh.off");
  ASSERT_GT(vertices.size(), 100u);
  std::size_t top = 0, counted = 0, bled = 0;
  for (const Coloured_vertex& v : vertices)
  {
    // The faces, away from the rim where the sides' blue meets the top, and
    // from the odd vertex the mesh has inside the wall, which is on
    // neither face.
    if (std::fabs(v.x) > 0.8 || std::fabs(v.y) > 0.8 || std::fabs(v.z) < thickness / 4)
      continue;
    top += v.z > 0;
    ++counted;
    bled += difference(v.colour, v.z > 0 ? red : blue) > 2;
  }
  EXPECT_GT(top, counted / 3);
  EXPECT_LE(bled, counted / 10) << "of " << counted << " vertices";
}

// A scan without colours writes the files it always has; STL, which holds
// no colour, is written without them.
TEST(Colours, OnlyWhereTheScanAndTheFormatHaveThem)
{
  Workdir dir;
  std::string plain;
  for (const Coloured_point& p : two_coloured_sphere(3000, 5))
    plain += std::to_string(p.x) + ' ' + std::to_string(p.y) + ' ' + std::to_string(p.z) + ' ' +
             std::to_string(p.nx) + ' ' + std::to_string(p.ny) + ' ' + std::to_string(p.nz) + '\n';
  write_file(dir.root() / "plain.xyz", plain);
  write_file(dir.root() / "coloured.xyz", as_text(two_coloured_sphere(3000, 5)));
  for (const std::string& output : {"plain.off", "plain.obj", "plain.ply"})
  {
    const Outcome run = dir.run({"plain.xyz", "-o", output, "--verbose"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.error.find("colour"), std::string::npos) << run.error;
    EXPECT_TRUE(coloured_vertices(dir.root() / output).empty()) << output;
  }
  EXPECT_EQ(read_file(dir.root() / "plain.off").rfind("OFF\n", 0), 0u);
  const Outcome stl = dir.run({"coloured.xyz", "-o", "coloured.stl"});
  ASSERT_EQ(stl.status, 0) << describe(stl);
  EXPECT_GT(fs::file_size(dir.root() / "coloured.stl"), 84u);
}

} // namespace

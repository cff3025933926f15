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
#include <map>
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

// How many of the sphere's vertices off the border of its halves are not
// in their half's colour, and how many are, above and below.
struct Halves
{
  std::size_t wrong = 0, top = 0, bottom = 0;
};

Halves halves_of(const std::vector<Coloured_vertex>& vertices, std::size_t count, const Rgb& top,
                 const Rgb& bottom)
{
  const double border = 2 * sphere_spacing(count);
  Halves halves;
  for (const Coloured_vertex& v : vertices)
  {
    if (std::fabs(v.z) <= border)
      continue;
    (v.z > 0 ? halves.top : halves.bottom) += 1;
    // Points of one colour average to it exactly.
    halves.wrong += difference(v.colour, v.z > 0 ? top : bottom) != 0;
  }
  return halves;
}

// --- Colour scales by declared type -------------------------------------

// A PLY whose channels each have their own type: the values the top half
// and the bottom half hold, as an ascii PLY writes them, and what they read
// as. Each channel's scale is its type's (8-bit as it is, 16-bit from 0 to
// 65535, reals from 0 to 1, clamped), whatever the values or the other
// channels' types.
struct Declared_colour
{
  const char* name;
  std::array<const char*, 3> types; // of red, green and blue
  std::array<const char*, 3> top, bottom;
  Rgb top_read, bottom_read;
};

void PrintTo(const Declared_colour& c, std::ostream* out) { *out << c.name; }

std::string ascii_ply(const std::vector<Coloured_point>& points, const Declared_colour& colour)
{
  std::ostringstream out;
  out.precision(9);
  out << "ply\nformat ascii 1.0\nelement vertex " << points.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
         "property float nz\n";
  const char* channels[] = {"red", "green", "blue"};
  for (std::size_t c = 0; c < 3; ++c)
    out << "property " << colour.types[c] << ' ' << channels[c] << '\n';
  out << "end_header\n";
  for (const Coloured_point& p : points)
  {
    const auto& values = p.colour == red ? colour.top : colour.bottom;
    out << p.x << ' ' << p.y << ' ' << p.z << ' ' << p.nx << ' ' << p.ny << ' ' << p.nz << ' ' << values[0]
        << ' ' << values[1] << ' ' << values[2] << '\n';
  }
  return out.str();
}

class DeclaredColour : public ::testing::TestWithParam<Declared_colour>
{
};

TEST_P(DeclaredColour, EachChannelOnItsTypesScale)
{
  const std::size_t count = 6000;
  Workdir dir;
  write_file(dir.root() / "scan.ply", ascii_ply(two_coloured_sphere(count, 7), GetParam()));
  const Outcome run = dir.run({"scan.ply", "-o", "mesh.ply"});
  ASSERT_EQ(run.status, 0) << describe(run);
  const std::vector<Coloured_vertex> vertices = coloured_vertices(dir.root() / "mesh.ply");
  ASSERT_GT(vertices.size(), 100u);
  const Halves halves = halves_of(vertices, count, GetParam().top_read, GetParam().bottom_read);
  EXPECT_GT(halves.top, vertices.size() / 4);
  EXPECT_GT(halves.bottom, vertices.size() / 4);
  EXPECT_EQ(halves.wrong, 0u) << "of " << vertices.size() << " vertices";
}

INSTANTIATE_TEST_SUITE_P(
    Ply, DeclaredColour,
    ::testing::Values(
        // 0.5 and 200 in one float channel: 200 is past the top of the
        // reals, not a value of another scale. 1 is the top itself.
        Declared_colour{"RealsOfOneScale", {"float", "float", "float"}, {"0.5", "0", "1"},
                        {"200", "0.25", "1.5"}, {128, 0, 255}, {255, 64, 255}},
        Declared_colour{"MixedTypes", {"uchar", "ushort", "float"}, {"200", "51400", "0.5"},
                        {"30", "7710", "1"}, {200, 200, 128}, {30, 30, 255}},
        Declared_colour{"SignedAndWideTypes", {"char", "short", "double"}, {"-5", "-100", "-0.5"},
                        {"100", "32767", "0.998"}, {0, 0, 0}, {100, 127, 254}}),
    [](const ::testing::TestParamInfo<Declared_colour>& info) { return std::string(info.param.name); });

// --- Text columns by name -------------------------------------------------

// The sphere's text lines with the columns `order` names ("x y z i r g b"),
// separated by `separator`: an intensity of 77 and an alpha of 255, whole
// numbers that pass for a colour's.
std::string text_line(const Coloured_point& p, const std::string& order, char separator = ' ')
{
  std::ostringstream out;
  out.precision(9);
  std::istringstream names(order);
  bool first = true;
  for (std::string name; names >> name; first = false)
  {
    if (!first)
      out << separator;
    const std::map<std::string, double> values = {
        {"x", p.x},  {"y", p.y},  {"z", p.z},  {"nx", p.nx},           {"ny", p.ny},
        {"nz", p.nz}, {"r", p.colour[0]}, {"g", p.colour[1]}, {"b", p.colour[2]}, {"i", 77}, {"a", 255}};
    out << values.at(name);
  }
  return out.str();
}

// Colours that reach both ends of the 8-bit range.
const Rgb bright{255, 0, 128}, dark{0, 255, 30};

struct Text_case
{
  const char* name;
  std::string header;                                               // the file's first lines, or none
  std::function<std::string(const Coloured_point&, std::size_t)> line; // the point's line, by its index
  std::vector<std::string> options;                                 // after the input's name
  std::string error = "";   // the one line of a refusal, after "cannot read file scan.xyz: "; none: meshed
  bool coloured = true;     // where meshed
};

void PrintTo(const Text_case& c, std::ostream* out) { *out << c.name; }

std::function<std::string(const Coloured_point&, std::size_t)> columns(const std::string& order,
                                                                       char separator = ' ')
{
  return [=](const Coloured_point& p, std::size_t) { return text_line(p, order, separator); };
}

// Columns `order`, with the red of the point at `index` written as `red`.
std::function<std::string(const Coloured_point&, std::size_t)> with_red(const std::string& order, std::size_t index,
                                                                        const std::string& red)
{
  return [=](const Coloured_point& p, std::size_t i) {
    Coloured_point written = p;
    written.colour[0] = 1000;
    std::string line = text_line(written, order);
    if (i == index)
      line.replace(line.find("1000"), 4, red);
    else
      line.replace(line.find("1000"), 4, std::to_string(p.colour[0]));
    return line;
  };
}

// Columns `order`, the colour written as reals from 0 to 1, as some exports
// write it.
std::function<std::string(const Coloured_point&, std::size_t)> real_colours(const std::string& order)
{
  return [=](const Coloured_point& p, std::size_t) {
    std::ostringstream out;
    out.precision(9);
    out << text_line(p, order.substr(0, order.find(" r g b")));
    for (int c = 0; c < 3; ++c)
      out << ' ' << p.colour[std::size_t(c)] / 255.0;
    return out.str();
  };
}

class TextColumns : public ::testing::TestWithParam<Text_case>
{
};

TEST_P(TextColumns, ReadByTheirNames)
{
  const std::size_t count = 6000;
  std::vector<Coloured_point> points = two_coloured_sphere(count, 11);
  for (Coloured_point& p : points)
    p.colour = p.colour == red ? bright : dark;
  std::string text = GetParam().header;
  for (std::size_t i = 0; i < points.size(); ++i)
    text += GetParam().line(points[i], i) + "\n";
  Workdir dir;
  write_file(dir.root() / "scan.xyz", text);
  std::vector<std::string> arguments = {"scan.xyz", "-o", "mesh.ply"};
  arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
  const Outcome run = dir.run(arguments);
  if (!GetParam().error.empty())
  {
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.error, "Error: cannot read file scan.xyz: " + GetParam().error + "\n");
    EXPECT_EQ(dir.files(), std::set<std::string>{"scan.xyz"});
    return;
  }
  ASSERT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.error, "");
  const std::vector<Coloured_vertex> vertices = coloured_vertices(dir.root() / "mesh.ply");
  if (!GetParam().coloured)
  {
    EXPECT_TRUE(vertices.empty());
    return;
  }
  ASSERT_GT(vertices.size(), 100u);
  const Halves halves = halves_of(vertices, count, bright, dark);
  EXPECT_GT(halves.top, vertices.size() / 4);
  EXPECT_GT(halves.bottom, vertices.size() / 4);
  EXPECT_EQ(halves.wrong, 0u) << "of " << vertices.size() << " vertices";
}

const std::string unnamed = " values, and no header line names its columns; name them with --columns, as --columns ";

INSTANTIATE_TEST_SUITE_P(
    Text, TextColumns,
    ::testing::Values(
        // Headers as exporters write them: CloudCompare's, commas and all;
        // lower case without the slashes; PDAL's quoted names; a count
        // after the header, never used.
        Text_case{"CloudCompareHeader", "//X,Y,Z,R,G,B,Nx,Ny,Nz\n", columns("x y z r g b nx ny nz", ',')},
        Text_case{"HeaderWithIntensity", "x y z nx ny nz intensity r g b\n", columns("x y z nx ny nz i r g b")},
        Text_case{"QuotedHeader", "\"X\",\"Y\",\"Z\",\"Intensity\",\"Red\",\"Green\",\"Blue\",\"NormalX\","
                                  "\"NormalY\",\"NormalZ\"\n",
                  columns("x y z i r g b nx ny nz", ',')},
        Text_case{"HeaderThenCount", "//X Y Z Nx Ny Nz R G B\n6000\n", columns("x y z nx ny nz r g b")},
        Text_case{"HeaderWithoutColour", "x y z nx ny nz\n", columns("x y z nx ny nz"), {}, "", false},
        // --columns for a file without a header, or one whose header is wrong.
        Text_case{"SevenColumnsNamed", "", columns("x y z i r g b"), {"--columns", "x,y,z,i,r,g,b", "--estimate-normals"}},
        Text_case{"SkippedTwice", "", columns("x y z nx ny nz i a r g b"), {"--columns", "X,Y,Z,Nx,Ny,Nz,i,_,R,G,B"}},
        Text_case{"ColumnsOverTheHeader", "//X Y Z Nx Ny Nz R G B\n", columns("x y z r g b nx ny nz"),
                  {"--columns", "x,y,z,r,g,b,nx,ny,nz"}},
        // Counts the values cannot tell apart: x y z i r g b or x y z r g b a.
        Text_case{"SevenColumnsUnnamed", "", columns("x y z i r g b"), {}, "line 1 holds 7" + unnamed + "x,y,z,i,r,g,b"},
        Text_case{"EightColumnsUnnamed", "", columns("x y z nx ny nz i a"), {},
                  "line 1 holds 8" + unnamed + "x,y,z,i,r,g,b,_"},
        Text_case{"TenColumnsUnnamed", "", columns("x y z nx ny nz r g b a"), {},
                  "line 1 holds 10" + unnamed + "x,y,z,i,r,g,b,_,_,_"},
        // Nine columns whose last three are no colour: refused, not dropped
        // unsaid; skipped where --columns says so.
        Text_case{"NineColumnsOfRealColour", "", real_colours("x y z nx ny nz r g b"), {},
                  "columns 7 to 9 hold no colour on every line (text colours are whole numbers from 0 to "
                  "255); name the columns with --columns: x,y,z,nx,ny,nz,_,_,_ skips the last three"},
        Text_case{"NineColumnsSkipped", "", real_colours("x y z nx ny nz r g b"),
                  {"--columns", "x,y,z,nx,ny,nz,_,_,_"}, "", false},
        // Text colours are whole numbers from 0 to 255.
        Text_case{"ColourPastItsTop", "x y z nx ny nz r g b\n", with_red("x y z nx ny nz r g b", 4, "256"), {},
                  "line 6 holds 256 in a colour column; text colours are whole numbers from 0 to 255"},
        Text_case{"ColourBelowZero", "", with_red("x y z r g b nx ny nz", 0, "-1"), {"--columns", "x,y,z,r,g,b,nx,ny,nz"},
                  "line 1 holds -1 in a colour column; text colours are whole numbers from 0 to 255"},
        Text_case{"ColourOfReals", "x y z nx ny nz r g b\n", with_red("x y z nx ny nz r g b", 0, "0.5"), {},
                  "line 2 holds 0.5 in a colour column; text colours are whole numbers from 0 to 255"},
        // Names that do not fit the file.
        Text_case{"FewerColumnsThanNamed", "", columns("x y z nx ny nz r g b"), {"--columns", "x,y,z,r,g,b"},
                  "line 1 is not 6 values, one for each column --columns names"},
        Text_case{"MoreColumnsThanTheHeader", "x y z r g b\n", columns("x y z nx ny nz r g b"), {},
                  "line 2 is not 6 values, one for each column its header names"},
        Text_case{"HeaderNamesYTwice", "//X,Y,Y,Z\n", columns("x y z nx", ','), {},
                  "its header, line 1, names y twice; name the columns with --columns"},
        Text_case{"HeaderWithoutZ", "x y nx ny nz r g b\n", columns("x y nx ny nz r g b"), {},
                  "its header, line 1, must name x, y and z; name the columns with --columns"}),
    [](const ::testing::TestParamInfo<Text_case>& info) { return std::string(info.param.name); });

// A --columns the run cannot use is refused before any work, in one line.
struct Bad_columns
{
  const char* name;
  std::string input;
  std::string value;
  std::string error;
};

void PrintTo(const Bad_columns& c, std::ostream* out) { *out << c.name; }

class BadColumns : public ::testing::TestWithParam<Bad_columns>
{
};

TEST_P(BadColumns, RefusedInOneLine)
{
  Workdir dir;
  write_file(dir.root() / GetParam().input, "1 2 3 0 0 1\n");
  const Outcome run = dir.run({GetParam().input, "--columns", GetParam().value});
  EXPECT_EQ(run.status, 2) << describe(run);
  EXPECT_EQ(run.error, "Error: " + GetParam().error + "\n");
  EXPECT_EQ(dir.files(), std::set<std::string>{GetParam().input});
}

const std::string names_taken =
    "--columns takes x, y, z, nx, ny, nz, r, g, b, and i, a or _ for a column to skip, separated by commas (got ";

INSTANTIATE_TEST_SUITE_P(
    Options, BadColumns,
    ::testing::Values(
        Bad_columns{"UnknownName", "scan.xyz", "x,y,z,w", names_taken + "\"w\" in x,y,z,w)"},
        Bad_columns{"Nothing", "scan.xyz", "", names_taken + "nothing)"},
        Bad_columns{"EmptyName", "scan.xyz", "x,y,,z", names_taken + "\"\" in x,y,,z)"},
        Bad_columns{"Repeated", "scan.xyz", "x,y,z,i,z", "--columns names z twice (got x,y,z,i,z)"},
        Bad_columns{"RepeatedInAnotherCase", "scan.xyz", "x,y,z,r,g,b,R", "--columns names r twice (got x,y,z,r,g,b,R)"},
        Bad_columns{"NoZ", "scan.xyz", "x,y,nx,ny,nz", "--columns must name x, y and z (got x,y,nx,ny,nz)"},
        Bad_columns{"HalfANormal", "scan.xyz", "x,y,z,nx,ny", "--columns must name all of nx, ny and nz, or none (got x,y,z,nx,ny)"},
        Bad_columns{"HalfAColour", "scan.xyz", "x,y,z,i,r,g", "--columns must name all of r, g and b, or none (got x,y,z,i,r,g)"},
        Bad_columns{"OneChannel", "scan.xyz", "x,y,z,b", "--columns must name all of r, g and b, or none (got x,y,z,b)"},
        Bad_columns{"NotText", "scan.ply", "x,y,z", "--columns names the columns of a text file (.xyz or .pwn); scan.ply is not one"}),
    [](const ::testing::TestParamInfo<Bad_columns>& info) { return std::string(info.param.name); });

// A wall about one spacing thick, red above and blue below: the points of
// the far face lie within the reach of each vertex, and must lend it no
// colour. (Without the test of facing, nearly every vertex mixes the two.)
// Under each mesher's seed: over seeds 0 to 49, 1% to 6% of the vertices
// (seed 1 the most) take a colour off by more than 2, and 45% to 51% lie on
// top; the bounds are 10% and a third. Thinned to cells wider than the wall,
// its two faces are averaged apart and keep their colours (2% to 3.5% off
// over seeds 0 to 7); averaged together, no mesh of the wall is found.
TEST(Colours, NoBleedingThroughAThinWall)
{
  const std::size_t count = 12000;
  const double thickness = 0.028;
  Workdir dir;
  write_file(dir.root() / "slab.xyz", as_text(two_coloured_slab(count, thickness, 3)));
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"--seed", "0"}, {"--seed", "1"}, {"--fit-points", "3000"}})
  {
    SCOPED_TRACE(options[0] + " " + options[1]);
    const Outcome run = dir.run({"slab.xyz", "-o", "mesh.off", options[0], options[1]});
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::vector<Coloured_vertex> vertices = coloured_vertices(dir.root() / "mesh.off");
    ASSERT_GT(vertices.size(), 100u);
    std::size_t top = 0, counted = 0, bled = 0;
    for (const Coloured_vertex& v : vertices)
    {
      // The faces, away from the rim where the sides' blue meets the top,
      // and from the odd vertex the mesh has inside the wall, which is on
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

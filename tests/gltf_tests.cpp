// glTF and GLB from the command line: each file is whole on its own, valid
// for the Khronos validator, and holds the mesh the other formats hold from
// the same seed, where it was, with its normals and colours.

#include "harness.h"
#include "mesh_files.h"

#include <tiny_gltf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace harness;

namespace {

// The validator's report on a file: its status (0 for no error) and lines.
struct Validation
{
  int status = -1;
  std::string report;
};

Validation validate(const fs::path& file)
{
  const std::string command = "node " + quoted(std::string(BINARY_DIR) + "/gltf/validate.js") + " " +
                              quoted(file.string()) + " 2>&1";
  Validation validation;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe)
    return validation;
  char block[4096];
  for (std::size_t read; (read = std::fread(block, 1, sizeof block, pipe.get())) > 0;)
    validation.report.append(block, read);
  const int status = pclose(pipe.release());
  validation.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return validation;
}

// The sphere's points with a colour each: red above the equator, blue below.
std::string coloured(const std::string& xyz)
{
  std::string text;
  for (const std::string& line : split_lines(xyz))
  {
    std::istringstream values(line);
    double x, y, z;
    values >> x >> y >> z;
    text += line + (z > 0 ? " 200 10 10\n" : " 10 10 200\n");
  }
  return text;
}

// The `index`th element of an accessor of floats, as the file holds it.
std::array<double, 3> element(const tinygltf::Model& model, int accessor_index, std::size_t index)
{
  const tinygltf::Accessor& accessor = model.accessors.at(std::size_t(accessor_index));
  const tinygltf::BufferView& view = model.bufferViews.at(std::size_t(accessor.bufferView));
  const std::vector<unsigned char>& data = model.buffers.at(std::size_t(view.buffer)).data;
  const std::size_t stride = view.byteStride ? view.byteStride : 3 * sizeof(float);
  float values[3];
  std::memcpy(values, data.data() + view.byteOffset + accessor.byteOffset + index * stride, sizeof values);
  return {values[0], values[1], values[2]};
}

struct Gltf_case
{
  const char* name;
  std::string extension;
  bool colours;
  surface_sampler::Vec3 centre; // of the sphere the points sample
};

void PrintTo(const Gltf_case& c, std::ostream* out) { *out << c.name; }

class Gltf : public ::testing::TestWithParam<Gltf_case>
{
};

// The file is valid, names no other, and holds the OFF's mesh from the same
// seed: its vertices where the OFF has them (32-bit floats, placed by the
// node's translation), its faces, a unit normal on each vertex, and the
// scan's colours (linear in the file, as glTF's are) where it has them.
TEST_P(Gltf, ValidWholeAndTheMeshTheOtherFormatsHold)
{
  const Gltf_case& param = GetParam();
  Workdir dir;
  const std::string points = sphere_points(2000, 17, param.centre, 10);
  dir.write_input(param.colours ? coloured(points) : points);
  const std::string name = "mesh." + param.extension;
  const Outcome run = dir.run({"-o", name, "--verbose"});
  ASSERT_EQ(run.status, 0) << describe(run);
  ASSERT_EQ(dir.run({"-o", "mesh.off"}).status, 0);
  EXPECT_EQ(dir.files(), (std::set<std::string>{name, "mesh.off"}));

  const Validation validation = validate(dir.root() / name);
  EXPECT_EQ(validation.status, 0) << validation.report;
  EXPECT_EQ(validation.report.rfind("errors 0 ", 0), 0u) << validation.report;

  const bool binary = param.extension == "glb" || param.extension == "GLB";
  const std::string bytes = read_file(dir.root() / name);
  if (binary)
    EXPECT_EQ(bytes.substr(0, 4), "glTF");
  else
    EXPECT_NE(bytes.find("\"uri\":\"data:application/octet-stream;base64,"), std::string::npos);

  tinygltf::Model model;
  tinygltf::TinyGLTF loader;
  std::string error, warning;
  const bool loaded = binary
                          ? loader.LoadBinaryFromFile(&model, &error, &warning, (dir.root() / name).string())
                          : loader.LoadASCIIFromFile(&model, &error, &warning, (dir.root() / name).string());
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(model.meshes.size(), 1u);
  ASSERT_EQ(model.nodes.size(), 1u);
  const tinygltf::Primitive& triangles = model.meshes[0].primitives.at(0);
  EXPECT_EQ(triangles.mode, TINYGLTF_MODE_TRIANGLES);
  EXPECT_EQ(triangles.attributes.count("COLOR_0"), param.colours ? 1u : 0u);
  ASSERT_EQ(triangles.attributes.count("NORMAL"), 1u);

  const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "mesh.off");
  const int positions = triangles.attributes.at("POSITION");
  ASSERT_EQ(model.accessors.at(std::size_t(positions)).count, mesh.number_of_vertices());
  EXPECT_EQ(model.accessors.at(std::size_t(triangles.indices)).count, 3 * mesh.number_of_faces());
  EXPECT_NE(run.error.find("summary: " + std::to_string(mesh.number_of_vertices()) + " vertices, " +
                           std::to_string(mesh.number_of_faces()) + " faces"),
            std::string::npos)
      << run.error;
  std::vector<double> translation = model.nodes[0].translation;
  translation.resize(3, 0);
  std::size_t i = 0;
  for (auto v : mesh.vertices())
  {
    const std::array<double, 3> at = element(model, positions, i);
    const std::array<double, 3> normal = element(model, triangles.attributes.at("NORMAL"), i);
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(at[std::size_t(c)] + translation[std::size_t(c)], mesh.point(v)[c], 1e-4)
          << "vertex " << i;
    ASSERT_NEAR(std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]), 1, 1e-5);
    // Out of the sphere, as its facets face.
    const double outwards = (mesh.point(v)[0] - param.centre.x) * normal[0] +
                            (mesh.point(v)[1] - param.centre.y) * normal[1] +
                            (mesh.point(v)[2] - param.centre.z) * normal[2];
    ASSERT_GT(outwards, 0.9 * 10) << "vertex " << i;
    if (param.colours)
    {
      // sRGB 200 and 10 are 0.578 and 0.003 linear; near the equator a
      // vertex mixes the two.
      const std::array<double, 3> colour = element(model, triangles.attributes.at("COLOR_0"), i);
      const double z = mesh.point(v)[2] - param.centre.z;
      if (std::fabs(z) > 2)
      {
        const std::array<double, 3> expected =
            z > 0 ? std::array<double, 3>{0.578, 0.003, 0.003} : std::array<double, 3>{0.003, 0.003, 0.578};
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(colour[std::size_t(c)], expected[std::size_t(c)], 0.002) << "vertex " << i;
      }
    }
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Gltf,
    ::testing::Values(Gltf_case{"Glb", "glb", false, {0, 0, 0}},
                      Gltf_case{"GltfColoured", "gltf", true, {0, 0, 0}},
                      Gltf_case{"GlbColoured", "GLB", true, {0, 0, 0}},
                      // A state-plane place, which 32-bit floats resolve only to
                      // half a unit: the node's translation keeps it.
                      Gltf_case{"GltfGeoreferenced", "gltf", false, {450000, 5400000, 300}}),
    [](const ::testing::TestParamInfo<Gltf_case>& info) { return std::string(info.param.name); });

// The validator finds what is wrong: a file cut short is refused with an
// error, so that its 0 errors above mean something.
TEST(Gltf, ValidatorRefusesAFileCutShort)
{
  Workdir dir;
  dir.write_input(sphere_points(2000));
  ASSERT_EQ(dir.run({"-o", "mesh.glb"}).status, 0);
  const std::string bytes = read_file(dir.root() / "mesh.glb");
  write_file(dir.root() / "cut.glb", bytes.substr(0, bytes.size() - 8));
  const Validation validation = validate(dir.root() / "cut.glb");
  EXPECT_EQ(validation.status, 1) << validation.report;
  EXPECT_EQ(validation.report.rfind("errors 0 ", 0), std::string::npos) << validation.report;
}

} // namespace

#include "io/mesh_formats.h"

#include <CGAL/IO/Polyhedron_iostream.h>
#include <CGAL/Polygon_mesh_processing/compute_normal.h>
#include <CGAL/IO/io.h>
#include <CGAL/boost/graph/IO/OBJ.h>
#include <CGAL/boost/graph/IO/OFF.h>
#include <CGAL/boost/graph/IO/PLY.h>
#include <CGAL/boost/graph/IO/STL.h>

#include <boost/property_map/property_map.hpp>

#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace {

// A vertex's colour, for the library's writers, from the colours listed in
// the mesh's vertex order.
class Vertex_colours
{
public:
  typedef Polyhedron::Vertex_const_handle key_type;
  typedef CGAL::IO::Color value_type;
  typedef value_type reference;
  typedef boost::readable_property_map_tag category;

  Vertex_colours() = default; // the library's writers make one before taking ours
  Vertex_colours(const Polyhedron& mesh, const std::vector<Colour>& colours)
      : numbers_(std::make_shared<Vertex_numbers>(vertex_numbers(mesh))), colours_(&colours)
  {
  }
  friend value_type get(const Vertex_colours& map, key_type v)
  {
    const Colour& c = (*map.colours_)[map.numbers_->at(&*v)];
    return CGAL::IO::Color(c[0], c[1], c[2]);
  }

private:
  std::shared_ptr<const Vertex_numbers> numbers_; // shared by the copies the writers make
  const std::vector<Colour>* colours_ = nullptr;
};

// OBJ with a colour on each vertex line, "v x y z r g b" with the channels
// from 0 to 1, as MeshLab and most readers take it: the library's OBJ
// writer has no colours.
bool write_coloured_obj(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours)
{
  const Vertex_numbers number = vertex_numbers(mesh);
  std::size_t i = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++i)
  {
    char channels[64];
    std::snprintf(channels, sizeof channels, " %.6g %.6g %.6g\n", colours[i][0] / 255.0,
                  colours[i][1] / 255.0, colours[i][2] / 255.0);
    out << "v " << v->point() << channels;
  }
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    out << 'f';
    auto around = f->facet_begin();
    do
      out << ' ' << number.at(&*around->vertex()) + 1; // OBJ counts from 1
    while (++around != f->facet_begin());
    out << '\n';
  }
  return bool(out);
}

// glTF holds its vertices as 32-bit floats, which resolve a georeferenced
// coordinate (a state-plane 4e6) only to a quarter of its unit. The
// vertices are written from the middle of the mesh's box, and that middle,
// a double in the JSON, is the translation of the mesh's node: a viewer
// places the mesh where it was, to the precision of the mesh's own size.
std::array<double, 3> middle_of(const Polyhedron& mesh)
{
  if (mesh.size_of_vertices() == 0)
    return {0, 0, 0};
  const CGAL::Bbox_3 box = CGAL::bbox_3(mesh.points_begin(), mesh.points_end());
  return {(box.xmin() + box.xmax()) / 2, (box.ymin() + box.ymax()) / 2, (box.zmin() + box.zmax()) / 2};
}

// glTF's vertex colours are linear; a scan's are sRGB, as a camera records
// them. Written linear, a viewer shows the scan's own colours.
float linear_of_srgb(std::uint8_t channel)
{
  const double c = channel / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// One attribute or the indices, appended to the model's single buffer: a
// view of its bytes and an accessor of `count` elements.
template <typename Value>
int add_accessor(tinygltf::Model& model, const std::vector<Value>& values, int component_type, int type,
                 std::size_t count, int target)
{
  std::vector<unsigned char>& data = model.buffers[0].data;
  tinygltf::BufferView view;
  view.buffer = 0;
  view.byteOffset = data.size(); // every value is 4 bytes: aligned as glTF asks
  view.byteLength = values.size() * sizeof(Value);
  view.target = target;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(values.data());
  data.insert(data.end(), bytes, bytes + view.byteLength);
  model.bufferViews.push_back(view);
  tinygltf::Accessor accessor;
  accessor.bufferView = int(model.bufferViews.size() - 1);
  accessor.componentType = component_type;
  accessor.type = type;
  accessor.count = count;
  model.accessors.push_back(accessor);
  return int(model.accessors.size() - 1);
}

// Each vertex's position about the mesh's middle, its unit normal and its
// linear colour, as glTF's attributes hold them, and the positions' box.
struct Gltf_vertices
{
  std::vector<float> positions, normals, linear_colours;
  std::vector<double> lowest = std::vector<double>(3, HUGE_VAL), highest = std::vector<double>(3, -HUGE_VAL);
};
Gltf_vertices gltf_vertices(const Polyhedron& mesh, const std::vector<Colour>& colours,
                            const std::array<double, 3>& middle)
{
  std::map<Polyhedron::Vertex_const_handle, Vector> normal_of; // looked up only, never walked
  CGAL::Polygon_mesh_processing::compute_vertex_normals(mesh, boost::make_assoc_property_map(normal_of));
  Gltf_vertices made;
  made.positions.reserve(3 * mesh.size_of_vertices());
  made.normals.reserve(3 * mesh.size_of_vertices());
  std::size_t i = 0;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v, ++i)
  {
    const Vector normal = normal_of.count(v) ? normal_of[v] : Vector(0, 0, 0);
    // Unit length in floats, as glTF requires of a normal; a vertex of
    // no facet has none, and is given one all the same.
    std::array<float, 3> n{float(normal.x()), float(normal.y()), float(normal.z())};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0))
      n = {0, 0, 1};
    for (std::size_t c = 0; c < 3; ++c)
    {
      const float position = float(v->point()[int(c)] - middle[c]);
      made.positions.push_back(position);
      made.lowest[c] = std::min(made.lowest[c], double(position));
      made.highest[c] = std::max(made.highest[c], double(position));
      made.normals.push_back(length > 0 ? n[c] / length : n[c]);
      if (!colours.empty())
        made.linear_colours.push_back(linear_of_srgb(colours[i][c]));
    }
  }
  return made;
}

// glTF 2.0 through tinygltf: one mesh of one triangle list, with its
// vertices' normals (the library's, from the facets around each vertex)
// and, where the scan has them, colours; a material that is not metal and
// shows both sides, since an open scan's mesh is seen from either. A .gltf
// holds its buffer as a data URI, so that it is one file, as a .glb is.
bool write_gltf(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours, bool binary)
{
  tinygltf::Model model;
  model.asset.version = "2.0";
  model.asset.generator = "surfrecon " SURFRECON_VERSION;
  tinygltf::Scene scene;
  tinygltf::Node node;
  const std::array<double, 3> middle = middle_of(mesh);
  node.translation.assign(middle.begin(), middle.end());
  // A mesh of no facets (the module's write_mesh may be given one) is a
  // node of no mesh: glTF has no empty mesh.
  if (mesh.size_of_facets() > 0)
  {
    model.buffers.emplace_back();
    const Vertex_numbers number = vertex_numbers(mesh);
    const Gltf_vertices attributes = gltf_vertices(mesh, colours, middle);
    std::vector<std::uint32_t> indices;
    indices.reserve(3 * mesh.size_of_facets());
    for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
    {
      auto around = f->facet_begin();
      do
        indices.push_back(std::uint32_t(number.at(&*around->vertex())));
      while (++around != f->facet_begin());
    }

    tinygltf::Primitive triangles;
    triangles.mode = TINYGLTF_MODE_TRIANGLES;
    const std::size_t vertices = mesh.size_of_vertices();
    const int position_accessor = add_accessor(model, attributes.positions, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                               TINYGLTF_TYPE_VEC3, vertices, TINYGLTF_TARGET_ARRAY_BUFFER);
    model.accessors[std::size_t(position_accessor)].minValues = attributes.lowest;
    model.accessors[std::size_t(position_accessor)].maxValues = attributes.highest;
    triangles.attributes["POSITION"] = position_accessor;
    triangles.attributes["NORMAL"] = add_accessor(model, attributes.normals, TINYGLTF_COMPONENT_TYPE_FLOAT,
                                                  TINYGLTF_TYPE_VEC3, vertices, TINYGLTF_TARGET_ARRAY_BUFFER);
    if (!colours.empty())
      triangles.attributes["COLOR_0"] =
          add_accessor(model, attributes.linear_colours, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, vertices,
                       TINYGLTF_TARGET_ARRAY_BUFFER);
    triangles.indices = add_accessor(model, indices, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                                     TINYGLTF_TYPE_SCALAR, indices.size(),
                                     TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    tinygltf::Material material;
    material.pbrMetallicRoughness.metallicFactor = 0;
    material.pbrMetallicRoughness.roughnessFactor = 1;
    material.doubleSided = true;
    model.materials.push_back(material);
    triangles.material = 0;
    tinygltf::Mesh surface;
    surface.primitives.push_back(triangles);
    model.meshes.push_back(surface);
    node.mesh = 0;
  }
  model.nodes.push_back(node);
  scene.nodes.push_back(0);
  model.scenes.push_back(scene);
  model.defaultScene = 0;
  return tinygltf::TinyGLTF().WriteGltfSceneToStream(&model, out, false, binary) && bool(out);
}

} // namespace

bool write_formatted(std::ostream& out, const Polyhedron& mesh, const std::vector<Colour>& colours,
                     Format format)
{
  const int precision = std::numeric_limits<double>::max_digits10;
  out.precision(precision);
  const bool coloured = !colours.empty();
  switch (format)
  {
  case Format::off:
    if (coloured)
      return CGAL::IO::write_OFF(out, mesh,
                                 CGAL::parameters::vertex_color_map(Vertex_colours(mesh, colours))
                                     .stream_precision(precision));
    return bool(out << mesh);
  case Format::ply:
    CGAL::IO::set_mode(out, CGAL::IO::BINARY);
    if (coloured)
      return CGAL::IO::write_PLY(out, mesh,
                                 CGAL::parameters::vertex_color_map(Vertex_colours(mesh, colours)));
    return CGAL::IO::write_PLY(out, mesh);
  case Format::obj:
    if (coloured)
      return write_coloured_obj(out, mesh, colours);
    return CGAL::IO::write_OBJ(out, mesh);
  case Format::stl:
    CGAL::IO::set_mode(out, CGAL::IO::BINARY);
    return CGAL::IO::write_STL(out, mesh);
  case Format::gltf:
  case Format::glb:
    return write_gltf(out, mesh, colours, format == Format::glb);
  case Format::xyz:
  case Format::las:
  case Format::laz:
    break;
  }
  return false;
}

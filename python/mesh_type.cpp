/*
 * Moves triangle meshes between CGAL's polyhedron, the numpy arrays a Mesh holds, Open3D and mesh
 * files. mesh_arrays() copies a run's polyhedron and measures into arrays, while make_mesh() takes
 * a caller's arrays and checks their kind and shape. Whether the faces name existing vertices is
 * checked later, by the summary and by write_mesh_file(), before either builds a polyhedron from
 * the arrays. Normals, densities and distances exist only for a mesh that came from a run,
 * directly or by trimming, so code that uses them tests for None first. bind_mesh_type() puts all
 * this on the Python class.
 */
#include "mesh_type.h"

#include "arrays.h"
#include "argument_lines.h"
#include "io/colour_channels.h"
#include "surface/colour.h"
#include "keywords.h"
#include "core/messages.h"
#include "run.h"
#include "io/write.h"

#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>

#include <pybind11/stl.h>

#include <cmath>
#include <cstring>

using argument_lines::with_argument_lines;

// The measures and colours must be in the polyhedron's own vertex order, one for each vertex, as
// rows are matched by number alone.
Mesh mesh_arrays(const Polyhedron& polyhedron, const std::vector<Colour>& colours, const Vertex_measures& measures)
{
  const std::size_t n = polyhedron.size_of_vertices(), m = polyhedron.size_of_facets();
  // The last index is what has to fit: 2147483648 vertices pass, since their last index is
  // 2147483647, and one more is refused. The test for n > 0 keeps n - 1 from wrapping round on an
  // empty mesh. It has to come before the faces are narrowed to int32 below.
  if (n > 0 && std::int64_t(n - 1) > last_vertex_index)
    throw Run_error("the mesh of " + points_given + " has " + std::to_string(n) +
                  " vertices, more than int32 faces index (" + std::to_string(last_vertex_index + 1) +
                  "); mesh it coarser (a larger radius and distance) or in tiles (python3 -m surfrecon.tiles)");
  py::array_t<double> vertices = rows_array<double>(py::ssize_t(n), 3), normals = rows_array<double>(py::ssize_t(n), 3);
  py::array_t<std::int32_t> faces = rows_array<std::int32_t>(py::ssize_t(m), 3);
  py::array_t<double> densities = rows_array<double>(py::ssize_t(n)), distances = rows_array<double>(py::ssize_t(n));
  auto v = vertices.mutable_unchecked<2>();
  auto normal = normals.mutable_unchecked<2>();
  auto density = densities.mutable_unchecked<1>();
  auto distance = distances.mutable_unchecked<1>();
  // These numbers must agree with the order in which the loop below writes the rows, or the faces
  // would name the wrong vertices.
  const Vertex_numbers index = vertex_numbers(polyhedron);
  py::ssize_t i = 0;
  for (auto vertex = polyhedron.vertices_begin(); vertex != polyhedron.vertices_end(); ++vertex, ++i)
  {
    for (int c = 0; c < 3; ++c)
    {
      v(i, c) = vertex->point()[c];
      normal(i, c) = measures.normals[std::size_t(i)][c];
    }
    density(i) = measures.densities[std::size_t(i)];
    distance(i) = measures.distances[std::size_t(i)];
  }
  auto f = faces.mutable_unchecked<2>();
  py::ssize_t j = 0;
  for (auto facet = polyhedron.facets_begin(); facet != polyhedron.facets_end(); ++facet, ++j)
  {
    // Takes three corners and no more, so each facet has to be a triangle. Walking around the
    // facet keeps the order of its corners, and with it the side the face is seen from.
    auto around = facet->facet_begin();
    for (int c = 0; c < 3; ++c, ++around)
      f(j, c) = std::int32_t(index.at(&*around->vertex()));
  }
  // No colours become None and not an empty array, which is how the other functions here tell an
  // uncoloured mesh. The spacing, summary and seconds are left for mesh_of() to fill in.
  Mesh mesh{vertices, faces, colours.empty() ? py::object(py::none()) : py::object(colour_array(colours))};
  mesh.normals = normals;
  mesh.densities = densities;
  mesh.distances = distances;
  return mesh;
}


namespace {

// The summary's figures of a mesh given as arrays, by the run's own
// measures: its faces as a surface, where two fans that share only a
// vertex (as trimming leaves them) are each a fan of their own.
Mesh_measures summary_of_arrays(const Mesh& mesh)
{
  const py::array_t<double> vertices = mesh.vertices;
  const py::array_t<std::int32_t> faces = mesh.faces;
  // Comes first because the polygon soup functions use the indices to reach into the points
  // unchecked.
  if (const auto problem = vertex_missing(vertices, faces))
    throw Run_error("cannot summarise the mesh: " + *problem);
  const auto v = vertices.unchecked<2>();
  const auto f = faces.unchecked<2>();
  std::vector<Point> points;
  points.reserve(std::size_t(v.shape(0)));
  for (py::ssize_t i = 0; i < v.shape(0); ++i)
    points.emplace_back(v(i, 0), v(i, 1), v(i, 2));
  std::vector<std::array<std::size_t, 3>> triangles(std::size_t(f.shape(0)));
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
  {
    for (int c = 0; c < 3; ++c)
      triangles[std::size_t(j)][std::size_t(c)] = std::size_t(f(j, c));
    const auto& t = triangles[std::size_t(j)];
    // A face such as (4, 4, 7) has an edge from a vertex to itself, which no polyhedron can hold.
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0])
      throw Run_error("cannot summarise the mesh: face " + std::to_string(j) + " names a vertex twice");
  }
  Polyhedron polyhedron;
  namespace PMP = CGAL::Polygon_mesh_processing;
  // Turns neighbouring faces the same way and duplicates points where the surface is not a
  // manifold, so that the next call gets a soup it can build. The list of points may grow here,
  // which is why the vertex count is later taken from the array.
  PMP::orient_polygon_soup(points, triangles);
  PMP::polygon_soup_to_polygon_mesh(points, triangles, polyhedron);
  // The smallest angle, the boundary edges and the parts stay those of the surface as split; only
  // the two counts below are replaced.
  Mesh_measures summary = measure_mesh(polyhedron);
  // Counted as given: a vertex split between fans, or on no face, is one.
  summary.vertices = std::size_t(v.shape(0));
  summary.faces = std::size_t(f.shape(0));
  return summary;
}

// Colours must have a row for each vertex and are stored as uint8 whatever type they came in. The
// measures are not set, which marks the mesh as made from arrays.
Mesh make_mesh(py::handle vertices, py::handle faces, py::handle colors)
{
  const py::array_t<double> v = rows_of_three(vertices, "vertices");
  Mesh mesh{v, int32_faces(faces), py::none()};
  if (!colors.is_none())
    mesh.colors = colour_array(colours_of(colors, v.shape(0)));
  return mesh;
}

// The mesh as Open3D holds one. Open3D is imported here, not with the
// module: nothing else needs it.
py::object to_open3d(const Mesh& mesh)
{
  py::module_ open3d;
  try
  {
    open3d = py::module_::import("open3d");
  }
  catch (py::error_already_set& error)
  {
    // A module that is not found raises a subclass of ImportError and so matches. Any other error
    // raised while Open3D loads is passed on as it is, since advice to install it would mislead.
    if (!error.matches(PyExc_ImportError))
      throw;
    throw py::import_error("Mesh.to_open3d() needs Open3D, which this Python cannot import; install it "
                           "(Debian: apt install python3-open3d), or use the mesh's arrays");
  }
  const py::object geometry = open3d.attr("geometry"), utility = open3d.attr("utility");
  py::object made = geometry.attr("TriangleMesh")(utility.attr("Vector3dVector")(mesh.vertices),
                                                  utility.attr("Vector3iVector")(mesh.faces));
  if (!mesh.normals.is_none())
    made.attr("vertex_normals") = utility.attr("Vector3dVector")(mesh.normals);
  if (!mesh.colors.is_none())
  {
    // Open3D's colours are reals from 0 to 1.
    const py::array_t<std::uint8_t> eight_bit = mesh.colors;
    // A new array, as the mesh's own colours stay uint8.
    py::array_t<double> reals(std::vector<py::ssize_t>{eight_bit.shape(0), 3});
    const auto from = eight_bit.unchecked<2>();
    auto to = reals.mutable_unchecked<2>();
    // Dividing by the channel's top takes 0 to 0 and the top value to 1.
    for (py::ssize_t i = 0; i < from.shape(0); ++i)
      for (py::ssize_t c = 0; c < 3; ++c)
        to(i, c) = from(i, c) / channel_top(Channel_type::eight_bit);
    made.attr("vertex_colors") = utility.attr("Vector3dVector")(reals);
  }
  return made;
}

// A bound of trimmed(): a number, or nothing where not given; refused
// where the mesh lacks the measure it bounds.
std::optional<double> trim_bound(py::handle bound, const char* name, const py::object& measure)
{
  if (bound.is_none())
    return std::nullopt;
  const double value = real_keyword(bound, name);
  // Every comparison with NaN is false, so such a bound would drop all the vertices without a
  // word. Infinity is let through: a max_distance of infinity is a bound that no finite distance
  // exceeds.
  if (std::isnan(value))
    throw Run_error("" + std::string(name) + " must be a number (got nan)");
  // Tested after the value, so a bound of the wrong type is a TypeError on any mesh.
  if (measure.is_none())
    throw Run_error("" + std::string(name) +
                  " bounds what reconstruct() measured of its mesh, and this mesh was made from arrays");
  return value;
}

// Marks the vertices that pass, keeps the faces with three such corners, then renumbers what those
// faces use. With faces (0, 1, 2) and (2, 3, 4) and vertex 0 failing, the first face goes, and
// vertex 1 with it although it passed; vertices 2, 3 and 4 become 0, 1 and 2, and the face left is
// (0, 1, 2).
Mesh trimmed_mesh(const Mesh& mesh, py::handle min_density, py::handle max_distance)
{
  // Both bounds are checked before any work. With neither given all vertices pass, yet those on no
  // face are still dropped.
  const std::optional<double> least = trim_bound(min_density, "min_density", mesh.densities),
                              farthest = trim_bound(max_distance, "max_distance", mesh.distances);
  const py::array_t<double> vertices = mesh.vertices;
  const py::array_t<std::int32_t> faces = mesh.faces;
  const py::ssize_t n = vertices.shape(0);
  std::vector<bool> passes(std::size_t(n), true);
  if (least)
  {
    // The view outlives the temporary array_t. That holds because the densities are float64
    // already, so the temporary is the same numpy array, which the mesh keeps alive; a conversion
    // would leave the view without its data.
    const auto density = py::array_t<double>(mesh.densities).unchecked<1>();
    // The bound itself passes: a density equal to min_density stays, as does a distance equal to
    // max_distance below.
    for (py::ssize_t i = 0; i < n; ++i)
      passes[std::size_t(i)] = passes[std::size_t(i)] && density(i) >= *least;
  }
  if (farthest)
  {
    const auto distance = py::array_t<double>(mesh.distances).unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
      passes[std::size_t(i)] = passes[std::size_t(i)] && distance(i) <= *farthest;
  }
  // The faces all of whose corners pass, and the vertices on them,
  // numbered anew in their order.
  const auto f = faces.unchecked<2>();
  std::vector<py::ssize_t> kept_faces;
  constexpr std::int32_t dropped = -1;
  // Serves twice: first 0 marks a vertex that some kept face uses, then the loop over the vertices
  // overwrites the mark with the new number. In the example above it ends as -1, -1, 0, 1, 2.
  std::vector<std::int32_t> number(std::size_t(n), dropped);
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
    if (passes[std::size_t(f(j, 0))] && passes[std::size_t(f(j, 1))] && passes[std::size_t(f(j, 2))])
    {
      kept_faces.push_back(j);
      for (int c = 0; c < 3; ++c)
        number[std::size_t(f(j, c))] = 0;
    }
  std::vector<py::ssize_t> kept_vertices;
  for (py::ssize_t i = 0; i < n; ++i)
    if (number[std::size_t(i)] != dropped)
    {
      // The count so far is the new number, taken before the push. It is never above the old one,
      // so it fits int32 where the old one did.
      number[std::size_t(i)] = std::int32_t(kept_vertices.size());
      kept_vertices.push_back(i);
    }
  py::array_t<std::int32_t> new_faces = rows_array<std::int32_t>(py::ssize_t(kept_faces.size()), 3);
  auto to = new_faces.mutable_unchecked<2>();
  // Each corner of a kept face was marked above, so no -1 can reach the new faces.
  for (std::size_t k = 0; k < kept_faces.size(); ++k)
    for (int c = 0; c < 3; ++c)
      to(py::ssize_t(k), c) = number[std::size_t(f(kept_faces[k], c))];
  // Each per-vertex array, taken at the kept vertices by numpy.
  const py::object rows = py::cast(kept_vertices);
  // Takes whole rows along the first axis, so one call serves the (n, 3) and the (n,) arrays
  // alike. A measure the mesh lacks stays None.
  const auto take = [&rows](const py::object& per_vertex) -> py::object {
    return per_vertex.is_none() ? py::object(py::none()) : py::object(per_vertex.attr("take")(rows, 0));
  };
  Mesh made{take(mesh.vertices), new_faces, take(mesh.colors)};
  made.normals = take(mesh.normals);
  made.densities = take(mesh.densities);
  made.distances = take(mesh.distances);
  // The spacing belongs to the run and holds for the part as for the whole. The summary is not
  // carried over, as its counts may no longer fit; it is worked out anew when asked for.
  made.spacing = mesh.spacing;
  return made;
}

} // namespace

void write_mesh_file(const std::filesystem::path& path, py::handle mesh)
{
  const std::string name = path.string();
  // Told by its attributes and not its type, so any object with vertices and faces can be written;
  // one without colors counts as uncoloured.
  if (!py::hasattr(mesh, "vertices") || !py::hasattr(mesh, "faces"))
    throw py::type_error("mesh must have vertices and faces, as surfrecon.Mesh has");
  const py::object colors = py::getattr(mesh, "colors", py::none());
  // Goes through make_mesh() even for a Mesh, so that whatever was passed gets the same checks and
  // its colours arrive as uint8.
  const Mesh arrays = make_mesh(mesh.attr("vertices"), mesh.attr("faces"), colors);
  const py::array_t<double> vertices = arrays.vertices;
  const py::array_t<std::int32_t> faces = arrays.faces;
  refuse_non_finite(vertices, "the vertices");
  if (const auto problem = vertex_missing(vertices, faces))
    throw Run_error("cannot write file " + printable(name) + ": " + *problem);
  std::vector<Colour> colours;
  if (!arrays.colors.is_none())
  {
    const py::array_t<std::uint8_t> c = arrays.colors;
    colours.resize(std::size_t(c.shape(0)));
    // Relies on a Colour being three bytes laid out like a row of the array, and on the rows lying
    // one after another; a change to Colour needs a loop here instead.
    std::memcpy(colours.data(), c.data(), colours.size() * sizeof(Colour));
  }
  run_released(false, name, false, [&](Progress&) {
    // Made first, as the command line makes it: a path that cannot be
    // written is refused before the mesh is built.
    Mesh_file file(name, "", Mesh_file::left_to_host);
    Polyhedron polyhedron;
    // delegate() takes the builder by reference and runs it; the outcome is in its two public
    // fields, which have to be read before the polyhedron is used.
    From_arrays build(vertices, faces);
    polyhedron.delegate(build);
    const std::string cannot = "cannot write file " + name + ": ";
    // Tested before unconnected_, because a failed face ends the build before that field is set.
    // Only the first such face is named.
    if (build.failed_face_)
      throw Run_error(cannot + "face " + std::to_string(*build.failed_face_) +
                      " does not join the faces before it into a surface (an edge of a third "
                      "face, a vertex repeated, or a turn against its neighbours')");
    if (build.unconnected_)
      throw Run_error(cannot + "some vertex is on no face");
    // The builder added the vertices in array order, so colour i still belongs to vertex i.
    file.write(polyhedron, colours);
    return 0;
  });
}


void bind_mesh_type(py::module_& m)
{
  py::class_<Mesh> mesh_class(m, "Mesh",
                              "A triangle mesh: vertices (n, 3) float64, faces (m, 3) int32 indices into "
                              "them, colors (n, 3) uint8 or None; from reconstruct(), also normals, "
                              "densities, distances and spacing (None on a mesh made from arrays).");
  // A Python callable around make_mesh(), so that the constructor refuses wrong arguments with the
  // same lines as the module's functions.
  const py::object make = with_argument_lines("Mesh", &make_mesh, py::handle(), py::arg("vertices"),
                                                    py::arg("faces"), py::arg("colors") = py::none());
  // Takes any arguments and leaves their checking to the callable, which the lambda holds by value
  // and so keeps alive. The cast copies the Mesh out of the object that the call returned.
  mesh_class.def(py::init([make](py::args args, py::kwargs kwargs) { return make(*args, **kwargs).cast<Mesh>(); }),
                 "Mesh(vertices, faces, colors=None): a mesh from arrays, checked for shape.")
      .def_readonly("vertices", &Mesh::vertices)
      .def_readonly("faces", &Mesh::faces)
      .def_readonly("colors", &Mesh::colors)
      .def_readonly("normals", &Mesh::normals, "(n, 3) float64: each vertex's unit normal, facing the way "
                                               "the mesh faces (out of a closed part); None for a mesh made from arrays")
      .def_readonly("densities", &Mesh::densities, "(n,) float64: the points given per unit area (of their "
                                                   "coordinates) around each vertex; low where the mesh strays from them")
      .def_readonly("distances", &Mesh::distances, "(n,) float64: each vertex's distance to the nearest point "
                                                   "given, in the points' units")
      .def_readonly("spacing", &Mesh::spacing, "the average spacing of the points that the facet bounds "
                                               "were stated in, in the points' units")
      .def("__repr__", [](const Mesh& mesh) {
        return "<surfrecon.Mesh: " + std::to_string(py::len(mesh.vertices)) + " vertices, " +
               std::to_string(py::len(mesh.faces)) + " faces" +
               (mesh.colors.is_none() ? "" : ", coloured") + ">";
      });
  mesh_class.attr("summary") = with_argument_lines<true>(
      "summary",
      [](Mesh& mesh) {
        // A mesh from reconstruct() brings its summary along. For one made from arrays or trimmed
        // it is worked out on the first call and kept, which is why the mesh is not const here.
        if (!mesh.summary)
          mesh.summary = summary_of_arrays(mesh);
        // A new dict for each call, so a caller who changes it does not change the figures kept.
        py::dict figures;
        figures["vertices"] = mesh.summary->vertices;
        figures["faces"] = mesh.summary->faces;
        figures["smallest_angle"] = mesh.summary->smallest_angle;
        figures["boundary_edges"] = mesh.summary->boundary_edges;
        figures["parts"] = mesh.summary->parts;
        figures["spacing"] = mesh.spacing;
        figures["seconds"] = mesh.seconds;
        return figures;
      },
      mesh_class,
      "The figures of the verbose summary as a dict: vertices, faces, smallest_angle (degrees), "
      "boundary_edges, parts; spacing and seconds ({stage: seconds, 'total': ...}) of the run, None "
      "for a mesh made from arrays.");
  mesh_class.attr("to_open3d") = with_argument_lines<true>(
      "to_open3d", &to_open3d, mesh_class,
      "The mesh as an open3d.geometry.TriangleMesh, with its vertex normals and colours where it has them.");
  // The bounds are taken by keyword only, so that two bare numbers cannot be given in the wrong
  // order.
  mesh_class.attr("trimmed") = with_argument_lines<true>(
      "trimmed", &trimmed_mesh, mesh_class, py::kw_only(), py::arg("min_density") = py::none(),
      py::arg("max_distance") = py::none(),
      "The mesh without its vertices of a density below min_density or farther than max_distance from "
      "the points, and the faces on them: a hole the function closed far from the points, say. Vertices "
      "left on no face go too.");

}

// The Python module's arrays: numpy arrays in, as the run's points,
// colours and faces, checked for kind and shape; and the run's out.
#pragma once

#include "io/colour_channels.h"
#include "surface/colour.h"
#include "core/types.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <CGAL/Polyhedron_incremental_builder_3.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

// Faces are int32, as Open3D and most GPU code take them: a mesh indexes
// no vertex past this.
constexpr std::int64_t last_vertex_index = std::numeric_limits<std::int32_t>::max();

std::string shape_text(const py::array& array);

// `object` as a (rows, 3) array of doubles: a float64 array of any memory
// order as it is, anything else of real numbers converted (one copy).
// Throws TypeError for what holds no real numbers, ValueError for another
// shape.
py::array_t<double> rows_of_three(py::handle object, const char* what,
                                  std::optional<py::ssize_t> rows = std::nullopt);

// The first row of `values` holding NaN or an infinity, refused as the
// readers refuse a line of the file.
void refuse_non_finite(const py::array_t<double>& values, const char* what);

// Colours by the array's type, as the readers scale a file's channel by its
// declared type (colour.h): reals from 0 to 1 (Open3D's), 16-bit integers
// from 0 to 65535, other integers from 0 to 255. A value outside its range
// is refused: an array declares no more than its type.
std::vector<Colour> colours_of(py::handle object, py::ssize_t rows);

// A direction or a position of three finite numbers, or nothing.
std::optional<std::array<double, 3>> three_numbers_of(py::handle object);

template <typename T> py::array_t<T> rows_array(py::ssize_t rows, py::ssize_t columns = 0)
{
  return columns ? py::array_t<T>({rows, columns}) : py::array_t<T>(rows);
}

py::array_t<std::uint8_t> colour_array(const std::vector<Colour>& colours);

// Faces of any integer type as int32; ValueError for an index past int32's.
py::array_t<std::int32_t> int32_faces(py::handle faces);

// The first face that names a vertex the mesh lacks, as "face J names
// vertex K of N", or nothing.
std::optional<std::string> vertex_missing(const py::array_t<double>& vertices, const py::array_t<std::int32_t>& faces);

// A scan read as the tuple read_points() returns: (points, normals or
// None, colors or None).
py::tuple scan_arrays(const Scan& scan);

// Builds the library's mesh from vertex and face arrays, in their order.
class From_arrays : public CGAL::Modifier_base<Polyhedron::HalfedgeDS>
{
public:
  From_arrays(const py::array_t<double>& vertices, const py::array_t<std::int32_t>& faces)
      : vertices_(vertices.unchecked<2>()), faces_(faces.unchecked<2>())
  {
  }
  void operator()(Polyhedron::HalfedgeDS& hds) override
  {
    CGAL::Polyhedron_incremental_builder_3<Polyhedron::HalfedgeDS> builder(hds);
    builder.begin_surface(std::size_t(vertices_.shape(0)), std::size_t(faces_.shape(0)));
    for (py::ssize_t i = 0; i < vertices_.shape(0); ++i)
      builder.add_vertex(Point(vertices_(i, 0), vertices_(i, 1), vertices_(i, 2)));
    for (py::ssize_t j = 0; j < faces_.shape(0); ++j)
    {
      const std::size_t face[3] = {std::size_t(faces_(j, 0)), std::size_t(faces_(j, 1)),
                                   std::size_t(faces_(j, 2))};
      if (!builder.test_facet(face, face + 3))
      {
        failed_face_ = j;
        builder.rollback();
        return;
      }
      builder.add_facet(face, face + 3);
    }
    unconnected_ = builder.check_unconnected_vertices();
    builder.end_surface();
  }
  std::optional<py::ssize_t> failed_face_;
  bool unconnected_ = false;

private:
  py::detail::unchecked_reference<double, 2> vertices_;
  py::detail::unchecked_reference<std::int32_t, 2> faces_;
};


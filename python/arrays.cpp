/*
 * Converts between numpy arrays and the C++ types for points, colours and faces, refusing input of
 * the wrong type, shape or range with a message that names the fault. Arguments pass through a
 * type and shape check first, and only then are values read by row and column, because the
 * unchecked accessors rely on that shape. Results go back as newly made arrays.
 */
#include "arrays.h"

#include "io/input_file.h"
#include "core/messages.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Written the way Python prints a tuple: (5, 3) for two dimensions, and (5,) with its trailing
// comma for one.
std::string shape_text(const py::array& array)
{
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    text += (i ? ", " : "") + std::to_string(array.shape(i));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// Without rows, any number of rows passes, zero included; with it, the count must match exactly.
py::array_t<double> rows_of_three(py::handle object, const char* what, std::optional<py::ssize_t> rows)
{
  py::array array = py::array::ensure(object);
  if (!array)
    throw py::type_error(std::string(what) + " must be an array of numbers");
  // The kind is checked before the cast at the end, since forcecast would also turn booleans or
  // complex numbers into doubles without complaint.
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::type_error(std::string(what) + " must be an array of real numbers, not of dtype " +
                         std::string(py::str(array.dtype())));
  if (array.ndim() != 2 || array.shape(1) != 3 || (rows && array.shape(0) != *rows))
    throw py::value_error(std::string(what) + " must be an array of shape (" +
                          (rows ? std::to_string(*rows) : std::string("n")) + ", 3), not " +
                          shape_text(array));
  // An array that already holds doubles can come back uncopied, sharing the caller's memory and
  // strides, so read it through accessors rather than as one packed block.
  return py::array_t<double, py::array::forcecast>::ensure(array);
}

// Expects the two-dimensional, three-column form that rows_of_three gives. The first bad row ends
// the search and is named counting from 0.
void refuse_non_finite(const py::array_t<double>& values, const char* what)
{
  const auto at = values.unchecked<2>();
  for (py::ssize_t i = 0; i < at.shape(0); ++i)
    if (!(std::isfinite(at(i, 0)) && std::isfinite(at(i, 1)) && std::isfinite(at(i, 2))))
      throw Run_error("cannot read " + std::string(what) + ": row " + std::to_string(i) +
                    holds_no_finite_number);
}

std::vector<Colour> colours_of(py::handle object, py::ssize_t rows)
{
  const py::array given = py::array::ensure(object);
  // The dtype picks the scale: floats are real channels, two-byte integers sixteen-bit, any other
  // width eight-bit. An object that is no array gets a placeholder type here, as rows_of_three
  // then refuses it.
  const Channel_type type = !given                         ? Channel_type::eight_bit
                            : given.dtype().kind() == 'f'  ? Channel_type::real
                            : given.dtype().itemsize() == 2 ? Channel_type::sixteen_bit
                                                            : Channel_type::eight_bit;
  const double top = channel_top(type);
  const py::array_t<double> values = rows_of_three(given ? py::handle(given) : object, "colors", rows);
  const auto at = values.unchecked<2>();
  std::vector<Colour> colours(std::size_t(at.shape(0)));
  for (py::ssize_t i = 0; i < at.shape(0); ++i)
    for (py::ssize_t c = 0; c < 3; ++c)
    {
      const double value = at(i, c);
      // Written as a negated range test so that NaN, which fails every comparison, is refused too.
      if (!(value >= 0 && value <= top))
        throw Run_error("cannot read the colors: row " + std::to_string(i) +
                      " holds a value outside 0 to " + shortest(top));
      colours[std::size_t(i)][std::size_t(c)] = eight_bit_value(value, type);
    }
  return colours;
}

// Gives nothing, rather than an error, for an object that does not convert, a length other than
// three or a number that is not finite; the caller decides what that means.
std::optional<std::array<double, 3>> three_numbers_of(py::handle object)
{
  try
  {
    const auto numbers = py::cast<std::vector<double>>(object);
    if (numbers.size() == 3 && std::all_of(numbers.begin(), numbers.end(), [](double v) { return std::isfinite(v); }))
      return std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
  }
  catch (const py::cast_error&)
  {
  }
  return std::nullopt;
}

py::array_t<std::uint8_t> colour_array(const std::vector<Colour>& colours)
{
  py::array_t<std::uint8_t> made = rows_array<std::uint8_t>(py::ssize_t(colours.size()), 3);
  // One block copy is enough because a Colour is three adjacent bytes, the same layout as a row of
  // the array.
  std::memcpy(made.mutable_data(), colours.data(), colours.size() * sizeof(Colour));
  return made;
}


// Narrowing to int32 would silently wrap a large index into a different vertex, so wide types are
// checked before the cast.
py::array_t<std::int32_t> int32_faces(py::handle faces)
{
  py::array f = py::array::ensure(faces);
  if (!f || (f.dtype().kind() != 'i' && f.dtype().kind() != 'u'))
    throw py::type_error("faces must be an array of integers");
  if (f.ndim() != 2 || f.shape(1) != 3)
    throw py::value_error("faces must be an array of shape (m, 3), not " + shape_text(f));
  // Only types that can hold more than int32 need the scan: eight-byte integers and uint32.
  // Smaller ones always fit.
  if (f.dtype().itemsize() > 4 || (f.dtype().kind() == 'u' && f.dtype().itemsize() == 4))
  {
    const auto wide = py::array_t<std::int64_t, py::array::forcecast>::ensure(f);
    const auto at = wide.unchecked<2>();
    const bool unsigned_kind = f.dtype().kind() == 'u';
    for (py::ssize_t j = 0; j < at.shape(0); ++j)
      for (py::ssize_t c = 0; c < 3; ++c)
      {
        // A uint64 past int64's range reads negative here.
        const std::int64_t index = at(j, c);
        // A signed negative index that fits int32 passes here, -1 for example; vertex_missing is
        // the check that catches it. The message prints the element from the original array, since
        // the widened copy may have wrapped.
        if (index > last_vertex_index || index < std::numeric_limits<std::int32_t>::min() ||
            (unsigned_kind && index < 0))
          throw py::value_error("faces are int32, and face " + std::to_string(j) + " names vertex " +
                                std::string(py::str(f[py::make_tuple(j, c)])) + ", past int32's " +
                                std::to_string(last_vertex_index) + "; split the mesh");
      }
  }
  return py::array_t<std::int32_t, py::array::forcecast>::ensure(f);
}

// Reports the first corner whose index is outside 0 to the vertex count less one, or nothing when
// each is valid. With 4 vertices, index 3 passes and index 4 gives "face 0 names vertex 4 of 4".
std::optional<std::string> vertex_missing(const py::array_t<double>& vertices, const py::array_t<std::int32_t>& faces)
{
  const auto f = faces.unchecked<2>();
  for (py::ssize_t j = 0; j < f.shape(0); ++j)
    for (int c = 0; c < 3; ++c)
      if (f(j, c) < 0 || f(j, c) >= vertices.shape(0))
        return "face " + std::to_string(j) + " names vertex " + std::to_string(f(j, c)) + " of " +
               std::to_string(vertices.shape(0));
  return std::nullopt;
}


// Row i of each array describes point i of the scan. Normals or colours the scan does not have
// come back as None, so a caller can tell them from zeros.
py::tuple scan_arrays(const Scan& scan)
{
  const py::ssize_t n = py::ssize_t(scan.points.size());
  // Filled element by element because a point's position, normal and colour sit together in one
  // record, while Python gets a separate array for each.
  py::array_t<double> points({n, py::ssize_t(3)});
  auto p = points.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      p(i, c) = scan.points[std::size_t(i)].position()[c];
  py::object normals = py::none(), colors = py::none();
  if (scan.has_normals)
  {
    py::array_t<double> made({n, py::ssize_t(3)});
    auto a = made.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c)
        a(i, c) = scan.points[std::size_t(i)].normal()[c];
    normals = made;
  }
  if (scan.coloured)
  {
    py::array_t<std::uint8_t> made({n, py::ssize_t(3)});
    auto a = made.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c)
        a(i, c) = scan.points[std::size_t(i)].colour[std::size_t(c)];
    colors = made;
  }
  return py::make_tuple(points, normals, colors);
}


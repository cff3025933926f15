// The Python module's Mesh: its arrays and what the run measured of it,
// and what is done with one (summarised, trimmed, written, handed to Open3D).
#pragma once

#include "surface/mesh.h"
#include "core/types.h"
#include "surface/vertex_measures.h"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace py = pybind11;

// A mesh as Python holds it: arrays, in the mesh's vertex order, and what
// the run measured of it. A mesh made from arrays has only the arrays.
struct Mesh
{
  Mesh(py::object vertices, py::object faces, py::object colors)
      : vertices(std::move(vertices)), faces(std::move(faces)), colors(std::move(colors))
  {
  }
  py::object vertices;               // (n, 3) float64
  py::object faces;                  // (m, 3) int32, indices into vertices
  py::object colors;                 // (n, 3) uint8, or None
  py::object normals = py::none();   // (n, 3) float64 of unit length, or None
  py::object densities = py::none(); // (n,) float64, points per unit area, or None
  py::object distances = py::none(); // (n,) float64, to the nearest point, or None
  py::object spacing = py::none();   // the average spacing the bounds were in, or None
  std::optional<Mesh_measures> summary;
  py::object seconds = py::none();   // {stage: seconds}, the run's, or None
};


// A run's mesh as arrays, with its measures.
Mesh mesh_arrays(const Polyhedron& polyhedron, const std::vector<Colour>& colours, const Vertex_measures& measures);

// Writes `mesh` (vertices, faces and colors attributes) as the command line
// writes one.
void write_mesh_file(const std::filesystem::path& path, py::handle mesh);

// surfrecon.Mesh, into the module.
void bind_mesh_type(py::module_& m);

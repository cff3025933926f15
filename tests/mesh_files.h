// Mesh files the program writes, read back by the library.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/IO/polygon_soup_io.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace mesh_files {

typedef CGAL::Surface_mesh<CGAL::Epick::Point_3> Mesh;

// Any format the program writes, as a mesh: the polygons must form one (a
// manifold, consistently oriented soup), and a valid one.
inline Mesh read_mesh(const std::filesystem::path& path)
{
  namespace PMP = CGAL::Polygon_mesh_processing;
  std::vector<CGAL::Epick::Point_3> points;
  std::vector<std::vector<std::size_t>> polygons;
  Mesh mesh;
  EXPECT_TRUE(CGAL::IO::read_polygon_soup(path.string(), points, polygons)) << path;
  EXPECT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(polygons)) << path;
  PMP::polygon_soup_to_polygon_mesh(points, polygons, mesh);
  EXPECT_TRUE(CGAL::is_valid_polygon_mesh(mesh)) << path;
  return mesh;
}

} // namespace mesh_files

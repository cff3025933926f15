// Point stages on their own, where what the program writes shows their
// effect too faintly to hold: each case is one the stage must get right
// exactly, in a set of points built in memory.

#include "surface/colour.h"
#include "surface/vertex_measures.h"

#include <gtest/gtest.h>

namespace {

// A vertex takes its colour from the points near it more than from those
// at the edge of its reach, and from none that face the other way: on one
// triangle, a red point a tenth of the reach from a corner and a blue one
// at four fifths give that corner nearly red (weights 0.81 and 0.04), where
// a plain mean would give purple; a green point facing away, nearer still,
// lends nothing.
TEST(ColourTransfer, NearerPointsWeighMoreAndFarFacesNone)
{
  Polyhedron mesh;
  mesh.make_triangle(Point(0, 0, 0), Point(10, 0, 0), Point(0, 10, 0));
  ASSERT_GT(vertex_normals(mesh).front().z(), 0);
  const Vector up(0, 0, 1);
  const PointList points = {Scan_point(Point(0.2, 0, 0), up, {255, 0, 0}),
                            Scan_point(Point(1.6, 0, 0), up, {0, 0, 255}),
                            Scan_point(Point(0, 0.1, 0), -up, {0, 255, 0}),
                            Scan_point(Point(10, 0.5, 0), up, {0, 0, 255}),
                            Scan_point(Point(0.5, 10, 0), up, {0, 0, 255})};
  const std::vector<Colour> colours = colour_vertices(mesh, points, 1, Colour_transfer{});
  ASSERT_EQ(colours.size(), 3u);
  const auto corner = std::find_if(mesh.vertices_begin(), mesh.vertices_end(),
                                   [](const auto& v) { return v.point() == Point(0, 0, 0); });
  const Colour& at_corner = colours[std::size_t(std::distance(mesh.vertices_begin(), corner))];
  EXPECT_EQ(at_corner[0], 243);
  EXPECT_EQ(at_corner[1], 0);
  EXPECT_EQ(at_corner[2], 12);
}

} // namespace

// A real scan: a crop of a Kinect depth frame of a milk carton, positions
// only, the camera at the origin (tests/data/README.md names its source).
// Its estimated normals must face the camera and its mesh must cover it,
// with no option too: its points tell a depth camera's frame.

#include "facing.h"
#include "harness.h"
#include "mesh_coverage.h"
#include "mesh_files.h"

#include <CGAL/IO/read_points.h>
#include <CGAL/compute_average_spacing.h>

#include <regex>

using namespace harness;

namespace {

const fs::path crop = fs::path(SOURCE_DIR) / "tests" / "data" / "kinect_milk_crop.ply";

struct Depth_frame_case
{
  const char* name;
  std::vector<std::string> facing_options;
};

void PrintTo(const Depth_frame_case& scan, std::ostream* out) { *out << scan.name; }

class DepthFrame : public ::testing::TestWithParam<Depth_frame_case>
{
};

// At most 5% of the mesh's area faces away from the camera, and nearly all
// the points lie within 3 average spacings of it. The file's normals used to
// be oriented from its topmost point, which left 100% of the area facing away.
TEST_P(DepthFrame, FacesTheCameraAndCoversTheScan)
{
  Workdir dir;
  fs::copy_file(crop, dir.root() / "data" / "milk.ply");
  std::vector<std::string> arguments = {"data/milk.ply", "-o", "milk.off", "--remove-outliers",
                                        "--distance", "1"};
  arguments.insert(arguments.end(), GetParam().facing_options.begin(),
                   GetParam().facing_options.end());
  const Outcome run = dir.run(arguments);
  ASSERT_EQ(run.status, 0) << describe(run);

  const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "milk.off");
  ASSERT_GT(mesh.number_of_faces(), 100u);
  EXPECT_LE(facing::area_facing_away(mesh, facing::towards_point(CGAL::ORIGIN)), 0.05);

  std::vector<CGAL::Epick::Point_3> points;
  ASSERT_TRUE(CGAL::IO::read_points(crop.string(), std::back_inserter(points)));
  const double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(points, 6);
  const auto covered = mesh_coverage::coverage<CGAL::Epick>(mesh, points, 3 * spacing);
  EXPECT_GE(covered.points_near_mesh, 0.95);
  EXPECT_GE(covered.area_near_points, 0.95);
}

INSTANTIATE_TEST_SUITE_P(
    Kinect, DepthFrame,
    ::testing::Values(Depth_frame_case{"NoOption", {}},
                      Depth_frame_case{"WithoutAViewpoint", {"--estimate-normals"}},
                      Depth_frame_case{"FromTheCamera", {"--viewpoint", "0,0,0"}}),
    [](const ::testing::TestParamInfo<Depth_frame_case>& info) {
      return std::string(info.param.name);
    });

// One station of a terrestrial scanner inside a room, doors open onto the
// rooms beside it, every return written twice (a real scan, which may not
// be copied here: it is used where it lies beside the project, and the case
// is skipped without it). The copies are merged, the scanner's dense mount
// is not, and the mesh stays open and faces the scanner. A closure a metre
// past the sparse far walls once passed for the room's surface: a closed
// blob, 18% of it facing away.
TEST(TerrestrialStation, OpenAndFacingTheScanner)
{
  const fs::path room = fs::path(SOURCE_DIR).parent_path() / "shared" / "scans" / "room_laser_scan.ply";
  if (!fs::exists(room))
    GTEST_SKIP() << room << " is not here";
  Workdir dir;
  fs::copy_file(room, dir.root() / "data" / "room.ply");
  Options options;
  options.time_limit = 120;
  options.arguments = {"data/room.ply", "-o", "room.off", "--viewpoint", "0,0,0",
                       "--remove-outliers", "--verbose"};
  const Outcome run = dir.run(options);
  ASSERT_EQ(run.status, 0) << describe(run);
  std::smatch merged;
  ASSERT_TRUE(std::regex_search(run.error, merged, std::regex("112586 points, without normals, "
                                                              "([0-9]+) repeated ones merged")))
      << run.error;
  // 56,427 exact copies, and a few dozen pairs nearer than a hundredth of
  // the spacing; the merge at a share of the whole scan's spacing took
  // 3,600 of the mount's points besides.
  EXPECT_GE(std::stoul(merged[1]), 56427u);
  EXPECT_LE(std::stoul(merged[1]), 56427u + 200);
  const mesh_files::Mesh mesh = mesh_files::read_mesh(dir.root() / "room.off");
  EXPECT_FALSE(CGAL::is_closed(mesh));
  EXPECT_LE(facing::area_facing_away(mesh, facing::towards_point(CGAL::ORIGIN)), 0.02);
}

} // namespace

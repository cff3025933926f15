#include "surface/open_surface.h"

#include "surface/zero_set.h"
#include "points/normals.h"

#include <CGAL/Poisson_reconstruction_function.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_mesh_to_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>

#include <Eigen/Eigenvalues>

#include <boost/pending/disjoint_sets.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

FT Tangent_planes::operator()(const Point& p) const
{
  const auto [value, nearest] = proximity_->tangent_plane_distance(p, width_);
  if (value < 0 && nearest > reach_)
    return nearest - reach_;
  return value;
}

// The points asked about the function's orientation: enough to outvote
// a few with wrong normals, few enough to cost nothing beside the mesher.
constexpr std::size_t orientation_votes = 10000;
// The function's level is smoothed over this many points: enough that it
// changes only as the sampling or the surface's kind does (from the
// ground to a tree's crown), not with each point's noise, which the fit
// smooths. Each place takes it from its nearest points, over this many
// spacings.
constexpr unsigned int level_neighbours = 150;
constexpr double level_width = 2;

Function_near_points::Function_near_points(const Poisson_reconstruction_function& function,
                                           const Point_proximity& proximity, FT reach, FT step,
                                           bool follow_level)
    : function_(function), proximity_(&proximity), reach_(reach), level_width_(level_width * step),
      owner_(new_owner())
{
  const PointList& points = proximity.points();
  const std::size_t stride = std::max<std::size_t>(1, points.size() / orientation_votes);
  long agreeing = 0, asked = 0;
  for (std::size_t i = 0; i < points.size(); i += stride)
  {
    const FT length = CGAL::approximate_sqrt(points[i].normal().squared_length());
    if (!(length > 0))
      continue;
    const Vector along = points[i].normal() * (step / length);
    const FT rise = function(points[i].position() + along) - function(points[i].position() - along);
    agreeing += rise > 0 ? 1 : rise < 0 ? -1 : 0;
    ++asked;
  }
  if (agreeing < 0)
    orientation_ = -1;
  if (follow_level)
  {
    // The function locates each place from the last its thread asked of:
    // asked of the points in runs of their order, a run to a thread.
    levels_.resize(points.size());
    in_parallel(points.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        levels_[i] = function_(points[i].position());
    });
    levels_ = proximity.smoothed(levels_, level_neighbours);
  }
  agreement_ = asked > 0 ? std::abs(double(agreeing)) / double(asked) : 0;
}

FT Function_near_points::operator()(const Point& p) const
{
  if (!proximity_->closer_than(p, reach_))
    return 1;
  if (levels_.empty())
    return orientation_ * function_(p);
  return orientation_ * (function_(p) - level_at(p));
}

std::size_t Function_near_points::Corner_hash::operator()(const std::array<long long, 3>& corner) const
{
  return std::size_t(corner[0] * 73856093LL ^ corner[1] * 19349663LL ^ corner[2] * 83492791LL);
}

FT Function_near_points::level_at(const Point& p) const
{
  const FT x = p.x() / level_width_, y = p.y() / level_width_, z = p.z() / level_width_;
  const std::array<long long, 3> cube{(long long)std::floor(x), (long long)std::floor(y),
                                      (long long)std::floor(z)};
  const FT fx = x - FT(cube[0]), fy = y - FT(cube[1]), fz = z - FT(cube[2]);
  // The mesher asks place after place in one cube: its corners' levels are
  // kept apart from the rest.
  Corner_levels& known = state_on_this_thread<Corner_levels>(owner_);
  if (!(known.cube_levels && known.cube == cube))
  {
    for (int corner = 0; corner < 8; ++corner)
    {
      const std::array<long long, 3> key{cube[0] + (corner & 1), cube[1] + ((corner >> 1) & 1),
                                         cube[2] + ((corner >> 2) & 1)};
      auto found = known.levels.find(key);
      if (found == known.levels.end())
      {
        const Point place(FT(key[0]) * level_width_, FT(key[1]) * level_width_,
                          FT(key[2]) * level_width_);
        found = known.levels.emplace(key, proximity_->mean_near(place, level_width_, levels_)).first;
      }
      known.corners[std::size_t(corner)] = found->second;
    }
    known.cube = cube;
    known.cube_levels = true;
  }
  FT level = 0;
  for (int corner = 0; corner < 8; ++corner)
  {
    const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
    level += (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz) * known.corners[std::size_t(corner)];
  }
  return level;
}

namespace {

Polyhedron mesh_of(const std::vector<Point>& corners, const std::vector<std::vector<std::size_t>>& facets)
{
  Polyhedron mesh;
  CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(corners, facets, mesh);
  return mesh;
}

// A soup oriented consistently within each piece, but each piece its own
// way: every piece is turned to agree with the normals under it, by area.
void face_pieces_by_normals(const std::vector<Point>& corners,
                            std::vector<std::vector<std::size_t>>& facets,
                            const Point_proximity& proximity)
{
  std::vector<std::size_t> rank(corners.size()), parent(corners.size());
  std::iota(parent.begin(), parent.end(), 0);
  boost::disjoint_sets<std::size_t*, std::size_t*> pieces(rank.data(), parent.data());
  for (const auto& facet : facets)
    for (std::size_t corner : facet)
      pieces.union_set(facet[0], corner);
  std::vector<FT> agreement(corners.size(), 0);
  for (const auto& facet : facets)
  {
    const Point &a = corners[facet[0]], &b = corners[facet[1]], &c = corners[facet[2]];
    agreement[pieces.find_set(facet[0])] +=
        CGAL::cross_product(b - a, c - a) * proximity.nearest_normal(CGAL::centroid(a, b, c));
  }
  for (auto& facet : facets)
    if (agreement[pieces.find_set(facet[0])] < 0)
      std::reverse(facet.begin(), facet.end());
}

} // namespace

Polyhedron trim_to_points(const Polyhedron& mesh, const Point_proximity& proximity, FT kept,
                          const Facing& facing)
{
  std::vector<Point> corners;
  std::map<Polyhedron::Vertex_const_handle, std::size_t> index;
  for (auto v = mesh.vertices_begin(); v != mesh.vertices_end(); ++v)
    if (proximity.closer_than(v->point(), kept))
    {
      index[v] = corners.size();
      corners.push_back(v->point());
    }
  std::vector<std::vector<std::size_t>> facets;
  for (auto f = mesh.facets_begin(); f != mesh.facets_end(); ++f)
  {
    std::vector<std::size_t> facet;
    auto h = f->facet_begin();
    do
    {
      const auto found = index.find(h->vertex());
      if (found == index.end())
        break;
      facet.push_back(found->second);
    } while (++h != f->facet_begin());
    if (facet.size() == 3)
      facets.push_back(facet);
  }
  // Cutting can leave two fans of facets meeting at one corner, which is
  // then doubled, one for each fan, and corners of no facet kept.
  namespace PMP = CGAL::Polygon_mesh_processing;
  PMP::orient_polygon_soup(corners, facets);
  PMP::remove_isolated_points_in_polygon_soup(corners, facets);

  face_pieces_by_normals(corners, facets, proximity);
  if (!facing.knows_scanner())
    return mesh_of(corners, facets);
  // Where the scanner is known, a facet surely facing away from it was not
  // seen: it is the underside of a blob the fit closed round points it saw
  // all about, as in a tree's crown. Dropping it can leave fans meeting at a
  // corner again; the pieces keep the way they face.
  facets.erase(std::remove_if(facets.begin(), facets.end(),
                              [&](const std::vector<std::size_t>& facet) {
                                const Point &a = corners[facet[0]], &b = corners[facet[1]],
                                            &c = corners[facet[2]];
                                const Vector facing_way = CGAL::cross_product(b - a, c - a);
                                const FT length = CGAL::approximate_sqrt(facing_way.squared_length());
                                return facing_way * towards_scanner(facing, CGAL::centroid(a, b, c)) <
                                       -sure_facing * length;
                              }),
               facets.end());
  PMP::orient_polygon_soup(corners, facets);
  PMP::remove_isolated_points_in_polygon_soup(corners, facets);
  return mesh_of(corners, facets);
}

Polyhedron facing_its_points(const Polyhedron& mesh, const Point_proximity& proximity)
{
  std::vector<Point> corners;
  std::vector<std::vector<std::size_t>> facets;
  CGAL::Polygon_mesh_processing::polygon_mesh_to_polygon_soup(mesh, corners, facets);
  face_pieces_by_normals(corners, facets, proximity);
  return mesh_of(corners, facets);
}

namespace {

// Open data's mesh, of `function` near the points, cut back to them.
template <class Function>
Polyhedron mesh_open_with(const Function& function, const Fitted_function& fitted,
                          const Point_proximity& proximity, FT average_spacing,
                          const Settings& settings, Progress& progress, const Open_domain& domain)
{
  const FT search_radius = fitted.radius + 2 * function.reach();
  const Mesher_bounds bounds{
      Sphere(fitted.function->bounding_sphere().center(), search_radius * search_radius),
      bisection_share * settings.distance * average_spacing,
      vertex_limit(fitted.point_count, true, settings.input), /*inside_either_way=*/false,
      /*rounds_tried_first=*/true};
  const PointList& points = proximity.points();
  const std::vector<Point> seeds = surface_seeds(all_of(points), function, seed_reach * average_spacing,
                                                 seed_cell * average_spacing);
  const Polyhedron mesh =
      mesh_zero_set(function, bounds,
                    Facet_criteria(settings, average_spacing, std::nullopt,
                                   Facet_criteria::Cut{proximity, domain.kept * average_spacing,
                                                       domain.cut_facet * average_spacing, function.reach()}),
                    seeds,
                    points, average_spacing, settings, progress)
          .mesh;
  return trim_to_points(mesh, proximity, domain.kept * average_spacing,
                        settings.seen_from ? Facing{Facing::viewpoint, *settings.seen_from} : settings.facing);
}

} // namespace

// Open data is meshed from the fitted function near the points, which
// smooths their noise as the fit does on closed scans. Far from the points
// the function does not serve: there an open scan's zero set runs on past
// the data to the hull of its triangulation, where it jumps across sheets
// the mesher can never bring within its distance bound, and where the
// function is nearly flat it wanders. Near the points it can be so too,
// where the scan is a shallow dome whose closure is a thin lens: the mesh
// grows without settling, or is empty, and the points' own tangent planes
// serve instead: where the normals agree with each other. Where they do
// not, the tangent planes grow on too, for minutes.
Polyhedron mesh_open(const Fitted_function& fitted, const PointList& points,
                     const Neighbour_index& index, FT average_spacing, const Settings& settings,
                     Progress& progress, const Open_domain& domain)
{
  const Point_proximity proximity(points, index);
  const Function_near_points near_points(*fitted.function, proximity,
                                         std::min(settings.radius, domain.reach) * average_spacing,
                                         average_spacing, settings.facing.knows_scanner());
  try
  {
    Polyhedron mesh =
        mesh_open_with(near_points, fitted, proximity, average_spacing, settings, progress, domain);
    if (!mesh.empty() || near_points.normals_agreement() < domain.planes_agreement)
      return mesh;
  }
  catch (const Grew_without_settling&)
  {
    if (near_points.normals_agreement() < domain.planes_agreement)
      throw;
  }
  // The shell behind the data is as thick as the largest facet.
  const Tangent_planes planes(proximity, domain.planes_width * average_spacing,
                              settings.radius * average_spacing);
  return mesh_open_with(planes, fitted, proximity, average_spacing, settings, progress, domain);
}

Tear tear_of(const Polyhedron& mesh, const PointList& points, const Neighbour_index& index, FT reach)
{
  // Enough points to tell a side from a ring, and a bound on the search.
  constexpr unsigned int looked_at = 48;
  constexpr std::size_t fewest_around = 8;
  constexpr double widest_gap = 2 * CGAL_PI / 3;
  Tear tear;
  std::vector<Neighbour> found;
  std::vector<double> angles;
  for (auto h = mesh.halfedges_begin(); h != mesh.halfedges_end(); ++h)
  {
    if (!h->is_border())
      continue;
    ++tear.boundary_edges;
    const Point middle = CGAL::midpoint(h->vertex()->point(), h->opposite()->vertex()->point());
    index.nearest(middle, looked_at, found);
    std::vector<Eigen::Vector3d> around;
    for (const Neighbour& n : found)
      if (n.squared_distance <= reach * reach)
      {
        const Point& p = points[n.index].position();
        around.emplace_back(p.x() - middle.x(), p.y() - middle.y(), p.z() - middle.z());
      }
    if (around.size() < fewest_around)
      continue;
    // The points' own plane (the middle may lie off it, where the mesh
    // folds): the directions to them in it from the middle, and the widest
    // gap between those.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& d : around)
      mean += d;
    mean /= double(around.size());
    Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d& d : around)
      spread += (d - mean) * (d - mean).transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(spread);
    const Eigen::Vector3d u = solver.eigenvectors().col(2), v = solver.eigenvectors().col(1);
    angles.clear();
    for (const Eigen::Vector3d& d : around)
      angles.push_back(std::atan2(d.dot(v), d.dot(u)));
    std::sort(angles.begin(), angles.end());
    double gap = angles.front() + 2 * CGAL_PI - angles.back();
    for (std::size_t i = 1; i < angles.size(); ++i)
      gap = std::max(gap, angles[i] - angles[i - 1]);
    tear.inside_the_data += gap < widest_gap;
  }
  return tear;
}

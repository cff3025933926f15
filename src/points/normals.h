// Normals for points that come without them (or with ones not to be
// trusted): estimated from each point's neighbours and oriented consistently.
#pragma once

#include "core/settings.h"
#include "core/types.h"

#include <optional>
#include <string>
#include <vector>

struct Estimated_normals
{
  PointList points;  // all of them: none is dropped for want of an oriented neighbour
  std::size_t parts; // connected parts of the neighbour graph, each oriented on its own
};

// Fits a quadric to each point and its `neighbours` nearest and takes its
// normal. The normals are then oriented along a spanning tree of the
// neighbour graph, in each connected part from its own start, as `facing`
// says: towards a viewpoint, towards the sky, or out of each part (into it,
// for a scan made from inside). Throws
// Run_error, naming `name`, when there are too few points for the fit.
Estimated_normals estimate_normals(PointList points, unsigned int neighbours,
                                   const Facing& facing, const std::string& name);

// The way from `p` to the scanner, a unit vector, when `facing` knows it
// (a viewpoint, or up).
Vector towards_scanner(const Facing& facing, const Point& p);

// A normal within 60 degrees (this cosine) of the way to the scanner says
// surely which side it was seen from; nearer the grazing angle noise can tip
// it over, and those normals follow their neighbours instead. A facet of the
// mesh is judged alike.
constexpr double sure_facing = 0.5;

// Whether the points are a depth camera's frame, in the camera's own
// coordinates: every point in front of the origin, within 75 degrees of
// its z axis, and one surface along each ray from it (in the cells of the
// image plane, x/z and y/z, nine tenths of the depths agree within 30%).
// Such a frame is oriented towards the origin when no option says how.
// An object in front of the origin is seen twice along each ray, and is
// not taken for one.
bool is_a_depth_frame(const PointList& points);


// A plane under most of the points, with nearly all the rest to one side of
// it: the ground that things stand on, seen from that side. `up` is its
// normal towards them; `share` the points on the plane, `side` the share
// of the rest on that side.
struct Ground
{
  Vector up;
  double share, side;
};
std::optional<Ground> dominant_ground(const std::vector<Point>& positions);

// Why a scan without normals was taken to stand on its ground, for the
// estimating line.
std::string ground_reason(const Ground& ground);

// Whether the points are one station of a scanner at the origin, in its
// own frame (a terrestrial scanner's, all round it): each ray from the
// origin meets one surface, and the points' spacing grows with their range
// as the power returned, at least 0.5. Such a scan is oriented towards the
// origin when no option says how.
std::optional<double> station_at_origin(const PointList& points);
std::string station_reason(double power);

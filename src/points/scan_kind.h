// The kinds of scan that tell of themselves how they were seen, when no
// option says: a depth camera's frame, a scanner's station at the origin,
// things standing on their ground.
#pragma once

#include "core/settings.h"
#include "core/types.h"

#include <optional>
#include <string>
#include <vector>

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

// How a scan's normals are to face, and why, for the estimating line: as
// the options say, or, with positions only and no option, as the points
// tell of themselves (a depth camera's frame or a station at the origin
// faces the origin, things on their ground face up from it). A scan that
// tells nothing keeps `estimate` false, and is refused for want of normals.
struct Facing_rule
{
  bool estimate = false;
  Facing facing;
  std::string reason; // empty where the options chose
};
Facing_rule facing_rule(const PointList& points, bool has_normals, const Settings& given);

// Why a scan from inside is meshed as from the place it was likely seen from.
std::string seen_from_reason(const Point& sensor);

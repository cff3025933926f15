// Everything a run is told: which file to read (and the names of its text
// columns, where given), where the mesh goes, the
// three facet bounds and the spacing they are stated in, how to estimate
// normals and which way they face, whether to drop outliers, how many
// points to fit, how many threads to run, the mesher's seed, and how much to
// say on the way.
#pragma once

#include "core/column.h"

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

enum class Feedback
{
  quiet,   // nothing but errors
  stages,  // a line per stage: the default when standard error is a terminal
  verbose, // a line per stage and a closing summary, into any stream
};

// Which way estimated normals face, as the scanner tells it.
struct Facing
{
  enum Kind
  {
    outward,   // out of each connected part: no scanner position known
    viewpoint, // towards `where`, the sensor's position (a depth camera: its origin)
    up,        // towards the sky along `where` (airborne and terrain data)
    inward,    // into each connected part: scanned from inside it by a sensor that moved
  } kind = outward;
  std::array<double, 3> where{0, 0, 1};

  // Whether the way to the scanner is known at each point.
  bool knows_scanner() const { return kind == viewpoint || kind == up; }
};

struct Settings
{
  // A run from points to a mesh, or `surfrecon view MESH`: a page of a mesh
  // file, `input`.
  enum Command
  {
    reconstruct,
    view,
  } command = reconstruct;
  std::string input = "data/kitten.xyz";
  Columns columns; // of a text input, from --columns; empty: its header's, or told by their values
  std::string output; // the mesh file; named from the input and bounds by default
  std::string page;    // the viewer page to write (--view: beside the mesh); empty: none
  std::string picture; // view's --png: the page drawn by headless chromium; empty: none
  double angle = 20;      // smallest facet angle, degrees
  double radius = 30;     // largest facet size, in average spacings
  double distance = 0.375; // largest facet distance from the surface, in average spacings
  bool estimate_normals = false; // replace the file's normals, if any, by estimated ones
  unsigned int neighbours = 18;  // for each estimated normal
  Facing facing;                 // for estimated normals; a viewpoint or up implies estimating
  // Facing inward, where nearly all of the scan faces one place, found from
  // its normals: it was seen from about there, and an open mesh keeps no
  // facet surely facing away from it, as from a viewpoint.
  std::optional<std::array<double, 3>> seen_from;
  bool remove_outliers = false;  // drop points far off the surface before the checks
  // The average spacing the facet bounds are stated in: measured from the
  // points when 0; given, so that the tiles of one scan share their bounds.
  double spacing = 0;
  // The points the function is fitted to: by the rule of thin.cpp, all of
  // them, or about this many.
  static constexpr std::size_t fit_by_rule = 0;
  static constexpr std::size_t fit_all = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t fewest_fit_points = 1000;
  std::size_t fit_points = fit_by_rule;
  // Beyond the processors a thread only costs memory (its stack) and
  // switching, and the run counts no more processors than an affinity mask
  // of the system's size holds (CPU_SETSIZE).
  static constexpr unsigned int most_threads = 1024;
  unsigned int threads = 0; // the most threads any stage runs at once; 0: one a usable processor
  // The mesher's first points are drawn at random: from this seed, so that
  // the same seed and points give the same mesh, byte for byte. Any value
  // the library's generator takes, which is 32 bits; fixed by default, so
  // that two plain runs agree.
  static constexpr std::uint32_t most_seed = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t seed = 0;
  Feedback feedback = Feedback::quiet;
};

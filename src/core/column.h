// What a text file's columns hold, by name: the settings carry a list of
// them (--columns), and the text reader reads by it.
#pragma once

#include <vector>

enum class Column
{
  x,
  y,
  z,
  nx,
  ny,
  nz,
  red,
  green,
  blue,
  skipped, // an intensity, an alpha, a scalar field: not read
};
typedef std::vector<Column> Columns; // empty: not named

inline bool holds_colour(Column column)
{
  return column == Column::red || column == Column::green || column == Column::blue;
}

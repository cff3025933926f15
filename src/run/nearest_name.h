// The name meant by one misspelt: the command line's options, the Python
// module's keywords and the tiling driver's flags name it alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Edits between two names, a swap of neighbours counted as one.
inline std::size_t edits_between(const std::string& a, const std::string& b)
{
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
    {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// A misspelling is this near the name meant: a third of its letters, at
// least two ("raduis", "colours", "normal").
inline std::optional<std::string> nearest_name(const std::string& given, const std::vector<std::string>& names)
{
  std::optional<std::string> nearest;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (const std::string& name : names)
    if (const std::size_t edits = edits_between(given, name);
        edits < fewest && edits <= std::max<std::size_t>(2, name.size() / 3))
      fewest = edits, nearest = name;
  return nearest;
}

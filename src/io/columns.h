// The columns of a text file of points, where the file or the command line
// names them: a header line as exporters write one (`//X,Y,Z,R,G,B`,
// `x y z nx ny nz`), or --columns. The names, and the rules a list of them
// must keep, are known here only.
#pragma once

#include "core/column.h"

#include <optional>
#include <string>
#include <string_view>

// --columns's value, names separated by commas ("x,y,z,i,r,g,b"), into
// `columns`; else the line saying what is wrong with it.
std::optional<std::string> read_columns(const std::string& text, Columns& columns);

// Whether `line`, the first of a text file that is not a comment, is a
// header naming its columns: it starts with "//", or its first name is x.
bool is_header(std::string_view line);

// The columns a header line names, any name unknown here taken for a
// column to skip; or, where the names break a rule, what is wrong, after
// "its header " ("names x twice").
std::optional<std::string> header_columns(std::string_view line, Columns& columns);

// The line refusing --columns for `input`, a file that is not text; none
// for a text file.
std::optional<std::string> columns_unusable_for(const std::string& input);

// Whether the columns name a normal, or a colour.
bool names_normal(const Columns& columns);
bool names_colour(const Columns& columns);

// Text from outside (file names, the library's words) as it goes into our
// one-line messages.
#pragma once

#include <string>

// `text` safe to print on one line of a terminal: control characters
// (newline, tab, ESC, DEL and the C1 controls) and bytes that are not UTF-8
// are written as \xNN; printable UTF-8 is kept as it is.
std::string printable(const std::string& text);

// Text from outside (file names, the library's words) and numbers as they
// go into our one-line messages.
#pragma once

#include <string>

// `text` safe to print on one line of a terminal: control characters
// (newline, tab, ESC, DEL and the C1 controls) and bytes that are not UTF-8
// are written as \xNN; printable UTF-8 is kept as it is.
std::string printable(const std::string& text);

// Numbers as the messages write them: the shortest text that reads back as
// the same double (20, 0.375, 1e+30); with a fixed count of decimals
// (seconds "0.25", angles "20.1"); in exponent form with one decimal
// ("1.2e-05"); and to six significant digits, as a stream writes them.
std::string shortest(double value);
std::string with_decimals(double value, int decimals);
std::string in_exponent_form(double value);
std::string six_digits(double value);
// To two significant digits, as a person would type it back ("0.4", "1.2e-05").
std::string two_digits(double value);

// The one line a failed run ends with, as the command line prints it and
// the Python module raises it.
#pragma once

#include <exception>
#include <string>

// The line for the failure `failure`, of a run on the points `input`
// (printable: on one line): a Run_error's own message, and for the
// library's failures, a path the system refuses, memory running out and
// anything else a standard exception, a line naming `input`. Empty where the
// library has already said why. A failure of another type is thrown again.
std::string failure_line(const std::exception_ptr& failure, const std::string& input);

// The one line a failed run ends with, as the command line prints it and
// the Python module raises it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

// A stage that cannot go on throws this, with what is wrong and what to do
// ("the points of scan.ply lie in one plane"); main prints it, if it has
// one, as the run's single line on standard error (error_line) and ends
// with status 1, and the Python module raises it as surfrecon.Error. The
// message is empty where the library has already said why.
struct Run_error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// The one line a refusal is printed as: "Error: " and the message, safe to
// print on one line.
std::string error_line(const std::string& message);

// The line for the failure `failure`, of a run on the points `input`
// (printable: on one line): a Run_error's own message, and for the
// library's failures, a path the system refuses, memory running out and
// anything else a standard exception, a line naming `input`. Empty where the
// library has already said why. A failure of another type is thrown again.
std::string failure_line(const std::exception_ptr& failure, const std::string& input);

// The same line's message, without "Error: ", as surfrecon.Error carries it.
std::string failure_message(const std::exception_ptr& failure, const std::string& input);

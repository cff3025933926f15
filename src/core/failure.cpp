#include "core/failure.h"

#include "core/messages.h"

#include <CGAL/exceptions.h>

#include <filesystem>
#include <new>

std::string error_line(const std::string& message) { return "Error: " + printable(message); }

std::string failure_line(const std::exception_ptr& failure, const std::string& input)
{
  const std::string message = failure_message(failure, input);
  return message.empty() ? message : error_line(message);
}

std::string failure_message(const std::exception_ptr& failure, const std::string& input)
{
  try
  {
    std::rethrow_exception(failure);
  }
  catch (const Run_error& error)
  {
    // The one pass that makes names from the command line and the file
    // (which may hold control characters) safe to print on one line is
    // here, not at the stages; error_line adds the prefix.
    return printable(error.what());
  }
  catch (const CGAL::Failure_exception& error)
  {
    // The library reports its own precondition and assertion failures as
    // exceptions; the first line of the message names the kind of failure.
    const std::string message = error.what();
    return printable("reconstruction of " + input + " failed: " + message.substr(0, message.find('\n')));
  }
  catch (const std::filesystem::filesystem_error& error)
  {
    // A path the system refuses outright (a component over 255 bytes, say).
    return printable("cannot use path " + error.path1().string() + ": " + error.code().message());
  }
  catch (const std::bad_alloc&)
  {
    return printable("out of memory while reconstructing " + input);
  }
  catch (const std::exception& error)
  {
    // A failure no stage foresaw still ends in one line, not an abort.
    return printable("reconstruction of " + input + " failed: " + std::string(error.what()));
  }
}

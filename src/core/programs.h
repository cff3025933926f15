// Other programs a run starts (Node.js for the LAZ decoder and the viewer's
// renderer, chromium), found as execvp would find them.
#pragma once

#include <optional>
#include <string>

// The executable file `name` in a folder of the PATH (the system's default
// where it is unset); found before any fork, where the child could not look
// for it safely.
std::optional<std::string> find_on_path(const std::string& name);

#pragma once
// Starting helper programs (the link opener) without waiting for them.

#include <string>
#include <vector>

#include "pendula/shell/result.hpp"

namespace pendula::platform {

// Starts `program`, looked up on the executable search path, with `args` after the
// program name; standard input, output and error are the caller's. Returns at once:
// the exit status is never read, and the child is reaped in the background so it
// leaves no zombie. On a failed launch the error is the system's text for it
// (e.g. "No such file or directory").
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace pendula::platform

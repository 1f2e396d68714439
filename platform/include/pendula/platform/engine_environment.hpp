#pragma once
// Settings of the web engine that the program makes for itself and for the engine's own
// processes (which inherit its environment), and that the programs it starts for the user
// or for a capture (the browser, the screenshot tools) must not inherit: a browser built
// on the same engine would otherwise run every page with the tracker's tuning.

#include <string>
#include <vector>

namespace pendula::platform {

// Sets `name` to `value` in this process's environment unless it is already set, and
// remembers that the program set it. Call only while the process has one thread: the
// environment is not safe to change once other threads may read it.
void set_engine_variable(const std::string& name, const std::string& value);

// The program's own settings are made before main() by its engine-settings library
// (app/linux/engine_settings.cpp), which names them here; set_engine_variable is for a
// setting made later, while the process still has one thread.

// This process's environment without the variables set by either (a value
// that was there before the program started is kept). The pointers are into the
// environment: valid until it changes, which it does not after start-up.
std::vector<char*> child_environment();

}  // namespace pendula::platform

#pragma once
// How long the user has been away: the system's own idle time, as the display server
// counts it (on X11 the XScreenSaver extension's counter: keys, buttons, pointer motion,
// scrolling), not the input tap's counts.

#include <cstdint>

#include "pendula/shell/result.hpp"

namespace pendula::platform {

// The error text when neither the server's counter nor the stand-in can say.
inline constexpr const char* kIdleUnavailable = "idle time is not available on this display";

// Whole seconds since the last user input of any kind. One display connection is kept
// open for the life of the process (opened on the first call, opened again when it
// breaks); calls from several threads are serialised. Where the server has no
// XScreenSaver extension, the answer comes from the input tap's last raw event (see
// last_raw_input_instant in input_tap.hpp); where there is no display or no running tap
// either, the error kIdleUnavailable.
Result<std::uint64_t> system_idle_seconds();

}  // namespace pendula::platform

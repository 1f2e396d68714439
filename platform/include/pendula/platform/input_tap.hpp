#pragma once
// The system-wide input tap. The platform translates its native events into the
// tracker's event-type codes and hands each to the sink on the tap thread.

#include <cstdint>

namespace pendula::platform {

// Called on the input tap thread once per event; must not block or allocate.
using InputEventSink = void (*)(std::uint32_t event_type_code);

// Starts the tap thread (detached; it lives for the process). Prints the tap's
// success or error line itself; when the tap cannot run, the thread just ends.
void start_input_tap(InputEventSink sink);

}  // namespace pendula::platform

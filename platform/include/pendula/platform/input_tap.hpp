#pragma once
// The system-wide input tap. The platform translates its native events into the
// tracker's event-type codes and hands each to the sink on the tap thread.

#include <cstdint>
#include <optional>

namespace pendula::platform {

// Called on the input tap thread once per event; must not block or allocate.
using InputEventSink = void (*)(std::uint32_t event_type_code);

// Starts the tap thread (detached; it lives for the process). Prints the tap's
// success or error line itself; when the tap cannot run, the thread just ends.
void start_input_tap(InputEventSink sink);

// The stand-in for the system's idle counter where the X server has none (no
// XScreenSaver extension): the CLOCK_MONOTONIC instant, in nanoseconds, of the last raw
// input event of any kind the tap received (key press or release, button press or
// release, the wheel's buttons included, and pointer motion once watched), or the moment
// the tap began listening when none has come since. nullopt while no tap listens (not
// started, no display, no XInput 2, or its connection broke). Never counts anything.
std::optional<std::int64_t> last_raw_input_instant();

// Pointer motion is not selected by default: it would wake the tap for every pixel the
// pointer travels, and the counting rules never need it. This asks the tap to select raw
// motion as well, so that last_raw_input_instant() also follows a moving pointer. It
// returns at once (the tap selects it on its own thread); calling it again does nothing.
void watch_pointer_motion();
// True once the tap has selected raw motion on the server.
bool pointer_motion_watched();

}  // namespace pendula::platform

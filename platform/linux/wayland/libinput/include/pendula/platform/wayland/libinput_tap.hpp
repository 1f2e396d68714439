#pragma once
// Counting keys and mouse buttons on Wayland, where no unprivileged protocol hands a
// program the whole desktop's input: libinput on the seat's own event devices, which a
// user may read when in the `input` group (or granted by an ACL). Nothing here asks for
// more rights than the user has. No libinput or udev type crosses this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pendula/platform/input_tap.hpp"
#include "pendula/shell/result.hpp"

namespace pendula::platform::wayland {

// Whether this user can read the devices the tap would count on.
enum class InputDeviceAccess {
  available,      // at least one keyboard or pointer event device can be opened
  no_permission,  // there are such devices, but none of them can be opened by this user
  no_devices,     // there is no keyboard or pointer event device at all
};

struct InputAccessReport {
  InputDeviceAccess access = InputDeviceAccess::no_devices;
  // One line for the capability report: "available (2 devices)", "no permission (not in
  // the input group)", "no permission (in the input group since this login, not yet in
  // this session: log out and in again)", "no input devices".
  std::string reason;
};

// Tells whether an event node (its name in the directory, such as "event3") is a keyboard
// or a pointing device, rather than a power button, a lid switch or a camera's shutter.
using InputNodeKind = std::function<bool(const std::string& node_name)>;

// The check for the capability report. Looks at the `event*` character devices in
// /dev/input, classified by udev's ID_INPUT_KEYBOARD / ID_INPUT_MOUSE / ID_INPUT_TOUCHPAD
// / ID_INPUT_POINTINGSTICK / ID_INPUT_TRACKBALL (a node udev knows nothing about counts
// as one), and tries to open each for reading.
InputAccessReport check_input_device_access();

// The same over any directory and classification; the nodes there may be plain files.
InputAccessReport check_input_device_access(const std::string& directory,
                                            const InputNodeKind& is_keyboard_or_pointer);

// The tap itself: a libinput context on the seat ($XDG_SEAT, else "seat0") opening each
// device read-only, read on a thread of its own, each event translated to the tracker's
// codes exactly as the X11 tap does (a key press 10, its release 11, a modifier 12 both
// ways; left button 1/2, right 3/4, middle and the others 25/26; the wheel, motion and
// gestures nothing) and handed to the sink on that thread. A key held on two keyboards
// at once is one press, as the seat sees it. Auto-repeats, which libinput does not
// produce, are counted from the repeat delay and rate while a key is held, as on X11.
class LibinputTap {
 public:
  // Opens the seat's devices and starts the thread. Errors: "libinput could not open
  // the seat <seat>", or the access report's reason when no device could be opened (the
  // tap then does not run; counting stays with the X11 tap's XWayland clients).
  static Result<std::unique_ptr<LibinputTap>> start(InputEventSink sink);

  // Stops the thread and closes the devices.
  ~LibinputTap();
  LibinputTap(const LibinputTap&) = delete;
  LibinputTap& operator=(const LibinputTap&) = delete;

  // The compositor's key repeat (Wayland's wl_keyboard.repeat_info: a rate of 0 turns
  // repeat off). Until told, X's defaults: 660 ms, then 25 a second. Any thread.
  void set_key_repeat(std::uint32_t rate_per_second, std::uint32_t delay_ms);

  // The devices the tap opened when it started.
  std::size_t device_count() const;

  struct State;

 private:
  explicit LibinputTap(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pendula::platform::wayland

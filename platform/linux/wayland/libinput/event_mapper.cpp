#include "event_mapper.hpp"

#include <linux/input-event-codes.h>

#include "input_tap_internal.hpp"

namespace pendula::platform::wayland {

using namespace linux_input;

bool is_modifier_key(std::uint32_t code) {
  switch (code) {
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
    case KEY_CAPSLOCK:
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
    case KEY_NUMLOCK:
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
      return true;
    default:
      return false;
  }
}

void EventMapper::emit(std::uint32_t code, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) sink_(code);
}

void EventMapper::key(std::uint32_t code, bool pressed, std::uint32_t seat_count,
                      std::uint32_t time_ms, Nanos now) {
  if (code >= down_.size()) return;
  // The seat, not the device, is what the user types on: a second keyboard pressing a
  // key that is already down (or releasing one still held elsewhere) changes nothing.
  if (pressed ? seat_count != 1 : seat_count != 0) return;
  if (is_modifier_key(code)) {
    if (down_[code] != pressed) emit(kFlagsChanged);
    down_[code] = pressed;
    return;
  }
  if (pressed) {
    emit(kKeyDown, repeater_.press(code, time_ms, now));
    down_[code] = true;
    emit(kKeyDown);
    return;
  }
  emit(kKeyDown, repeater_.release(code, time_ms));
  if (down_[code]) emit(kKeyUp);
  down_[code] = false;
}

void EventMapper::button(std::uint32_t code, bool pressed, std::uint32_t seat_count) {
  if (pressed ? seat_count != 1 : seat_count != 0) return;
  // Evdev names the buttons as they are wired, so these are the X server's logical
  // buttons 1 and 3 before any pointer mapping; everything else is "other" (X's 2, 8, 9,
  // ...). The wheel never arrives here: libinput reports it as scrolling.
  switch (code) {
    case BTN_LEFT:
      emit(pressed ? kLeftDown : kLeftUp);
      return;
    case BTN_RIGHT:
      emit(pressed ? kRightDown : kRightUp);
      return;
    default:
      emit(pressed ? kOtherDown : kOtherUp);
      return;
  }
}

void EventMapper::tick(Nanos now) {
  emit(kKeyDown, repeater_.due(now));
}

}  // namespace pendula::platform::wayland

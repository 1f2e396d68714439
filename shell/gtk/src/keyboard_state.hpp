#pragma once
// What GDK asks the X server to report about the keyboard's state.

#include <gdk/gdk.h>

namespace pendula::shell::gtk {

// GDK asks for a keyboard-state event at every change of the held modifiers, wherever on
// the desktop they are pressed: each Shift or Ctrl typed into another program wakes every
// GDK client, and this program runs all day beside the user's work. Key and pointer events
// carry their own modifier state, so only the lock changes (Caps Lock, Num Lock, the layout
// group) are still asked for; each of those events still brings the whole state.
// Nothing happens on a display that is not X11 or has no keyboard extension.
void ask_only_for_lock_changes(GdkDisplay* display);

}  // namespace pendula::shell::gtk

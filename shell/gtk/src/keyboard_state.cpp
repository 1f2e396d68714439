#include "keyboard_state.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#endif

namespace pendula::shell::gtk {

void ask_only_for_lock_changes(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  int opcode = 0, event_base = 0, error_base = 0;
  int major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(xdisplay, &opcode, &event_base, &error_base, &major, &minor)) return;
  XkbSelectEventDetails(xdisplay, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                        XkbModifierLockMask | XkbGroupLockMask);
  XFlush(xdisplay);
#else
  (void)display;
#endif
}

}  // namespace pendula::shell::gtk

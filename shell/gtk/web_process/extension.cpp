// Loaded by WebKit into the web process, which opens a GDK display of its own: the same
// keyboard-state events as the program's own display would reach it at every modifier
// pressed anywhere on the desktop. It does nothing else.
#include <webkit2/webkit-web-extension.h>

#include "keyboard_state.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  pendula::shell::gtk::ask_only_for_lock_changes(gdk_display_get_default());
}

#pragma once
// Launch at login through the desktop's autostart folder: one Desktop Entry named
// after the application identifier in $XDG_CONFIG_HOME/autostart.

#include <string>
#include <string_view>

#include "pendula/shell/result.hpp"

namespace pendula::platform {

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, with $HOME/.config when
// XDG_CONFIG_HOME is unset, empty or relative. An error when neither gives an
// absolute directory (nowhere to put the entry).
Result<std::string> autostart_entry_path();

// True when the entry exists and neither hides itself (Hidden=true) nor is switched
// off (X-GNOME-Autostart-enabled=false). A missing entry is false, not an error; an
// entry that cannot be read is an error with the system's text.
Result<bool> launch_at_login_enabled();

// Writes the entry for the running program (atomically: a complete old or new file,
// never a partial one), or removes it. Removing an absent entry succeeds.
Result<void> set_launch_at_login(bool enabled);

// The Exec value that runs `program_path` with no arguments, quoted and escaped so
// that a Desktop Entry reader gets exactly that path back.
std::string desktop_exec_value(std::string_view program_path);

// The whole entry text for `program_path`.
std::string autostart_entry_text(std::string_view program_path);

}  // namespace pendula::platform

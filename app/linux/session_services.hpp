#pragma once
// The services of the user's session: X11 ones under an X server, the compositor's
// protocols, the desktop's bus interfaces and libinput under Wayland (with XWayland's
// X11 services where nothing better exists), and the capability report that says which.

#include <ostream>
#include <string>

#include "core/commands/commands.hpp"
#include "pendula/platform/input_tap.hpp"
#include "pendula/platform/session.hpp"

namespace pendula::app {

struct SessionServices {
  platform::CapabilityReport report;
  // GDK's backends, in order of preference: GTK runs natively where the Wayland paths
  // are chosen, and keeps to X11 under an X server.
  std::string gdk_backends;
  // Starts counting keys and buttons with the tracker's callback (or says why not).
  std::function<void(platform::InputEventSink)> start_input_tap;
};

// Detects the session, finds out what it offers, prints the report on `diagnostics`,
// and sets the services of `services` that this session measures its own way (the
// capability report among them).
SessionServices plug_session_services(commands::CommandServices& services,
                                      std::ostream& diagnostics);

}  // namespace pendula::app

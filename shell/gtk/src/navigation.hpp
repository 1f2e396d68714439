#pragma once
// Where the web view may go. The program's own origin is pendula-ui://main, and the top
// frame never leaves it: the relay lives only there, and local storage is keyed by it.
//  - Every frame: navigations to anything but the app origin, about:blank and
//    about:srcdoc are refused in decide-policy; new windows are refused.
//  - The top frame: WebKit's policy decision does not say which frame navigates, so
//    about:blank and about:srcdoc are refused for it by the relay, which cancels the top
//    frame's navigations away from the origin through the Navigation API (turned on for our
//    views). Should a top-frame document from elsewhere commit all the same (one a
//    sandboxed frame of another origin sent it to), the window loads its app page again.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace pendula::shell::gtk {

inline constexpr const char* kAppScheme = "pendula-ui";
inline constexpr const char* kAppHost = "main";

// The path part of a pendula-ui://main URL (unescaped), or nullopt for any other origin.
std::optional<std::string> app_path_of(const char* uri);

// The address of `path` on the app origin ("index.html" -> pendula-ui://main/index.html).
std::string app_address(std::string path);

// Whether any frame may navigate to `uri`: the app origin, about:blank, about:srcdoc.
bool navigation_allowed(const char* uri);

// Whether a top-frame document at `uri` is the app's.
bool top_frame_allowed(const char* uri);

// Turns on what the relay's guard needs (the Navigation API) for a view's settings.
void enable_navigation_guard(WebKitSettings* settings);

// Connects the policy, new-window refusal and top-frame return to `view`, whose app page
// is `home` (an address on the app origin).
void guard_navigation(WebKitWebView* view, const std::string& home);

}  // namespace pendula::shell::gtk

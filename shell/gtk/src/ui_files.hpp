#pragma once
// Serving the embedded UI files on pendula-ui://main: the lookup order is path,
// path + ".html", path + "/index.html", "index.html"; other hosts of the scheme get an error.

#include <webkit2/webkit2.h>

#include <span>

#include "pendula/shell/shell.hpp"

namespace pendula::shell::gtk {

// Registers the scheme with `context` (secure, CORS-enabled, never "local", which would
// break same-origin fetches), answering from `files`, which must outlive the context.
void serve_ui_files(WebKitWebContext* context, const std::span<const EmbeddedFile>& files);

}  // namespace pendula::shell::gtk

#pragma once
// The UI layer's files compiled into the program, and how a request path finds one.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pendula/shell/result.hpp"
#include "pendula/shell/shell.hpp"

namespace pendula::embed {

// The generated table (lib pendula_embedded_ui), sorted by path.
std::span<const shell::EmbeddedFile> embedded_ui_files();
// The 32 x 32 RGBA window and tray icon compiled in beside the table.
std::optional<shell::Icon> embedded_window_icon();

// Finds the file for a request path: the path itself, then path + ".html", then
// path + "/index.html", and last "/index.html". An empty path means "index.html".
// A path without its leading slash is treated as if it had one.
// nullptr only when the table has no index.html either.
const shell::EmbeddedFile* find_embedded_file(std::span<const shell::EmbeddedFile> files,
                                              std::string_view request_path);

// The served bytes of a file: its brotli stream decompressed.
Result<std::string> decompress_embedded_file(const shell::EmbeddedFile& file);

}  // namespace pendula::embed

#include "config/embed/embedded_ui.hpp"

#include <brotli/decode.h>

namespace pendula::embed {

namespace {

const shell::EmbeddedFile* exact(std::span<const shell::EmbeddedFile> files,
                                 std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace

const shell::EmbeddedFile* find_embedded_file(std::span<const shell::EmbeddedFile> files,
                                              std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // A trailing slash names a folder; its index is tried through the "/index.html" step.
  std::string stem = path;
  while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  for (const std::string& candidate : {path, stem + ".html", stem + "/index.html"}) {
    if (const auto* f = exact(files, candidate)) return f;
  }
  return exact(files, "/index.html");
}

Result<std::string> decompress_embedded_file(const shell::EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return make_error("brotli decoder could not be created");
  std::string out;
  const std::uint8_t* next_in = file.data;
  std::size_t avail_in = file.size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[1 << 16];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  const bool done = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  const char* why = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!done) {
    return make_error(std::string("embedded file ") + std::string(file.path) +
                      " is not a complete brotli stream (" + why + ")");
  }
  return out;
}

}  // namespace pendula::embed

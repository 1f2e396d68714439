#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/embed/content_type.hpp"
#include "config/embed/embedded_ui.hpp"

namespace {

using pendula::shell::EmbeddedFile;

std::vector<std::uint8_t> pack(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

struct Table {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<EmbeddedFile> files;
  explicit Table(std::vector<std::string> p) : paths(std::move(p)) {
    for (const auto& path : paths) blobs.push_back(pack("content of " + path));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      files.push_back({paths[i], "x/y", blobs[i].data(), blobs[i].size()});
    }
  }
};

TEST(EmbeddedUi, LookupTriesPathThenHtmlThenFolderIndexThenIndex) {
  Table t({"/index.html", "/about.html", "/about", "/docs/index.html", "/docs.html",
           "/assets/app.js", "/guide/index.html"});
  struct Case {
    const char* request;
    const char* expected;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/about", "/about"},     // the exact path wins over path + ".html"
      {"/docs", "/docs.html"},  // path + ".html" wins over path + "/index.html"
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/auth/callback", "/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/ASSETS/APP.JS", "/index.html"},  // paths are case-sensitive
  };
  for (const auto& c : cases) {
    const EmbeddedFile* f = pendula::embed::find_embedded_file(t.files, c.request);
    ASSERT_NE(f, nullptr) << c.request;
    EXPECT_EQ(f->path, c.expected) << c.request;
    auto body = pendula::embed::decompress_embedded_file(*f);
    ASSERT_TRUE(body.ok()) << c.request;
    EXPECT_EQ(*body, "content of " + std::string(c.expected));
  }
}

TEST(EmbeddedUi, LookupWithoutIndexFindsNothingForUnknownPaths) {
  Table t({"/app.js"});
  EXPECT_EQ(pendula::embed::find_embedded_file(t.files, "/auth/callback"), nullptr);
  EXPECT_NE(pendula::embed::find_embedded_file(t.files, "/app.js"), nullptr);
}

TEST(EmbeddedUi, BrokenStreamsAreErrorsNotTruncatedFiles) {
  auto good = pack(std::string(100000, 'a') + "tail");
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x42);
  for (const auto* blob : {&truncated, &garbage, &trailing}) {
    EmbeddedFile f{"/x.js", "x/y", blob->data(), blob->size()};
    EXPECT_FALSE(pendula::embed::decompress_embedded_file(f).ok());
  }
  EmbeddedFile f{"/x.js", "x/y", good.data(), good.size()};
  auto body = pendula::embed::decompress_embedded_file(f);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), 100004u);
}

TEST(EmbeddedUi, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-zsH76vgX.js", "text/javascript; charset=utf-8"},
      {"/assets/index-OWkC0FYS.css", "text/css; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/LOGO.PNG", "image/png"},
      {"/favicon.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(pendula::embed::content_type_for(c.path), c.type) << c.path;
}

TEST(EmbeddedUi, CompiledTableServesAPageAndEveryFileDecompresses) {
  auto files = pendula::embed::embedded_ui_files();
  ASSERT_FALSE(files.empty());
  const EmbeddedFile* index = pendula::embed::find_embedded_file(files, "/auth/callback");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  for (const auto& f : files) {
    EXPECT_EQ(f.content_type, pendula::embed::content_type_for(f.path)) << f.path;
    auto body = pendula::embed::decompress_embedded_file(f);
    ASSERT_TRUE(body.ok()) << f.path << ": " << body.error();
    if (f.path == "/index.html") {
      EXPECT_NE(body->find("<title>Pendula Tracker</title>"), std::string::npos);
    }
  }
  auto icon = pendula::embed::embedded_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
}

}  // namespace

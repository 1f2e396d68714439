// Capture against the real X server of scripts/with-display (Xvfb 1920x1080x24): the
// test paints a known pattern on the root window, then captures it through every path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/capture_pipeline.hpp"
#include "core/screen_capture/jpeg.hpp"
#include "core/screen_capture/screen_capture.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with gtest.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace fs = std::filesystem;

namespace pendula::screen_capture {
namespace {

constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;

// Eight vertical bands, 240 pixels each; the left half of the screen's bottom quarter
// is black and the right half white, so a blur has a sharp edge to soften.
struct Rgb {
  int r, g, b;
};
const Rgb kBands[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
                       {0, 255, 255}, {255, 0, 255}, {128, 64, 32}, {32, 160, 96}};
constexpr int kEdgeTop = 810;

Rgb expected_at(int x, int y) {
  if (y >= kEdgeTop) return x < kScreenW / 2 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
  return kBands[x / 240];
}

void paint_pattern() {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "no X display (run under scripts/with-display)";
  const int screen = DefaultScreen(d);
  ASSERT_EQ(DisplayWidth(d, screen), kScreenW);
  ASSERT_EQ(DisplayHeight(d, screen), kScreenH);
  const Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  auto fill = [&](Rgb c, int x, int y, int w, int h) {
    XSetForeground(d, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  };
  for (int i = 0; i < 8; ++i) fill(kBands[i], i * 240, 0, 240, kEdgeTop);
  fill({0, 0, 0}, 0, kEdgeTop, kScreenW / 2, kScreenH - kEdgeTop);
  fill({255, 255, 255}, kScreenW / 2, kEdgeTop, kScreenW / 2, kScreenH - kEdgeTop);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

std::string decode_base64(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else {
      ADD_FAILURE() << "not Base64: " << int(c);
      return {};
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The JPEG inside a result's data URL.
std::string jpeg_of(const CapturedScreenResult& r) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(r.base64_image.rfind(prefix, 0), 0u);
  return decode_base64(r.base64_image.substr(prefix.size()));
}

OwnedImage decoded(const CapturedScreenResult& r) {
  const std::string jpeg = jpeg_of(r);
  auto img = decode_jpeg_rgb(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
  EXPECT_TRUE(img) << (img ? "" : img.error());
  if (!img) return {};
  EXPECT_EQ(img->width, r.width);
  EXPECT_EQ(img->height, r.height);
  return std::move(*img);
}

Rgb pixel(const OwnedImage& img, int x, int y) {
  const std::uint8_t* p = img.data.get() + static_cast<std::size_t>(y) * img.stride + x * 3;
  return {p[0], p[1], p[2]};
}

// Band centres (well inside, far from any edge) match the painted colours.
void expect_pattern(const OwnedImage& img, int tolerance) {
  ASSERT_EQ(img.width, static_cast<std::uint32_t>(kScreenW));
  ASSERT_EQ(img.height, static_cast<std::uint32_t>(kScreenH));
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i < 8; ++i) points.push_back({i * 240 + 120, 400});
  points.push_back({400, 1000});
  points.push_back({1500, 1000});
  for (const auto& [x, y] : points) {
    const Rgb want = expected_at(x, y);
    const Rgb got = pixel(img, x, y);
    EXPECT_NEAR(got.r, want.r, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, tolerance) << "at " << x << "," << y;
    EXPECT_NEAR(got.b, want.b, tolerance) << "at " << x << "," << y;
  }
}

// Across the black/white edge: sharp without blur, a ramp with it.
void expect_edge(const OwnedImage& img, bool blurred) {
  const int y = 1000;
  const int left = pixel(img, kScreenW / 2 - 4, y).g;
  const int right = pixel(img, kScreenW / 2 + 3, y).g;
  if (blurred) {
    EXPECT_GT(left, 70) << "no blur left of the edge";
    EXPECT_LT(right, 185) << "no blur right of the edge";
  } else {
    EXPECT_LT(left, 25);
    EXPECT_GT(right, 230);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "crewloom_screen_" + the milliseconds since the epoch (13 digits these days) + ".jpg".
bool is_capture_file_name(const std::string& name) {
  const std::string head = "crewloom_screen_", tail = ".jpg";
  if (name.size() != head.size() + 13 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string digits = name.substr(head.size(), 13);
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

class ScreenCapture : public testing::Test {
 protected:
  void SetUp() override {
    paint_pattern();
    char templ[] = "/tmp/pendula-capture-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    work_ = templ;
    runtime_ = work_ / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("TMPDIR", work_.c_str(), 1);
    unsetenv(kCaptureToolVariable);
  }
  void TearDown() override {
    unsetenv(kCaptureToolVariable);
    unsetenv("PENDULA_TEST_LOG");
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // A stand-in capture tool: a shell script whose last argument is the output path.
  void use_tool(const std::string& name, const std::string& body) {
    const fs::path script = work_ / name;
    std::ofstream(script) << "#!/bin/sh\nfor out; do :; done\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv(kCaptureToolVariable, script.c_str(), 1);
  }

  // Everything left under the temporary roots the capture may use.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& root : {runtime_, work_})
      for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind("pendula-capture-", 0) == 0) out.push_back(e.path());
    return out;
  }

  fs::path work_;
  fs::path runtime_;
};

TEST_F(ScreenCapture, DirectPathReturnsThePaintedScreen) {
  for (bool blur : {false, true}) {
    SCOPED_TRACE(blur ? "blurred" : "sharp");
    auto r = capture_direct(blur);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, static_cast<std::uint32_t>(kScreenW));
    EXPECT_EQ(r->height, static_cast<std::uint32_t>(kScreenH));
    EXPECT_EQ(r->is_blurred, blur);
    const OwnedImage img = decoded(*r);
    expect_pattern(img, blur ? 12 : 10);
    expect_edge(img, blur);
  }
}

TEST_F(ScreenCapture, DefaultToolPathTakesScrotsPictureWithoutANotice) {
  for (bool blur : {false, true}) {
    SCOPED_TRACE(blur ? "blurred" : "sharp");
    testing::internal::CaptureStderr();
    auto r = take_screenshot(blur);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(err, "");
    EXPECT_EQ(r->is_blurred, blur);
    const OwnedImage img = decoded(*r);
    expect_pattern(img, 12);
    expect_edge(img, blur);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScreenCapture, WithoutBlurTheToolsFileGoesOutByteForByte) {
  // A JPEG whose size is not the screen's: the size must come from its header.
  std::vector<std::uint8_t> px(64 * 48 * 3, 77);
  auto jpeg = encode_jpeg({px.data(), 64, 48, 64 * 3, 3}, 90);
  ASSERT_TRUE(jpeg);
  const fs::path sample = work_ / "sample.jpg";
  std::ofstream(sample, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<long>(jpeg->size()));
  use_tool("copy-tool", "cp '" + sample.string() + "' \"$out\"");
  testing::internal::CaptureStderr();
  auto r = take_screenshot(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(jpeg_of(*r), std::string(jpeg->begin(), jpeg->end()));
  EXPECT_EQ(r->width, 64u);
  EXPECT_EQ(r->height, 48u);
  EXPECT_FALSE(r->is_blurred);

  // With blur the same file is decoded, blurred and re-encoded at its own size.
  r = take_screenshot(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_blurred);
  EXPECT_NE(jpeg_of(*r), std::string(jpeg->begin(), jpeg->end()));
  const OwnedImage img = decoded(*r);
  EXPECT_EQ(img.width, 64u);
  EXPECT_NEAR(pixel(img, 30, 20).g, 77, 4);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ScreenCapture, UndecodableToolFileIsSentAsItIsWithTheDefaultSize) {
  use_tool("garbage-tool", "printf 'not a picture' > \"$out\"");
  testing::internal::CaptureStderr();
  auto r = take_screenshot(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(jpeg_of(*r), "not a picture");
  EXPECT_EQ(r->width, 1920u);
  EXPECT_EQ(r->height, 1080u);
  EXPECT_FALSE(r->is_blurred);
}

struct FallbackCase {
  const char* name;
  const char* tool_body;  // empty: the tool does not exist
  bool blur;
  const char* expected_notice;  // the whole line; %s = the missing tool's path
};

TEST_F(ScreenCapture, EveryToolFailureFallsBackToTheDirectPathWithItsNotice) {
  const FallbackCase cases[] = {
      {"missing", nullptr, false,
       "[Crewloom OS ScreenCapture] Native macOS capture notice: Failed to execute "
       "screencapture: No such file or directory, falling back to cross-platform engine...\n"},
      {"failing", "echo partial > \"$out\"; echo said-so; echo broken >&2; exit 3", false,
       "[Crewloom OS ScreenCapture] Native macOS capture notice: screencapture returned "
       "non-zero status: exit status: 3, stdout: \"said-so\\n\", stderr: \"broken\\n\", "
       "falling back to cross-platform engine...\n"},
      {"killed", "kill -9 $$", false,
       "[Crewloom OS ScreenCapture] Native macOS capture notice: screencapture returned "
       "non-zero status: signal: 9 (Killed), stdout: \"\", stderr: \"\", falling back to "
       "cross-platform engine...\n"},
      {"empty", ": > \"$out\"", false,
       "[Crewloom OS ScreenCapture] Native macOS capture notice: screencapture produced "
       "empty file, falling back to cross-platform engine...\n"},
      {"no-file", "exit 0", false,
       "[Crewloom OS ScreenCapture] Native macOS capture notice: Failed to read capture file: "
       "No such file or directory, falling back to cross-platform engine...\n"},
      {"undecodable-with-blur", "printf 'not a picture' > \"$out\"", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tool_body)
      use_tool(std::string(c.name) + "-tool", c.tool_body);
    else
      setenv(kCaptureToolVariable, (work_ / "no-such-tool").c_str(), 1);
    testing::internal::CaptureStderr();
    auto r = take_screenshot(c.blur);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.expected_notice) {
      EXPECT_EQ(err, c.expected_notice);
    } else {
      EXPECT_EQ(err.rfind("[Crewloom OS ScreenCapture] Native macOS capture notice: Failed to "
                          "decode image for blur: ",
                          0),
                0u)
          << err;
      EXPECT_TRUE(err.ends_with(", falling back to cross-platform engine...\n")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line";
    }
    // The direct path answered: the painted screen at its full size.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->is_blurred, c.blur);
    const OwnedImage img = decoded(*r);
    expect_pattern(img, 12);
    expect_edge(img, c.blur);
    EXPECT_TRUE(leftovers().empty()) << "temporary files left behind";
  }
}

TEST_F(ScreenCapture, ToolWritesIntoAFreshPrivateDirectoryThatIsRemovedAfterwards) {
  const fs::path log = work_ / "tool.log";
  setenv("PENDULA_TEST_LOG", log.c_str(), 1);
  std::vector<std::uint8_t> px(32 * 32 * 3, 10);
  auto jpeg = encode_jpeg({px.data(), 32, 32, 96, 3});
  ASSERT_TRUE(jpeg);
  const fs::path sample = work_ / "sample.jpg";
  std::ofstream(sample, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<long>(jpeg->size()));
  use_tool("recording-tool",
           "dir=$(dirname \"$out\"); echo \"$out $(stat -c '%a %u %F' \"$dir\")\" >> "
           "\"$PENDULA_TEST_LOG\"; cp '" +
               sample.string() + "' \"$out\"");

  struct Where {
    const char* name;
    bool runtime_dir_usable;
  };
  for (const Where w : {Where{"runtime dir", true}, Where{"no runtime dir", false}}) {
    SCOPED_TRACE(w.name);
    fs::remove(log);
    if (w.runtime_dir_usable)
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    auto r = take_screenshot(false);
    ASSERT_TRUE(r) << r.error();
    std::istringstream line(read_file(log));
    std::string out, mode, uid, type;
    line >> out >> mode >> uid >> type;
    const fs::path file(out);
    const fs::path base = w.runtime_dir_usable ? runtime_ : work_;
    EXPECT_EQ(file.parent_path().parent_path(), base);
    EXPECT_EQ(mode, "700") << "capture directory open to others";
    EXPECT_EQ(uid, std::to_string(geteuid()));
    EXPECT_EQ(type, "directory");
    EXPECT_TRUE(is_capture_file_name(file.filename().string())) << file;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ScreenCapture, RuntimeDirOpenToOthersIsNotUsed) {
  const fs::path log = work_ / "tool.log";
  setenv("PENDULA_TEST_LOG", log.c_str(), 1);
  fs::permissions(runtime_, fs::perms::all, fs::perm_options::replace);
  use_tool("recording-tool", "echo \"$out\" >> \"$PENDULA_TEST_LOG\"; exit 1");
  testing::internal::CaptureStderr();
  auto r = take_screenshot(false);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  const fs::path file(read_file(log).substr(0, read_file(log).find('\n')));
  EXPECT_EQ(file.parent_path().parent_path(), work_);
}

// The process's Xlib error handler belongs to the GTK shell and runs on its thread. A
// capture must neither replace it nor read errors meant for it.
std::atomic<int> g_shell_errors{0};
int shell_error_handler(Display*, XErrorEvent* event) {
  if (event->error_code == BadWindow && event->request_code == X_GetWindowAttributes)
    ++g_shell_errors;
  return 0;
}

TEST_F(ScreenCapture, DirectCaptureLeavesTheShellsXlibErrorHandlerAndItsErrorsAlone) {
  XSetErrorHandler(shell_error_handler);
  g_shell_errors = 0;
  // The shell's own connection keeps running into errors on its thread while captures
  // run on two others.
  constexpr int kShellErrors = 200;
  std::thread shell([] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < kShellErrors; ++i) {
      XWindowAttributes attributes;
      XGetWindowAttributes(d, 0x7FFFFFF0, &attributes);  // no such window
    }
    XSync(d, False);
    XCloseDisplay(d);
  });
  std::vector<std::thread> capturing;
  std::atomic<int> captured{0};
  for (int t = 0; t < 2; ++t)
    capturing.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = capture_direct(i % 2 == 1);
        EXPECT_TRUE(r) << r.error();
        if (r) ++captured;
      }
    });
  shell.join();
  for (auto& t : capturing) t.join();
  EXPECT_EQ(captured.load(), 10);
  EXPECT_EQ(g_shell_errors.load(), kShellErrors) << "errors meant for the shell went elsewhere";
  EXPECT_EQ(XSetErrorHandler(nullptr), &shell_error_handler) << "the capture replaced the handler";
}

TEST(ScreenCaptureWithoutServer, DirectPathFailsWithATextNamingTheDisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no connection yet
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":4242", 1);
        auto r = capture_direct(false);
        std::fprintf(stderr, "%s\n", r ? "captured" : r.error().c_str());
        std::exit(r ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^Cannot open X display \":4242\"\n$");
}

}  // namespace
}  // namespace pendula::screen_capture

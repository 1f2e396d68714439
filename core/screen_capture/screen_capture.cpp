#include "core/screen_capture/screen_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/blur.hpp"
#include "core/screen_capture/capture_pipeline.hpp"
#include "pendula/platform/screen_grab.hpp"

namespace pendula::screen_capture {
namespace {

// A tool that hangs would hold the command thread for good; a screenshot never takes
// this long.
constexpr std::chrono::milliseconds kToolTimeLimit{20000};

// Unknown size of an undecodable tool image.
constexpr std::uint32_t kFallbackWidth = 1920;
constexpr std::uint32_t kFallbackHeight = 1080;

std::string capture_file_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return "crewloom_screen_" + std::to_string(ms < 0 ? 0 : ms) + ".jpg";
}

// Far above any screen's JPEG; a tool gone wrong must not exhaust memory.
constexpr std::size_t kMaxCaptureFileBytes = std::size_t{256} << 20;

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_error(std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxCaptureFileBytes)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxCaptureFileBytes) {
        close(fd);
        return make_error(std::strerror(EFBIG));
      }
      bytes.insert(bytes.end(), buf, buf + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      close(fd);
      return make_error(std::strerror(e));
    }
  }
  close(fd);
  return bytes;
}

}  // namespace

std::vector<std::string> capture_tool_command() {
  std::vector<std::string> argv;
  if (const char* setting = std::getenv(kCaptureToolVariable)) {
    std::istringstream words(setting);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  // -z: no beep; -o: write exactly the given path; -q 75: JPEG quality.
  if (argv.empty()) argv = {"scrot", "-z", "-o", "-q", "75"};
  return argv;
}

std::string fallback_notice(const std::string& tool_error) {
  return "[Crewloom OS ScreenCapture] Native macOS capture notice: " + tool_error +
         ", falling back to cross-platform engine...\n";
}

Result<CapturedScreenResult> encode_result(const PixelsView& pixels, bool should_blur,
                                           unsigned threads) {
  CapturedScreenResult result;
  result.width = pixels.width;
  result.height = pixels.height;
  result.is_blurred = should_blur;
  Result<std::vector<std::uint8_t>> jpeg = make_error("");
  if (should_blur) {
    OwnedImage blurred;
    blurred.width = pixels.width;
    blurred.height = pixels.height;
    blurred.channels = 3;
    blurred.bgr = pixels.bgr;  // the blur keeps the byte order
    blurred.stride = static_cast<std::size_t>(pixels.width) * 3;
    blurred.data.reset(new std::uint8_t[blurred.stride * pixels.height]);
    gaussian_blur_rgb(pixels.data, pixels.stride, pixels.channels, pixels.width, pixels.height,
                      blurred.data.get(), blurred.stride, threads);
    jpeg = encode_jpeg(blurred.view());
  } else {
    jpeg = encode_jpeg(pixels);
  }
  if (!jpeg) return make_error(jpeg.error());
  result.base64_image = jpeg_data_url(jpeg->data(), jpeg->size());
  return result;
}

Result<CapturedScreenResult> capture_with_tool(bool should_blur) {
  auto dir = platform::PrivateDirectory::create();
  if (!dir) return make_error("Failed to execute screencapture: " + dir.error());
  const std::string path = dir->path() + "/" + capture_file_name();

  std::vector<std::string> argv = capture_tool_command();
  argv.push_back(path);
  auto run = platform::run_and_collect(argv, kToolTimeLimit);
  if (!run) return make_error("Failed to execute screencapture: " + run.error());
  if (!run->success())
    return make_error("screencapture returned non-zero status: " + run->describe());

  auto bytes = read_whole_file(path);
  if (!bytes) return make_error("Failed to read capture file: " + bytes.error());
  unlink(path.c_str());  // a failure here is of no consequence: the directory goes too
  if (bytes->empty()) return make_error("screencapture produced empty file");

  if (!should_blur) {
    CapturedScreenResult result;
    const auto size = read_jpeg_size(bytes->data(), bytes->size());
    result.width = size ? size->width : kFallbackWidth;
    result.height = size ? size->height : kFallbackHeight;
    result.is_blurred = false;
    result.base64_image = jpeg_data_url(bytes->data(), bytes->size());
    return result;
  }
  auto decoded = decode_jpeg_rgb(bytes->data(), bytes->size());
  if (!decoded) return make_error("Failed to decode image for blur: " + decoded.error());
  auto result = encode_result(decoded->view(), true);
  if (!result) return make_error("Failed to encode blurred JPEG: " + result.error());
  return result;
}

Result<CapturedScreenResult> capture_direct(bool should_blur) {
  Result<CapturedScreenResult> result = make_error("Failed to construct image buffer");
  // The pixels are encoded where the X server put them; TurboJPEG reads B,G,R,X rows
  // with any stride itself, so no repacked copy is made.
  auto grabbed = platform::grab_primary_monitor([&](const platform::ScreenView& v) -> Result<void> {
    result = encode_result({v.data, v.width, v.height, v.stride, 4, v.bgrx}, should_blur);
    return {};
  });
  if (!grabbed) return make_error(grabbed.error());
  return result;
}

Result<CapturedScreenResult> take_screenshot(bool should_blur) {
  auto via_tool = capture_with_tool(should_blur);
  if (via_tool) return via_tool;
  // One write, so the line cannot interleave with other output.
  const std::string notice = fallback_notice(via_tool.error());
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  return capture_direct(should_blur);
}

}  // namespace pendula::screen_capture

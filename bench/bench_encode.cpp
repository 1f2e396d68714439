// JPEG encoding (TurboJPEG, quality 75, 4:2:0) against cv::imencode(".jpg", quality 75),
// and the Base64 data URL of the JPEG that each screen size produces.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>

#include "bench/bench_common.hpp"
#include "core/screen_capture/base64.hpp"
#include "core/screen_capture/jpeg.hpp"

namespace {

using pendula::bench::ScreenSize;
namespace sc = pendula::screen_capture;

void ours_jpeg(benchmark::State& state, ScreenSize s, int channels, unsigned threads) {
  const auto src = pendula::bench::desktop_picture(s.width, s.height, channels);
  const sc::PixelsView view{src.data(), static_cast<std::uint32_t>(s.width),
                            static_cast<std::uint32_t>(s.height),
                            static_cast<std::size_t>(s.width) * channels, channels};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = sc::encode_jpeg(view, sc::kJpegQuality, threads);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().c_str());
      break;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void opencv_jpeg(benchmark::State& state, ScreenSize s, int threads) {
  auto src = pendula::bench::desktop_picture(s.width, s.height, 3);
  const cv::Mat rgb(s.height, s.width, CV_8UC3, src.data());
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 75};
  std::vector<uchar> out;
  cv::setNumThreads(threads);
  for (auto _ : state) {
    cv::imencode(".jpg", bgr, out, params);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(out.size());
}

// The data URL of this size's JPEG: the Base64 step as the capture runs it.
void ours_data_url(benchmark::State& state, ScreenSize s) {
  const auto src = pendula::bench::desktop_picture(s.width, s.height, 3);
  auto jpeg = sc::encode_jpeg({src.data(), static_cast<std::uint32_t>(s.width),
                               static_cast<std::uint32_t>(s.height),
                               static_cast<std::size_t>(s.width) * 3, 3});
  if (!jpeg) {
    state.SkipWithError(jpeg.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::string url = sc::jpeg_data_url(jpeg->data(), jpeg->size());
    benchmark::DoNotOptimize(url.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg->size()));
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg->size());
}

// Base64 alone into a reused buffer, in cache and out of it.
void ours_base64(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string in(n, '\0');
  std::mt19937 rng(3);
  for (auto& c : in) c = static_cast<char>(rng());
  std::string out;
  out.reserve(n / 3 * 4 + 8);
  for (auto _ : state) {
    out.clear();
    sc::append_base64(reinterpret_cast<const std::uint8_t*>(in.data()), n, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
  using pendula::bench::join;
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> thread_counts = {1};
  if (all > 1) thread_counts.push_back(all);
  for (const auto& s : pendula::bench::screen_sizes()) {
    for (unsigned t : thread_counts) {
      const std::string tail = join({"/", s.name(), "/threads:", std::to_string(t)});
      benchmark::RegisterBenchmark(join({"jpeg/ours", tail}).c_str(), ours_jpeg, s, 3, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3);
      // cv::imencode encodes in one piece whatever the thread setting.
      benchmark::RegisterBenchmark(join({"jpeg/opencv", tail}).c_str(), opencv_jpeg, s,
                                   static_cast<int>(t))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3);
      benchmark::RegisterBenchmark(join({"jpeg-rgbx/ours", tail}).c_str(), ours_jpeg, s, 4, t)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3);
    }
    benchmark::RegisterBenchmark(join({"data-url/ours/", s.name()}).c_str(), ours_data_url, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(3);
  }
  benchmark::RegisterBenchmark("base64/ours", ours_base64)
      ->Arg(256 << 10)
      ->Arg(2 << 20)
      ->Arg(32 << 20)
      ->UseRealTime()
      ->Repetitions(3);
  return pendula::bench::run_with_ratios(argc, argv, {"opencv"});
}

// The privacy blur against OpenCV's cv::GaussianBlur(77 x 77, sigma 12) on the same
// 3-channel pictures, at equal thread counts; plus ours on the 4-byte pixels the direct
// capture produces.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "bench/bench_common.hpp"
#include "core/screen_capture/blur.hpp"

namespace {

using pendula::bench::ScreenSize;
namespace sc = pendula::screen_capture;

void ours(benchmark::State& state, ScreenSize s, unsigned threads, int channels) {
  const auto src = pendula::bench::desktop_picture(s.width, s.height, channels);
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(s.width) * s.height * 3);
  for (auto _ : state) {
    sc::gaussian_blur_rgb(src.data(), static_cast<std::size_t>(s.width) * channels, channels,
                          static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height),
                          dst.data(), static_cast<std::size_t>(s.width) * 3, threads);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void opencv(benchmark::State& state, ScreenSize s, int threads) {
  auto src = pendula::bench::desktop_picture(s.width, s.height, 3);
  const cv::Mat in(s.height, s.width, CV_8UC3, src.data());
  cv::Mat out;
  cv::setNumThreads(threads);
  for (auto _ : state) {
    cv::GaussianBlur(in, out, cv::Size(77, 77), 12);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> thread_counts = {1, 2};
  if (all > 2) thread_counts.push_back(all);
  std::printf("blur kernel: %s, %u cores\n", sc::blur_uses_avx2() ? "AVX2" : "portable", all);
  for (const auto& s : pendula::bench::screen_sizes()) {
    for (unsigned t : thread_counts) {
      const std::string tail =
          pendula::bench::join({"/", s.name(), "/threads:", std::to_string(t)});
      benchmark::RegisterBenchmark(pendula::bench::join({"blur/ours", tail}).c_str(), ours, s, t, 3)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3)
          ->ReportAggregatesOnly(false);
      benchmark::RegisterBenchmark(pendula::bench::join({"blur/opencv", tail}).c_str(), opencv, s,
                                   static_cast<int>(t))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3);
      benchmark::RegisterBenchmark(pendula::bench::join({"blur-rgbx/ours", tail}).c_str(), ours, s,
                                   t, 4)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Repetitions(3);
    }
  }
  return pendula::bench::run_with_ratios(argc, argv, {"opencv"});
}

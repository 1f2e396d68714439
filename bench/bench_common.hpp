#pragma once
// Shared pieces of the benchmarks: the screen sizes, a desktop-like test picture, and a
// reporter that prints "ours vs yardstick" ratios once every benchmark has run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pendula::bench {

struct ScreenSize {
  int width;
  int height;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

inline const std::vector<ScreenSize>& screen_sizes() {
  static const std::vector<ScreenSize> sizes = {
      {1920, 1080}, {2560, 1440}, {3840, 2160}, {5120, 2880}};
  return sizes;
}

// Something like a desktop: flat panels, gradients, and rows of small high-contrast
// "text" marks, so that JPEG sizes and times resemble real screenshots rather than
// noise or flat colour. `channels` 3 = R,G,B; 4 = R,G,B,X.
// Joins name parts (a plain loop: GCC 12 warns falsely on chained string +).
inline std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out.append(p);
  return out;
}

inline std::vector<std::uint8_t> desktop_picture(int w, int h, int channels) {
  std::vector<std::uint8_t> img(static_cast<std::size_t>(w) * h * channels);
  std::mt19937 rng(12345);
  std::vector<std::uint8_t> glyph_rows(static_cast<std::size_t>(w));
  for (auto& g : glyph_rows) g = (rng() % 5) ? 0 : 1;
  for (int y = 0; y < h; ++y) {
    const bool text_line = (y % 24) > 6 && (y % 24) < 18 && (y / 24) % 3 != 0;
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img[(static_cast<std::size_t>(y) * w + x) * channels];
      const int panel = (x * 4 / w) + 4 * (y * 3 / h);
      int r = 40 + panel * 13 % 180, g = 60 + panel * 29 % 160, b = 90 + panel * 47 % 150;
      if (panel % 3 == 1) {  // a gradient panel
        r = x * 255 / w;
        g = y * 255 / h;
        b = 128;
      }
      if (text_line && panel % 3 == 2 && glyph_rows[static_cast<std::size_t>(x)] &&
          ((x / 7 + y) % 3))
        r = g = b = 20;
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      if (channels == 4) p[3] = 0xFF;
    }
  }
  return img;
}

// Keeps the best (smallest) time per benchmark and, at the end, prints for every
// benchmark named ".../ours/..." its ratio to the one named ".../<yardstick>/...".
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const double n = static_cast<double>(r.iterations);
      const Times t{r.real_accumulated_time * 1e3 / n, r.cpu_accumulated_time * 1e3 / n};
      auto [it, fresh] = best_.emplace(r.run_name.function_name, t);
      if (!fresh) {
        it->second.real = std::min(it->second.real, t.real);
        it->second.cpu = std::min(it->second.cpu, t.cpu);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios(const std::vector<std::string>& yardsticks) const {
    // Elapsed time is what a user waits for; CPU time (all threads of the process where
    // the benchmark asks for it) is the steadier measure on a busy machine.
    std::printf("\n%-44s %10s %10s %8s %10s %10s %8s\n", "benchmark (best of the repetitions)",
                "ours ms", "other ms", "speed-up", "ours cpu", "other cpu", "cpu s-up");
    for (const auto& [name, ours] : best_) {
      const auto at = name.find("/ours/");
      if (at == std::string::npos) continue;
      for (const auto& y : yardsticks) {
        std::string other = name;
        other.replace(at, 6, join({"/", y, "/"}));
        const auto found = best_.find(other);
        if (found == best_.end()) continue;
        const Times& o = found->second;
        std::printf("%-44s %10.2f %10.2f %7.2fx %10.2f %10.2f %7.2fx  (vs %s)\n", name.c_str(),
                    ours.real, o.real, o.real / ours.real, ours.cpu, o.cpu, o.cpu / ours.cpu,
                    y.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Times {
    double real;
    double cpu;
  };
  std::map<std::string, Times> best_;
};

// Runs the registered benchmarks with the ratio table at the end.
inline int run_with_ratios(int argc, char** argv, const std::vector<std::string>& yardsticks) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(yardsticks);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pendula::bench

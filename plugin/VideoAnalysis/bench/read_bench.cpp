// Reading a 1080p H.264 clip with B-frames through the asset-reader reader, forwards and
// backwards (one-second chunks), against ffmpeg decoding the same clip to the null muxer in the
// same run. The counter ratio_vs_ffmpeg is our time over ffmpeg's.
#include <benchmark/benchmark.h>

#include "foundation/boxed_value.h"
#include "videoanalysis/AVVideoReader.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string& clipPath() {
  static const std::string path = [] {
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorvix-read-bench-XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data()) ? tmpl : std::string("/nonexistent");
    // The exit handler captures nothing, so the path has to be static. Constructing it before
    // registering the handler means it is destroyed only after the handler has run.
    static std::string keep = dir;
    std::atexit([] { std::filesystem::remove_all(keep); });
    const std::string p = dir + "/hd.mp4";
    // 25 frames a second for 4 seconds gives 100 frames, with a keyframe at least every 25 frames,
    // or one second.
    const std::string cmd = "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                            "-c:v libx264 -preset veryfast -bf 3 -g 25 -pix_fmt yuv420p '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", p.c_str());
    return p;
  }();
  return path;
}

// Best of three runs, measured once and cached for both benchmarks. A failed run caches 0, which
// read() reports as a ratio of 0.
double ffmpegSeconds() {
  static const double seconds = [] {
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + clipPath() + "' -f null - ";
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return 0.0;
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

void read(benchmark::State& state, bool backward) {
  const std::string path = clipPath();
  const fnd::Dictionary props = fnd::dict({{kVideoReaderImageSizeKey, fnd::BoxedValue::valueWithSize({1920, 1080})},
                                           {kVideoReaderFieldOrderKey, 0},
                                           {kVideoReaderTimeRangeKey, CMTimeRangeCopyAsDictionary(CMTimeRangeMake(kCMTimeZero, CMTimeMake(100, 1)))},
                                           {kVideoReaderBackwardKey, backward}});
  // Fetched before the loop so that neither making the clip nor running ffmpeg is timed.
  const double peer = ffmpegSeconds();
  std::int64_t frames = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Opening the reader is part of the measured time; a null reader leaves the frame count at 0.
    auto reader = ComQuenlarFxAVVideoReader::initWithFileURL(path, props, nullptr);
    std::int64_t n = 0;
    while (reader && reader->nextImage()) ++n;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames = n;
  }
  // Our mean is set against ffmpeg's best: 100 frames in a mean of 0.5 s is 200 fps, and with
  // ffmpeg at 0.25 s the ratio is 2.
  const double mean = total / double(state.iterations());
  state.counters["frames"] = double(frames);
  state.counters["fps"] = double(frames) / mean;
  state.counters["ffmpeg_s"] = peer;
  state.counters["ratio_vs_ffmpeg"] = peer > 0 ? mean / peer : 0;
}

void BM_ReadForwards(benchmark::State& state) { read(state, false); }
void BM_ReadBackwards(benchmark::State& state) { read(state, true); }
// Real time is used because CPU time of the calling thread would miss decoding done on other
// threads.
BENCHMARK(BM_ReadForwards)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadBackwards)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

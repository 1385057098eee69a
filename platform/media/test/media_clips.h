// Small clips made with the ffmpeg command line once per test process, and the command-line
// tools' own answers about them (frame timing from ffprobe, decoded pixels from ffmpeg).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace clips {

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The clips' folder, removed when the process ends.
inline const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorvix-media-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string d = made ? made : "";
    static std::string keep = d;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return d;
  }();
  return dir;
}

inline const char* kSource = "-f lavfi -i testsrc2=size=96x64:rate=25";

// Command-line arguments (after "ffmpeg -y -v error") that make each named clip.
inline const std::map<std::string, std::string>& recipes() {
  static const std::map<std::string, std::string> r = {
      {"h264.mp4", std::string(kSource) + ":duration=2 -c:v libx264 -preset veryfast -bf 3 -g 12 -pix_fmt yuv420p"},
      {"prores.mov", std::string(kSource) + ":duration=1 -c:v prores_ks -profile:v 0"},
      {"interlaced.mov", std::string(kSource) + ":duration=1 -c:v mpeg2video -flags +ilme+ildct -top 1 -field_order tt -g 6"},
      {"interlaced75.mov", "-i {interlaced.mov} -c copy -video_track_timescale 75"},
      {"interlacedbff.mov", std::string(kSource) + ":duration=1 -c:v mpeg2video -flags +ilme+ildct -top 0 -field_order bb -g 6"},
      {"short.mp4", std::string(kSource) + ":duration=1 -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p"},
      // The display matrix is written when the stream is copied.
      {"rot180.mp4", "-i {short.mp4} -c copy -metadata:s:v:0 rotate=180"},
      {"rot90.mp4", "-i {short.mp4} -c copy -metadata:s:v:0 rotate=90"},
      {"clip.m2ts", std::string(kSource) + ":duration=2 -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p -f mpegts"},
      {"vfr.mp4", std::string(kSource) + ":duration=1.2 -vf setpts='if(lt(N\\,10)\\,N\\,10+2*(N-10))/(25*TB)' -fps_mode vfr "
                                         "-c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p -video_track_timescale 25"},
      {"audio.m4a", "-f lavfi -i sine=duration=0.5 -c:a aac"},
      {"faststart.mp4", std::string(kSource) + ":duration=2 -c:v libx264 -preset veryfast -bf 3 -g 12 -pix_fmt yuv420p -movflags +faststart"},
  };
  return r;
}

// Clips are shared by the test processes of one build (each test case runs in a process of its
// own), named by their recipe so a changed recipe makes a new clip.
inline std::string cacheFolder() {
#ifdef DORVIX_BINARY_DIR
  const std::string dir = std::string(DORVIX_BINARY_DIR) + "/test-clips";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return dir;
#endif
  return folder();
}

// The clip's path, made on first use; "{name}" in a recipe is the path of another clip.
inline std::string clip(const std::string& name) {
  static std::recursive_mutex mutex;
  std::lock_guard<std::recursive_mutex> g(mutex);
  auto it = recipes().find(name);
  if (it == recipes().end()) {
    ADD_FAILURE() << "no recipe for " << name;
    return folder() + "/" + name;
  }
  const std::string path = cacheFolder() + "/" + std::to_string(std::hash<std::string>()(it->second)) + "-" + name;
  if (std::filesystem::exists(path)) return path;
  std::string args = it->second;
  if (const auto open = args.find('{'); open != std::string::npos) {
    const auto close = args.find('}', open);
    args = args.substr(0, open) + "'" + clip(args.substr(open + 1, close - open - 1)) + "'" + args.substr(close + 1);
  }
  // Made under a name of this process's own and renamed, so processes never see half a clip.
  const std::string part = cacheFolder() + "/." + std::to_string(getpid()) + "-" + name;
  const std::string cmd = "ffmpeg -nostdin -y -v error " + args + " '" + part + "' 2>&1";
  const std::string out = run(cmd);
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  EXPECT_TRUE(std::filesystem::exists(path)) << cmd << "\n" << out;
  return path;
}

// A copy of a clip under another name (same bytes), made on first use.
inline std::string copyOf(const std::string& name, const std::string& as) {
  const std::string from = clip(name), to = folder() + "/" + as;
  if (!std::filesystem::exists(to)) std::filesystem::copy_file(from, to);
  return to;
}

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The H.264 clip with its codec's code replaced by one no decoder knows.
inline std::string unknownCodec() {
  const std::string to = folder() + "/unknown.mov";
  if (!std::filesystem::exists(to)) {
    auto bytes = readBytes(clip("h264.mp4"));
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
      if (bytes[i] == 'a' && bytes[i + 1] == 'v' && bytes[i + 2] == 'c' && bytes[i + 3] == '1')
        bytes[i] = bytes[i + 1] = bytes[i + 2] = bytes[i + 3] = 'q';
    writeBytes(to, bytes);
  }
  return to;
}

// The first part of a clip.
inline std::string truncated(const std::string& name, double fraction) {
  const std::string to = folder() + "/cut-" + std::to_string(int(fraction * 100)) + "-" + name;
  if (!std::filesystem::exists(to)) {
    auto bytes = readBytes(clip(name));
    bytes.resize(std::size_t(double(bytes.size()) * fraction));
    writeBytes(to, bytes);
  }
  return to;
}

struct ProbedFrame {
  std::int64_t pts = 0, duration = 0;  // stream time base; duration -1 when ffprobe gives none
};
struct Probe {
  int num = 1, den = 1;
  std::vector<ProbedFrame> frames;  // in presentation order
};

// ffprobe -show_frames of the first video stream.
inline Probe probe(const std::string& path) {
  Probe p;
  const std::string tb = run("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + path + "'");
  std::sscanf(tb.c_str(), "%d/%d", &p.num, &p.den);
  std::istringstream lines(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts,pkt_duration -of csv=p=0 '" +
                               path + "'"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ProbedFrame f;
    long long pts = 0, dur = -1;
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dur) < 1) continue;
    f.pts = pts;
    f.duration = dur;
    p.frames.push_back(f);
  }
  return p;
}

// Every frame as ffmpeg decodes it, 8-bit alpha-first, presentation order; input options go before -i.
inline std::vector<std::vector<std::uint8_t>> rawFrames(const std::string& path, int width, int height,
                                                        const std::string& input = "") {
  const std::string& extra = input;
  const std::string out = folder() + "/raw-" + std::to_string(std::hash<std::string>()(path + extra)) + ".argb";
  run("ffmpeg -nostdin -y -v error " + extra + " -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt argb '" + out + "'");
  const auto bytes = readBytes(out);
  std::filesystem::remove(out);
  const std::size_t frame = std::size_t(width) * std::size_t(height) * 4;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; frame && at + frame <= bytes.size(); at += frame)
    frames.emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + frame));
  return frames;
}

// PSNR of the colour channels (alpha ignored) of a tightly packed frame against rows of an image;
// infinity when they are equal.
inline double psnr(const std::vector<std::uint8_t>& expected, const std::uint8_t* rows, std::size_t stride, int width,
                   int height) {
  double se = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 1; c < 4; ++c) {
        const double d = double(expected[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + std::size_t(c)]) -
                         double(rows[std::size_t(y) * stride + std::size_t(x) * 4 + std::size_t(c)]);
        se += d * d;
      }
  if (se == 0) return INFINITY;
  const double mse = se / (double(width) * double(height) * 3);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace clips

// Shape-tracking demo: a clip made with the ffmpeg command line from a textured picture under known
// per-frame homographies (turning, zooming and moving), tracked by the plug-in's planar shape tracker forwards and backwards with
// drift compensation every ten frames (each block retracked against its key frame). Prints the
// largest corner error of the tracked region per frame in both directions, and writes the clip with
// the true (green), forward (red) and backward (blue) regions drawn on it as a video and as a PNG
// contact sheet under <out>/shapetrack.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "known_motion.h"

using namespace knownmotion;

namespace {

constexpr int kDrift = 10;
constexpr int kModel = 1;  // projective: the most general model, which the similarity motion of the clip must not upset

struct Direction {
  TrackTransforms transforms;
  std::uint64_t state = 0;
};

Direction trackClip(const ClipRecipe& c, const std::string& path, bool backward) {
  Direction out;
  fnd::Error error;
  auto reader = ComQuenlarFxAVVideoReader::initWithFileURL(path, readerProperties(c, backward, 0), &error);
  if (!reader) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.localizedDescription().c_str());
    return out;
  }
  const fnd::Dictionary props =
      trackerProperties(NSBezierPath::bezierPathWithRect(region(c)), backward, 0, kModel, kDrift);
  auto tracker = ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &props);
  if (!tracker) return out;
  const std::vector<std::uint64_t> states = runToEnd(tracker, nullptr, 1800);
  out.state = states.empty() ? 0 : states.back();
  out.transforms = tracker->completeTransforms();
  if (tracker->error()) std::fprintf(stderr, "%s\n", tracker->error().description().c_str());
  return out;
}

// The region's corners as OpenCV pixel positions (centres on whole numbers, y down).
std::vector<cv::Point> quad(const ClipRecipe& c, const std::array<fnd::Point, 4>& pts) {
  std::vector<cv::Point> out;
  for (const fnd::Point& p : pts)
    out.emplace_back(int(std::lround((p.x - 0.5) * 4)), int(std::lround((c.height - p.y - 0.5) * 4)));
  return out;
}

std::array<fnd::Point, 4> mapped(const HGTransformPtr& t, const std::array<fnd::Point, 4>& pts) {
  std::array<fnd::Point, 4> out;
  for (std::size_t k = 0; k < 4; ++k) out[k] = t->transformPoint(pts[k]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string outDir = std::string(argc > 1 ? argv[1] : "out") + "/shapetrack";
  std::filesystem::create_directories(outDir);
  fnd::RunLoop::main();  // this thread is the main thread

  ClipRecipe c = recipe("demo", Motion{1.1, -0.6, 0.0015, 0.0012}, 100);
  c.width = 640;
  c.height = 360;
  const ClipCommand make = clipCommand(c, outDir);
  const std::string& clip = make.path;
  if (!std::filesystem::exists(clip)) {
    std::error_code ec;
    if (std::system(make.command.c_str()) != 0 || (std::filesystem::rename(make.part, clip, ec), ec)) {
      std::fprintf(stderr, "making the clip failed: %s\n", make.command.c_str());
      return 1;
    }
  }
  std::printf("clip %s: %d frames of %dx%d, motion known per frame\n", clip.c_str(), c.frames, c.width,
              c.height);
  const Direction fwd = trackClip(c, clip, false);
  const Direction bwd = trackClip(c, clip, true);
  if (fwd.state != kVideoAnalyzerStateFinished || bwd.state != kVideoAnalyzerStateFinished ||
      fwd.transforms.size() != std::size_t(c.frames) || bwd.transforms.size() != std::size_t(c.frames)) {
    std::fprintf(stderr, "tracking did not finish (%zu and %zu frames)\n", fwd.transforms.size(), bwd.transforms.size());
    return 1;
  }
  const double last = c.frames - 1;
  double worstF = 0, worstB = 0;
  std::printf("frame  largest corner error (px): forwards from frame 0 | backwards from frame %d\n", c.frames - 1);
  for (int n = 0; n < c.frames; ++n) {
    const double ef = cornerError(*fwd.transforms.at(float(n)), c, n, 0);
    const double eb = cornerError(*bwd.transforms.at(float(n)), c, n, last);
    worstF = std::max(worstF, ef);
    worstB = std::max(worstB, eb);
    std::printf("%5d  %8.3f%s | %8.3f%s\n", n, ef, n % kDrift == 0 ? " key" : "    ", eb,
                (c.frames - 1 - n) % kDrift == 0 ? " key" : "");
  }
  std::printf("largest over the clip: forwards %.3f px, backwards %.3f px\n", worstF, worstB);

  // The overlay, drawn at four times sub-pixel precision.
  const std::string video = outDir + "/overlay.mp4";
  const std::string decode = "ffmpeg -nostdin -v error -i '" + clip + "' -f rawvideo -pix_fmt gray -";
  const std::string encode = "ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt bgr24 -s " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + " -r 25 -i - -c:v libx264 -preset veryfast -pix_fmt yuv420p '" +
                             video + "'";
  FILE* in = popen(decode.c_str(), "r");
  FILE* outPipe = popen(encode.c_str(), "w");
  if (!in || !outPipe) return 1;
  const int cols = 5, thumbW = c.width / 2, thumbH = c.height / 2;
  const int thumbs = (c.frames - 1) / 10 + 1 + ((c.frames - 1) % 10 != 0 ? 1 : 0);
  cv::Mat sheet(thumbH * ((thumbs + cols - 1) / cols), thumbW * cols, CV_8UC3, cv::Scalar(32, 32, 32));
  const std::array<fnd::Point, 4> start = corners(region(c));
  std::array<fnd::Point, 4> endCorners;
  for (std::size_t k = 0; k < 4; ++k) endCorners[k] = start[k];
  cv::Mat grey(c.height, c.width, CV_8U), frame;
  for (int n = 0; n < c.frames; ++n) {
    if (fread(grey.data, 1, grey.total(), in) != grey.total()) break;
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    std::array<fnd::Point, 4> truth;
    for (std::size_t k = 0; k < 4; ++k) truth[k] = truePosition(c, start[k], n, 0);
    const auto draw = [&](const std::array<fnd::Point, 4>& q, const cv::Scalar& colour) {
      const std::vector<std::vector<cv::Point>> polys{quad(c, q)};
      cv::polylines(frame, polys, true, colour, 1, cv::LINE_AA, 2);
    };
    draw(truth, cv::Scalar(0, 220, 0));
    draw(mapped(fwd.transforms.at(float(n)), start), cv::Scalar(0, 0, 255));
    std::array<fnd::Point, 4> lastCorners;
    for (std::size_t k = 0; k < 4; ++k) lastCorners[k] = truePosition(c, start[k], last, 0);
    draw(mapped(bwd.transforms.at(float(n)), lastCorners), cv::Scalar(255, 80, 0));
    cv::putText(frame, "frame " + std::to_string(n), {8, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255));
    fwrite(frame.data, 1, frame.total() * frame.elemSize(), outPipe);
    if (n % 10 == 0 || n == c.frames - 1) {
      const int slot = n == c.frames - 1 && n % 10 != 0 ? c.frames / 10 : n / 10;
      cv::Mat thumb;
      cv::resize(frame, thumb, {thumbW, thumbH}, 0, 0, cv::INTER_AREA);
      thumb.copyTo(sheet(cv::Rect((slot % cols) * thumbW, (slot / cols) * thumbH, thumbW, thumbH)));
    }
  }
  pclose(in);
  pclose(outPipe);
  const std::string png = outDir + "/contact_sheet.png";
  cv::imwrite(png, sheet);
  std::printf("wrote %s and %s (green: truth, red: forwards, blue: backwards)\n", video.c_str(), png.c_str());
  return 0;
}

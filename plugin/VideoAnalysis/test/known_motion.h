// Clips with exactly known motion for the shape tracker, made with the ffmpeg command line from a
// textured picture: frame n shows the picture through the homography M(n) (the perspective
// filter's corners), cropped, so the scene point seen at p in frame 0 is at M(n)⁻¹ p in frame n.
// Interlaced clips take their fields from a run at twice the rate, so field j shows M(j).
//
// Positions below are the plug-in's: pixel edges on whole numbers, origin at the bottom left.
// Shared by the shape-tracking tests and the tracking demo.
#pragma once

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "appkit/NSBezierPath.h"
#include "coremedia/CMTime.h"
#include "foundation/boxed_value.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "videoanalysis/AVVideoReader.h"
#include "videoanalysis/HGFennickTracker.h"

namespace knownmotion {


// Rates per frame (or per field): translation, turn (radians), zoom and perspective about the
// picture's centre.
struct Motion {
  double tx = 0, ty = 0, turn = 0, zoom = 0, g0 = 0, g1 = 0;
};

struct ClipRecipe {
  std::string name;
  Motion motion;
  int frames = 30;
  int width = 160, height = 120;
  bool interlaced = false;
  std::string extraFilters;  // appended to the filter chain (noise)
  bool faststart = false;
};

inline ClipRecipe recipe(std::string name, Motion motion, int frames, bool interlaced = false, std::string extra = {}) {
  ClipRecipe c;
  c.name = std::move(name);
  c.motion = motion;
  c.frames = frames;
  c.interlaced = interlaced;
  c.extraFilters = std::move(extra);
  return c;
}

inline int textureWidth(const ClipRecipe& c) { return c.width * 2; }
inline int textureHeight(const ClipRecipe& c) { return c.height * 2; }
inline cv::Point2d centre(const ClipRecipe& c) { return {textureWidth(c) / 2.0, textureHeight(c) / 2.0}; }
inline cv::Point2d cropOrigin(const ClipRecipe& c) { return {c.width / 2.0, c.height / 2.0}; }

// M(n) in the filter's pixel-centre coordinates of the uncropped picture: q = p − c goes to
// c + (L q + t) / (1 + g · q), with L = (1 + zoom n) · turn(turn n).
inline cv::Matx33d motionAt(const ClipRecipe& c, double n) {
  const Motion& m = c.motion;
  const double s = 1 + m.zoom * n, a = m.turn * n;
  const cv::Point2d o = centre(c);
  const cv::Matx33d L(s * std::cos(a), -s * std::sin(a), m.tx * n, s * std::sin(a), s * std::cos(a), m.ty * n,
                      m.g0 * n, m.g1 * n, 1);
  const cv::Matx33d T(1, 0, o.x, 0, 1, o.y, 0, 0, 1), Ti(1, 0, -o.x, 0, 1, -o.y, 0, 0, 1);
  return T * L * Ti;
}

// The same map as an ffmpeg expression in the frame number "in", for one destination corner.
inline std::string cornerExpression(const ClipRecipe& c, double X, double Y, bool xCoordinate) {
  const Motion& m = c.motion;
  const cv::Point2d o = centre(c);
  const double qx = X - o.x, qy = Y - o.y;
  std::ostringstream s;
  s.precision(17);
  std::ostringstream e;
  e.precision(17);
  e << "(1+" << m.zoom << "*in)";
  const std::string scale = e.str();
  std::ostringstream turn;
  turn.precision(17);
  turn << "(" << m.turn << "*in)";
  const std::string a = turn.str();
  std::ostringstream den;
  den.precision(17);
  den << "(1+" << m.g0 << "*in*" << qx << "+" << m.g1 << "*in*" << qy << ")";
  if (xCoordinate)
    s << o.x << "+(" << scale << "*(cos" << a << "*" << qx << "-sin" << a << "*" << qy << ")+" << m.tx << "*in)/"
      << den.str();
  else
    s << o.y << "+(" << scale << "*(sin" << a << "*" << qx << "+cos" << a << "*" << qy << ")+" << m.ty << "*in)/"
      << den.str();
  return s.str();
}

inline std::string texturePath(const std::string& folder, int width, int height) {
  const std::string path = folder + "/texture-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  if (std::filesystem::exists(path)) return path;
  cv::RNG rng(7);
  cv::Mat coarse(height, width, CV_32F), fine(height, width, CV_32F), out;
  rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 255.0);
  rng.fill(fine, cv::RNG::UNIFORM, 0.0, 255.0);
  cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 5.0);
  cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.6);
  cv::Mat sum = coarse * 0.6 + fine * 0.4;
  cv::normalize(sum, sum, 16, 240, cv::NORM_MINMAX);
  sum.convertTo(out, CV_8U);
  const std::string part = path + "." + std::to_string(getpid()) + ".png";
  cv::imwrite(part, out);
  std::filesystem::rename(part, path);
  return path;
}

// How to make the clip in the folder: ffmpeg writes `part`, which is then renamed to `path`, so
// processes sharing the folder never see half a clip.
struct ClipCommand {
  std::string path, part, command;
};

inline ClipCommand clipCommand(const ClipRecipe& c, const std::string& folder) {
  const double W = textureWidth(c), H = textureHeight(c);
  std::ostringstream corners;
  const double xs[4] = {0, W, 0, W}, ys[4] = {0, 0, H, H};
  for (int k = 0; k < 4; ++k)
    corners << "x" << k << "=" << cornerExpression(c, xs[k], ys[k], true) << ":y" << k << "="
            << cornerExpression(c, xs[k], ys[k], false) << ":";
  const cv::Point2d o = cropOrigin(c);
  std::string filters = "format=gray,perspective=" + corners.str() + "sense=source:eval=frame:interpolation=cubic,crop=" +
                        std::to_string(c.width) + ":" + std::to_string(c.height) + ":" + std::to_string(int(o.x)) + ":" +
                        std::to_string(int(o.y)) + c.extraFilters;
  std::string args;
  if (c.interlaced) {
    args = "-framerate 50 -loop 1 -i '" + texturePath(folder, int(W), int(H)) + "' -frames:v " + std::to_string(2 * c.frames) +
           " -vf \"" + filters + ",tinterlace=mode=interleave_top,setfield=tff\" -c:v mpeg2video -flags +ilme+ildct -top 1 "
           "-field_order tt -q:v 1 -qmin 1 -g 1 -pix_fmt yuv422p";
  } else {
    args = "-framerate 25 -loop 1 -i '" + texturePath(folder, int(W), int(H)) + "' -frames:v " + std::to_string(c.frames) +
           " -vf \"" + filters + "\" -c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p";
    if (c.faststart) args += " -movflags +faststart";
  }
  const std::string ext = c.interlaced ? ".mov" : ".mp4";
  ClipCommand out;
  out.path = folder + "/" + std::to_string(std::hash<std::string>()(args)) + "-" + c.name + ext;
  out.part = folder + "/." + std::to_string(getpid()) + "-" + c.name + ext;
  out.command = "ffmpeg -nostdin -y -v error " + args + " '" + out.part + "' 2>&1";
  return out;
}

// Where the scene point at p (plug-in coordinates) in frame (or field) from is at frame n.
inline fnd::Point truePosition(const ClipRecipe& c, fnd::Point p, double n, double from = 0) {
  const cv::Point2d o = cropOrigin(c);
  const cv::Vec3d d(p.x - 0.5 + o.x, (c.height - p.y) - 0.5 + o.y, 1);
  const cv::Vec3d q = motionAt(c, n).inv() * motionAt(c, from) * d;
  return {q[0] / q[2] + 0.5 - o.x, c.height - (q[1] / q[2] + 0.5 - o.y)};
}

// The tracked region: a rectangle in the middle of the frame.
inline fnd::Rect region(const ClipRecipe& c) {
  return fnd::Rect{{c.width * 0.3, c.height * 0.3}, {c.width * 0.4, c.height * 0.4}};
}
inline std::array<fnd::Point, 4> corners(const fnd::Rect& r) {
  return {fnd::Point{r.origin.x, r.origin.y}, fnd::Point{r.origin.x + r.size.width, r.origin.y},
          fnd::Point{r.origin.x + r.size.width, r.origin.y + r.size.height},
          fnd::Point{r.origin.x, r.origin.y + r.size.height}};
}

// The largest distance of the region's corners, carried by the tracked transform from frame
// `from`, to where they truly are at frame n.
inline double cornerError(const ComQuenlarFxHGTransform& t, const ClipRecipe& c, double n, double from = 0) {
  double worst = 0;
  for (const fnd::Point& p : corners(region(c))) {
    const fnd::Point a = t.transformPoint(p), b = truePosition(c, p, n, from);
    worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
  }
  return worst;
}

inline fnd::Dictionary readerProperties(const ClipRecipe& c, bool backward, int fieldOrder) {
  return fnd::dict({{kVideoReaderImageSizeKey, fnd::BoxedValue::valueWithSize({double(c.width), double(c.height)})},
                    {kVideoReaderFieldOrderKey, fieldOrder},
                    {kVideoReaderTimeRangeKey,
                     CMTimeRangeCopyAsDictionary(CMTimeRangeMake(kCMTimeZero, CMTimeMake(c.frames, 25)))},
                    {kVideoReaderBackwardKey, backward}});
}

inline fnd::Dictionary trackerProperties(NSBezierPath::Ref mask, bool backward, int fieldOrder, int model,
                                         int drift = 0) {
  return fnd::dict({{"trackBackward", backward},
                    {"fieldOrder", fieldOrder},
                    {"trackRefFrame", CMTimeCopyAsDictionary(kCMTimeZero)},
                    {"trackModel", model},
                    {"driftCompensation", drift},
                    {"maskShape2", fnd::Value(std::static_pointer_cast<fnd::Object>(mask))}});
}

// Starts the analyser and runs the main loop until it posts its final state; the states posted.
inline std::vector<std::uint64_t> runToEnd(const std::shared_ptr<ComQuenlarFxVideoAnalyzer>& analyzer,
                                           int* progressPosts = nullptr, double timeout = 240) {
  std::vector<std::uint64_t> states;
  int progress = 0;
  const auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(analyzer.get()),
      [&](const fnd::Notification& n) {
        if (!n["state"].isNull()) states.push_back(n["state"].unsignedIntegerValue());
        if (!n["progress"].isNull()) ++progress;
      });
  analyzer->start();
  fnd::RunLoop& loop = fnd::RunLoop::main();
  const double deadline = loop.now() + timeout;
  while (loop.now() < deadline && (states.empty() || states.back() == kVideoAnalyzerStateStarted)) {
    loop.runUntil(loop.now() + 0.01);
  }
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  if (progressPosts) *progressPosts = progress;
  return states;
}

}  // namespace knownmotion

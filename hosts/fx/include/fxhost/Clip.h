// The clip an effect sits on: frames (decoded from a media file through FFmpeg, or generated), timing
// and its place on the timeline.
#pragma once

#include "coremedia/CMTime.h"
#include "foundation/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fxhost {

inline constexpr const char* FxHostErrorDomain = "FxHostErrorDomain";
enum : std::int64_t {
  kFxHostError_BundleMissing = 1,
  kFxHostError_BundleNotLoadable = 2,
  kFxHostError_NoEntryPoint = 3,
  kFxHostError_PrincipalFailed = 4,
  kFxHostError_MediaUnreadable = 5,
  kFxHostError_NoSuchEffect = 6,
  kFxHostError_RenderFailed = 7,
  kFxHostError_BadArgument = 8,
  kFxHostError_WriteFailed = 9,
};

// One frame: float RGBA rows, bottom row first, premultiplied.
struct Frame {
  int width = 0, height = 0;
  std::vector<float> rgba;
  const float* pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

class Clip {
 public:
  // Frames made by `fill(frameIndex, frame)` on demand; the frame arrives sized and zeroed.
  static std::shared_ptr<Clip> generated(int width, int height, CMTime frameDuration, std::int64_t frameCount,
                                         std::function<void(std::int64_t, Frame&)> fill);
  // The video frames of the file's best video stream. Opening reads the packets once to count and
  // index the frames and decodes only the first; other frames are decoded when asked for (seeking
  // to the nearest key frame) and kept in a cache of at most cacheBytes (at least two frames).
  // Null with an error naming the file and FFmpeg's reason when it cannot be read.
  static std::shared_ptr<Clip> fromMediaFile(const std::string& path, fnd::Error* error = nullptr,
                                             std::size_t cacheBytes = std::size_t(128) << 20);
  ~Clip();

  int width() const { return width_; }
  int height() const { return height_; }
  CMTime frameDuration() const { return frameDuration_; }
  std::int64_t frameCount() const { return frameCount_; }
  CMTime duration() const { return CMTimeMultiply(frameDuration_, static_cast<std::int32_t>(frameCount_)); }
  // The frame at an index, clamped into the clip. Safe to call from several threads.
  Frame frame(std::int64_t index) const;
  const std::string& mediaPath() const { return path_; }  // empty for generated clips

  std::int32_t fieldOrder = 0;     // kFxFieldOrder_*
  double pixelAspect = 1.0;
  std::string colorSpace = "sRGB";
  bool dropFrameTimecode = false;

 private:
  int width_ = 0, height_ = 0;
  CMTime frameDuration_{};
  std::int64_t frameCount_ = 0;
  struct Decoder;  // the open media file, its frame index and the cache
  std::unique_ptr<Decoder> decoder_;
  std::function<void(std::int64_t, Frame&)> fill_;
  std::string path_;
};

// Where the effect sits: the effect covers `duration` timeline frames from `start`; the clip frame
// shown at the effect's first frame is `mediaStart`; reversed clips run backwards from the last frame
// of that span.
struct Placement {
  std::int64_t start = 0;        // timeline frame of the effect's first frame
  std::int64_t duration = 0;     // frames; 0 = the clip's length from mediaStart
  std::int64_t mediaStart = 0;   // clip frame at the effect's first frame
  bool reversed = false;
};

}  // namespace fxhost

// Writing rendered frames: PNG files (8-bit RGBA, top row first as PNG stores it, written through a
// temporary file) and video files encoded through FFmpeg (the container from the file extension).
#pragma once

#include "coremedia/CMTime.h"
#include "foundation/error.h"
#include "fxplug/FxImage.h"

#include <memory>
#include <string>

namespace fxhost {

bool writePNG(const FxBitmap& bitmap, const std::string& path, fnd::Error* error = nullptr);

inline constexpr const char* kDefaultVideoCodec = "libx264";  // H.264

// Frames of one size at one rate; `codec` is an FFmpeg encoder name (libx264, mpeg4, ffv1, …).
class VideoWriter {
 public:
  explicit VideoWriter(std::string codec = kDefaultVideoCodec);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;
  bool open(const std::string& path, int width, int height, CMTime frameDuration, fnd::Error* error = nullptr);
  bool write(const FxBitmap& bitmap, fnd::Error* error = nullptr);
  bool close(fnd::Error* error = nullptr);

 private:
  struct State;
  std::string codec_;
  std::unique_ptr<State> state_;
};

}  // namespace fxhost

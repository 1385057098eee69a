// Writing rendered frames: PNG files (8-bit RGBA, top row first as PNG stores it) and video files
// encoded through FFmpeg (the container from the file extension).
#pragma once

#include "coremedia/CMTime.h"
#include "foundation/error.h"
#include "fxplug/FxImage.h"

#include <memory>
#include <string>

namespace fxhost {

bool writePNG(const FxBitmap& bitmap, const std::string& path, fnd::Error* error = nullptr);

class VideoWriter {
 public:
  VideoWriter();
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;
  bool open(const std::string& path, int width, int height, CMTime frameDuration, fnd::Error* error = nullptr);
  bool write(const FxBitmap& bitmap, fnd::Error* error = nullptr);
  bool close(fnd::Error* error = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fxhost

// Reading whole clips through the media-file readers, with what ffmpeg says about the same clips.
#pragma once

#include "foundation/boxed_value.h"
#include "media_clips.h"
#include "videoanalysis/AVIGVideoReader.h"
#include "videoanalysis/AVVideoReader.h"

#include <cstring>

namespace readertest {

// Makes either media-file reader from one property dictionary and drains it into plain vectors, so
// tests can compare frames after the images are gone. The properties go into make, and its reader
// into readAll, which copies pixels while each image is locked and takes the error and status once
// reading stops. A separate helper builds the picture expected for a single field from a full
// frame.
enum class Kind { AV, AVIG };
inline const char* name(Kind k) { return k == Kind::AV ? "exav" : "exag"; }

inline fnd::Dictionary properties(CMTimeRange range, bool backward, int fieldOrder = 0, fnd::Size size = {96, 64}) {
  return fnd::dict({{kVideoReaderImageSizeKey, fnd::BoxedValue::valueWithSize(size)},
                    {kVideoReaderFieldOrderKey, fieldOrder},
                    {kVideoReaderTimeRangeKey, CMTimeRangeCopyAsDictionary(range)},
                    {kVideoReaderBackwardKey, backward}});
}
// 1000 seconds, far past the two seconds of a 50-frame clip at 512/12800 s per frame.
inline CMTimeRange everything() { return CMTimeRangeMake(kCMTimeZero, CMTimeMake(1000, 1)); }

// Callers that do not want the reason pass a null error.
inline VideoReaderRef make(Kind k, const std::string& path, const fnd::Dictionary& props, fnd::Error* error) {
  if (k == Kind::AV) return ComQuenlarFxAVVideoReader::initWithFileURL(path, props, error);
  return ComQuenlarFxAVIGVideoReader::initWithFileURL(path, props, error);
}

struct Frame {
  CMTimeRange range;
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // packed rows, top first
};
struct Read {
  std::vector<Frame> frames;
  fnd::Error error;
  std::int64_t status = 0;
};

// The reader must not be null. The limit stops a reader that never ends; reaching it leaves later
// frames unread.
inline Read readAll(const VideoReaderRef& reader, std::size_t limit = 2000) {
  Read out;
  while (out.frames.size() < limit) {
    AnalysisImageRef image = reader->nextImage();
    if (!image) break;
    Frame f;
    f.range = image->sampleTimeRange();
    f.width = int(image->size().width);
    f.height = int(image->size().height);
    EXPECT_EQ(image->pixelFormat(), kAnalysisPixelFormatARGB);
    EXPECT_FALSE(image->flippedVertically());
    image->lock();
    const auto* base = static_cast<const std::uint8_t*>(image->getBaseAddress());
    f.pixels.resize(std::size_t(f.width) * std::size_t(f.height) * 4);
    // Rows are copied one at a time because the image's rows may be padded, while the result is
    // packed. Without a base address the pixels stay zero.
    for (int y = 0; base && y < f.height; ++y)
      std::memcpy(&f.pixels[std::size_t(y) * std::size_t(f.width) * 4], base + std::size_t(y) * std::size_t(image->bytesPerRow()),
                  std::size_t(f.width) * 4);
    image->unlock();
    out.frames.push_back(std::move(f));
  }
  out.error = reader->error();
  out.status = reader->readerStatus();
  return out;
}

// A frame with one field's rows line-doubled (upper: rows 2k; lower: rows 2k+1).
inline std::vector<std::uint8_t> lineDoubled(const std::vector<std::uint8_t>& frame, int width, int height, bool upper) {
  std::vector<std::uint8_t> out(frame.size());
  const std::size_t row = std::size_t(width) * 4;
  for (int y = 0; y < height; ++y) {
    // Upper takes rows 0, 0, 2, 2 and lower 1, 1, 3, 3. With an odd height of 5, row 4 would ask
    // for row 5, so it is held at 4.
    const int from = upper ? (y & ~1) : std::min(y | 1, height - 1);
    std::memcpy(&out[std::size_t(y) * row], &frame[std::size_t(from) * row], row);
  }
  return out;
}

}  // namespace readertest

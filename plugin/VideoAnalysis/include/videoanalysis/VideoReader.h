// What every video reader of shape tracking shares: the reader, analysis-image and sample-time
// mapper protocols, the reader type codes and the choice of reader for a media file.
//
// A caller pulls nextImage() until it answers nothing, then asks error(): an error means reading
// failed, none means it completed. Errors carry the reader's class name as domain and the message
// for the user as localised description.
#pragma once

#include "coremedia/CMTime.h"
#include "foundation/archive.h"
#include "foundation/error.h"
#include "foundation/geometry.h"
#include "foundation/value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr std::uint64_t videoReaderTypeCode(const char (&c)[5]) {
  return (std::uint64_t(std::uint8_t(c[0])) << 24) | (std::uint64_t(std::uint8_t(c[1])) << 16) |
         (std::uint64_t(std::uint8_t(c[2])) << 8) | std::uint64_t(std::uint8_t(c[3]));
}
inline constexpr std::uint64_t kVideoReaderTypeUndefined = 0;
inline constexpr std::uint64_t kVideoReaderTypeInternal = videoReaderTypeCode("intn");     // host frames
inline constexpr std::uint64_t kVideoReaderTypeExternalAV = videoReaderTypeCode("exav");   // asset reader
inline constexpr std::uint64_t kVideoReaderTypeExternalAVIG = videoReaderTypeCode("exag"); // image generator
inline constexpr std::uint64_t kVideoReaderTypeUnsupported = videoReaderTypeCode("unsp");

// Reader status values (for diagnosis).
enum : std::int64_t {
  kVideoReaderStatusIdle = 0,
  kVideoReaderStatusCreated = 1,
  kVideoReaderStatusReading = 2,
  kVideoReaderStatusCompleted = 3,
  kVideoReaderStatusFailed = 4,
};

// Pixel format codes of analysis images.
inline constexpr std::uint32_t kAnalysisPixelFormatARGB = 0x00000020;  // bytes alpha, red, green, blue
inline constexpr std::uint32_t kAnalysisPixelFormat2vuy = 0x32767579;  // Cb Y0 Cr Y1
inline constexpr std::uint32_t kAnalysisPixelFormatRGBA = 0x52474241;
inline constexpr std::uint32_t kAnalysisPixelFormatR408 = 0x72343038;
inline constexpr std::uint32_t kAnalysisPixelFormatUnknown = 0x3F3F3F3F;  // '????'

// Property keys the media-file readers read at creation.
inline constexpr const char* kVideoReaderImageSizeKey = "videoReaderImageSize";      // size value
inline constexpr const char* kVideoReaderFieldOrderKey = "videoReaderFieldOrder";    // 0, 1 upper first, 2 lower first
inline constexpr const char* kVideoReaderTimeRangeKey = "videoReaderTimeRange";      // time-range dictionary
inline constexpr const char* kVideoReaderBackwardKey = "videoReaderBackward";        // boolean

class ComQuenlarFxAnalysisImage : public fnd::Object {
 public:
  virtual std::int64_t bytesPerRow() const = 0;
  virtual std::uint32_t pixelFormat() const = 0;
  virtual fnd::Size size() const = 0;
  // True when row 0 in memory is the bottom row of the picture.
  virtual bool flippedVertically() const = 0;
  // lock and unlock bracket every access to the pixel memory.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual void* getBaseAddress() = 0;
  // The media time range of the sample shown (half a frame's range for a field); invalid until set.
  virtual CMTimeRange sampleTimeRange() const = 0;
  virtual void setSampleTimeRange(CMTimeRange range) = 0;
};
using AnalysisImageRef = std::shared_ptr<ComQuenlarFxAnalysisImage>;

// The free-form properties of an analysis image, under their own lock. An empty key is refused
// ("key must not be nil"); a null value removes the key.
class ComQuenlarFxImageProperties {
 public:
  void setProperty(const fnd::Value& value, const std::string& key);
  fnd::Value propertyForKey(const std::string& key) const;
  fnd::Dictionary copy() const;
  void assign(fnd::Dictionary properties);

 private:
  mutable std::mutex mutex_;
  fnd::Dictionary properties_;
};

// Immutable after creation; copies compare equal; archived with string keys only (a non-keyed
// coder is refused with the log "keyed coding not supported").
class ComQuenlarFxSampleTimeMapper : public fnd::Object {
 public:
  // -1 when the time is not usable.
  virtual std::int64_t sampleNumberAtTime(CMTime time) const = 0;
  virtual CMTime timeAtSampleNumber(std::int64_t sampleNumber) const = 0;
};
using SampleTimeMapperRef = std::shared_ptr<ComQuenlarFxSampleTimeMapper>;

// Equal durations. A frame duration of 0 or less (a host that reports none) maps every time to -1.
class ComQuenlarFxEqualDurSampleTimeMapper : public ComQuenlarFxSampleTimeMapper {
 public:
  ComQuenlarFxEqualDurSampleTimeMapper() = default;
  ComQuenlarFxEqualDurSampleTimeMapper(std::int64_t frameDuration, std::int32_t timeScale)
      : frameDuration_(frameDuration), timeScale_(timeScale) {}
  static std::shared_ptr<ComQuenlarFxEqualDurSampleTimeMapper> initWithFrameDuration(std::int64_t frameDuration,
                                                                                   std::int32_t timeScale) {
    return std::make_shared<ComQuenlarFxEqualDurSampleTimeMapper>(frameDuration, timeScale);
  }
  std::int64_t frameDuration() const { return frameDuration_; }
  std::int32_t timeScale() const { return timeScale_; }
  std::int64_t sampleNumberAtTime(CMTime time) const override;
  CMTime timeAtSampleNumber(std::int64_t sampleNumber) const override;

  std::string className() const override { return "ComQuenlarFxEqualDurSampleTimeMapper"; }
  bool isEqual(const fnd::Object& other) const override;
  std::shared_ptr<fnd::Object> copy() const override;
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

 private:
  std::int64_t frameDuration_ = 0;
  std::int32_t timeScale_ = 0;
};

// The presentation start of every sample, ascending. A table decoded empty maps every time to -1
// and every sample number to the invalid time.
class ComQuenlarFxVariableDurSampleTimeMapper : public ComQuenlarFxSampleTimeMapper {
 public:
  ComQuenlarFxVariableDurSampleTimeMapper() = default;
  // Null for an empty table ("sampleTimeValues count = 0").
  static std::shared_ptr<ComQuenlarFxVariableDurSampleTimeMapper> initWithSampleTimeValues(
      const std::vector<std::int64_t>& values, std::int32_t timeScale);
  const std::vector<std::int64_t>& sampleTimeValues() const { return values_; }
  std::int32_t timeScale() const { return timeScale_; }
  std::int64_t sampleNumberAtTime(CMTime time) const override;
  CMTime timeAtSampleNumber(std::int64_t sampleNumber) const override;

  std::string className() const override { return "ComQuenlarFxVariableDurSampleTimeMapper"; }
  bool isEqual(const fnd::Object& other) const override;
  std::shared_ptr<fnd::Object> copy() const override;
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

 private:
  std::vector<std::int64_t> values_;
  std::int32_t timeScale_ = 0;
};

// The reader protocol, and (as static members) the reader-type operations.
class ComQuenlarFxVideoReader : public fnd::Object {
 public:
  virtual std::uint64_t type() const = 0;
  virtual fnd::Rect naturalBounds() const = 0;
  virtual std::int32_t naturalTimeScale() const = 0;
  virtual CMTimeRange timeRange() const = 0;
  virtual CMTimeRange actualReadRange() const = 0;
  virtual AnalysisImageRef nextImage() = 0;
  virtual std::int64_t readerStatus() const = 0;
  virtual fnd::Error error() const = 0;
  virtual fnd::Dictionary& properties() = 0;
  virtual SampleTimeMapperRef sampleTimeMapper() = 0;

  // "Undefined", "Internal", "External AV", "External AV IG", "Unsupported", or "".
  static std::string titleForVideoReaderType(std::uint64_t type);
  // The reader for a media file (a path, or a file URL): exav, exag for transport streams
  // (extensions mts, MTS, m2t, M2T, m2ts, M2TS), unsp for turned or scaled pictures, 0 when the
  // file has no readable video; then the codec's code goes to *codec when asked and known.
  static std::uint64_t videoReaderTypeForFileURL(const std::string& fileURL, std::uint32_t* codec = nullptr);
};
using VideoReaderRef = std::shared_ptr<ComQuenlarFxVideoReader>;

// Debugging exports of analysis images: an uncompressed 8-bit RGBA TIFF of packed rows, and the
// file "fx_<number>.tif" (number as "%f") written, not atomically, into the folder
// ${XDG_STATE_HOME:-~/.local/state}/DorvixFx/VideoAnalysis. False when nothing was written.
fnd::Data analysisImageTIFF(int width, int height, const std::uint8_t* rgba);
std::string analysisImageDebugFolder();
bool writeAnalysisImageTIFF(const fnd::Data& tiff, double number);

// The "videoReaderImageSize" of reader properties; zero unless both sides are finite and within
// 0 … 16384 (decoders make no larger frames).
fnd::Size videoReaderImageSize(const fnd::Value& properties);

// The stream's own field order for "videoReaderFieldOrder": 1 upper field first, 2 lower field
// first, 0 progressive (and for a file without readable video).
std::int32_t videoReaderFieldOrderForFileURL(const std::string& fileURL);

// An error of a reader: the class name as domain, a code per failure site, the message.
fnd::Error videoReaderError(const std::string& className, std::int64_t code, const std::string& message);
// The file path of a path or a "file://" URL.
std::string videoReaderPathForURL(const std::string& fileURL);

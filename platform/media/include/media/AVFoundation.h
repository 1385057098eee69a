// Media assets read through FFmpeg in the platform's shapes.
//
// Behaviour chosen here:
//  - Opening an asset demuxes the whole file once (precise duration and timing are always given):
//    every video track keeps its samples in decode order with presentation times, durations and
//    sync flags. Times are in the stream's time base (value = timestamp · numerator, time scale =
//    denominator). A sample without a duration lasts until the next sample in presentation order;
//    the last one lasts the stream's frame period. Samples the container marks as not presented
//    (edit lists) are decoded but not presented.
//  - A track's time range runs from its first presentation time to the end of its last sample;
//    its preferred transform comes from the container's display matrix; its one format
//    description carries the codec's four-character code (a container tag the codec library does
//    not know is kept as stored) and the field layout ("FieldCount", "FieldDetail").
//  - Asset readers and image generators open the file again for themselves: a file that can no
//    longer be opened makes startReading fail; a file that ends before the samples the index
//    promised makes the reader fail ("The media file ended early …"), never hang.
//  - The asset reader's track output hands out samples as stored, in decode order, from the sync
//    sample that decoding of the time range needs (one group earlier when the group is open) up to
//    the last sample presented inside the range.
//  - The image generator makes pictures on a thread of its own, 8-bit alpha first (32 ARGB,
//    opaque). With zero tolerances a picture is the sample whose presentation range holds the time
//    (the first sample for earlier times, the last for later ones); the default tolerances allow
//    the same choice. Pictures of one request are made in presentation order and answered in the
//    order of the request's times. Cancelling answers every time not yet made with "cancelled".
#pragma once

#include "coremedia/CMTime.h"
#include "foundation/error.h"
#include "foundation/geometry.h"
#include "foundation/value.h"
#include "media/CoreGraphics.h"
#include "media/CoreVideo.h"
#include "media_export.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";
enum : std::int64_t {
  AVErrorUnknown = -11800,
  AVErrorFileFormatNotRecognized = -11828,
  AVErrorDecoderNotFound = -11833,
  AVErrorNoDataCaptured = -11805,
  AVErrorOperationNotSupportedForAsset = -11838,
  AVErrorMediaChanged = -11809,
  AVErrorDecodeFailed = -11821,
  AVErrorFileFailedToParse = -11829,
};

using CMMediaType = FourCharCode;
inline constexpr CMMediaType kCMMediaType_Video = fourCharCode("vide");
inline constexpr const char* AVMediaTypeVideo = "vide";
inline constexpr const char* AVMediaTypeAudio = "soun";
inline constexpr const char* AVURLAssetPreferPreciseDurationAndTimingKey = "AVURLAssetPreferPreciseDurationAndTimingKey";

// Format description extensions describing fields.
inline constexpr const char* kCMFormatDescriptionExtension_FieldCount = "FieldCount";    // 1 or 2
inline constexpr const char* kCMFormatDescriptionExtension_FieldDetail = "FieldDetail";
inline constexpr const char* kCMFormatDescriptionFieldDetail_TemporalTopFirst = "TemporalTopFirst";
inline constexpr const char* kCMFormatDescriptionFieldDetail_TemporalBottomFirst = "TemporalBottomFirst";

namespace media_detail {
struct TrackData;
struct FormatData;
}

class MEDIA_EXPORT CMFormatDescription : public fnd::Object {
 public:
  explicit CMFormatDescription(std::shared_ptr<const media_detail::FormatData> data);
  std::string className() const override { return "CMFormatDescription"; }
  std::string description() const override;
  CMMediaType mediaType() const { return kCMMediaType_Video; }
  FourCharCode mediaSubType() const;
  std::int32_t width() const;
  std::int32_t height() const;
  const fnd::Dictionary& extensions() const;
  const std::shared_ptr<const media_detail::FormatData>& data() const { return data_; }

 private:
  std::shared_ptr<const media_detail::FormatData> data_;
};
using CMFormatDescriptionRef = std::shared_ptr<CMFormatDescription>;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
inline FourCharCode CMFormatDescriptionGetMediaSubType(const CMFormatDescriptionRef& d) { return d ? d->mediaSubType() : 0; }
// Null value when absent.
MEDIA_EXPORT fnd::Value CMFormatDescriptionGetExtension(const CMFormatDescriptionRef& d, const std::string& key);

// One compressed sample as stored, with its timing.
class MEDIA_EXPORT CMSampleBuffer : public fnd::Object {
 public:
  std::string className() const override { return "CMSampleBuffer"; }
  CMFormatDescriptionRef formatDescription;
  CMTime presentationTimeStamp = kCMTimeInvalid;
  CMTime decodeTimeStamp = kCMTimeInvalid;
  CMTime duration = kCMTimeInvalid;
  bool sync = false;
  bool presented = true;            // false for samples decoded only to feed others
  std::int64_t rawPTS = 0, rawDTS = 0, rawDuration = 0;  // in the stream's time base
  std::vector<std::uint8_t> bytes;  // the stored sample (empty for an empty buffer)
};
using CMSampleBufferRef = std::shared_ptr<CMSampleBuffer>;
inline std::int64_t CMSampleBufferGetNumSamples(const CMSampleBufferRef& s) { return s && !s->bytes.empty() ? 1 : 0; }
inline CMTime CMSampleBufferGetPresentationTimeStamp(const CMSampleBufferRef& s) { return s ? s->presentationTimeStamp : kCMTimeInvalid; }
inline CMTime CMSampleBufferGetDuration(const CMSampleBufferRef& s) { return s ? s->duration : kCMTimeInvalid; }
inline CMFormatDescriptionRef CMSampleBufferGetFormatDescription(const CMSampleBufferRef& s) {
  return s ? s->formatDescription : nullptr;
}

class AVURLAsset;

class MEDIA_EXPORT AVSampleCursor {
 public:
  explicit AVSampleCursor(std::shared_ptr<const media_detail::TrackData> track, std::size_t index);
  CMTime presentationTimeStamp() const;
  CMTime decodeTimeStamp() const;
  CMTime currentSampleDuration() const;
  bool currentSampleIsSync() const;
  // Moves by count samples in presentation order (negative: backwards) as far as there are
  // samples; answers the number of samples actually stepped (signed).
  std::int64_t stepInPresentationOrderByCount(std::int64_t count);

 private:
  std::shared_ptr<const media_detail::TrackData> track_;
  std::size_t index_;  // in presentation order
};

class MEDIA_EXPORT AVAssetTrack {
 public:
  explicit AVAssetTrack(std::shared_ptr<const media_detail::TrackData> data) : data_(std::move(data)) {}
  std::int32_t trackID() const;
  std::string mediaType() const { return AVMediaTypeVideo; }
  fnd::Size naturalSize() const;
  CMTimeScale naturalTimeScale() const;
  CMTimeRange timeRange() const;
  CGAffineTransform preferredTransform() const;
  float nominalFrameRate() const;
  std::vector<CMFormatDescriptionRef> formatDescriptions() const;
  std::int64_t sampleCount() const;  // presented samples
  bool canProvideSampleCursors() const { return true; }
  // At the last sample presented at or before the time (the first sample for earlier times); null
  // without samples.
  std::unique_ptr<AVSampleCursor> makeSampleCursorWithPresentationTimeStamp(CMTime t) const;
  const std::shared_ptr<const media_detail::TrackData>& data() const { return data_; }

 private:
  std::shared_ptr<const media_detail::TrackData> data_;
};
using AVAssetTrackRef = std::shared_ptr<AVAssetTrack>;

class MEDIA_EXPORT AVURLAsset {
 public:
  // Null, with the reason, when the file cannot be opened or read as media. Options are accepted
  // (AVURLAssetPreferPreciseDurationAndTimingKey) and timing is always precise.
  static std::shared_ptr<AVURLAsset> URLAssetWithURL(const std::string& path, const fnd::Dictionary& options = {},
                                                     fnd::Error* error = nullptr);
  const std::string& URL() const { return path_; }
  CMTime duration() const { return duration_; }
  std::vector<AVAssetTrackRef> tracks() const { return tracks_; }
  // "vide" answers the video tracks in stream order; other types nothing.
  std::vector<AVAssetTrackRef> tracksWithMediaType(const std::string& mediaType) const;

 private:
  std::string path_;
  CMTime duration_ = kCMTimeInvalid;
  std::vector<AVAssetTrackRef> tracks_;
};
using AVURLAssetRef = std::shared_ptr<AVURLAsset>;

enum AVAssetReaderStatus : std::int64_t {
  AVAssetReaderStatusUnknown = 0,
  AVAssetReaderStatusReading = 1,
  AVAssetReaderStatusCompleted = 2,
  AVAssetReaderStatusFailed = 3,
  AVAssetReaderStatusCancelled = 4,
};

class AVAssetReader;

class MEDIA_EXPORT AVAssetReaderTrackOutput {
 public:
  // Output settings other than none (samples as stored) are refused: null.
  static std::shared_ptr<AVAssetReaderTrackOutput> assetReaderTrackOutputWithTrack(
      const AVAssetTrackRef& track, const fnd::Dictionary* outputSettings);
  ~AVAssetReaderTrackOutput();
  const AVAssetTrackRef& track() const { return track_; }
  // The next sample; null at the end of the range, after a failure, a cancel, or before reading.
  CMSampleBufferRef copyNextSampleBuffer();

  struct Impl;

 private:
  friend class AVAssetReader;
  AVAssetTrackRef track_;
  std::unique_ptr<Impl> impl_;
  AVAssetReader* reader_ = nullptr;
};
using AVAssetReaderTrackOutputRef = std::shared_ptr<AVAssetReaderTrackOutput>;

class MEDIA_EXPORT AVAssetReader {
 public:
  // Null with the error when the asset is null.
  static std::shared_ptr<AVAssetReader> assetReaderWithAsset(const AVURLAssetRef& asset, fnd::Error* error = nullptr);
  ~AVAssetReader();
  // The whole asset by default; an invalid range reads nothing.
  CMTimeRange timeRange() const { return range_; }
  void setTimeRange(CMTimeRange r) { range_ = r; }
  bool canAddOutput(const AVAssetReaderTrackOutputRef& output) const;
  void addOutput(const AVAssetReaderTrackOutputRef& output);
  // Opens the file and positions the outputs; false with status failed and the error otherwise.
  bool startReading();
  // Stops at once; safe from any thread, also while another thread reads.
  void cancelReading();
  AVAssetReaderStatus status() const { return status_.load(); }
  fnd::Error error() const;

 private:
  friend class AVAssetReaderTrackOutput;
  void fail(fnd::Error e);
  void complete();
  AVURLAssetRef asset_;
  CMTimeRange range_ = kCMTimeRangeInvalid;
  bool rangeSet_ = false;
  std::vector<AVAssetReaderTrackOutputRef> outputs_;
  std::atomic<AVAssetReaderStatus> status_{AVAssetReaderStatusUnknown};
  mutable std::mutex mutex_;
  fnd::Error error_;
};
using AVAssetReaderRef = std::shared_ptr<AVAssetReader>;

enum AVAssetImageGeneratorResult : std::int64_t {
  AVAssetImageGeneratorSucceeded = 0,
  AVAssetImageGeneratorFailed = 1,
  AVAssetImageGeneratorCancelled = 2,
};
inline constexpr const char* AVAssetImageGeneratorApertureModeProductionAperture = "ProductionAperture";
inline constexpr const char* AVAssetImageGeneratorApertureModeCleanAperture = "CleanAperture";
inline constexpr const char* AVAssetImageGeneratorApertureModeEncodedPixels = "EncodedPixels";

class MEDIA_EXPORT AVAssetImageGenerator {
 public:
  using CompletionHandler = std::function<void(CMTime requestedTime, CGImageRef image, CMTime actualTime,
                                               AVAssetImageGeneratorResult result, const fnd::Error& error)>;
  static std::shared_ptr<AVAssetImageGenerator> assetImageGeneratorWithAsset(const AVURLAssetRef& asset);
  ~AVAssetImageGenerator();  // cancels what is outstanding and waits for the generator's thread

  CMTime requestedTimeToleranceBefore = kCMTimePositiveInfinity;
  CMTime requestedTimeToleranceAfter = kCMTimePositiveInfinity;
  bool appliesPreferredTrackTransform = false;
  // Pictures larger than this are scaled down to fit, keeping their aspect; zero means no limit.
  fnd::Size maximumSize;
  std::string apertureMode = AVAssetImageGeneratorApertureModeCleanAperture;

  // One picture, made on the calling thread; null with the error.
  CGImageRef copyCGImageAtTime(CMTime requestedTime, CMTime* actualTime, fnd::Error* error);
  void generateCGImagesAsynchronouslyForTimes(const std::vector<CMTime>& times, CompletionHandler handler);
  void cancelAllCGImageGeneration();

  struct Impl;

 private:
  AVAssetImageGenerator() = default;
  AVURLAssetRef asset_;
  std::shared_ptr<Impl> impl_;
};
using AVAssetImageGeneratorRef = std::shared_ptr<AVAssetImageGenerator>;

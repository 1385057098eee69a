// The media-file reader over an asset reader and a decompressor (reader type exav): forwards in
// one pass over the read range, backwards in chunks of one second from its end; interlaced frames
// become two line-doubled fields of half the frame's range; the track's preferred transform is
// undone so pictures come out upright.
//
// Every presented frame of the read range comes out once: forwards each frame that overlaps the
// range; backwards each such frame in the chunk that holds its start (clamped into the range).
#pragma once

#include "media/AVFoundation.h"
#include "media/VideoToolbox.h"
#include "videoanalysis/AVAnalysisImage.h"
#include "videoanalysis/VideoReader.h"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

class ComQuenlarFxVideoDecompressor {
 public:
  // Null with the status: "No decoder attributes specified" (status 0) or the session's failure.
  static std::unique_ptr<ComQuenlarFxVideoDecompressor> initWithVideoFormat(const CMFormatDescriptionRef& format,
                                                                           const fnd::Dictionary* decoderAttribs,
                                                                           const fnd::Dictionary* pixelBufferAttribs,
                                                                           OSStatus* status);
  ~ComQuenlarFxVideoDecompressor();
  // Decodes one sample (none: flushes) and hands out the images that are ready, earliest first.
  OSStatus decodeSampleBuffer(const CMSampleBufferRef& sample, std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>>* images);
  OSStatus decodeCallbackError() const { return callbackError_.load(); }
  void setDecodeCallbackError(OSStatus s) { callbackError_ = s; }
  bool hasInterframeDependencies() const { return interframe_; }
  const VTDecompressionSessionRef& session() const { return session_; }

  OSStatus _initDecoderWithVideoFormat(const CMFormatDescriptionRef& format);
  void _newImage(std::shared_ptr<ComQuenlarFxAVAnalysisImage> image);

 private:
  fnd::Dictionary decoderAttribs_, pixelBufferAttribs_;
  VTDecompressionSessionRef session_;
  std::mutex imagesMutex_;
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> images_;
  bool interframe_ = true;
  std::atomic<OSStatus> callbackError_{0};
};

// The session's output callback.
void MyVTDecompressionOutputCallback(void* decompressionOutputRefCon, void* sourceFrameRefCon, OSStatus status,
                                     VTDecodeInfoFlags infoFlags, CVImageBufferRef imageBuffer, CMTime pts,
                                     CMTime duration);

class ComQuenlarFxAVVideoReader : public ComQuenlarFxVideoReader {
 public:
  // Null with the error: "Could not open movie: %@", "Movie contains no video track".
  static std::shared_ptr<ComQuenlarFxAVVideoReader> initWithFileURL(const std::string& fileURL,
                                                                   const fnd::Dictionary& properties,
                                                                   fnd::Error* error);
  ~ComQuenlarFxAVVideoReader() override;
  std::string className() const override { return "ComQuenlarFxAVVideoReader"; }

  std::uint64_t type() const override { return kVideoReaderTypeExternalAV; }
  fnd::Rect naturalBounds() const override;
  std::int32_t naturalTimeScale() const override;
  CMTimeRange timeRange() const override;
  CMTimeRange actualReadRange() const override { return actualReadRange_; }
  AnalysisImageRef nextImage() override;
  std::int64_t readerStatus() const override;
  fnd::Error error() const override;
  fnd::Dictionary& properties() override { return properties_; }
  SampleTimeMapperRef sampleTimeMapper() override { return mapper_; }
  // The transform applied to decoded frames; none for the identity.
  const std::optional<CGAffineTransform>& preferredTransform() const { return transform_; }

  std::optional<fnd::Error> _startReadingWithTimeRange(CMTimeRange range);
  void _stopReading();
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> _readNextSamples();
  void _setError(const fnd::Error& error);

  static CGAffineTransform transformFromCGAffineTransform(double a, double b, double c, double d, double tx, double ty) {
    return CGAffineTransformMake(a, b, c, d, tx, ty);
  }
  // The step of a uniform sample table (ignoring twenty entries at either end), or -1.
  static std::int64_t _getUniformSampleDurationFromSampleTable(std::vector<std::int64_t> table);
  // Replaces the last twenty entries by a uniform continuation up to the limit.
  static void _fillIncompleteSampleTable(std::vector<std::int64_t>& table, std::int64_t frameDuration, std::int64_t maxTimeValue);
  static void registerProfessionalVideoReaders();

 private:
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> _readNextSamplesLocked();
  std::optional<fnd::Error> startLocked(CMTimeRange range);
  void stopLocked();

  std::string url_;
  AVURLAssetRef asset_;
  AVAssetTrackRef track_;
  std::optional<CGAffineTransform> transform_;
  AVAssetReaderRef reader_;
  AVAssetReaderTrackOutputRef output_;
  bool backward_ = false;
  CMTime previousTime_ = kCMTimeInvalid;
  CMTimeRange actualReadRange_ = kCMTimeRangeZero;
  CMTimeRange chunk_ = kCMTimeRangeInvalid;  // backwards: the chunk being read
  std::unique_ptr<ComQuenlarFxVideoDecompressor> decompressor_;
  fnd::Size imageSize_;
  std::int32_t fieldOrder_ = 0;
  std::deque<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> images_;
  fnd::Error error_;
  OSType pixelFormat_ = kCVPixelFormatType_32ARGB;
  fnd::Dictionary properties_;
  std::shared_ptr<ComQuenlarFxVariableDurSampleTimeMapper> mapper_;
  mutable std::recursive_mutex mutex_;
};

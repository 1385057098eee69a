/*
 * Decodes a movie's video track and returns its pictures forwards or backwards, whole or split
 * into fields. An AVAssetReader supplies compressed samples, and a decompressor built on a
 * VideoToolbox session turns them into pixel buffers; the session's callback collects these under
 * a separate lock. nextImage drives the work: when its queue is empty it starts or continues
 * reading, gets filtered and split frames from _readNextSamplesLocked, and applies the track's
 * transform last. startLocked, stopLocked and _readNextSamplesLocked expect mutex_ to be held
 * already.
 */
#include "videoanalysis/AVVideoReader.h"

#include "misc/Log.h"
#include "foundation/boxed_value.h"
#include "foundation/dispatch.h"

#include <algorithm>

namespace {

constexpr const char* kClass = "ComQuenlarFxAVVideoReader";

// One code per failure site.
enum : std::int64_t {
  kErrorOpen = 1, kErrorNoVideoTrack, kErrorImageSizeEmpty, kErrorAssetReader, kErrorTrackOutput, kErrorStartReading,
  kErrorNoFormat, kErrorDecompressor, kErrorWrongSize, kErrorReaderFailed, kErrorDecodeFailed, kErrorTransform,
};

fnd::Error failure(std::int64_t code, const std::string& message, const char* function, int line) {
  ::dorvix::log(message, function, line);
  return videoReaderError(kClass, code, message);
}
// A macro, so that __func__ and __LINE__ name the place of the failure and not the helper above.
#define READER_FAILURE(code, message) failure((code), (message), __func__, __LINE__)

// Ranges that only touch do not overlap: for a read range of 1 to 2 s, a frame of 0.96 to 1.00 s
// is out and one of 1.98 to 2.02 s is in. A frame without a duration counts as the instant of its
// start.
bool overlaps(const CMTimeRange& r, const CMTimeRange& frame) {
  if (CMTimeCompare(frame.duration, kCMTimeZero) <= 0) return CMTimeRangeContainsTime(r, frame.start);
  return CMTimeCompare(frame.start, CMTimeRangeGetEnd(r)) < 0 && CMTimeCompare(CMTimeRangeGetEnd(frame), r.start) > 0;
}

}  // namespace

// --- decompressor -----------------------------------------------------------------------------------

void MyVTDecompressionOutputCallback(void* refCon, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef imageBuffer,
                                     CMTime pts, CMTime duration) {
  // refCon is the this pointer given at session creation. Decoding is asynchronous, so this can
  // run on a thread of the decoder; an error is therefore stored for decodeSampleBuffer to return,
  // and pictures go in through the locked _newImage.
  auto* decompressor = static_cast<ComQuenlarFxVideoDecompressor*>(refCon);
  if (status != 0) {
    decompressor->setDecodeCallbackError(status);
    DXLOG("decompression failed: " + std::to_string(status));
  }
  if (!imageBuffer) return;
  CVPixelBufferRef buffer = CVPixelBufferFromImageBuffer(imageBuffer);
  if (!buffer) {
    DXLOG("Not a pixel buffer");
    return;
  }
  auto image = ComQuenlarFxAVAnalysisImage::initWithCVPixelBuffer(buffer);
  image->setSampleTimeRange(CMTimeRangeMake(pts, duration));
  decompressor->_newImage(std::move(image));
}

// Returns null if the decoder attributes are lacking or no session could be made. status becomes
// -1 when creation fails without a system code, but stays 0 for missing attributes, so the caller
// must test the pointer.
std::unique_ptr<ComQuenlarFxVideoDecompressor> ComQuenlarFxVideoDecompressor::initWithVideoFormat(
    const CMFormatDescriptionRef& format, const fnd::Dictionary* decoderAttribs, const fnd::Dictionary* pixelBufferAttribs,
    OSStatus* status) {
  if (status) *status = 0;
  if (!decoderAttribs) {
    DXLOG("No decoder attributes specified");
    return nullptr;
  }
  auto d = std::make_unique<ComQuenlarFxVideoDecompressor>();
  d->decoderAttribs_ = *decoderAttribs;
  if (pixelBufferAttribs) d->pixelBufferAttribs_ = *pixelBufferAttribs;
  const OSStatus s = d->_initDecoderWithVideoFormat(format);
  if (s != 0 || !d->session_) {
    DXLOG("VTDecompressionSessionCreate failed: " + std::to_string(s));
    if (status) *status = s ? s : -1;
    return nullptr;
  }
  return d;
}

// The session holds a bare pointer to this object for its callback, so it has to end before the
// object does.
ComQuenlarFxVideoDecompressor::~ComQuenlarFxVideoDecompressor() { VTDecompressionSessionInvalidate(session_); }

OSStatus ComQuenlarFxVideoDecompressor::_initDecoderWithVideoFormat(const CMFormatDescriptionRef& format) {
  VTDecompressionSessionInvalidate(session_);
  session_.reset();
  if (!format) {
    DXLOG("Video format = nil");
    return -1;
  }
  const VTDecompressionOutputCallbackRecord record{MyVTDecompressionOutputCallback, this};
  const OSStatus s = VTDecompressionSessionCreate(nullptr, format, &decoderAttribs_, &pixelBufferAttribs_, &record, &session_);
  if (s != 0) {
    DXLOG("VTDecompressionSessionCreate failed: " + std::to_string(s));
    DXLOG("decoder attribs: " + fnd::Value(decoderAttribs_).description());
    DXLOG("pixel buffer attribs: " + fnd::Value(pixelBufferAttribs_).description());
    return s;
  }
  fnd::Value value;
  // If the property cannot be read, dependencies between frames are assumed: that costs a sort and
  // some delay, while the opposite guess could let frames out in the wrong order.
  interframe_ = VTSessionCopyProperty(session_, kVTDecompressionPropertyKey_ContentHasInterframeDependencies, &value) == 0
                    ? value.boolValue(true) : true;
  return s;
}

void ComQuenlarFxVideoDecompressor::_newImage(std::shared_ptr<ComQuenlarFxAVAnalysisImage> image) {
  std::lock_guard<std::mutex> g(imagesMutex_);
  images_.push_back(std::move(image));
}

// Decodes one sample and moves the pictures that are ready into out. A buffer without samples
// flushes instead. A result other than 0 means failure, and out is then left untouched.
OSStatus ComQuenlarFxVideoDecompressor::decodeSampleBuffer(const CMSampleBufferRef& sample,
                                                           std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>>* out) {
  std::size_t holdBack = 0;
  if (CMSampleBufferGetNumSamples(sample) > 0) {
    const VTDecodeFrameFlags flags = kVTDecodeFrame_EnableAsynchronousDecompression | kVTDecodeFrame_EnableTemporalProcessing;
    VTDecodeInfoFlags info = 0;
    OSStatus s = VTDecompressionSessionDecodeFrame(session_, sample, flags, nullptr, &info);
    // The system can invalidate a session while it is in use; it is rebuilt from the sample's own
    // format, and the same sample is submitted once more.
    if (s == kVTInvalidSessionStatus) {
      s = _initDecoderWithVideoFormat(CMSampleBufferGetFormatDescription(sample));
      if (s != 0) return s;
      s = VTDecompressionSessionDecodeFrame(session_, sample, flags, nullptr, &info);
    }
    if (s != 0) return s;
    if (callbackError_ != 0) return callbackError_;
    // Lets outstanding callbacks finish, so that the error check and the list below see what they
    // brought.
    if ((s = VTDecompressionSessionWaitForAsynchronousFrames(session_)) != 0) return s;
    // Frames arrive in decoding order, so a later sample may still bring an earlier picture.
    // Keeping the 10 latest back gives it time to sort in: of 13 pictures 3 go out, and the flush
    // at the end releases the rest.
    holdBack = 10;
  } else {
    // A flush: frames the codec still holds for reordering come out too.
    if (const OSStatus s = VTDecompressionSessionFinishDelayedFrames(session_); s != 0) return s;
  }
  if (callbackError_ != 0) return callbackError_;
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> handed;
  {
    std::lock_guard<std::mutex> g(imagesMutex_);
    if (interframe_) {
      std::stable_sort(images_.begin(), images_.end(), [](const auto& a, const auto& b) {
        return CMTimeCompare(a->sampleTimeRange().start, b->sampleTimeRange().start) < 0;
      });
      if (images_.size() > holdBack) {
        const std::size_t n = holdBack == 0 ? images_.size() : images_.size() - holdBack;
        handed.assign(images_.begin(), images_.begin() + std::ptrdiff_t(n));
        images_.erase(images_.begin(), images_.begin() + std::ptrdiff_t(n));
      }
    } else {
      // Without dependencies between frames the order of arrival is already right, so nothing is
      // sorted or held back.
      handed.swap(images_);
    }
  }
  if (out) *out = std::move(handed);
  return 0;
}

// --- reader -----------------------------------------------------------------------------------------

void ComQuenlarFxAVVideoReader::registerProfessionalVideoReaders() {
  // Registration counts for the whole process, so one call serves all readers, even when several
  // are created at the same time.
  static std::once_flag once;
  std::call_once(once, [] { MTRegisterProfessionalVideoWorkflowFormatReaders(); });
}

std::shared_ptr<ComQuenlarFxAVVideoReader> ComQuenlarFxAVVideoReader::initWithFileURL(const std::string& fileURL,
                                                                                     const fnd::Dictionary& properties,
                                                                                     fnd::Error* error) {
  registerProfessionalVideoReaders();
  auto r = std::make_shared<ComQuenlarFxAVVideoReader>();
  r->url_ = fileURL;
  r->asset_ = AVURLAsset::URLAssetWithURL(videoReaderPathForURL(fileURL),
                                          fnd::dict({{AVURLAssetPreferPreciseDurationAndTimingKey, true}}));
  if (!r->asset_) {
    fnd::setError(error, READER_FAILURE(kErrorOpen, "Could not open movie: " + fileURL));
    return nullptr;
  }
  const auto tracks = r->asset_->tracksWithMediaType(AVMediaTypeVideo);
  if (tracks.empty()) {
    fnd::setError(error, READER_FAILURE(kErrorNoVideoTrack, "Movie contains no video track"));
    return nullptr;
  }
  r->track_ = tracks.front();
  const fnd::Value props(properties);
  r->imageSize_ = videoReaderImageSize(props);
  r->fieldOrder_ = props[kVideoReaderFieldOrderKey].intValue(0);
  r->backward_ = props[kVideoReaderBackwardKey].boolValue(false);
  CGAffineTransform t = r->track_->preferredTransform();
  if (!CGAffineTransformIsIdentity(t)) {
    // Frames are decoded at the image size, so the picture is brought back onto that rectangle.
    fnd::Size n = r->track_->naturalSize();
    if (r->imageSize_.width >= 1 && r->imageSize_.height >= 1) n = r->imageSize_;
    const fnd::Point o = CGRectApplyAffineTransform(fnd::makeRect(0, 0, n.width, n.height), t).origin;
    t.tx += t.a * o.x + t.c * o.y;
    t.ty += t.b * o.x + t.d * o.y;
    r->transform_ = t;
  }
  if (props.contains(kVideoReaderTimeRangeKey))
    r->actualReadRange_ = CMTimeRangeGetIntersection(CMTimeRangeMakeFromDictionary(props[kVideoReaderTimeRangeKey]),
                                                     r->track_->timeRange());
  else
    r->actualReadRange_ = CMTimeRange{};
  r->previousTime_ = CMTimeRangeGetEnd(r->actualReadRange_);
  r->properties_ = properties;

  std::vector<std::int64_t> table;
  const CMTimeRange range = r->track_->timeRange();
  const CMTimeScale scale = r->track_->naturalTimeScale();
  if (auto cursor = r->track_->makeSampleCursorWithPresentationTimeStamp(range.start)) {
    CMTime t2;
    do {
      t2 = cursor->presentationTimeStamp();
      if (t2.timescale != scale) t2 = CMTimeConvertScale(t2, scale, kCMTimeRoundingMethod_RoundTowardZero);
      table.push_back(t2.value);
      if (cursor->stepInPresentationOrderByCount(1) != 1) break;
    } while (CMTimeRangeContainsTime(range, t2));
  }
  r->mapper_ = ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(table, scale);
  return r;
}

ComQuenlarFxAVVideoReader::~ComQuenlarFxAVVideoReader() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  stopLocked();
}

fnd::Rect ComQuenlarFxAVVideoReader::naturalBounds() const {
  const fnd::Size n = track_ ? track_->naturalSize() : fnd::Size{};
  return fnd::makeRect(0, 0, n.width, n.height);
}
std::int32_t ComQuenlarFxAVVideoReader::naturalTimeScale() const { return track_ ? track_->naturalTimeScale() : 0; }
CMTimeRange ComQuenlarFxAVVideoReader::timeRange() const { return track_ ? track_->timeRange() : CMTimeRange{}; }

// Idle also covers the time between chunks of a backward read, because stopLocked drops the asset
// reader after each one.
std::int64_t ComQuenlarFxAVVideoReader::readerStatus() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (!reader_) return kVideoReaderStatusIdle;
  switch (reader_->status()) {
    case AVAssetReaderStatusReading: return kVideoReaderStatusReading;
    case AVAssetReaderStatusCompleted: return kVideoReaderStatusCompleted;
    case AVAssetReaderStatusFailed: return kVideoReaderStatusFailed;
    default: return kVideoReaderStatusIdle;
  }
}

fnd::Error ComQuenlarFxAVVideoReader::error() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return error_;
}

void ComQuenlarFxAVVideoReader::_setError(const fnd::Error& error) {
  DXLOG("error: " + error.localizedDescription());
  // The mutex has to be recursive: _readNextSamplesLocked calls this method while its caller
  // already holds the lock.
  std::lock_guard<std::recursive_mutex> g(mutex_);
  error_ = error;
}

std::optional<fnd::Error> ComQuenlarFxAVVideoReader::_startReadingWithTimeRange(CMTimeRange range) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return startLocked(range);
}

// Starts over on the given range with a new asset reader and decompressor, since an AVAssetReader
// cannot be started a second time. Returns an empty optional on success and the error otherwise,
// without storing it; nextImage passes it to _setError.
std::optional<fnd::Error> ComQuenlarFxAVVideoReader::startLocked(CMTimeRange range) {
  stopLocked();
  const int w = int(imageSize_.width), h = int(imageSize_.height);
  const fnd::Dictionary pixelAttribs = fnd::dict({{kCVPixelBufferPixelFormatTypeKey, std::int64_t(pixelFormat_)},
                                                  {kCVPixelBufferWidthKey, w},
                                                  {kCVPixelBufferHeightKey, h},
                                                  {kCVPixelBufferIOSurfacePropertiesKey, fnd::Dictionary{}}});
  if (w <= 0 || h <= 0) return READER_FAILURE(kErrorImageSizeEmpty, "Image size empty");
  fnd::Error e;
  reader_ = AVAssetReader::assetReaderWithAsset(asset_, &e);
  if (!reader_) return READER_FAILURE(kErrorAssetReader, "Could not init asset reader: " + (e ? e.localizedDescription() : ""));
  // Null settings make the output pass on the samples as stored in the file, still compressed, for
  // the decompressor to decode.
  output_ = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track_, nullptr);
  if (!output_) return READER_FAILURE(kErrorTrackOutput, "Could not init asset reader track output");
  reader_->addOutput(output_);
  reader_->setTimeRange(range);
  if (!reader_->startReading())
    return READER_FAILURE(kErrorStartReading, "Start reading failed: " + reader_->error().localizedDescription());
  const auto formats = track_->formatDescriptions();
  if (formats.empty()) return READER_FAILURE(kErrorNoFormat, "No video format descs in video track");
  fnd::Dictionary decoderAttribs = fnd::dict({{kVTVideoDecoderSpecification_DecodeAllFrames, true}});
  // Both fields must survive decoding, since _readNextSamplesLocked splits each frame into them
  // afterwards.
  if (fieldOrder_ == 1 || fieldOrder_ == 2)
    decoderAttribs[kVTDecompressionPropertyKey_FieldMode] = kVTDecompressionProperty_FieldMode_BothFields;
  OSStatus status = 0;
  decompressor_ = ComQuenlarFxVideoDecompressor::initWithVideoFormat(formats.front(), &decoderAttribs, &pixelAttribs, &status);
  if (!decompressor_) {
    DXLOG("format: " + formats.front()->description());
    return READER_FAILURE(kErrorDecompressor, "Cannot decode this video (Error: " + std::to_string(status) +
                                                  ").\nPlease try to transcode this video to ProRes and try again.");
  }
  return std::nullopt;
}

void ComQuenlarFxAVVideoReader::_stopReading() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  stopLocked();
}

// Cancelling runs on a global queue so that the caller, who holds the mutex, does not wait for it;
// the captured pointer keeps the asset reader alive until then. Pictures the decompressor still
// holds back are dropped with it, so a chunk must be read to its end before this is called.
void ComQuenlarFxAVVideoReader::stopLocked() {
  if (reader_ && reader_->status() == AVAssetReaderStatusReading)
    fnd::DispatchQueue::global().async([reader = reader_] { reader->cancelReading(); });
  output_.reset();
  reader_.reset();
  decompressor_.reset();
}

std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> ComQuenlarFxAVVideoReader::_readNextSamples() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return _readNextSamplesLocked();
}

// Feeds samples to the decompressor until at least one frame belongs to the read, then returns
// those frames or their fields. The loop is needed because the decompressor holds pictures back
// and can return none for a sample. nextImage takes an empty list as the end of a chunk.
std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> ComQuenlarFxAVVideoReader::_readNextSamplesLocked() {
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> kept, out;
  if (!decompressor_) return out;
  const CMTimeRange& R = actualReadRange_;
  OSStatus status = 0;
  std::string message;
  std::int64_t code = kErrorDecodeFailed;
  bool took = false;
  // Forwards a frame belongs to the read when it overlaps the range; backwards to the chunk that
  // holds its start, clamped into the range, so no frame comes out twice.
  auto belongs = [&](const CMTimeRange& frame) {
    if (!overlaps(R, frame)) return false;
    if (!backward_) return true;
    // With a range from 0.5 s, a frame of 0.48 to 0.52 s starts before every chunk; clamped to 0.5
    // s it falls into the chunk that begins there.
    return CMTimeRangeContainsTime(chunk_, CMTimeMaximum(frame.start, R.start));
  };
  do {
    CMSampleBufferRef sample = output_ ? output_->copyNextSampleBuffer() : nullptr;
    took = sample != nullptr;
    std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> list;
    // The null buffer at the end of the samples is passed on as well: it makes the decompressor
    // flush, and the last pictures come out in this same pass.
    status = decompressor_->decodeSampleBuffer(sample, &list);
    if (status != 0) break;
    for (auto& image : list) {
      const fnd::Size s = image->size();
      if (int(s.width) != int(imageSize_.width) || int(s.height) != int(imageSize_.height)) {
        message = "Wrong image size: " + std::to_string(int(s.width)) + ", " + std::to_string(int(s.height));
        code = kErrorWrongSize;
        status = -1;
        kept.clear();
        break;
      }
      if (belongs(image->sampleTimeRange())) kept.push_back(image);
    }
  } while (took && status == 0 && kept.empty());

  for (auto& image : kept) {
    const CMTimeRange r = image->sampleTimeRange();
    // The half is rounded down, and the second field runs from mid to the frame's end to take up
    // the rest: 1001 units become 500 and 501, with no gap.
    const CMTime half = CMTimeMake(r.duration.value / 2, r.duration.timescale);
    const CMTime mid = CMTimeAdd(r.start, half);
    auto field = [&](bool upper, CMTimeRange range) {
      auto f = upper ? image->getUpperField() : image->getLowerField();
      if (!f) return;
      f->setSampleTimeRange(range);
      out.push_back(std::move(f));
    };
    switch (fieldOrder_) {
      case 0: out.push_back(image); break;
      case 1:
        field(true, CMTimeRangeMake(r.start, half));
        field(false, CMTimeRangeFromTimeToTime(mid, CMTimeRangeGetEnd(r)));
        break;
      case 2:
        field(false, CMTimeRangeMake(r.start, half));
        field(true, CMTimeRangeFromTimeToTime(mid, CMTimeRangeGetEnd(r)));
        break;
      default: DXLOG("Invalid field order: " + std::to_string(fieldOrder_)); break;
    }
  }
  // A null sample comes both at the end and on a failure, so the asset reader's status has to tell
  // them apart.
  if (!took && reader_ && reader_->status() == AVAssetReaderStatusFailed) {
    message = reader_->error().localizedDescription();
    code = kErrorReaderFailed;
  }
  if (!message.empty())
    _setError(READER_FAILURE(code, message));
  else if (status != 0)
    _setError(READER_FAILURE(kErrorDecodeFailed, "Video decompression failed with error: (" + std::to_string(status) +
                                                     "). \nPlease try to transcode this video to ProRes and try again."));
  return out;
}

// Returns the next picture or field, or null when there is none or after a failure. Pictures wait
// in images_, and decoding resumes only when that is empty. The warp at the end concerns a single
// picture, so it runs after the lock is released.
AnalysisImageRef ComQuenlarFxAVVideoReader::nextImage() {
  std::shared_ptr<ComQuenlarFxAVAnalysisImage> image;
  std::optional<fnd::Error> failed;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    const CMTimeRange R = actualReadRange_;
    if (!CMTIMERANGE_IS_VALID(R) || CMTIMERANGE_IS_EMPTY(R)) return nullptr;
    if (images_.empty() && backward_) {
      // Chunks of one second from the end; a chunk without frames (a gap) moves on to the next.
      while (images_.empty() && !error_) {
        const CMTime p = previousTime_;
        // The time scale over itself is exactly one second. For a range of 10 to 12.5 s the first
        // chunk is 11.5 to 12.5 s; the intersection shortens the last chunk and turns empty below
        // 10 s, which ends the read.
        previousTime_ = CMTimeSubtract(p, CMTimeMake(R.duration.timescale, R.duration.timescale));
        const CMTimeRange chunk = CMTimeRangeGetIntersection(CMTimeRangeFromTimeToTime(previousTime_, p), R);
        if (!CMTIMERANGE_IS_VALID(chunk) || CMTIMERANGE_IS_EMPTY(chunk)) break;
        chunk_ = chunk;
        if ((failed = startLocked(chunk))) break;
        std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> collected;
        while (!error_) {
          auto list = _readNextSamplesLocked();
          if (list.empty()) break;
          collected.insert(collected.end(), list.begin(), list.end());
        }
        std::stable_sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
          return CMTimeCompare(a->sampleTimeRange().start, b->sampleTimeRange().start) > 0;
        });
        // The next chunk ends where the earliest frame found here starts, so the two meet without
        // a gap or a repeat: if that frame starts at 11.52 s, the next chunk is 10.52 to 11.52 s.
        if (!collected.empty()) previousTime_ = collected.back()->sampleTimeRange().start;
        images_.insert(images_.end(), collected.begin(), collected.end());
        stopLocked();
      }
    } else if (images_.empty()) {
      // Forward reading starts once. The asset reader is kept after the last sample, so further
      // calls find nothing more and do not begin again at the start.
      if (!reader_ && !error_) failed = startLocked(R);
      if (!failed) {
        auto list = _readNextSamplesLocked();
        images_.insert(images_.end(), list.begin(), list.end());
      }
    }
    if (!images_.empty()) {
      image = images_.front();
      images_.pop_front();
    }
  }
  if (failed) {
    _setError(*failed);
    return nullptr;
  }
  if (image && transform_) {
    auto warped = image->getTransformedPixelBuffer(*transform_);
    if (!warped) {
      _setError(READER_FAILURE(kErrorTransform, "Could not transform pixel buffer"));
      return nullptr;
    }
    image = warped;
  }
  return image;
}

// Returns the common distance between samples, or -1 if it varies or there are fewer than 120
// samples. The first and last 20 entries are left out: with 120 entries, the steps from entry 20
// to entry 99 are compared. The table is taken by value, so sorting does not disturb the caller's
// order.
std::int64_t ComQuenlarFxAVVideoReader::_getUniformSampleDurationFromSampleTable(std::vector<std::int64_t> table) {
  if (table.size() < 120) {
    DXLOG("Too few samples: " + std::to_string(table.size()));
    return -1;
  }
  std::sort(table.begin(), table.end());
  const std::int64_t step = table[21] - table[20];
  for (std::size_t i = 20; i + 21 < table.size(); ++i)
    if (table[i + 1] - table[i] != step) return -1;
  return step;
}

// Replaces the last 20 entries with evenly spaced ones below maxTimeValue. With 30 entries from 0
// to 2900, a step of 100 and a maximum of 3000, the entries after 900 are dropped and 1000 to 2900
// are put back.
void ComQuenlarFxAVVideoReader::_fillIncompleteSampleTable(std::vector<std::int64_t>& table, std::int64_t frameDuration,
                                                           std::int64_t maxTimeValue) {
  if (table.size() < 20) {
    DXLOG("Too few samples: " + std::to_string(table.size()));
    return;
  }
  table.resize(table.size() - 20);
  if (table.empty() || frameDuration <= 0) return;  // nothing to continue from, or no step
  std::int64_t v = table.back();
  do {
    v += frameDuration;
    table.push_back(v);
  } while (v + frameDuration < maxTimeValue);
}

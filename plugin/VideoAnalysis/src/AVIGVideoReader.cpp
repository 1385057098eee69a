/*
 * Reads the pictures of a movie's video track through an AVAssetImageGenerator and returns them
 * one by one, whole or split into two fields. initWithFileURL walks the track once and notes the
 * times and durations of the samples that touch the read range; _requestNextImages asks for them
 * in batches, and nextImage takes the results from a queue. The generator's handler fills that
 * queue, which it shares with the reader under one condition. A picture wraps a CGImage and copies
 * its bytes only when they are first needed.
 */
#include "videoanalysis/AVIGVideoReader.h"

#include "misc/Log.h"
#include "foundation/boxed_value.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char* kClass = "ComQuenlarFxAVIGVideoReader";
enum : std::int64_t { kErrorOpen = 1, kErrorNoVideoTrack, kErrorGenerator, kErrorTimedOut };

std::string seconds(CMTime t) {
  char text[32];
  std::snprintf(text, sizeof text, "%f", CMTimeGetSeconds(t));
  return text;
}

}  // namespace

// --- analysis image ---------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> ComQuenlarFxAVIGAnalysisImage::initWithCGImage(CGImageRef image) {
  if (!image) return nullptr;
  auto i = std::make_shared<ComQuenlarFxAVIGAnalysisImage>();
  i->image_ = std::move(image);
  return i;
}

std::string ComQuenlarFxAVIGAnalysisImage::description() const {
  return fnd::Object::description() + ", " + seconds(range_.start) + ", " + seconds(range_.duration);
}

// Builds the byte copy on the first call and returns the same object afterwards; the mutex keeps
// two threads from building it twice. The image owns the result, so the pointer must not outlive
// it. Without a CGImage the result is null, which the callers below turn into 0, an empty size or
// false.
ComQuenlarFxBitmap* ComQuenlarFxAVIGAnalysisImage::bitmap() {
  std::lock_guard<std::mutex> g(bitmapMutex_);
  if (!bitmap_ && image_) {
    auto b = std::make_unique<ComQuenlarFxBitmap>();
    b->width = image_->width();
    b->height = image_->height();
    b->bytesPerRow = image_->bytesPerRow();
    b->bitsPerPixel = image_->bitsPerPixel();
    const CGImageAlphaInfo a = image_->alphaInfo();
    b->alphaFirst = a == kCGImageAlphaPremultipliedFirst || a == kCGImageAlphaFirst || a == kCGImageAlphaNoneSkipFirst;
    b->data.assign(image_->data(), image_->data() + image_->dataSize());
    bitmap_ = std::move(b);
  }
  return bitmap_.get();
}

std::int64_t ComQuenlarFxAVIGAnalysisImage::bytesPerRow() const {
  auto* b = const_cast<ComQuenlarFxAVIGAnalysisImage*>(this)->bitmap();
  return b ? std::int64_t(b->bytesPerRow) : 0;
}

std::uint32_t ComQuenlarFxAVIGAnalysisImage::pixelFormat() const {
  auto* b = const_cast<ComQuenlarFxAVIGAnalysisImage*>(this)->bitmap();
  return b && b->samplesPerPixel == 4 && b->bitsPerPixel == 32 && b->alphaFirst ? kAnalysisPixelFormatARGB
                                                                                 : kAnalysisPixelFormatUnknown;
}

fnd::Size ComQuenlarFxAVIGAnalysisImage::size() const {
  auto* b = const_cast<ComQuenlarFxAVIGAnalysisImage*>(this)->bitmap();
  return b ? fnd::makeSize(double(b->width), double(b->height)) : fnd::Size{};
}

void* ComQuenlarFxAVIGAnalysisImage::getBaseAddress() {
  auto* b = bitmap();
  return b ? b->data.data() : nullptr;
}

std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> ComQuenlarFxAVIGAnalysisImage::copyImage() const {
  auto c = initWithCGImage(image_);
  if (!c) return nullptr;
  c->range_ = range_;
  c->properties_.assign(properties_.copy());
  return c;
}

// Makes a full-height picture from one field by doubling its rows inside a copy, so this image
// stays as it is and can still yield the other field. For the upper field rows 1, 3, 5 are
// overwritten with rows 0, 2, 4; for the lower field rows 0, 2, 4 get rows 1, 3, 5.
std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> ComQuenlarFxAVIGAnalysisImage::field(bool upper) {
  auto c = copyImage();
  ComQuenlarFxBitmap* b = c ? c->bitmap() : nullptr;
  if (!b) return nullptr;
  const std::size_t n = std::min(b->bytesPerRow, b->width * 4);
  for (std::size_t y = upper ? 1 : 0; y < b->height; y += 2) {
    const std::size_t from = upper ? y - 1 : y + 1;
    if (from >= b->height) break;  // an odd height keeps its last row
    std::memcpy(b->data.data() + y * b->bytesPerRow, b->data.data() + from * b->bytesPerRow, n);
  }
  return c;
}

std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> ComQuenlarFxAVIGAnalysisImage::upperField() { return field(true); }
std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> ComQuenlarFxAVIGAnalysisImage::lowerField() { return field(false); }

bool ComQuenlarFxAVIGAnalysisImage::writeToFileWithNo(double number) {
  ComQuenlarFxBitmap* b = bitmap();
  if (!b) return false;
  std::vector<std::uint8_t> rgba(b->width * b->height * 4);
  for (std::size_t y = 0; y < b->height; ++y)
    for (std::size_t x = 0; x < b->width; ++x) {
      // Source rows are bytesPerRow apart and may be padded, while the output is packed at width *
      // 4. With a width of 100 and 448 bytes per row, the first pixel of row 1 is read at 448 and
      // written at 400.
      const std::uint8_t* p = &b->data[y * b->bytesPerRow + x * 4];
      std::uint8_t* o = &rgba[(y * b->width + x) * 4];
      if (b->alphaFirst) o[0] = p[1], o[1] = p[2], o[2] = p[3], o[3] = p[0];
      else std::memcpy(o, p, 4);
    }
  return writeAnalysisImageTIFF(analysisImageTIFF(int(b->width), int(b->height), rgba.data()), number);
}

// --- reader -----------------------------------------------------------------------------------------

struct ComQuenlarFxAVIGVideoReader::Queue {
  fnd::Condition condition;  // guards everything below but the atomics
  std::deque<std::shared_ptr<ComQuenlarFxAVIGAnalysisImage>> images;  // in reading order
  std::int64_t pending = 0;
  // Answers by request sequence; they join the queue in that order, whatever order they came in.
  std::map<std::int64_t, std::shared_ptr<ComQuenlarFxAVIGAnalysisImage>> arrived;
  // nextSequence is the number whose answer may join the queue next, issued the number for the
  // next request. Both keep counting across batches, so the order also holds from one batch to the
  // next.
  std::int64_t nextSequence = 0, issued = 0;
  std::atomic<std::int64_t> status{kVideoReaderStatusCreated};
  fnd::Atomic<fnd::Error> error;

  // With the condition's lock held.
  void answered(std::int64_t sequence, std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> image) {
    // With nextSequence at 0, an answer for 2 waits in arrived, 0 goes to images at once, and 1
    // then releases both itself and 2.
    arrived[sequence] = std::move(image);
    --pending;
    for (auto it = arrived.begin(); it != arrived.end() && it->first == nextSequence; it = arrived.erase(it)) {
      // A null image is an answer without a picture: it adds nothing but still moves nextSequence
      // on, or the later pictures would be stuck behind it.
      if (it->second) images.push_back(std::move(it->second));
      ++nextSequence;
    }
  }
};

std::shared_ptr<ComQuenlarFxAVIGVideoReader> ComQuenlarFxAVIGVideoReader::initWithFileURL(const std::string& fileURL,
                                                                                         const fnd::Dictionary& properties,
                                                                                         fnd::Error* error) {
  auto r = std::make_shared<ComQuenlarFxAVIGVideoReader>();
  r->url_ = fileURL;
  r->asset_ = AVURLAsset::URLAssetWithURL(videoReaderPathForURL(fileURL),
                                          fnd::dict({{AVURLAssetPreferPreciseDurationAndTimingKey, true}}));
  if (!r->asset_) {
    DXLOG("Could not open movie: " + fileURL);
    fnd::setError(error, videoReaderError(kClass, kErrorOpen, "Could not open movie: " + fileURL));
    return nullptr;
  }
  const auto tracks = r->asset_->tracksWithMediaType(AVMediaTypeVideo);
  if (tracks.empty()) {
    DXLOG("Movie contains no video track");
    fnd::setError(error, videoReaderError(kClass, kErrorNoVideoTrack, "Movie contains no video track"));
    return nullptr;
  }
  r->track_ = tracks.front();
  r->timeScale_ = r->track_->naturalTimeScale();
  r->generator_ = AVAssetImageGenerator::assetImageGeneratorWithAsset(r->asset_);
  if (!r->generator_) {
    DXLOG("Could not create image generator: " + fileURL);
    fnd::setError(error, videoReaderError(kClass, kErrorGenerator, "Could not create image generator: " + fileURL));
    return nullptr;
  }
  // Zero tolerance on both sides makes the generator deliver the frame at the time asked for; with
  // more room it may return a nearby frame that is cheaper to decode.
  r->generator_->requestedTimeToleranceBefore = kCMTimeZero;
  r->generator_->requestedTimeToleranceAfter = kCMTimeZero;
  r->generator_->apertureMode = AVAssetImageGeneratorApertureModeProductionAperture;
  r->generator_->appliesPreferredTrackTransform = true;

  const fnd::Value props(properties);
  r->imageSize_ = videoReaderImageSize(props);
  r->generator_->maximumSize = r->imageSize_;
  r->fieldOrder_ = props[kVideoReaderFieldOrderKey].intValue(0);
  r->backward_ = props[kVideoReaderBackwardKey].boolValue(false);
  r->timeRange_ = r->track_->timeRange();
  r->actualReadRange_ = props.contains(kVideoReaderTimeRangeKey)
                            ? CMTimeRangeGetIntersection(CMTimeRangeMakeFromDictionary(props[kVideoReaderTimeRangeKey]), r->timeRange_)
                            : r->timeRange_;
  r->queue_ = std::make_shared<Queue>();
  r->properties_ = properties;

  std::vector<std::int64_t> all;
  if (auto cursor = r->track_->makeSampleCursorWithPresentationTimeStamp(r->timeRange_.start)) {
    CMTime t;
    do {
      t = cursor->presentationTimeStamp();
      CMTime d = cursor->currentSampleDuration();
      // Times are brought to the track's time scale because only the bare integers are stored and
      // used as map keys. For example, 1001/30000 at scale 600 is 20.02 and becomes 20.
      if (t.timescale != r->timeScale_) t = CMTimeConvertScale(t, r->timeScale_, kCMTimeRoundingMethod_RoundTowardZero);
      if (d.timescale != r->timeScale_) d = CMTimeConvertScale(d, r->timeScale_, kCMTimeRoundingMethod_RoundTowardZero);
      all.push_back(t.value);
      const CMTimeRange overlap = CMTimeRangeGetIntersection(CMTimeRangeMake(t, d), r->actualReadRange_);
      // A sample outside the read range shows up as a valid but empty overlap and is skipped; one
      // that begins before the range and reaches into it is kept.
      if (!(CMTIMERANGE_IS_VALID(overlap) && CMTIMERANGE_IS_EMPTY(overlap))) {
        r->requestTable_.push_back(t.value);
        r->durations_[t.value] = d.value;
      }
      if (cursor->stepInPresentationOrderByCount(1) != 1) break;
    } while (CMTimeRangeContainsTime(r->timeRange_, t));
  }
  r->mapper_ = ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(all, r->timeScale_);
  r->currentRequestIndex_ = r->backward_ ? std::int64_t(r->requestTable_.size()) - 1 : 0;
  return r;
}

ComQuenlarFxAVIGVideoReader::~ComQuenlarFxAVIGVideoReader() {
  // Cancelling first keeps the wait below short, as requests not yet worked on are answered as
  // cancelled instead of being decoded.
  if (generator_) generator_->cancelAllCGImageGeneration();
  generator_.reset();  // waits until every outstanding request has been answered
}

fnd::Rect ComQuenlarFxAVIGVideoReader::naturalBounds() const {
  const fnd::Size n = track_ ? track_->naturalSize() : fnd::Size{};
  return fnd::makeRect(0, 0, n.width, n.height);
}

std::int64_t ComQuenlarFxAVIGVideoReader::readerStatus() const { return queue_ ? queue_->status.load() : 0; }
fnd::Error ComQuenlarFxAVIGVideoReader::readerError() const { return queue_ ? queue_->error.get() : fnd::Error(); }
void ComQuenlarFxAVIGVideoReader::setReaderError(const fnd::Error& error) { queue_->error.set(error); }

// Issues the next batch and returns its size, with 0 meaning that the table is used up. The loop
// takes up to n + 1 entries, so a call with 20 asks for 21. currentRequestIndex_ is changed
// without a lock, so calls must come from one thread at a time.
std::int64_t ComQuenlarFxAVIGVideoReader::_requestNextImages(std::int64_t n) {
  const std::int64_t size = std::int64_t(requestTable_.size());
  if ((!backward_ && currentRequestIndex_ >= size) || (backward_ && currentRequestIndex_ < 0)) return 0;
  std::vector<CMTime> times;
  while (std::int64_t(times.size()) < n + 1 && currentRequestIndex_ >= 0 && currentRequestIndex_ < size) {
    times.push_back(CMTimeMake(requestTable_[std::size_t(currentRequestIndex_)], timeScale_));
    currentRequestIndex_ += backward_ ? -1 : 1;
  }
  if (times.empty()) return 0;
  std::int64_t expected = kVideoReaderStatusCreated;
  queue_->status.compare_exchange_strong(expected, kVideoReaderStatusReading);
  auto sequenceOf = std::make_shared<std::map<std::int64_t, std::int64_t>>();
  {
    // Count and numbers must be in place before the generator is called, because answers can
    // arrive on another thread before that call returns.
    std::lock_guard<fnd::Condition> g(queue_->condition);
    queue_->pending += std::int64_t(times.size());
    for (const CMTime& t : times) (*sequenceOf)[t.value] = queue_->issued++;
  }
  // The handler gets its own copy of the durations and a share of the queue, so it never touches
  // the reader object itself.
  auto durations = std::make_shared<const std::map<std::int64_t, std::int64_t>>(durations_);
  generator_->generateCGImagesAsynchronouslyForTimes(
      times, [queue = queue_, sequenceOf, durations, scale = timeScale_](CMTime requested, CGImageRef image, CMTime actual,
                                                                         AVAssetImageGeneratorResult result, const fnd::Error& e) {
        std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> picture;
        if (result == AVAssetImageGeneratorSucceeded && image) {
          std::int64_t duration = 0;
          if (auto it = durations->find(requested.value); it != durations->end()) duration = it->second;
          else DXLOG("duration not found for " + seconds(requested));
          picture = ComQuenlarFxAVIGAnalysisImage::initWithCGImage(image);
          const CMTime start = actual.timescale == scale ? actual : CMTimeConvertScale(actual, scale, kCMTimeRoundingMethod_RoundTowardZero);
          picture->setSampleTimeRange(CMTimeRangeMake(start, CMTimeMake(duration, scale)));
        } else if (result != AVAssetImageGeneratorSucceeded) {
          DXLOG("image = nil: " + seconds(actual) + ", " + std::to_string(result) + ", " + e.localizedDescription());
          if (result == AVAssetImageGeneratorFailed) {
            // The error is stored before the status, so whoever sees the failed status also finds
            // the error.
            queue->error.set(e);
            queue->status = kVideoReaderStatusFailed;
          }
        }
        std::lock_guard<fnd::Condition> g(queue->condition);
        auto it = sequenceOf->find(requested.value);
        if (it != sequenceOf->end()) queue->answered(it->second, std::move(picture));
        // Wakes the waiter even for an answer without a picture, as nextImage() must also notice
        // that pending went down.
        queue->condition.broadcast();
      });
  return std::int64_t(times.size());
}

// Returns the next picture or field, or null at the end and after a failure. Each pass of the loop
// tops up the queue, waits for a picture and takes it.
AnalysisImageRef ComQuenlarFxAVIGVideoReader::nextImage() {
  Queue& q = *queue_;
  while (true) {
    const std::int64_t status = q.status.load();
    if (status == kVideoReaderStatusCompleted || status == kVideoReaderStatusFailed) return nullptr;
    std::size_t queued;
    std::int64_t pending;
    {
      std::lock_guard<fnd::Condition> g(q.condition);
      queued = q.images.size();
      pending = q.pending;
    }
    // The order of the tests matters: a new batch goes out only with nine pictures or fewer queued
    // and no answer outstanding, and reading is complete only if nothing could be requested and
    // the queue was empty too. With 5 queued and the table used up, those 5 are still handed out.
    if (queued <= 9 && pending == 0 && _requestNextImages(20) == 0 && queued == 0) {
      DXLOG("reading completed");
      std::int64_t expected = q.status.load();
      if (expected != kVideoReaderStatusFailed) q.status.compare_exchange_strong(expected, kVideoReaderStatusCompleted);
      return nullptr;
    }
    std::shared_ptr<ComQuenlarFxAVIGAnalysisImage> head;
    bool second = false;
    {
      std::lock_guard<fnd::Condition> g(q.condition);
      // Waits while answers are coming; the wait restarts with every answer.
      while (q.images.empty() && q.pending > 0) {
        const std::int64_t before = q.pending;
        if (!q.condition.waitFor(imageWait) && q.pending == before && q.images.empty()) break;
      }
      if (q.images.empty() && q.pending > 0) {
        DXLOG("nextImage = nil");
        q.error.set(videoReaderError(kClass, kErrorTimedOut, "No picture arrived from the movie in time"));
        q.status = kVideoReaderStatusFailed;
        return nullptr;
      }
      if (q.images.empty()) continue;  // every answer of the batch came without a picture
      head = q.images.front();
      // currentField_ moves in steps of one half when fields are read: 3.0 stands for the first
      // field of a picture, 3.5 for the second. The picture stays at the head of the queue until
      // its second field is taken.
      second = currentField_ - std::floor(currentField_) != 0;
      if (fieldOrder_ == 0 || ((fieldOrder_ == 1 || fieldOrder_ == 2) && second)) q.images.pop_front();
    }
    if (q.status.load() == kVideoReaderStatusFailed) return nullptr;
    if (fieldOrder_ == 0) {
      currentField_ += 1;
      return head;
    }
    if (fieldOrder_ != 1 && fieldOrder_ != 2) {
      DXLOG("Invalid field order: " + std::to_string(fieldOrder_));
      return nullptr;
    }
    const CMTimeRange r = head->sampleTimeRange();
    // Doubling the time scale halves the duration without rounding: 1001/30000 becomes 1001/60000.
    const CMTime half = CMTimeMake(r.duration.value, r.duration.timescale * 2);
    // Order 1 gives the upper field first and then the lower, order 2 the reverse.
    const bool upper = (fieldOrder_ == 1) != second;
    auto field = upper ? head->upperField() : head->lowerField();
    if (field) field->setSampleTimeRange(CMTimeRangeMake(second ? CMTimeAdd(r.start, half) : r.start, half));
    currentField_ += 0.5f;
    return field;
  }
}

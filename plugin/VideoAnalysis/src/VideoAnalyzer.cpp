/*
 * Drives one analysis of a video from start to a posted outcome. start hops to the main run loop,
 * _start puts runAnalysis on a shared background queue, and when that returns or throws a standard
 * exception, _finish runs on the main run loop and posts the final state. During the run
 * getNextImage pulls frames and reports progress about once a second at most. State, error and the
 * cancel flag are guarded by mutex_ and the property dictionary by propertiesMutex_, since the
 * main and worker threads both reach them.
 */
#include "videoanalysis/VideoAnalyzer.h"

#include <exception>

#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"

namespace {

fnd::OperationQueue& analysisQueue() {
  // Allocated once and deliberately never deleted, so no static destructor tears the queue down at
  // exit while operations still run.
  static fnd::OperationQueue* queue = [] {
    auto* q = new fnd::OperationQueue();
    q->setMaxConcurrentOperationCount(10);
    return q;
  }();
  return *queue;
}

std::atomic<std::size_t> runningAnalyses{0};

}  // namespace

std::shared_ptr<ComQuenlarFxVideoAnalyzer> ComQuenlarFxVideoAnalyzer::initWithVideoReader(
    VideoReaderRef reader, const fnd::Dictionary* properties) {
  std::shared_ptr<ComQuenlarFxVideoAnalyzer> analyzer(new ComQuenlarFxVideoAnalyzer());
  if (!analyzer->initBase(std::move(reader), properties)) return nullptr;
  return analyzer;
}

// Checks everything before the first member is written, so a refused call leaves the object
// untouched. The direction and field order only have to be present: a trackBackward of false
// passes. No lock is taken because the analyser is not yet shared.
bool ComQuenlarFxVideoAnalyzer::initBase(VideoReaderRef reader, const fnd::Dictionary* properties) {
  if (!reader) {
    DXLOG("videoReader = nil");
    return false;
  }
  if (properties == nullptr) {
    DXLOG("properties = nil");
    return false;
  }
  const fnd::Value props(*properties);
  if (props["trackBackward"].isNull()) {
    DXLOG("Missing track direction");
    return false;
  }
  if (props["fieldOrder"].isNull()) {
    DXLOG("Missing field mode");
    return false;
  }
  if (!props["trackRefFrame"].isDictionary()) {
    DXLOG("No track ref specified");
    return false;
  }
  videoReader_ = std::move(reader);
  analyzeBackward_ = props["trackBackward"].boolValue();
  state_ = kVideoAnalyzerStateCreated;
  analysisStatus_ = kAnalysisStatusRunning;
  properties_ = *properties;
  fieldOrder_ = props["fieldOrder"].intValue();
  // Has to follow the copy of the caller's dictionary, which would otherwise overwrite the entry.
  // It reads videoReader_ because reader was moved from above.
  properties_["videoReaderType"] = fnd::Value(static_cast<unsigned long long>(videoReader_->type()));
  return true;
}

ComQuenlarFxVideoAnalyzer::~ComQuenlarFxVideoAnalyzer() = default;

fnd::Value ComQuenlarFxVideoAnalyzer::propertyForKey(const std::string& key) const {
  if (key.empty()) return {};
  std::lock_guard<std::mutex> guard(propertiesMutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? fnd::Value() : it->second;
}

// A null value removes the key, so propertyForKey answers the same for a removed key as for one
// never set.
void ComQuenlarFxVideoAnalyzer::setProperty(const fnd::Value& value, const std::string& key) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> guard(propertiesMutex_);
  if (value.isNull())
    properties_.erase(key);
  else
    properties_[key] = value;
}

fnd::Dictionary ComQuenlarFxVideoAnalyzer::properties() const {
  std::lock_guard<std::mutex> guard(propertiesMutex_);
  return properties_;
}

std::uint64_t ComQuenlarFxVideoAnalyzer::state() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return state_;
}

fnd::Error ComQuenlarFxVideoAnalyzer::error() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return error_;
}

bool ComQuenlarFxVideoAnalyzer::isCancelled() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return isCancelled_;
}

// Only raises a flag. getNextImage does not look at it, so a run that is to stop early must poll
// isCancelled itself.
void ComQuenlarFxVideoAnalyzer::cancel() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  isCancelled_ = true;
}

void ComQuenlarFxVideoAnalyzer::setError(const fnd::Error& error) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  error_ = error;
}

std::size_t ComQuenlarFxVideoAnalyzer::runningAnalysisCount() { return runningAnalyses.load(); }

void ComQuenlarFxVideoAnalyzer::start() {
  // shared_from_this needs the analyser to be held by a shared_ptr, as initWithVideoReader returns
  // it. The captured pointer keeps it alive until the block has run.
  auto self = std::static_pointer_cast<ComQuenlarFxVideoAnalyzer>(shared_from_this());
  fnd::RunLoop::main().dispatchAsync([self] { self->_start(); });
}

void ComQuenlarFxVideoAnalyzer::_start() {
  if (state() == kVideoAnalyzerStateStarted) return;
  try {
    // Set before the operation is queued, because getNextImage reads it on the worker thread
    // without a lock.
    progressUpdateTime_ = std::chrono::steady_clock::now();
    auto self = std::static_pointer_cast<ComQuenlarFxVideoAnalyzer>(shared_from_this());
    ++runningAnalyses;
    // The operation keeps the analyser alive; its end schedules the finish once.
    analysisQueue().addOperationWithBlock([self] {
      try {
        self->runAnalysis();
      } catch (const std::exception& e) {
        DXLOG(std::string("analysis failed: ") + e.what());
        self->setAnalysisStatus(kAnalysisStatusFailed);
        // An error recorded earlier, such as the reader's own from getNextImage, is more precise
        // than the exception text and is kept.
        if (!self->error())
          self->setError(videoReaderError(self->className(), 417, std::string("Analysis failed: ") + e.what()));
      }
      fnd::RunLoop::main().dispatchAsync([self] { self->_finish(); });
    });
    // The operation may already be done here, but its _finish is queued on the main run loop that
    // is running this method, so the started state is still posted before the final one.
    postState(kVideoAnalyzerStateStarted);
  } catch (const std::exception& e) {
    const std::string message = std::string("Start reading failed: ") + e.what();
    DXLOG(message);
    setError(videoReaderError(className(), 417, message));
    postState(kVideoAnalyzerStateFailed);
  }
}

void ComQuenlarFxVideoAnalyzer::_finish() {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A second call stops here, which keeps the running count from dropping twice and the final
    // state from being posted twice.
    if (finishScheduled_) return;
    finishScheduled_ = true;
  }
  --runningAnalyses;
  // Cancellation wins over an error: a cancelled run that also failed is reported as cancelled.
  const std::uint64_t s = isCancelled() ? kVideoAnalyzerStateCancelled
                          : error()     ? kVideoAnalyzerStateFailed
                                        : kVideoAnalyzerStateFinished;
  postState(s);
}

// The lock is released before posting, so it is not held while the notification is handed over.
// State and progress share one notification name; observers tell them apart by the key in the
// dictionary.
void ComQuenlarFxVideoAnalyzer::postState(std::uint64_t s) {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    state_ = s;
  }
  fnd::NotificationCenter::defaultCenter().postOnMainQueue(
      fnd::Notification{ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(this),
                        fnd::dict({{"state", fnd::Value(static_cast<unsigned long long>(s))}})});
}

void ComQuenlarFxVideoAnalyzer::postProgress() {
  fnd::NotificationCenter::defaultCenter().postOnMainQueue(
      fnd::Notification{ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(this),
                        fnd::dict({{"progress", fnd::Value(progress_.load())}})});
}

// Meant to be overridden. This version returns normally, so without a cancel or an error the run
// still ends as finished.
void ComQuenlarFxVideoAnalyzer::runAnalysis() { DXLOG("Not implemented overwrite"); }

AnalysisImageRef ComQuenlarFxVideoAnalyzer::getNextImage() {
  if (!videoReader_) {
    DXLOG("_videoReader = nil");
    return nullptr;
  }
  const CMTimeRange range = videoReader_->actualReadRange();
  AnalysisImageRef image = videoReader_->nextImage();
  if (!image) {
    // A missing image means either a failure or the end of the range; only the reader's error
    // tells them apart.
    if (const fnd::Error e = videoReader_->error()) {
      setError(e);
      setAnalysisStatus(kAnalysisStatusFailed);
    } else {
      setAnalysisStatus(kAnalysisStatusNoMoreFrames);
    }
    return nullptr;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - progressUpdateTime_ > std::chrono::seconds(1)) {
    const double start = CMTimeGetSeconds(range.start), duration = CMTimeGetSeconds(range.duration);
    const double imageStart = CMTimeGetSeconds(image->sampleTimeRange().start);
    // Progress counts in the direction of travel. With a range from 10 s lasting 20 s, an image at
    // 25 s gives (25 - 10) / 20 = 0.75 forwards and (30 - 25) / 20 = 0.25 backwards. A duration of
    // zero keeps the previous value, which is still posted.
    const double elapsed = analyzeBackward_ ? (start + duration) - imageStart : imageStart - start;
    if (duration > 0) progress_.store(elapsed / duration);
    postProgress();
    progressUpdateTime_ = now;
  }
  return image;
}

// Without a reader or mapper the answer is 0, the number of the first sample, whereas the mappers
// in VideoReader.cpp answer -1 for a time they cannot use.
std::int64_t ComQuenlarFxVideoAnalyzer::sampleNumberAtMediaTime(CMTime time) const {
  SampleTimeMapperRef mapper = videoReader_ ? videoReader_->sampleTimeMapper() : nullptr;
  return mapper ? mapper->sampleNumberAtTime(time) : 0;
}

CMTime ComQuenlarFxVideoAnalyzer::mediaTimeAtSampleNumber(std::int64_t sampleNumber) const {
  SampleTimeMapperRef mapper = videoReader_ ? videoReader_->sampleTimeMapper() : nullptr;
  if (!mapper) {
    CMTime zero{};
    return zero;
  }
  return mapper->timeAtSampleNumber(sampleNumber);
}

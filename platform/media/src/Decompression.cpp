// Decompression sessions: a decoder thread per session that feeds FFmpeg and calls the output
// callback with pixel buffers.
#include "Internal.h"
#include "media/VideoToolbox.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

using namespace media_detail;

// Decodes compressed samples on a thread owned by the session and reports the results through the
// caller's callback on that thread. The functions below the class queue jobs; run() takes them in
// order, and process() feeds the codec and turns the frames that come out into pixel buffers. The
// queue, counters and flags are shared under one mutex, which is released while decoding. A
// session is created, fed, flushed with a null sample if the last frames are wanted, and
// invalidated, which joins the thread.
class VTDecompressionSession {
 public:
  struct Job {
    CMSampleBufferRef sample;  // null: finish delayed frames
    void* refCon = nullptr;
  };

  std::unique_ptr<Decoder> decoder;
  VTDecompressionOutputCallbackRecord callback;
  OSType format = kCVPixelFormatType_32ARGB;
  int width = 0, height = 0;
  AVRational timeBase{1, 1};

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool busy = false, stop = false, invalid = false;
  // Job tickets: the thread takes jobs in queue order, so done >= n means that job n has finished.
  std::uint64_t queued = 0, done = 0;
  std::thread thread;
  // Timing and reference of each sample handed in, by presentation timestamp.
  struct Pending {
    CMTime pts, duration;
    void* refCon;
  };
  // Codecs may give frames back in another order than the samples went in: timestamps 0, 3, 1, 2
  // come out as 0, 1, 2, 3. The raw timestamp finds the refCon that belongs to a frame; a second
  // sample with the same timestamp replaces the first entry.
  std::map<std::int64_t, Pending> pending;

  void run() {
    AVPacket* pkt = av_packet_alloc();
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return stop || !jobs.empty(); });
      if (stop) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      // process() takes the mutex itself and runs the callback, so it must be called unlocked;
      // busy tells waiters that a job already off the queue is still running.
      lock.unlock();
      process(job, pkt);
      lock.lock();
      busy = false;
      ++done;
      cv.notify_all();
    }
    av_packet_free(&pkt);
  }

  void emit(void* refCon, OSStatus status, CVImageBufferRef image, CMTime pts, CMTime duration) {
    callback.decompressionOutputCallback(callback.decompressionOutputRefCon, refCon, status, 0, std::move(image), pts,
                                         duration);
  }

  void process(const Job& job, AVPacket* pkt) {
    auto onFrame = [&](AVFrame* frame) {
      const std::int64_t key = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
      // Used when no entry matches: the time is rebuilt from the raw stamp, so 3003 at 1/30000
      // becomes 3003/30000 s, with no duration or refCon.
      Pending info{CMTimeMake(key * timeBase.num, timeBase.den), kCMTimeInvalid, nullptr};
      {
        std::lock_guard<std::mutex> g(mutex);
        if (auto it = pending.find(key); it != pending.end()) {
          info = it->second;
          pending.erase(it);
        }
      }
      CVPixelBufferRef buffer;
      // A zero side falls back to the frame's own, each side separately: 640 by 0 on a 1920x1080
      // frame gives 640x1080.
      const int w = width ? width : frame->width, h = height ? height : frame->height;
      if (CVPixelBufferCreate(std::size_t(w), std::size_t(h), format, nullptr, &buffer) != kCVReturnSuccess) {
        emit(info.refCon, kVTAllocationFailedErr, nullptr, info.pts, info.duration);
        return;
      }
      buffer->lock(0);
      const bool ok = decoder->convert(frame, format, w, h, static_cast<std::uint8_t*>(buffer->baseAddress()),
                                       buffer->bytesPerRow());
      buffer->unlock(0);
      if (!ok) {
        emit(info.refCon, kVTPixelTransferNotSupportedErr, nullptr, info.pts, info.duration);
        return;
      }
      emit(info.refCon, 0, buffer, info.pts, info.duration);
    };
    if (!job.sample) {
      decoder->decode(nullptr, onFrame);
      std::lock_guard<std::mutex> g(mutex);
      pending.clear();
      return;
    }
    const CMSampleBuffer& s = *job.sample;
    if (av_new_packet(pkt, int(s.bytes.size())) < 0) {
      emit(job.refCon, kVTAllocationFailedErr, nullptr, s.presentationTimeStamp, s.duration);
      return;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), pkt->data);
    // Raw stream units go in, not CMTime, so that the frame's pts can be looked up in pending
    // unchanged.
    pkt->pts = s.rawPTS;
    pkt->dts = s.rawDTS;
    pkt->duration = s.rawDuration;
    pkt->flags = (s.sync ? AV_PKT_FLAG_KEY : 0) | (s.presented ? 0 : AV_PKT_FLAG_DISCARD);
    // Discarded samples are decoded for the frames that refer to them but put out none, so an
    // entry for them would not be claimed.
    if (s.presented) {
      std::lock_guard<std::mutex> g(mutex);
      pending[s.rawPTS] = Pending{s.presentationTimeStamp, s.duration, job.refCon};
    }
    const int err = decoder->decode(pkt, onFrame);
    av_packet_unref(pkt);
    if (err < 0) {
      {
        std::lock_guard<std::mutex> g(mutex);
        pending.erase(s.rawPTS);
      }
      emit(job.refCon, kVTVideoDecoderBadDataErr, nullptr, s.presentationTimeStamp, s.duration);
    }
  }

  // Queues a job; with wait, returns once it is done.
  OSStatus submit(Job job, bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    if (invalid) return kVTInvalidSessionStatus;
    jobs.push_back(std::move(job));
    const std::uint64_t ticket = ++queued;
    cv.notify_all();
    // Invalidation also ends the wait, because it clears the queue and the ticket might never be
    // reached.
    if (wait) cv.wait(lock, [&] { return done >= ticket || invalid; });
    return 0;
  }

  void invalidate() {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (invalid) return;
      invalid = true;
      stop = true;
      jobs.clear();
    }
    cv.notify_all();
    // The job in progress runs to its end before join returns; queued ones are dropped without a
    // callback.
    if (thread.joinable()) thread.join();
  }

  ~VTDecompressionSession() { invalidate(); }
};

OSStatus VTDecompressionSessionCreate(const void*, const CMVideoFormatDescriptionRef& format,
                                      const fnd::Dictionary*, const fnd::Dictionary* destination,
                                      const VTDecompressionOutputCallbackRecord* outputCallback,
                                      VTDecompressionSessionRef* sessionOut) {
  if (!sessionOut) return kVTParameterErr;
  *sessionOut = nullptr;
  if (!format || !outputCallback || !outputCallback->decompressionOutputCallback) return kVTParameterErr;
  auto session = std::make_shared<VTDecompressionSession>();
  const OSStatus status = Decoder::make(*format->data(), &session->decoder);
  if (status != 0) return status;
  session->callback = *outputCallback;
  session->timeBase = format->data()->timeBase;
  if (destination) {
    const fnd::Value d(*destination);
    if (d.contains(kCVPixelBufferPixelFormatTypeKey))
      session->format = OSType(d[kCVPixelBufferPixelFormatTypeKey].integerValue());
    session->width = int(d[kCVPixelBufferWidthKey].integerValue());
    session->height = int(d[kCVPixelBufferHeightKey].integerValue());
    if (session->width < 0 || session->height < 0 || session->width > 16384 || session->height > 16384) return kVTParameterErr;
  }
  // Refused here so that an unknown layout fails at creation and not on each frame.
  if (avFormatFor(session->format) == AV_PIX_FMT_NONE) return kVTPixelTransferNotSupportedErr;
  // Started last, when the fields run() reads are set. The plain pointer keeps the thread from
  // owning the session, so releasing the last reference can still run the destructor, which joins.
  session->thread = std::thread([s = session.get()] { s->run(); });
  *sessionOut = std::move(session);
  return 0;
}

OSStatus VTDecompressionSessionDecodeFrame(const VTDecompressionSessionRef& session, const CMSampleBufferRef& sample,
                                           VTDecodeFrameFlags flags, void* sourceFrameRefCon,
                                           VTDecodeInfoFlags* infoFlagsOut) {
  if (!session) return kVTInvalidSessionStatus;
  if (!sample || sample->bytes.empty()) return kVTParameterErr;
  const bool async = flags & kVTDecodeFrame_EnableAsynchronousDecompression;
  if (infoFlagsOut) *infoFlagsOut = async ? VTDecodeInfoFlags(kVTDecodeInfo_Asynchronous) : VTDecodeInfoFlags(0);
  // Waiting covers feeding this sample, not seeing its picture: a codec that reorders may put it
  // out during a later job or the final flush.
  return session->submit({sample, sourceFrameRefCon}, !async);
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(const VTDecompressionSessionRef& session) {
  if (!session) return kVTInvalidSessionStatus;
  std::unique_lock<std::mutex> lock(session->mutex);
  if (session->invalid) return kVTInvalidSessionStatus;
  // An empty queue alone is not enough, as a job is popped before it is processed. Frames the
  // codec holds back are not flushed by this.
  session->cv.wait(lock, [&] { return session->invalid || (session->jobs.empty() && !session->busy); });
  return 0;
}

OSStatus VTDecompressionSessionFinishDelayedFrames(const VTDecompressionSessionRef& session) {
  if (!session) return kVTInvalidSessionStatus;
  return session->submit({nullptr, nullptr}, true);
}

void VTDecompressionSessionInvalidate(const VTDecompressionSessionRef& session) {
  if (session) session->invalidate();
}

OSStatus VTSessionCopyProperty(const VTDecompressionSessionRef& session, const std::string& key, fnd::Value* valueOut) {
  if (!session || !valueOut) return kVTParameterErr;
  {
    std::lock_guard<std::mutex> g(session->mutex);
    if (session->invalid) return kVTInvalidSessionStatus;
  }
  if (key != kVTDecompressionPropertyKey_ContentHasInterframeDependencies) return kVTPropertyNotSupportedErr;
  *valueOut = !session->decoder->intraOnly();
  return 0;
}

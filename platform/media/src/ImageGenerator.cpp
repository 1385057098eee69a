// The image generator: exact frames decoded on a thread of its own, answered per requested time.
#include "Internal.h"
#include "media/vImage.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

using namespace media_detail;

namespace {

// Turns requested times into pictures by decoding the exact frames shown then. Asynchronous
// requests go into a queue served by one thread: serve() maps times to presentation indices,
// make() decodes the span that covers them, makePicture() scales and turns each wanted frame, and
// the handler gets the answers in request order. The synchronous call runs make() on the caller's
// thread with a private Impl. Queue, epoch and stop are guarded by the mutex; raising the epoch
// cancels what was queued before.
struct Settings {
  bool applyTransform = false;
  fnd::Size maximumSize;
};

// Frame → picture: scaled to fit the maximum size, turned by the preferred transform.
CGImageRef makePicture(Decoder& decoder, const AVFrame* frame, const TrackData& track, const Settings& settings) {
  CGAffineTransform t = settings.applyTransform ? track.transform : CGAffineTransformIdentity;
  // The translation is dropped because the picture is moved to the origin below by its own
  // bounding box.
  t.tx = t.ty = 0;
  const double w = frame->width, h = frame->height;
  fnd::Rect box = CGRectApplyAffineTransform(fnd::makeRect(0, 0, w, h), t);
  double scale = 1;
  const fnd::Size& m = settings.maximumSize;
  // The limit applies to the turned picture: 1920x1080 turned by 90 degrees has a 1080x1920 box,
  // so a 540x540 maximum gives scale 0.28125 and a 540x304 source. A maximum that is not finite or
  // is below 1 on either side means no limit; the 1.0 prevents enlarging.
  if (std::isfinite(m.width) && std::isfinite(m.height) && m.width >= 1 && m.height >= 1)
    scale = std::min({1.0, settings.maximumSize.width / box.width(), settings.maximumSize.height / box.height()});
  const int sw = std::max(1, int(std::lround(w * scale))), sh = std::max(1, int(std::lround(h * scale)));
  box = CGRectApplyAffineTransform(fnd::makeRect(0, 0, sw, sh), t);
  const std::size_t stride = std::size_t(sw) * 4;
  std::vector<std::uint8_t> pixels(stride * std::size_t(sh));
  if (!decoder.convert(frame, kCVPixelFormatType_32ARGB, sw, sh, pixels.data(), stride)) return nullptr;
  if (CGAffineTransformIsIdentity(t))
    return std::make_shared<CGImage>(std::size_t(sw), std::size_t(sh), stride, kCGImageAlphaNoneSkipFirst, std::move(pixels));
  const int ow = int(std::lround(box.width())), oh = int(std::lround(box.height()));
  std::vector<std::uint8_t> out(std::size_t(ow) * 4 * std::size_t(oh));
  vImage_Buffer src{pixels.data(), vImagePixelCount(sh), vImagePixelCount(sw), stride};
  vImage_Buffer dst{out.data(), vImagePixelCount(oh), vImagePixelCount(ow), std::size_t(ow) * 4};
  // Turning can move the box to negative coordinates, say x from -304 to 0; subtracting its
  // minimum makes it start at 0 again.
  const vImage_AffineTransform vt{float(t.a), float(t.b), float(t.c), float(t.d), float(-box.minX()), float(-box.minY())};
  const Pixel_8888 black = {0, 0, 0, 0};
  if (vImageAffineWarp_ARGB8888(&src, &dst, nullptr, &vt, black, kvImageBackgroundColorFill) != kvImageNoError) return nullptr;
  return std::make_shared<CGImage>(std::size_t(ow), std::size_t(oh), std::size_t(ow) * 4, kCGImageAlphaNoneSkipFirst,
                                   std::move(out));
}

}  // namespace

struct AVAssetImageGenerator::Impl {
  struct Request {
    std::vector<CMTime> times;
    CompletionHandler handler;
    std::uint64_t epoch = 0;
    Settings settings;
  };
  std::shared_ptr<const TrackData> track;
  std::unique_ptr<Decoder> decoder;
  std::string decoderWhy;
  // A failure is kept, so later requests report it without looking for a decoder again.
  OSStatus decoderStatus = 0;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Request> queue;
  // Requests carry the value from when they were queued; a differing value marks them cancelled,
  // while requests queued later are not touched.
  std::uint64_t epoch = 0;
  bool stop = false;
  std::thread thread;
  Settings settings;  // of the request being served (generator thread only)

  // Takes the mutex, so it must not be called with it held; run() unlocks before serve().
  bool cancelled(const Request& r) {
    std::lock_guard<std::mutex> g(mutex);
    return r.epoch != epoch || stop;
  }

  // Decodes the pictures of the presentation indices (ascending) and hands each to deliver as it
  // is made; answers the error when decoding failed.
  fnd::Error make(const std::vector<std::size_t>& wanted, const std::function<bool(std::size_t, CGImageRef)>& deliver,
                  const std::function<bool()>& stopped) {
    const TrackData& t = *track;
    if (!decoder) {
      if (decoderStatus == 0) decoderStatus = Decoder::make(*t.format, &decoder, &decoderWhy);
      if (!decoder) return makeError(AVErrorDecoderNotFound, "Cannot decode the video: " + decoderWhy);
    }
    std::map<std::int64_t, std::size_t> byPTS;
    for (std::size_t p : wanted) byPTS[t.decode[t.presentation[p]].pts] = p;
    std::size_t first = 0, last = 0;
    // wanted must not be empty and must be ascending, as its ends set the span. The end is
    // exclusive, hence the + 1 below: a lone frame at 100 asks for [100, 101).
    const Sample& lo = t.decode[t.presentation[wanted.front()]];
    const Sample& hi = t.decode[t.presentation[wanted.back()]];
    if (!t.decodeSpan(lo.pts, hi.pts + 1, &first, &last)) return makeError(AVErrorUnknown, "No such frame");
    Demuxer demuxer;
    fnd::Error error;
    if (!demuxer.open(t, first, &error)) return error;
    AVPacket* pkt = av_packet_alloc();
    std::set<std::size_t> made;
    // Shadows the member of the same name; cancellation reaches it through stopped(), checked
    // before each packet.
    bool stop = false;
    auto onFrame = [&](AVFrame* frame) {
      if (stop) return;
      const std::int64_t key = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
      auto it = byPTS.find(key);
      if (it == byPTS.end() || made.count(it->second)) return;
      made.insert(it->second);
      if (!deliver(it->second, makePicture(*decoder, frame, t, settings))) stop = true;
    };
    for (std::size_t i = first; i <= last && !stop; ++i) {
      if (stopped()) stop = true;
      int err = 0;
      if (stop || !demuxer.next(pkt, &err)) {
        if (!stop) error = makeError(AVErrorMediaChanged, "The media file ended early: sample " + std::to_string(i + 1) +
                                                              " could not be read (" + ffmpegError(err) + ")");
        // Leaves the loop without returning, so the decoder is still drained and the packet freed.
        break;
      }
      // A refused packet does not end the run; if a wanted frame is lost by it, made stays short
      // and the check at the end reports it.
      decoder->decode(pkt, onFrame);
      av_packet_unref(pkt);
    }
    decoder->decode(nullptr, onFrame);  // the frames the codec held back; resets it for the next run
    av_packet_free(&pkt);
    if (!error && !stop && made.size() < wanted.size()) error = makeError(AVErrorDecodeFailed, "The frame could not be decoded");
    return error;
  }

  void serve(Request& r) {
    const TrackData& t = *track;
    settings = r.settings;
    const std::size_t n = r.times.size();
    std::vector<std::size_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = t.presentationIndexAt(t.raw(r.times[i]));
    // Example: times that fall on frames 7, 3, 7 give wanted = 3, 7. Frame 3 is decoded first and
    // waits in pictures; when 7 arrives, flushReady answers 7, then 3, then 7 again. Picture 7 is
    // kept until its last use.
    std::vector<std::size_t> wanted(index);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::map<std::size_t, CGImageRef> pictures;
    std::size_t next = 0;  // the next time to answer, in request order
    auto answer = [&](std::size_t i, CGImageRef image, AVAssetImageGeneratorResult result, const fnd::Error& e) {
      const CMTime actual = image ? t.time(t.decode[t.presentation[index[i]]].pts) : kCMTimeInvalid;
      r.handler(r.times[i], std::move(image), actual, result, e);
    };
    auto flushReady = [&] {
      while (next < n) {
        auto it = pictures.find(index[next]);
        // A missing entry means not decoded yet, so later answers wait; an entry holding null
        // means the conversion failed and is answered as such.
        if (it == pictures.end()) break;
        answer(next, it->second, it->second ? AVAssetImageGeneratorSucceeded : AVAssetImageGeneratorFailed,
               it->second ? fnd::Error() : makeError(AVErrorDecodeFailed, "The frame could not be converted"));
        // Drop pictures no later time asks for.
        bool again = false;
        for (std::size_t j = next + 1; j < n; ++j) again = again || index[j] == index[next];
        if (!again) pictures.erase(index[next]);
        ++next;
      }
    };
    fnd::Error error;
    if (t.presentation.empty()) error = makeError(AVErrorNoDataCaptured, "The track has no frames");
    else
      error = make(wanted, [&](std::size_t p, CGImageRef image) {
        pictures[p] = std::move(image);
        flushReady();
        return !cancelled(r);
      }, [&] { return cancelled(r); });
    // Read once, so that the remaining times are judged by the same state. Together with
    // flushReady the loop below gives each requested time exactly one handler call.
    const bool wasCancelled = cancelled(r);
    for (; next < n; ++next) {
      auto it = pictures.find(index[next]);
      if (it != pictures.end() && it->second && !wasCancelled)
        answer(next, it->second, AVAssetImageGeneratorSucceeded, {});
      else if (wasCancelled)
        r.handler(r.times[next], nullptr, kCMTimeInvalid, AVAssetImageGeneratorCancelled,
                  fnd::Error::make(AVFoundationErrorDomain, AVErrorUnknown, "Cancelled"));
      else
        r.handler(r.times[next], nullptr, kCMTimeInvalid, AVAssetImageGeneratorFailed,
                  error ? error : makeError(AVErrorDecodeFailed, "The frame could not be decoded"));
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      // Stopping alone does not end the loop: queued requests are still served, and since the
      // destructor raised the epoch their handlers are told of the cancellation.
      if (queue.empty()) break;
      Request r = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      serve(r);
      lock.lock();
    }
  }
};

std::shared_ptr<AVAssetImageGenerator> AVAssetImageGenerator::assetImageGeneratorWithAsset(const AVURLAssetRef& asset) {
  if (!asset || asset->tracksWithMediaType(AVMediaTypeVideo).empty()) return nullptr;
  auto g = std::shared_ptr<AVAssetImageGenerator>(new AVAssetImageGenerator());
  g->asset_ = asset;
  g->impl_ = std::make_shared<Impl>();
  g->impl_->track = asset->tracksWithMediaType(AVMediaTypeVideo).front()->data();
  return g;
}

AVAssetImageGenerator::~AVAssetImageGenerator() {
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->stop = true;
    ++impl_->epoch;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

CGImageRef AVAssetImageGenerator::copyCGImageAtTime(CMTime requestedTime, CMTime* actualTime, fnd::Error* error) {
  // A separate Impl has its own decoder and settings, so this needs no lock, does not disturb the
  // generator thread and is not affected by cancelAllCGImageGeneration().
  Impl local;
  local.track = impl_->track;
  local.settings = {appliesPreferredTrackTransform, maximumSize};
  CGImageRef picture;
  fnd::Error e;
  if (local.track->presentation.empty()) {
    e = makeError(AVErrorNoDataCaptured, "The track has no frames");
  } else {
    const std::size_t p = local.track->presentationIndexAt(local.track->raw(requestedTime));
    e = local.make({p}, [&](std::size_t, CGImageRef image) { picture = std::move(image); return false; },
                   [] { return false; });
    if (!picture && !e) e = makeError(AVErrorDecodeFailed, "The frame could not be decoded");
    if (picture && actualTime) *actualTime = local.track->time(local.track->decode[local.track->presentation[p]].pts);
  }
  if (!picture) fnd::setError(error, e);
  return picture;
}

void AVAssetImageGenerator::generateCGImagesAsynchronouslyForTimes(const std::vector<CMTime>& times,
                                                                   CompletionHandler handler) {
  if (times.empty() || !handler) return;
  std::lock_guard<std::mutex> g(impl_->mutex);
  // Settings and epoch are copied now, so later changes to the generator's properties do not touch
  // this request.
  impl_->queue.push_back({times, std::move(handler), impl_->epoch, Settings{appliesPreferredTrackTransform, maximumSize}});
  // One thread, started by the first request; the plain pointer stays valid because the destructor
  // joins before impl_ goes.
  if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  impl_->cv.notify_all();
}

void AVAssetImageGenerator::cancelAllCGImageGeneration() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  ++impl_->epoch;
}

// The asset reader: samples as stored, in decode order, over a time range.
#include "Internal.h"

using namespace media_detail;

// Hands out stored samples without decoding them, in decode order, for the part of each track that
// a time range needs. startReading() works out a span of sample indices per output and positions
// its demuxer; copyNextSampleBuffer() then walks that span, pairing packets with entries of the
// track's index. Outputs report the end or an error back to their reader, whose status leaves
// Reading once and then stays.
struct AVAssetReaderTrackOutput::Impl {
  Demuxer demuxer;
  AVPacket* pkt = av_packet_alloc();
  // Decode indices, both ends included; the span is used up once next > last.
  std::size_t next = 0, last = 0;
  bool empty = true;
  CMFormatDescriptionRef format;
  ~Impl() { av_packet_free(&pkt); }
};

std::shared_ptr<AVAssetReaderTrackOutput> AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(
    const AVAssetTrackRef& track, const fnd::Dictionary* outputSettings) {
  if (!track || (outputSettings && !outputSettings->empty())) return nullptr;
  auto out = std::shared_ptr<AVAssetReaderTrackOutput>(new AVAssetReaderTrackOutput());
  out->track_ = track;
  out->impl_ = std::make_unique<Impl>();
  out->impl_->format = track->formatDescriptions().front();
  return out;
}

AVAssetReaderTrackOutput::~AVAssetReaderTrackOutput() = default;

CMSampleBufferRef AVAssetReaderTrackOutput::copyNextSampleBuffer() {
  // Null until the output is added, and again after the reader is destroyed.
  AVAssetReader* reader = reader_;
  if (!reader || reader->status() != AVAssetReaderStatusReading) return nullptr;
  Impl& m = *impl_;
  const TrackData& t = *track_->data();
  // Must come before the normal end: a span reaching the last indexed sample of a cut file is a
  // failure, not completion. With 300 entries in decode and some samples missing, last = 299 fails
  // while last = 199 completes.
  if (!m.empty && m.next > m.last && t.missing > 0 && m.last + 1 == t.decode.size()) {
    reader->fail(makeError(AVErrorMediaChanged, "The media file ended early: " + std::to_string(t.missing) +
                                                    " samples its index lists are not in the file"));
    return nullptr;
  }
  if (m.empty || m.next > m.last) {
    reader->complete();
    return nullptr;
  }
  int err = 0;
  if (!m.demuxer.next(m.pkt, &err)) {
    reader->fail(makeError(AVErrorMediaChanged, "The media file ended early: sample " + std::to_string(m.next + 1) +
                                                    " of " + std::to_string(t.decode.size()) +
                                                    " could not be read (" + ffmpegError(err) + ")"));
    return nullptr;
  }
  // Timing comes from the index and not the packet, so next must advance exactly once per packet
  // read.
  const Sample& s = t.decode[m.next++];
  auto buffer = std::make_shared<CMSampleBuffer>();
  buffer->formatDescription = m.format;
  buffer->rawPTS = s.pts;
  buffer->rawDTS = s.dts;
  buffer->rawDuration = s.duration;
  buffer->presentationTimeStamp = t.time(s.pts);
  buffer->decodeTimeStamp = t.time(s.dts);
  buffer->duration = t.time(s.duration);
  buffer->sync = s.sync;
  buffer->presented = s.presented;
  buffer->bytes.assign(m.pkt->data, m.pkt->data + m.pkt->size);
  av_packet_unref(m.pkt);
  return buffer;
}

std::shared_ptr<AVAssetReader> AVAssetReader::assetReaderWithAsset(const AVURLAssetRef& asset, fnd::Error* error) {
  if (!asset) {
    fnd::setError(error, makeError(AVErrorOperationNotSupportedForAsset, "No asset"));
    return nullptr;
  }
  auto r = std::shared_ptr<AVAssetReader>(new AVAssetReader());
  r->asset_ = asset;
  r->range_ = CMTimeRangeMake(kCMTimeZero, kCMTimePositiveInfinity);
  return r;
}

AVAssetReader::~AVAssetReader() {
  for (auto& o : outputs_) o->reader_ = nullptr;
}

bool AVAssetReader::canAddOutput(const AVAssetReaderTrackOutputRef& output) const {
  return output && !output->reader_ && status() == AVAssetReaderStatusUnknown;
}

void AVAssetReader::addOutput(const AVAssetReaderTrackOutputRef& output) {
  if (!canAddOutput(output)) return;
  output->reader_ = this;
  outputs_.push_back(output);
}

bool AVAssetReader::startReading() {
  if (status() != AVAssetReaderStatusUnknown) return false;
  // Set before the demuxers open, because fail() changes the status only from Reading.
  status_ = AVAssetReaderStatusReading;
  for (auto& o : outputs_) {
    const TrackData& t = *o->track_->data();
    auto& m = *o->impl_;
    m.empty = true;
    if (!CMTIMERANGE_IS_VALID(range_) || CMTIMERANGE_IS_EMPTY(range_)) continue;
    // The range is widened to whole stream units: with a 1/1000 base, 0.0251 s to 0.0501 s becomes
    // [25, 51).
    if (!t.decodeSpan(t.raw(range_.start), t.rawCeil(CMTimeRangeGetEnd(range_)), &m.next, &m.last))
      continue;
    fnd::Error e;
    if (!m.demuxer.open(t, m.next, &e)) {
      fail(e);
      return false;
    }
    m.empty = false;
  }
  return true;
}

void AVAssetReader::cancelReading() {
  AVAssetReaderStatus s = status_.load();
  // Finished or failed readers keep their status; a failed exchange reloads s and the test runs
  // again.
  while ((s == AVAssetReaderStatusReading || s == AVAssetReaderStatusUnknown) &&
         !status_.compare_exchange_weak(s, AVAssetReaderStatusCancelled)) {
  }
}

fnd::Error AVAssetReader::error() const {
  std::lock_guard<std::mutex> g(mutex_);
  return error_;
}

void AVAssetReader::fail(fnd::Error e) {
  {
    // Stored before the status changes, so whoever sees Failed finds the error in place.
    std::lock_guard<std::mutex> g(mutex_);
    error_ = std::move(e);
  }
  AVAssetReaderStatus s = AVAssetReaderStatusReading;
  status_.compare_exchange_strong(s, AVAssetReaderStatusFailed);
}

// Called when an output runs out; the reader completes with the last one, and a status set by
// cancelReading() is not overwritten.
void AVAssetReader::complete() {
  // Completed once every output has run out.
  for (auto& o : outputs_)
    if (!o->impl_->empty && o->impl_->next <= o->impl_->last) return;
  AVAssetReaderStatus s = AVAssetReaderStatusReading;
  status_.compare_exchange_strong(s, AVAssetReaderStatusCompleted);
}

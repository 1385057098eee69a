/*
 * Serves video frames by index, either from a callback or by decoding a media file through FFmpeg.
 * Opening a file reads all its packets once to build a table of presentation times and key frames,
 * then decodes frame 0 as proof. A later request is answered from the cache, by decoding on from
 * the current position, or by seeking to a key frame and decoding forward. The demuxer, codec,
 * position and cache are one shared state, so a lookup holds the decoder's mutex from start to
 * end. After a seek, the codec must be flushed and the position reset before decoding resumes.
 */
#include "fxhost/Clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

namespace fxhost {

namespace {

// The path also goes into the user info, so a caller can get it without parsing the message.
fnd::Error mediaError(const std::string& path, const std::string& reason) {
  fnd::Error e = fnd::Error::make(FxHostErrorDomain, kFxHostError_MediaUnreadable,
                                  "cannot read media file '" + path + "': " + reason);
  e.setUserInfoValue(fnd::NSFilePathErrorKey, path);
  return e;
}

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

std::shared_ptr<Clip> Clip::generated(int width, int height, CMTime frameDuration, std::int64_t frameCount,
                                      std::function<void(std::int64_t, Frame&)> fill) {
  // Bad arguments give null without an error. The numeric test also rejects invalid, indefinite
  // and infinite times, whose value field means nothing.
  if (width <= 0 || height <= 0 || frameCount <= 0 || !CMTIME_IS_NUMERIC(frameDuration) || frameDuration.value <= 0)
    return nullptr;
  auto clip = std::make_shared<Clip>();
  clip->width_ = width;
  clip->height_ = height;
  clip->frameDuration_ = frameDuration;
  clip->frameCount_ = frameCount;
  clip->fill_ = std::move(fill);
  return clip;
}

// Owns the FFmpeg objects. The destructor's free functions accept null, so a half-opened decoder
// can be dropped on any early return.
struct Clip::Decoder {
  std::string path;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  int width = 0, height = 0;
  // Presentation times of the frames in order (frame i shows at pts[i]) and the key frames' indices.
  std::vector<std::int64_t> pts;
  // Ascending and starting with 0 once the file is open, so a search finds a key frame at or
  // before each valid index.
  std::vector<std::int64_t> keyFrames;
  bool timed = true;  // false: frames are known by their order only
  std::int64_t position = -1;  // index of the last frame decoded since the last seek, -1 for none
  bool drained = false;        // the decoder has been flushed at the end of the stream
  // Least recently used first.
  std::size_t cacheFrames = 2;
  std::list<std::pair<std::int64_t, Frame>> cache;
  // Points into the list. List iterators survive moves and the removal of other entries, which is
  // why the cache is a list.
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, Frame>>::iterator> cached;
  std::mutex mutex;

  ~Decoder() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  // Finds the last frame whose time is at or before t. With times 0, 512 and 1024, t = 600 gives
  // frame 1; a time before the first gives 0.
  std::int64_t indexOfPts(std::int64_t t) const {
    auto it = std::upper_bound(pts.begin(), pts.end(), t);
    return it == pts.begin() ? 0 : std::int64_t(it - pts.begin()) - 1;
  }

  void remember(std::int64_t index, Frame f) {
    if (cached.count(index)) return;
    cache.emplace_back(index, std::move(f));
    cached[index] = std::prev(cache.end());
    // The map entry goes first because its key is read from the list node about to be removed.
    while (cache.size() > cacheFrames) {
      cached.erase(cache.front().first);
      cache.pop_front();
    }
  }

  // Converts the decoded frame into premultiplied float RGBA, bottom row first.
  bool convert(Frame* out) {
    // The scaler is tied to one input size and format, so it is rebuilt when the stream changes
    // either. The output size stays the clip's.
    if (!sws || frame->width != lastWidth || frame->height != lastHeight || frame->format != lastFormat) {
      sws_freeContext(sws);
      sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height,
                           AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws) return false;
      lastWidth = frame->width;
      lastHeight = frame->height;
      lastFormat = frame->format;
    }
    std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    // Write rows bottom first: start at the last row with a negative stride.
    std::uint8_t* dst[4] = {rgba.data() + static_cast<size_t>(height - 1) * width * 4, nullptr, nullptr, nullptr};
    // For a 4 by 3 frame, the top row goes to byte 32, the next to 16 and the last to 0.
    int dstStride[4] = {-width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    out->width = width;
    out->height = height;
    out->rgba.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
      // The scaler delivers straight alpha, so colour is multiplied here: colour 128 with alpha
      // 128 becomes about 0.502 * 0.502 = 0.252.
      const float a = rgba[i + 3] / 255.0f;
      out->rgba[i] = rgba[i] / 255.0f * a;
      out->rgba[i + 1] = rgba[i + 1] / 255.0f * a;
      out->rgba[i + 2] = rgba[i + 2] / 255.0f * a;
      out->rgba[i + 3] = a;
    }
    return true;
  }

  // Decodes on from the current position until frame `target` has been decoded (caching what it
  // passes near it); false when the stream ends or fails first.
  bool decodeUntil(std::int64_t target, Frame* out, bool* passed) {
    *passed = false;
    while (true) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == 0) {
        std::int64_t t = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Taking at least position + 1 keeps indices rising when timestamps repeat or fall back:
        // after frame 9, a time that maps to 9 again counts as frame 10. Untimed streams are
        // simply counted.
        const std::int64_t index =
            !timed || t == AV_NOPTS_VALUE ? position + 1 : std::max(indexOfPts(t), position + 1);
        position = index;
        if (index > target) {
          *passed = true;  // the seek landed after the frame asked for
          av_frame_unref(frame);
          return false;
        }
        bool ok = true;
        // Earlier frames are decoded only because later ones depend on them, so their conversion
        // is skipped. With room for 2 frames and target 50, only 49 and 50 are converted.
        if (index >= target - std::int64_t(cacheFrames) + 1) {
          Frame f;
          ok = convert(&f);
          // The copy must come before the move into the cache, which empties f.
          if (ok && index == target) *out = f;
          if (ok) remember(index, std::move(f));
        }
        av_frame_unref(frame);
        if (!ok) return false;
        if (index == target) return true;
        continue;
      }
      if (r == AVERROR_EOF) return false;
      // EAGAIN means the decoder needs more input before it can give a frame; other codes are
      // failures.
      if (r != AVERROR(EAGAIN)) return false;
      if (drained) return false;
      // Feed the next packet of the stream, or flush the decoder at the end.
      bool fed = false;
      while (!fed) {
        if (av_read_frame(format, packet) < 0) {
          // A null packet starts draining, so frames the decoder held back for reordering still
          // come out on the next receive calls.
          avcodec_send_packet(codec, nullptr);
          drained = true;
          fed = true;
          break;
        }
        if (packet->stream_index == stream) {
          avcodec_send_packet(codec, packet);
          fed = true;
        }
        av_packet_unref(packet);
      }
    }
  }

  // With key frames 0, 30 and 60 and target 70, attempt 0 starts at 60, attempt 1 at 30 and
  // attempt 2 at 0.
  bool seekToKeyFrameBefore(std::int64_t target, int attempt) {
    auto it = std::upper_bound(keyFrames.begin(), keyFrames.end(), target);
    std::int64_t key = it == keyFrames.begin() ? 0 : *std::prev(it);
    // Each further attempt starts one key frame earlier; the last starts at the beginning.
    for (int a = 0; a < attempt && key > 0; ++a) {
      auto k = std::lower_bound(keyFrames.begin(), keyFrames.end(), key);
      key = k == keyFrames.begin() ? 0 : *std::prev(k);
    }
    bool ok;
    if (timed) {
      const std::int64_t ts = pts[size_t(key)];
      // The upper bound of ts asks for a landing at or before the key frame; the older seek call
      // is the fallback.
      ok = avformat_seek_file(format, stream, std::numeric_limits<std::int64_t>::min(), ts, ts, 0) >= 0 ||
           av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0;
    } else {
      // Frames known only by their order: back to the first byte.
      ok = av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
      key = 0;
    }
    if (!ok) return false;
    // Drops frames buffered from before the seek and ends draining, without which the codec would
    // take no new packets.
    avcodec_flush_buffers(codec);
    // The next decoded frame then counts as the key frame itself or a later one.
    position = key - 1;
    drained = false;
    return true;
  }

  bool frameAt(std::int64_t index, Frame* out) {
    if (auto it = cached.find(index); it != cached.end()) {
      cache.splice(cache.end(), cache, it->second);  // now the most recently used
      *out = it->second->second;
      return true;
    }
    // Decode on when the frame lies a little ahead; seek otherwise.
    const bool ahead = position >= 0 && index > position &&
                       (index - position <= 32 ||
                        std::upper_bound(keyFrames.begin(), keyFrames.end(), position) ==
                            std::upper_bound(keyFrames.begin(), keyFrames.end(), index));
    bool passed = false;
    // Beyond 32 frames, decoding on still pays when no key frame lies between, since a seek would
    // land behind the position. With key frames 0 and 100 and position 10, frame 90 is decoded on
    // to, but 110 is sought. A failure here falls through to seeking.
    if (ahead && decodeUntil(index, out, &passed)) return true;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!seekToKeyFrameBefore(index, attempt)) break;
      if (decodeUntil(index, out, &passed)) return true;
      // An earlier start helps only when decoding overshot the frame; after the stream ended or
      // failed, retrying stops.
      if (!passed) break;
    }
    return false;
  }

 private:
  int lastWidth = 0, lastHeight = 0, lastFormat = -1;
};

// Defined here because destroying the unique_ptr needs the complete Decoder type.
Clip::~Clip() = default;

std::shared_ptr<Clip> Clip::fromMediaFile(const std::string& path, fnd::Error* error, std::size_t cacheBytes) {
  fnd::Error local;
  // Stands in for a null error argument, so the failure paths can write without checking.
  fnd::Error* err = error ? error : &local;
  auto d = std::make_unique<Decoder>();
  d->path = path;
  int rc = avformat_open_input(&d->format, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    *err = mediaError(path, averror(rc));
    return nullptr;
  }
  if ((rc = avformat_find_stream_info(d->format, nullptr)) < 0) {
    *err = mediaError(path, averror(rc));
    return nullptr;
  }
  const AVCodec* decoder = nullptr;
  d->stream = av_find_best_stream(d->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (d->stream < 0 || !decoder) {
    *err = mediaError(path, "no decodable video stream");
    return nullptr;
  }
  AVStream* st = d->format->streams[d->stream];
  d->codec = avcodec_alloc_context3(decoder);
  if (!d->codec || avcodec_parameters_to_context(d->codec, st->codecpar) < 0 ||
      (rc = avcodec_open2(d->codec, decoder, nullptr)) < 0) {
    *err = mediaError(path, "cannot open the video decoder");
    return nullptr;
  }
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
  d->width = d->codec->width;
  d->height = d->codec->height;
  if (d->width <= 0 || d->height <= 0) {
    *err = mediaError(path, "the video stream has no frame size");
    return nullptr;
  }
  d->frame = av_frame_alloc();
  d->packet = av_packet_alloc();
  if (!d->frame || !d->packet) {
    *err = mediaError(path, "out of memory");
    return nullptr;
  }
  // Index the frames from the packets alone (no decoding): their presentation times and key frames.
  std::vector<std::pair<std::int64_t, bool>> packets;
  bool allTimed = true;
  while (av_read_frame(d->format, d->packet) >= 0) {
    if (d->packet->stream_index == d->stream) {
      const std::int64_t t = d->packet->pts != AV_NOPTS_VALUE ? d->packet->pts : d->packet->dts;
      // One packet without any time makes the whole file untimed, since the sort below needs a
      // time for each.
      if (t == AV_NOPTS_VALUE) allTimed = false;
      packets.emplace_back(t, (d->packet->flags & AV_PKT_FLAG_KEY) != 0);
    }
    av_packet_unref(d->packet);
  }
  if (packets.empty()) {
    *err = mediaError(path, "the file holds no video frames");
    return nullptr;
  }
  if (allTimed) {
    // Packets come in decoding order, but indices follow display order. Times 0, 3, 1, 2, 4 with
    // keys at 0 and 4 sort into frames 0 to 4, with key frames 0 and 4.
    std::vector<std::pair<std::int64_t, bool>> sorted = packets;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      d->pts.push_back(sorted[i].first);
      if (sorted[i].second) d->keyFrames.push_back(std::int64_t(i));
    }
  } else {
    // Untimed packets: frames are counted in order and every access behind the position starts over.
    d->timed = false;
    // Placeholders that give the frame count; untimed streams do not look times up in them.
    for (size_t i = 0; i < packets.size(); ++i) d->pts.push_back(std::int64_t(i));
  }
  if (d->keyFrames.empty() || d->keyFrames.front() != 0) d->keyFrames.insert(d->keyFrames.begin(), 0);
  const std::size_t frameBytes = static_cast<std::size_t>(d->width) * d->height * 4 * sizeof(float);
  // At 1920 by 1080 a frame takes 33,177,600 bytes, so the default 128 MiB holds 4. At 3840 by
  // 2160 only one would fit, and the minimum of 2 applies.
  d->cacheFrames = std::max<std::size_t>(2, cacheBytes / std::max<std::size_t>(frameBytes, 1));

  auto clip = std::make_shared<Clip>();
  clip->width_ = d->width;
  clip->height_ = d->height;
  // A frame's duration is the inverse of the rate: 30000/1001 frames per second gives 1001/30000
  // seconds.
  clip->frameDuration_ = CMTimeMake(rate.den, rate.num);
  clip->frameCount_ = static_cast<std::int64_t>(d->pts.size());
  clip->path_ = path;
  if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0)
    clip->pixelAspect = av_q2d(st->sample_aspect_ratio);
  if (d->codec->field_order == AV_FIELD_TT || d->codec->field_order == AV_FIELD_TB) clip->fieldOrder = 1;
  if (d->codec->field_order == AV_FIELD_BB || d->codec->field_order == AV_FIELD_BT) clip->fieldOrder = 2;
  // The first frame proves the stream decodes.
  Frame first;
  // Indexing left the demuxer at the end of the file, so a seek must come before the first decode.
  if (!d->seekToKeyFrameBefore(0, 0) || !d->frameAt(0, &first)) {
    *err = mediaError(path, "the video frames cannot be decoded");
    return nullptr;
  }
  clip->decoder_ = std::move(d);
  return clip;
}

Frame Clip::frame(std::int64_t index) const {
  // In a 100-frame clip, -5 gives frame 0 and 250 gives 99. The inner max keeps the upper bound
  // from falling below the lower, which clamp does not allow.
  index = std::clamp<std::int64_t>(index, 0, std::max<std::int64_t>(frameCount_ - 1, 0));
  Frame f;
  f.width = width_;
  f.height = height_;
  if (decoder_) {
    std::lock_guard<std::mutex> g(decoder_->mutex);
    if (decoder_->frameAt(index, &f)) return f;
    // A frame that cannot be decoded shows as transparent black rather than stopping the render.
    f.width = width_;
    f.height = height_;
  }
  f.rgba.assign(static_cast<size_t>(width_) * height_ * 4, 0.0f);
  // Generated frames are not cached, so the callback runs for each request. It runs without a
  // lock, so a callback used from several threads must guard its own state.
  if (fill_) fill_(index, f);
  return f;
}

}  // namespace fxhost

#include "fxhost/Clip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace fxhost {

namespace {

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

std::shared_ptr<Clip> Clip::fromMediaFile(const std::string& path, fnd::Error* error, std::int64_t maxFrames) {
  fnd::Error local;
  fnd::Error* err = error ? error : &local;
  AVFormatContext* format = nullptr;
  int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    *err = mediaError(path, averror(rc));
    return nullptr;
  }
  struct Cleanup {
    AVFormatContext** format;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* rgba = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    ~Cleanup() {
      sws_freeContext(sws);
      av_packet_free(&packet);
      av_frame_free(&rgba);
      av_frame_free(&frame);
      avcodec_free_context(&codec);
      avformat_close_input(format);
    }
  } c{&format};
  if ((rc = avformat_find_stream_info(format, nullptr)) < 0) {
    *err = mediaError(path, averror(rc));
    return nullptr;
  }
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) {
    *err = mediaError(path, "no decodable video stream");
    return nullptr;
  }
  AVStream* st = format->streams[stream];
  c.codec = avcodec_alloc_context3(decoder);
  if (!c.codec || avcodec_parameters_to_context(c.codec, st->codecpar) < 0 ||
      (rc = avcodec_open2(c.codec, decoder, nullptr)) < 0) {
    *err = mediaError(path, "cannot open the video decoder");
    return nullptr;
  }
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
  const int width = c.codec->width, height = c.codec->height;
  if (width <= 0 || height <= 0) {
    *err = mediaError(path, "the video stream has no frame size");
    return nullptr;
  }
  auto clip = std::make_shared<Clip>();
  clip->width_ = width;
  clip->height_ = height;
  clip->frameDuration_ = CMTimeMake(rate.den, rate.num);
  clip->path_ = path;
  if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0)
    clip->pixelAspect = av_q2d(st->sample_aspect_ratio);
  if (c.codec->field_order == AV_FIELD_TT || c.codec->field_order == AV_FIELD_TB) clip->fieldOrder = 1;
  if (c.codec->field_order == AV_FIELD_BB || c.codec->field_order == AV_FIELD_BT) clip->fieldOrder = 2;

  c.frame = av_frame_alloc();
  c.packet = av_packet_alloc();
  std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  auto take = [&]() -> bool {
    if (!c.sws || c.frame->width != width || c.frame->height != height) {
      sws_freeContext(c.sws);
      c.sws = sws_getContext(c.frame->width, c.frame->height, static_cast<AVPixelFormat>(c.frame->format), width,
                             height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!c.sws) return false;
    }
    // Write rows bottom first: start at the last row with a negative stride.
    std::uint8_t* dst[4] = {rgba.data() + static_cast<size_t>(height - 1) * width * 4, nullptr, nullptr, nullptr};
    int dstStride[4] = {-width * 4, 0, 0, 0};
    sws_scale(c.sws, c.frame->data, c.frame->linesize, 0, c.frame->height, dst, dstStride);
    Frame f;
    f.width = width;
    f.height = height;
    f.rgba.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
      const float a = rgba[i + 3] / 255.0f;
      f.rgba[i] = rgba[i] / 255.0f * a;
      f.rgba[i + 1] = rgba[i + 1] / 255.0f * a;
      f.rgba[i + 2] = rgba[i + 2] / 255.0f * a;
      f.rgba[i + 3] = a;
    }
    clip->frames_.push_back(std::move(f));
    return true;
  };
  auto drain = [&]() -> bool {
    while (true) {
      int r = avcodec_receive_frame(c.codec, c.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      const bool ok = take();
      av_frame_unref(c.frame);
      if (!ok) return false;
      if (static_cast<std::int64_t>(clip->frames_.size()) >= maxFrames) return true;
    }
  };
  bool failed = false;
  while (!failed && static_cast<std::int64_t>(clip->frames_.size()) < maxFrames &&
         av_read_frame(format, c.packet) >= 0) {
    if (c.packet->stream_index == stream) {
      if (avcodec_send_packet(c.codec, c.packet) < 0 && clip->frames_.empty()) failed = true;
      if (!drain()) failed = true;
    }
    av_packet_unref(c.packet);
  }
  if (!failed && static_cast<std::int64_t>(clip->frames_.size()) < maxFrames) {
    avcodec_send_packet(c.codec, nullptr);
    failed = !drain();
  }
  if (clip->frames_.empty()) {
    *err = mediaError(path, failed ? "the video frames cannot be decoded" : "the file holds no video frames");
    return nullptr;
  }
  clip->frameCount_ = static_cast<std::int64_t>(clip->frames_.size());
  return clip;
}

Frame Clip::frame(std::int64_t index) const {
  index = std::clamp<std::int64_t>(index, 0, std::max<std::int64_t>(frameCount_ - 1, 0));
  if (!frames_.empty()) return frames_[static_cast<size_t>(index)];
  Frame f;
  f.width = width_;
  f.height = height_;
  f.rgba.assign(static_cast<size_t>(width_) * height_ * 4, 0.0f);
  if (fill_) fill_(index, f);
  return f;
}

}  // namespace fxhost

/*
 * Writes rendered bitmaps to disk, as single PNG images or as frames of a video encoded through
 * FFmpeg. Both paths first turn the bitmap into straight 8-bit RGBA with the top row first. The
 * PNG path then compresses the rows with zlib and assembles the file in memory. The video path
 * keeps its FFmpeg objects in one state object and needs the order open, write for each frame,
 * close; the trailer that completes the file is written on close.
 */
#include "fxhost/Output.h"

#include "fxhost/Clip.h"

#include "foundation/property_list.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <zlib.h>

#include <cstdio>
#include <vector>

namespace fxhost {

namespace {

fnd::Error writeError(const std::string& path, const std::string& why) {
  fnd::Error e = fnd::Error::make(FxHostErrorDomain, kFxHostError_WriteFailed, "cannot write '" + path + "': " + why);
  e.setUserInfoValue(fnd::NSFilePathErrorKey, path);
  return e;
}

// Most significant byte first, as PNG requires: a width of 640 becomes 00 00 02 80.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the checksum covers type and data. For IHDR that means a
// length of 13 and a CRC over 17 bytes, which is why start is taken after the length is written.
// The type must have four characters.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Straight (unpremultiplied) 8-bit RGBA rows, top row first.
std::vector<std::uint8_t> straightRGBA(const FxBitmap& bitmap) {
  const std::uint32_t w = bitmap.width(), h = bitmap.height();
  std::vector<std::uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float p[4];
      // Bitmap rows run bottom to top, so output row 0 of a 1080-line image reads row 1079.
      bitmap.pixelAt(x, h - 1 - y, p);
      const float a = p[3];
      std::uint8_t* d = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication: 0.25 at alpha 0.5 becomes 0.5, stored as 128. Zero alpha
        // gives black and avoids dividing by zero. The division uses alpha before it is clamped,
        // as the colour was scaled by that value.
        float v = a > 0 ? p[c] / a : 0.0f;
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        d[c] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
      }
      const float ca = a < 0 ? 0 : a > 1 ? 1 : a;
      d[3] = static_cast<std::uint8_t>(ca * 255.0f + 0.5f);
    }
  return rgba;
}

}  // namespace

bool writePNG(const FxBitmap& bitmap, const std::string& path, fnd::Error* error) {
  const std::uint32_t w = bitmap.width(), h = bitmap.height();
  if (w == 0 || h == 0) {
    if (error) *error = writeError(path, "the image is empty");
    return false;
  }
  std::vector<std::uint8_t> rgba = straightRGBA(bitmap);
  std::vector<std::uint8_t> raw;
  // Each row takes one byte more than its pixels, for the filter type: 640 x 480 needs 2561 * 480
  // bytes.
  raw.reserve((static_cast<size_t>(w) * 4 + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba.begin() + static_cast<long>(y) * w * 4, rgba.begin() + static_cast<long>(y + 1) * w * 4);
  }
  // Carries the buffer's capacity into compress2 and the real size out of it. compressBound covers
  // the worst case, and the resize below cuts off the unused tail, which would otherwise end up in
  // the IDAT chunk.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    if (error) *error = writeError(path, "compression failed");
    return false;
  }
  packed.resize(packedSize);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, w);
  put32(header, h);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  // Through a temporary file renamed into place: a full disk leaves no truncated PNG behind.
  fnd::Error why;
  if (!fnd::writeFileAtomically(path, out, &why)) {
    if (error) *error = writeError(path, why.localizedDescription());
    return false;
  }
  return true;
}

// Owns all FFmpeg objects of one output file. The destructor copes with a partly filled state, so
// open can drop it at whatever step fails.
struct VideoWriter::State {
  std::string path;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::int64_t pts = 0;
  int width = 0, height = 0;
  bool headerWritten = false;

  ~State() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format) {
      // The file handle must be closed while the format context that points to it still exists.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Moves finished packets from encoder to container until the encoder has none ready. EAGAIN
  // means it wants more frames, EOF that a flush is complete; both count as success. An encoder
  // may hold frames back, so one written frame can yield no packet or several.
  bool drain(fnd::Error* error) {
    while (true) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        if (error) *error = writeError(path, "encoding failed");
        return false;
      }
      // Each packet lasts one frame (the codec's time base): without a duration the container
      // cannot tell how long the last frame shows, and MP4 drops it.
      if (packet->duration <= 0) packet->duration = 1;
      // The container may choose its own time base when the header is written. From 1/25 to
      // 1/12800, timestamp 3 becomes 1536 and a duration of 1 becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(format, packet) < 0) {
        if (error) *error = writeError(path, "writing a packet failed");
        return false;
      }
    }
  }
};

VideoWriter::VideoWriter(std::string codec) : codec_(std::move(codec)) {}
// Completes the file if the caller never closed it. Errors are lost here, so call close to learn
// whether the file is complete.
VideoWriter::~VideoWriter() {
  if (state_ && state_->headerWritten) close(nullptr);
}

// Each failure resets the state, so write and close then report a writer that isn't open. The
// container format follows from the file name, the encoder from the name given to the constructor.
bool VideoWriter::open(const std::string& path, int width, int height, CMTime frameDuration, fnd::Error* error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.path = path;
  s.width = width;
  s.height = height;
  if (width <= 0 || height <= 0 || !CMTIME_IS_NUMERIC(frameDuration) || frameDuration.value <= 0) {
    if (error) *error = writeError(path, "bad frame size or rate");
    state_.reset();
    return false;
  }
  if (avformat_alloc_output_context2(&s.format, nullptr, nullptr, path.c_str()) < 0 || !s.format) {
    if (error) *error = writeError(path, "no container format for this file name");
    state_.reset();
    return false;
  }
  const AVCodec* encoder = avcodec_find_encoder_by_name(codec_.c_str());
  if (!encoder || encoder->type != AVMEDIA_TYPE_VIDEO) {
    if (error) *error = writeError(path, "FFmpeg has no video encoder named '" + codec_ + "' (see ffmpeg -encoders)");
    state_.reset();
    return false;
  }
  // 4:2:0 where the encoder takes it, else its first format.
  AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
  if (encoder->pix_fmts) {
    pixelFormat = encoder->pix_fmts[0];
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_YUV420P) pixelFormat = *f;
  }
  s.stream = avformat_new_stream(s.format, nullptr);
  s.codec = avcodec_alloc_context3(encoder);
  // Rounds odd sizes up to even, because 4:2:0 stores colour at half resolution: 1919 becomes
  // 1920. The scaler stretches the picture by that one pixel.
  s.codec->width = width + (width & 1);
  s.codec->height = height + (height & 1);
  s.codec->pix_fmt = pixelFormat;
  // One tick equals one frame, so timestamps are plain frame counts and rates such as 30000/1001
  // stay exact.
  s.codec->time_base = AVRational{static_cast<int>(frameDuration.value), frameDuration.timescale};
  s.codec->framerate = AVRational{frameDuration.timescale, static_cast<int>(frameDuration.value)};
  if (codec_ == "libx264")
    av_opt_set(s.codec->priv_data, "crf", "18", 0);  // constant quality near visually lossless
  else
    s.codec->bit_rate = 8000000;
  s.codec->gop_size = 12;
  // Some containers, MP4 among them, keep the codec headers in the file header instead of in the
  // stream. The flag must be set before the encoder is opened.
  if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The parameters are copied after opening because the encoder creates its header data at that
  // point.
  if (avcodec_open2(s.codec, encoder, nullptr) < 0 || avcodec_parameters_from_context(s.stream->codecpar, s.codec) < 0) {
    if (error) *error = writeError(path, "the encoder cannot be opened");
    state_.reset();
    return false;
  }
  s.stream->time_base = s.codec->time_base;
  // Formats marked AVFMT_NOFILE do their own input and output, so no file is opened for them.
  if (!(s.format->oformat->flags & AVFMT_NOFILE) && avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    if (error) *error = writeError(path, "the file cannot be created");
    state_.reset();
    return false;
  }
  if (avformat_write_header(s.format, nullptr) < 0) {
    if (error) *error = writeError(path, "the container header cannot be written");
    state_.reset();
    return false;
  }
  // From here on write and close accept calls, since a trailer may only follow a written header.
  s.headerWritten = true;
  // The frame has the encoder's even size, not the caller's; sws below converts from one to the
  // other.
  s.frame = av_frame_alloc();
  s.frame->format = s.codec->pix_fmt;
  s.frame->width = s.codec->width;
  s.frame->height = s.codec->height;
  av_frame_get_buffer(s.frame, 0);
  s.packet = av_packet_alloc();
  s.sws = sws_getContext(width, height, AV_PIX_FMT_RGBA, s.codec->width, s.codec->height, pixelFormat,
                         SWS_BILINEAR, nullptr, nullptr, nullptr);
  return true;
}

bool VideoWriter::write(const FxBitmap& bitmap, fnd::Error* error) {
  if (!state_ || !state_->headerWritten) {
    if (error) *error = writeError("", "the video writer is not open");
    return false;
  }
  State& s = *state_;
  // Compares with the size given to open, not the rounded one, because sws was set up for exactly
  // that input.
  if (static_cast<int>(bitmap.width()) != s.width || static_cast<int>(bitmap.height()) != s.height) {
    if (error) *error = writeError(s.path, "frame size changed");
    return false;
  }
  std::vector<std::uint8_t> rgba = straightRGBA(bitmap);
  // The encoder may still hold a reference to the previous picture; this gives the frame a buffer
  // of its own before it is overwritten.
  av_frame_make_writable(s.frame);
  const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {s.width * 4, 0, 0, 0};
  sws_scale(s.sws, src, srcStride, 0, s.height, s.frame->data, s.frame->linesize);
  s.frame->pts = s.pts++;
  if (avcodec_send_frame(s.codec, s.frame) < 0) {
    if (error) *error = writeError(s.path, "encoding failed");
    return false;
  }
  // Draining after each frame keeps the encoder ready to accept the next one.
  return s.drain(error);
}

bool VideoWriter::close(fnd::Error* error) {
  if (!state_ || !state_->headerWritten) return false;
  State& s = *state_;
  // A null frame tells the encoder that no more input follows, so the drain below also collects
  // the frames it held back.
  avcodec_send_frame(s.codec, nullptr);
  bool ok = s.drain(error);
  // The trailer call comes first in the expression, so it runs even when draining failed. Swapping
  // the operands would skip it in that case.
  ok = av_write_trailer(s.format) == 0 && ok;
  s.headerWritten = false;
  state_.reset();
  return ok;
}

}  // namespace fxhost

// What the media layer's parts share: a track's sample index, a format's codec parameters, a
// demuxer positioned by sample, and a decoder that converts frames into our pixel layouts.
#pragma once

#include "media/AVFoundation.h"
#include "media/CoreVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media_detail {

struct FormatData {
  FourCharCode subtype = 0;
  int width = 0, height = 0;
  fnd::Dictionary extensions;
  AVCodecParameters* parameters = nullptr;  // owned
  AVRational timeBase{1, 1};
  ~FormatData();
};

struct Sample {
  std::int64_t pts = 0, dts = 0, duration = 0;  // stream time base
  bool sync = false, presented = true;
};

struct TrackData {
  std::string path;
  int streamIndex = 0;
  int trackID = 0;
  AVRational timeBase{1, 1};
  std::vector<Sample> decode;               // decode order
  std::vector<std::size_t> presentation;    // decode indices of presented samples, presentation order
  fnd::Size naturalSize;
  CGAffineTransform transform;
  float frameRate = 0;
  CMTimeRange range = kCMTimeRangeInvalid;
  std::shared_ptr<FormatData> format;
  // Samples the container's index lists that the file no longer holds (a cut file).
  std::int64_t missing = 0;

  CMTime time(std::int64_t v) const { return CMTimeMake(v * timeBase.num, timeBase.den); }
  // A media time in stream units, rounded toward negative infinity.
  std::int64_t raw(CMTime t) const;
  // The same rounded toward positive infinity.
  std::int64_t rawCeil(CMTime t) const {
    const std::int64_t r = raw(t);
    return CMTIME_IS_NUMERIC(t) && CMTimeCompare(time(r), t) < 0 ? r + 1 : r;
  }
  // The presentation index of the sample shown at t (clamped into the track).
  std::size_t presentationIndexAt(std::int64_t rawTime) const;
  // Decode-index span [first, last] to hand to a decoder so that every sample presented inside
  // [start, end) comes out; false when no presented sample meets the span.
  bool decodeSpan(std::int64_t start, std::int64_t end, std::size_t* first, std::size_t* last) const;
};

fnd::Error makeError(std::int64_t code, const std::string& description);
std::string ffmpegError(int err);

// Packets of one stream, read from a sample of the index on.
class Demuxer {
 public:
  ~Demuxer();
  // Opens the file and positions it so that the next packet is sample `first` (decode order).
  bool open(const TrackData& track, std::size_t first, fnd::Error* error);
  // The next packet of the stream into pkt; false at the end of the file or on a read error.
  bool next(AVPacket* pkt, int* err);

 private:
  bool openFile(fnd::Error* error);
  const TrackData* track_ = nullptr;
  AVFormatContext* ctx_ = nullptr;
  AVPacket* pending_ = nullptr;  // the located first packet, handed out by the first next()
};

// Frames of a codec, converted into a packed 8-bit layout.
class Decoder {
 public:
  ~Decoder();
  // kVTCouldNotFindVideoDecoderErr (and the reason) when the codec cannot be decoded.
  static OSStatus make(const FormatData& format, std::unique_ptr<Decoder>* out, std::string* why = nullptr);
  bool intraOnly() const { return intraOnly_; }
  // Feeds a packet (null drains and resets) and calls onFrame for every frame that comes out;
  // answers a negative FFmpeg code when the codec refused the data.
  int decode(const AVPacket* pkt, const std::function<void(AVFrame*)>& onFrame);
  // Converts a frame into dst (format, width, height, stride); false when the layout is unknown.
  bool convert(const AVFrame* frame, OSType format, int width, int height, std::uint8_t* dst, std::size_t stride);

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  bool intraOnly_ = false;
};

// The pixel format of swscale for one of ours; AV_PIX_FMT_NONE when there is none.
AVPixelFormat avFormatFor(OSType format);

}  // namespace media_detail

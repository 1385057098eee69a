// Assets: the file demuxed once into a sample index per video track; tracks, cursors, formats.
#include "Internal.h"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

namespace media_detail {

// The description owns its codec parameters, which scanStream allocates; the free call also
// accepts a null pointer.
FormatData::~FormatData() { avcodec_parameters_free(&parameters); }

fnd::Error makeError(std::int64_t code, const std::string& description) {
  return fnd::Error::make(AVFoundationErrorDomain, code, description);
}

std::string ffmpegError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// Converts a time to ticks of the track's time base, rounding down. One thirtieth of a second on a
// 1/90000 base gives n = 90000 and d = 30, so 3000. Negative infinity goes to the low limit;
// positive infinity and other non-numeric times go to the high one. The products are taken in 128
// bits because a 64-bit value times a denominator can overflow.
std::int64_t TrackData::raw(CMTime t) const {
  if (!CMTIME_IS_NUMERIC(t)) return CMTIME_IS_NEGATIVE_INFINITY(t) ? INT64_MIN / 2 : INT64_MAX / 2;
  // t.value / t.timescale seconds in units of num/den seconds: value · den / (timescale · num).
  const __int128 n = __int128(t.value) * timeBase.den;
  const __int128 d = __int128(t.timescale) * timeBase.num;
  __int128 q = n / d;
  // Division truncates toward zero, so a negative quotient with a remainder is lowered by one: -90
  // / 600 gives 0 and becomes -1. Without this, a time just before a tick would be taken as that
  // tick.
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  // Huge finite times stop at the same limits as the infinities, so both compare alike with sample
  // timestamps.
  if (q > INT64_MAX / 2) return INT64_MAX / 2;
  if (q < INT64_MIN / 2) return INT64_MIN / 2;
  return std::int64_t(q);
}

// Binary search over the presentation order, which finishTrack must have sorted by pts. With pts
// 0, 100, 200 and t = 150, the search stops at position 2 and the answer is 1. Of samples with
// equal pts, the last is chosen.
std::size_t TrackData::presentationIndexAt(std::int64_t t) const {
  // The last presented sample starting at or before t.
  auto it = std::upper_bound(presentation.begin(), presentation.end(), t,
                             [&](std::int64_t v, std::size_t i) { return v < decode[i].pts; });
  // A time before the first sample answers the first one. An empty track also answers 0, so
  // callers check for emptiness before using the index.
  if (it == presentation.begin()) return 0;
  return std::size_t(it - presentation.begin()) - 1;
}

// Finds the run of decode indices to feed a decoder so that the samples overlapping [start, end)
// can be shown. It takes the lowest and highest decode index among them, then moves the low end
// back to a sync sample. When nothing overlaps it returns false and leaves both outputs untouched.
bool TrackData::decodeSpan(std::int64_t start, std::int64_t end, std::size_t* first, std::size_t* last) const {
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::size_t i : presentation) {
    const Sample& s = decode[i];
    // The interval is half open, and a sample without a duration counts as one tick: pts 100
    // matches start 100 but not start 101.
    if (s.pts < end && s.pts + std::max<std::int64_t>(s.duration, 1) > start) {
      lo = std::min(lo, i);
      hi = std::max(hi, i);
    }
  }
  if (lo == SIZE_MAX) return false;
  // The walk back ends at index 0 at the latest; loading an asset marks that sample as sync.
  std::size_t k = lo;
  while (k > 0 && !decode[k].sync) --k;
  // An open group: pictures after the sync sample that show before it need the previous group.
  for (std::size_t j = k + 1; j < decode.size() && j <= hi; ++j) {
    // Samples from the next sync sample on do not depend on this group's start, so they cannot
    // force an earlier one.
    if (decode[j].sync) break;
    // Example in decode order: pts 0 (sync), 3, 6 (sync), 4, 5, 9, each one tick long. Asking for
    // 6 to 10 gives lo = 2 and hi = 5. Index 3 has pts 4, before the 6 at k, so the start moves
    // back to index 0. One step back to the previous sync sample is made at most.
    if (decode[j].pts < decode[k].pts && k > 0) {
      std::size_t p = k - 1;
      while (p > 0 && !decode[p].sync) --p;
      k = p;
      break;
    }
  }
  *first = k;
  *last = hi;
  return true;
}

// Maps a pixel format code to the FFmpeg layout with the same byte order in memory; '2vuy' is Cb
// Y0 Cr Y1, hence UYVY. Codes not listed, 'r408' among them, give AV_PIX_FMT_NONE, which makes
// convert return false.
AVPixelFormat avFormatFor(OSType format) {
  switch (format) {
    case kCVPixelFormatType_32ARGB: return AV_PIX_FMT_ARGB;
    case kCVPixelFormatType_32BGRA: return AV_PIX_FMT_BGRA;
    case kCVPixelFormatType_32ABGR: return AV_PIX_FMT_ABGR;
    case kCVPixelFormatType_32RGBA: return AV_PIX_FMT_RGBA;
    case kCVPixelFormatType_422YpCbCr8: return AV_PIX_FMT_UYVY422;
    default: return AV_PIX_FMT_NONE;
  }
}

namespace {

// True when all four bytes are printable ASCII, so a numeric tag or one with a zero byte is not
// passed off as a four-character code.
bool printable(std::uint32_t tag) {
  for (int i = 0; i < 4; ++i) {
    const int c = int((tag >> (8 * i)) & 0xFF);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Container tags are stored little-endian by FFmpeg; ours are big-endian.
FourCharCode fromLittleEndianTag(std::uint32_t tag) {
  // For 'avc1' FFmpeg holds 0x31637661; reversing the bytes gives 0x61766331, the same value as
  // fourCharCode("avc1").
  return ((tag & 0xFF) << 24) | (((tag >> 8) & 0xFF) << 16) | (((tag >> 16) & 0xFF) << 8) | ((tag >> 24) & 0xFF);
}

FourCharCode codecFourCC(const AVCodecParameters* par, const AVFormatContext* ctx) {
  const bool movLike = ctx->iformat && std::string(ctx->iformat->name).find("mov") != std::string::npos;
  if (par->codec_tag && printable(par->codec_tag) && (movLike || par->codec_id == AV_CODEC_ID_NONE))
    return fromLittleEndianTag(par->codec_tag);
  const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), avformat_get_riff_video_tags(), nullptr};
  if (const unsigned tag = av_codec_get_tag(tables, par->codec_id)) return fromLittleEndianTag(tag);
  if (par->codec_tag && printable(par->codec_tag)) return fromLittleEndianTag(par->codec_tag);
  return fourCharCode("????");
}

// Fills a missing timestamp from the other one; if both are absent, both stay AV_NOPTS_VALUE. The
// sample index and Demuxer::open share this rule, so a packet carrying a timestamp compares equal
// to its index entry when read again.
void normalise(const AVPacket* pkt, std::int64_t* pts, std::int64_t* dts) {
  *pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  *dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : *pts;
}

}  // namespace

// --- demuxer -------------------------------------------------------------------------------------

Demuxer::~Demuxer() {
  av_packet_free(&pending_);
  avformat_close_input(&ctx_);
}

// Opens the track's file from the beginning, closing any earlier context first, so open() also
// uses it to rewind. It reads track_, which open() has to set beforehand.
bool Demuxer::openFile(fnd::Error* error) {
  avformat_close_input(&ctx_);
  const int err = avformat_open_input(&ctx_, track_->path.c_str(), nullptr, nullptr);
  if (err < 0) {
    fnd::setError(error, makeError(AVErrorFileFormatNotRecognized,
                                   "Cannot open \"" + track_->path + "\": " + ffmpegError(err)));
    return false;
  }
  // Packets of the other streams are dropped inside the demuxer where it can do so; next() still
  // checks the stream index.
  for (unsigned i = 0; i < ctx_->nb_streams; ++i)
    ctx_->streams[i]->discard = int(i) == track_->streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  return true;
}

// Positions the demuxer so that next() hands out decode[first]. The first attempt seeks, the
// second reads from the start of the file. The found packet is kept in pending_. Only the address
// of the track is stored, so the track must outlive the demuxer.
bool Demuxer::open(const TrackData& track, std::size_t first, fnd::Error* error) {
  track_ = &track;
  if (first >= track.decode.size()) {
    fnd::setError(error, makeError(AVErrorUnknown, "No sample to read"));
    return false;
  }
  if (!openFile(error)) return false;
  const Sample& want = track.decode[first];
  // The seek is a shortcut and its result is not relied on: the loop below recognises the sample
  // by its timestamps. Index 0 needs no seek, as the file has just been opened.
  if (first > 0) av_seek_frame(ctx_, track.streamIndex, want.dts, AVSEEK_FLAG_BACKWARD);
  pending_ = av_packet_alloc();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = 0;
    while (next(pending_, &err)) {
      std::int64_t pts, dts;
      normalise(pending_, &pts, &dts);
      // Both timestamps have to match the index entry. On success the packet stays in pending_ for
      // next() to deliver.
      if (pts == want.pts && dts == want.dts) return true;
      av_packet_unref(pending_);
      if (dts > want.dts) break;  // the seek landed after the sample: read from the start instead
    }
    // Reopening puts the second attempt at the first packet of the file, with no seek this time.
    if (attempt == 0 && !openFile(error)) return false;
  }
  // Freeing also nulls pending_, so next() cannot mistake it for a waiting packet.
  av_packet_free(&pending_);
  fnd::setError(error, makeError(AVErrorMediaChanged, "The media file \"" + track.path + "\" changed: sample " +
                                                          std::to_string(first) + " is no longer there"));
  return false;
}

// Delivers the packet open() left in pending_, then further packets of the track in file order.
// The end of the file also returns false, with AVERROR_EOF in err, so a caller has to tell it from
// a read failure.
bool Demuxer::next(AVPacket* pkt, int* err) {
  // open() passes pending_ itself as pkt while searching, hence the pointer comparison. Moving the
  // packet out leaves pending_ blank with null data, so it is delivered once.
  if (pending_ && pending_ != pkt && pending_->data) {
    av_packet_move_ref(pkt, pending_);
    return true;
  }
  while (true) {
    const int r = av_read_frame(ctx_, pkt);
    if (r < 0) {
      if (err) *err = r;
      return false;
    }
    if (pkt->stream_index == track_->streamIndex) return true;
    // The packet holds a reference to its data, which must be released before the next read
    // overwrites it.
    av_packet_unref(pkt);
  }
}

// --- decoder -------------------------------------------------------------------------------------

Decoder::~Decoder() {
  sws_freeContext(sws_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

// Builds an opened decoder from the track's codec parameters. *out is written only on success; a
// partly built decoder is released by its destructor. The results are
// kVTCouldNotFindVideoDecoderErr (-12906) when no decoder exists or it will not open, and
// kVTAllocationFailedErr (-12904) when setup fails, in which case why is left as it was.
OSStatus Decoder::make(const FormatData& format, std::unique_ptr<Decoder>* out, std::string* why) {
  const AVCodec* codec = format.parameters ? avcodec_find_decoder(format.parameters->codec_id) : nullptr;
  if (!codec) {
    if (why) *why = "no decoder for this codec";
    return -12906;
  }
  auto d = std::make_unique<Decoder>();
  d->ctx_ = avcodec_alloc_context3(codec);
  d->frame_ = av_frame_alloc();
  if (!d->ctx_ || !d->frame_ || avcodec_parameters_to_context(d->ctx_, format.parameters) < 0) return -12904;
  // Tells the decoder which unit the packet timestamps are in.
  d->ctx_->pkt_timebase = format.timeBase;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(format.parameters->codec_id);
  d->intraOnly_ = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
  // Frame threads hold frames back; intra-only frames should leave as soon as they are decoded.
  d->ctx_->thread_count = 4;
  // Threading is settled when the codec opens, so these fields have to be set before
  // avcodec_open2.
  d->ctx_->thread_type = d->intraOnly_ ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
  const int err = avcodec_open2(d->ctx_, codec, nullptr);
  if (err < 0) {
    if (why) *why = ffmpegError(err);
    return -12906;
  }
  *out = std::move(d);
  return 0;
}

// Sends one packet and passes on each frame the codec releases, which may be none or several. A
// null packet drains the frames held for reordering. onFrame gets the decoder's own frame,
// unreferenced right after the call, so a callback that keeps the picture must copy it or take a
// reference. A send error takes precedence over a receive error in the result.
int Decoder::decode(const AVPacket* pkt, const std::function<void(AVFrame*)>& onFrame) {
  int sent = avcodec_send_packet(ctx_, pkt);
  auto receive = [&] {
    while (true) {
      const int r = avcodec_receive_frame(ctx_, frame_);
      // EAGAIN means more input is needed and EOF that draining is complete; both are normal ends
      // and count as 0.
      if (r < 0) return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : r;
      onFrame(frame_);
      av_frame_unref(frame_);
    }
  };
  int received = receive();
  // The codec refused the packet because output was waiting. That output has now been taken, so
  // the packet is sent again; without the retry it would be lost.
  if (sent == AVERROR(EAGAIN)) {
    sent = avcodec_send_packet(ctx_, pkt);
    if (const int r = receive(); r < 0) received = r;
  }
  // After draining, the codec accepts no more packets until it is flushed; this lets the next
  // packet start decoding afresh.
  if (!pkt) avcodec_flush_buffers(ctx_);
  if (sent < 0 && sent != AVERROR_EOF) return sent;
  return received;
}

// Scales and converts a frame into dst, which must hold height rows of stride bytes. Returns true
// only when the scaler wrote all the rows asked for.
bool Decoder::convert(const AVFrame* frame, OSType format, int width, int height, std::uint8_t* dst, std::size_t stride) {
  const AVPixelFormat to = avFormatFor(format);
  if (to == AV_PIX_FMT_NONE || width <= 0 || height <= 0) return false;
  // The context is reused while sizes and formats stay the same and replaced otherwise. The old
  // one may be freed by the call, so the result must go back into sws_.
  sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), width, height, to,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  // As FFmpeg's own scaler filter does: the frame's matrix and range, full-range RGB out.
  const int space = frame->colorspace != AVCOL_SPC_UNSPECIFIED && frame->colorspace != AVCOL_SPC_RGB
                        ? int(frame->colorspace) : SWS_CS_DEFAULT;
  int* invTable = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(sws_, &invTable, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >= 0) {
    // The range is only ever raised to full here; for other frames the value the scaler derived
    // from the pixel format stands.
    if (frame->color_range == AVCOL_RANGE_JPEG) srcRange = 1;
    // Only the source side changes: its matrix comes from the frame, or the default if the frame
    // names none or RGB. The destination table, range and picture adjustments are passed back as
    // read.
    sws_setColorspaceDetails(sws_, sws_getCoefficients(space), srcRange, table, dstRange, brightness, contrast,
                             saturation);
  }
  // The destination formats from avFormatFor are all packed, so a single plane is enough.
  std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
  int strides[4] = {int(stride), 0, 0, 0};
  return sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, planes, strides) == height;
}

}  // namespace media_detail

using namespace media_detail;

// --- geometry and images ---------------------------------------------------------------------------

fnd::Point CGPointApplyAffineTransform(fnd::Point p, const CGAffineTransform& t) {
  // Points are row vectors: a and c feed x, b and d feed y. The quarter turn {0, 1, -1, 0, 1080,
  // 0} sends (1920, 0) to (1080, 1920).
  return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}

// Returns the upright box around the four transformed corners, so a rotated rectangle can grow.
// The quarter turn {0, 1, -1, 0, 1080, 0} turns a 1920x1080 rectangle at the origin into a
// 1080x1920 one at the origin.
fnd::Rect CGRectApplyAffineTransform(const fnd::Rect& r, const CGAffineTransform& t) {
  const fnd::Point corners[4] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.minX(), r.maxY()}, {r.maxX(), r.maxY()}};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& c : corners) {
    const fnd::Point p = CGPointApplyAffineTransform(c, t);
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  return fnd::makeRect(x0, y0, x1 - x0, y1 - y0);
}

CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
  const double det = t.a * t.d - t.b * t.c;
  // A transform that flattens the plane has no inverse and is returned unchanged.
  if (det == 0) return t;
  CGAffineTransform i{t.d / det, -t.b / det, -t.c / det, t.a / det, 0, 0};
  // The offset is chosen so that the inverse carries (tx, ty) back to the origin. For scale 2 with
  // tx = 10, i.a is 0.5 and i.tx is -5: 3 maps to 16, and 16 back to 3.
  i.tx = -(i.a * t.tx + i.c * t.ty);
  i.ty = -(i.b * t.tx + i.d * t.ty);
  return i;
}

CGImage::CGImage(std::size_t width, std::size_t height, std::size_t bytesPerRow, CGImageAlphaInfo alphaInfo,
                 std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), alphaInfo_(alphaInfo), pixels_(std::move(pixels)) {}

// --- formats ---------------------------------------------------------------------------------------

CMFormatDescription::CMFormatDescription(std::shared_ptr<const FormatData> data) : data_(std::move(data)) {}
FourCharCode CMFormatDescription::mediaSubType() const { return data_->subtype; }
std::int32_t CMFormatDescription::width() const { return data_->width; }
std::int32_t CMFormatDescription::height() const { return data_->height; }
const fnd::Dictionary& CMFormatDescription::extensions() const { return data_->extensions; }
std::string CMFormatDescription::description() const {
  char code[5] = {char(data_->subtype >> 24), char(data_->subtype >> 16), char(data_->subtype >> 8), char(data_->subtype), 0};
  return "<CMVideoFormatDescription '" + std::string(code) + "' " + std::to_string(data_->width) + "x" +
         std::to_string(data_->height) + " " + fnd::Value(data_->extensions).description() + ">";
}

// A null description and an absent key both answer an empty value.
fnd::Value CMFormatDescriptionGetExtension(const CMFormatDescriptionRef& d, const std::string& key) {
  if (!d) return {};
  auto it = d->extensions().find(key);
  return it == d->extensions().end() ? fnd::Value() : it->second;
}

// --- tracks and cursors ----------------------------------------------------------------------------

std::int32_t AVAssetTrack::trackID() const { return data_->trackID; }
fnd::Size AVAssetTrack::naturalSize() const { return data_->naturalSize; }
// Only the denominator is reported. On a time base of 1001/30000 the scale is 30000 and one tick
// lasts 1001 units of it.
CMTimeScale AVAssetTrack::naturalTimeScale() const { return data_->timeBase.den; }
CMTimeRange AVAssetTrack::timeRange() const { return data_->range; }
CGAffineTransform AVAssetTrack::preferredTransform() const { return data_->transform; }
float AVAssetTrack::nominalFrameRate() const { return data_->frameRate; }
// Counts the samples that are shown; those flagged for discard remain in decode but are left out
// here.
std::int64_t AVAssetTrack::sampleCount() const { return std::int64_t(data_->presentation.size()); }
std::vector<CMFormatDescriptionRef> AVAssetTrack::formatDescriptions() const {
  // Each call wraps the shared FormatData in a new object, so pointers from two calls differ.
  return {std::make_shared<CMFormatDescription>(data_->format)};
}
std::unique_ptr<AVSampleCursor> AVAssetTrack::makeSampleCursorWithPresentationTimeStamp(CMTime t) const {
  // A cursor always points at a sample, so an empty track has to be turned away here.
  if (data_->presentation.empty()) return nullptr;
  return std::make_unique<AVSampleCursor>(data_, data_->presentationIndexAt(data_->raw(t)));
}

// index is a position in presentation order. The accessors go through presentation[index_] to
// reach the entry in decode, and the shared pointer keeps the track alive as long as the cursor.
AVSampleCursor::AVSampleCursor(std::shared_ptr<const TrackData> track, std::size_t index)
    : track_(std::move(track)), index_(index) {}
CMTime AVSampleCursor::presentationTimeStamp() const { return track_->time(track_->decode[track_->presentation[index_]].pts); }
CMTime AVSampleCursor::decodeTimeStamp() const { return track_->time(track_->decode[track_->presentation[index_]].dts); }
CMTime AVSampleCursor::currentSampleDuration() const {
  return track_->time(track_->decode[track_->presentation[index_]].duration);
}
bool AVSampleCursor::currentSampleIsSync() const { return track_->decode[track_->presentation[index_]].sync; }
// Moves by count, stopping at either end, and returns the steps really taken. With 10 samples at
// index 7, a count of 5 moves to 9 and returns 2; a count of -20 moves to 0 and returns -7.
std::int64_t AVSampleCursor::stepInPresentationOrderByCount(std::int64_t count) {
  const std::int64_t n = std::int64_t(track_->presentation.size());
  const std::int64_t to = std::clamp<std::int64_t>(std::int64_t(index_) + count, 0, n - 1);
  const std::int64_t stepped = to - std::int64_t(index_);
  index_ = std::size_t(to);
  return stepped;
}

// --- assets ----------------------------------------------------------------------------------------

namespace {

// Collects what the stream header tells about a track. The samples are added afterwards by
// URLAssetWithURL, and finishTrack then derives order, durations and range from them.
std::shared_ptr<TrackData> scanStream(AVFormatContext* ctx, AVStream* st, const std::string& path) {
  auto t = std::make_shared<TrackData>();
  t->path = path;
  t->streamIndex = st->index;
  // A stream without an id of its own gets its index plus one, so the track ID does not become 0.
  t->trackID = st->id ? st->id : st->index + 1;
  t->timeBase = st->time_base.num > 0 && st->time_base.den > 0 ? st->time_base : AVRational{1, 90000};
  const AVCodecParameters* par = st->codecpar;
  t->naturalSize = fnd::makeSize(par->width, par->height);
  std::size_t size = 0;
  if (const auto* m = reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
      m && size >= 9 * sizeof(std::int32_t)) {
    // The matrix is three rows of three, with these entries in 16.16 fixed point: 65536 is 1.0 and
    // -65536 is -1.0. Entries 2, 5 and 8 form the projective column, which an affine transform has
    // no place for.
    t->transform = CGAffineTransformMake(m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0,
                                         m[6] / 65536.0, m[7] / 65536.0);
  }
  const AVRational fps = av_guess_frame_rate(ctx, st, nullptr);
  t->frameRate = fps.num > 0 && fps.den > 0 ? float(av_q2d(fps)) : 0.0f;

  auto format = std::make_shared<FormatData>();
  // The parameters are copied because the stream's own go away when the format context is closed
  // at the end of loading.
  format->parameters = avcodec_parameters_alloc();
  avcodec_parameters_copy(format->parameters, par);
  format->timeBase = t->timeBase;
  format->width = par->width;
  format->height = par->height;
  format->subtype = codecFourCC(par, ctx);
  // The two letters give the coded and the displayed field order. The display order, the second
  // letter, decides the detail: BT counts as top first and TB as bottom first. Progressive and
  // unknown orders are reported as one field.
  switch (par->field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_BT:
      format->extensions = fnd::dict({{kCMFormatDescriptionExtension_FieldCount, 2},
                                      {kCMFormatDescriptionExtension_FieldDetail, kCMFormatDescriptionFieldDetail_TemporalTopFirst}});
      break;
    case AV_FIELD_BB:
    case AV_FIELD_TB:
      format->extensions = fnd::dict({{kCMFormatDescriptionExtension_FieldCount, 2},
                                      {kCMFormatDescriptionExtension_FieldDetail, kCMFormatDescriptionFieldDetail_TemporalBottomFirst}});
      break;
    default: format->extensions = fnd::dict({{kCMFormatDescriptionExtension_FieldCount, 1}}); break;
  }
  t->format = format;
  return t;
}

// Derives the presentation order, missing durations and time range from decode, which must be
// complete by then.
void finishTrack(TrackData& t, AVRational fps) {
  auto& d = t.decode;
  t.presentation.clear();
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i].presented) t.presentation.push_back(i);
  // The stable sort keeps samples with equal pts in decode order.
  std::stable_sort(t.presentation.begin(), t.presentation.end(),
                   [&](std::size_t a, std::size_t b) { return d[a].pts < d[b].pts; });
  std::int64_t period = 0;
  // One frame period in ticks: at 25 frames per second on a 1/90000 base it is 3600.
  if (fps.num > 0 && fps.den > 0) period = av_rescale_q(1, av_inv_q(fps), t.timeBase);
  for (std::size_t k = 0; k < t.presentation.size(); ++k) {
    Sample& s = d[t.presentation[k]];
    if (s.duration > 0) continue;
    // A missing duration is the gap to the next sample shown. The last sample has no successor, so
    // it takes the frame period, else the duration before it, which this forward loop has already
    // filled, else one tick.
    if (k + 1 < t.presentation.size())
      s.duration = d[t.presentation[k + 1]].pts - s.pts;
    else
      s.duration = period > 0 ? period : (k > 0 ? d[t.presentation[k - 1]].duration : 1);
  }
  if (!t.presentation.empty()) {
    const Sample& first = d[t.presentation.front()];
    std::int64_t end = first.pts;
    // The latest end is not necessarily that of the last sample: pts 0 lasting 10 and pts 5
    // lasting 2 end at 10, not 7.
    for (std::size_t i : t.presentation) end = std::max(end, d[i].pts + d[i].duration);
    t.range = CMTimeRangeMake(t.time(first.pts), t.time(end - first.pts));
  } else {
    t.range = CMTimeRangeMake(kCMTimeZero, kCMTimeZero);
  }
}

}  // namespace

// Opens and probes the file, reads all its packets without decoding them, and builds one track per
// video stream. Failing to open or probe gives null and an error; a file without video gives an
// asset without tracks. The options dictionary is ignored.
std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL(const std::string& path, const fnd::Dictionary&, fnd::Error* error) {
  if (path.empty()) {
    fnd::setError(error, makeError(AVErrorFileFormatNotRecognized, "No file"));
    return nullptr;
  }
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);  // FFmpeg's notes go to stderr otherwise; failures reach callers as errors
    return true;
  }();
  (void)quiet;
  AVFormatContext* ctx = nullptr;
  int err = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    fnd::setError(error, makeError(AVErrorFileFormatNotRecognized, "Cannot open \"" + path + "\": " + ffmpegError(err)));
    return nullptr;
  }
  // Closes the file on every return from here on; the tracks keep only the path and copied data.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> guard(ctx, [](AVFormatContext* c) { avformat_close_input(&c); });
  if ((err = avformat_find_stream_info(ctx, nullptr)) < 0) {
    fnd::setError(error, makeError(AVErrorFileFailedToParse, "Cannot read \"" + path + "\": " + ffmpegError(err)));
    return nullptr;
  }
  // Indexed by stream number. Entries stay null for streams that are not indexed, which the loops
  // below test for.
  std::vector<std::shared_ptr<TrackData>> tracks(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    // Cover art is reported as a video stream too; the disposition flag keeps it from becoming a
    // track.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      tracks[i] = scanStream(ctx, st, path);
    else
      st->discard = AVDISCARD_ALL;
  }
  // Reading goes on from the packets the probe buffered, so nothing is missed.
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::int64_t> lastDts(ctx->nb_streams, AV_NOPTS_VALUE);
  // A read error ends the loop as the end of the file does, and the samples indexed so far are
  // kept.
  while (av_read_frame(ctx, pkt) >= 0) {
    auto& t = tracks[pkt->stream_index];
    if (t && (pkt->flags & AV_PKT_FLAG_CORRUPT)) {
      ++t->missing;  // cut short: it would decode to garbage
    } else if (t) {
      Sample s;
      normalise(pkt, &s.pts, &s.dts);
      if (s.pts == AV_NOPTS_VALUE) {  // no timestamp at all: follow on from the previous sample
        const std::int64_t prev = lastDts[pkt->stream_index];
        // A previous dts of 300 with a duration of 100 gives 400; an unknown duration still
        // advances by one tick. lastDts is set only along with a sample being added, so
        // decode.back() exists here.
        s.pts = s.dts = prev == AV_NOPTS_VALUE ? 0 : prev + std::max<std::int64_t>(t->decode.back().duration, 1);
      }
      lastDts[pkt->stream_index] = s.dts;
      // May be 0 when the container does not say; finishTrack fills it in.
      s.duration = pkt->duration;
      s.sync = pkt->flags & AV_PKT_FLAG_KEY;
      // Samples flagged for discard are not shown but stay in decode order, since later pictures
      // may need them as references.
      s.presented = !(pkt->flags & AV_PKT_FLAG_DISCARD);
      t->decode.push_back(s);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);

  auto asset = std::shared_ptr<AVURLAsset>(new AVURLAsset());
  asset->path_ = path;
  CMTime end = kCMTimeZero;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (!tracks[i]) continue;
    if (!tracks[i]->decode.empty()) tracks[i]->decode.front().sync = true;  // decoding starts somewhere
    const std::int64_t listed = avformat_index_get_entries_count(ctx->streams[i]);
    // If the container's index lists 100 entries and 97 were read, 3 are missing. Corrupt packets
    // are already part of that shortfall, so the larger count is taken, not the sum. Without an
    // index the difference is negative or zero and the corrupt count stands.
    tracks[i]->missing = std::max(tracks[i]->missing, listed - std::int64_t(tracks[i]->decode.size()));
    finishTrack(*tracks[i], av_guess_frame_rate(ctx, ctx->streams[i], nullptr));
    // The asset's duration is the latest track end measured from zero: a track starting at 1 s and
    // lasting 4 s gives 5 s.
    end = CMTimeMaximum(end, CMTimeRangeGetEnd(tracks[i]->range));
    asset->tracks_.push_back(std::make_shared<AVAssetTrack>(tracks[i]));
  }
  // Without video tracks the container's own duration is used, counted in microseconds: 2500000 is
  // 2.5 s.
  asset->duration_ = asset->tracks_.empty() && ctx->duration > 0 ? CMTimeMake(ctx->duration, AV_TIME_BASE) : end;
  return asset;
}

// Only video streams are indexed, so other media types answer an empty list.
std::vector<AVAssetTrackRef> AVURLAsset::tracksWithMediaType(const std::string& mediaType) const {
  return mediaType == AVMediaTypeVideo ? tracks_ : std::vector<AVAssetTrackRef>{};
}

// Sample-time mappers and the choice of reader for a media file.
#include "videoanalysis/VideoReader.h"

#include "misc/Log.h"
#include "foundation/boxed_value.h"
#include "media/AVFoundation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The time in the mapper's time scale, or false when it is not usable.
bool usableValue(CMTime time, std::int32_t timeScale, std::int64_t* value) {
  // Both scales must be positive before any conversion, and the numeric test rules out invalid,
  // indefinite and infinite times. On false, *value is left unchanged.
  if (time.timescale <= 0 || !CMTIME_IS_NUMERIC(time) || timeScale <= 0) return false;
  // Rounds to the nearest tick, halves away from zero: in a scale of 25, 1/3 s is 8.33 ticks and
  // becomes 8, and 1/50 s is 0.5 and becomes 1.
  const CMTime t = time.timescale == timeScale
                       ? time
                       : CMTimeConvertScale(time, timeScale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
  // Converting can itself give a non-numeric time, for instance on overflow, so the result is
  // tested again.
  if (!CMTIME_IS_NUMERIC(t)) return false;
  *value = t.value;
  return true;
}

// True means the coder must not be used. Encoding then returns without writing, while decoding
// throws because there is no object to deliver.
bool refuseUnkeyed(const fnd::Coder& coder) {
  if (coder.allowsKeyedCoding()) return false;
  DXLOG("keyed coding not supported");
  return true;
}

}  // namespace

fnd::Error videoReaderError(const std::string& className, std::int64_t code, const std::string& message) {
  return fnd::Error::make(className, code, message);
}

std::string videoReaderPathForURL(const std::string& fileURL) {
  static const std::string scheme = "file://";
  return fileURL.compare(0, scheme.size(), scheme) == 0 ? fileURL.substr(scheme.size()) : fileURL;
}

void ComQuenlarFxImageProperties::setProperty(const fnd::Value& value, const std::string& key) {
  if (key.empty()) {
    DXLOG("key must not be nil");
    return;
  }
  std::lock_guard<std::mutex> g(mutex_);
  if (value.isNull()) properties_.erase(key);
  else properties_[key] = value;
}

fnd::Value ComQuenlarFxImageProperties::propertyForKey(const std::string& key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? fnd::Value() : it->second;
}

// Returns a snapshot taken under the lock, so the caller can walk it while other threads go on
// setting properties.
fnd::Dictionary ComQuenlarFxImageProperties::copy() const {
  std::lock_guard<std::mutex> g(mutex_);
  return properties_;
}

void ComQuenlarFxImageProperties::assign(fnd::Dictionary properties) {
  std::lock_guard<std::mutex> g(mutex_);
  properties_ = std::move(properties);
}

// Builds a little-endian TIFF in memory: header, one directory, the bit depths, then the pixels.
// rgba must hold width * height * 4 bytes with no padding between rows. Bad dimensions or a null
// pointer give empty data, which writeAnalysisImageTIFF refuses.
fnd::Data analysisImageTIFF(int width, int height, const std::uint8_t* rgba) {
  if (width <= 0 || height <= 0 || !rgba) return {};
  fnd::Data out{'I', 'I', 42, 0};  // the header first: gcc 12 warns falsely on inserting into an empty vector
  auto u16 = [&](std::uint32_t v) { out.push_back(std::uint8_t(v)), out.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // The directory starts at 8 and takes a 2-byte count, 11 entries of 12 bytes and a 4-byte link,
  // so the bit depths sit at 8 + 2 + 132 + 4 = 146 and the pixels at 154. A 2 by 1 image makes 154
  // + 8 = 162 bytes. Adding or removing an entry means changing entries too, or these offsets
  // point to the wrong place.
  const std::uint32_t entries = 11, bitsAt = 8 + 2 + entries * 12 + 4, pixelsAt = bitsAt + 8;
  const std::uint32_t bytes = std::uint32_t(width) * std::uint32_t(height) * 4;
  out.reserve(pixelsAt + bytes);
  u32(8);
  u16(entries);
  // Entries must be added in ascending tag order, as TIFF requires.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag), u16(type), u32(count);
    // Type 3 is a 16-bit value. A single one sits in the first two bytes of the four-byte field
    // and the rest is padding. Four of them need 8 bytes and do not fit, which is why tag 258
    // carries the offset bitsAt instead.
    if (type == 3 && count == 1) u16(value), u16(0);
    else u32(value);
  };
  entry(256, 4, 1, std::uint32_t(width));   // width
  entry(257, 4, 1, std::uint32_t(height));  // length
  entry(258, 3, 4, bitsAt);                 // 8 bits per sample, four samples
  entry(259, 3, 1, 1);                      // no compression
  entry(262, 3, 1, 2);                      // RGB
  entry(273, 4, 1, pixelsAt);               // one strip
  entry(277, 3, 1, 4);                      // samples per pixel
  entry(278, 4, 1, std::uint32_t(height));  // rows per strip
  entry(279, 4, 1, bytes);                  // strip bytes
  entry(284, 3, 1, 1);                      // interleaved
  entry(338, 3, 1, 2);                      // the fourth sample is unassociated alpha
  // A link of zero ends the chain of directories. The four depths that follow must land exactly at
  // bitsAt.
  u32(0);
  for (int i = 0; i < 4; ++i) u16(8);
  out.insert(out.end(), rgba, rgba + bytes);
  return out;
}

std::string analysisImageDebugFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_STATE_HOME counts as unset. Without HOME as well, the folder is relative to the
  // working directory.
  const std::string base = state && *state ? state : std::string(home ? home : ".") + "/.local/state";
  return base + "/DorvixFx/VideoAnalysis";
}

bool writeAnalysisImageTIFF(const fnd::Data& tiff, double number) {
  if (tiff.empty()) return false;
  std::error_code ec;
  // The error code is not examined: if the folder cannot be made, opening the file fails and the
  // result is false.
  std::filesystem::create_directories(analysisImageDebugFolder(), ec);
  char name[64];
  // 1.5 becomes "/fx_1.500000.tif". Numbers that agree to six decimals share a name, and the later
  // image replaces the earlier.
  std::snprintf(name, sizeof name, "/fx_%f.tif", number);
  std::ofstream out(analysisImageDebugFolder() + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(tiff.data()), std::streamsize(tiff.size()));
  return bool(out);
}

// --- equal durations --------------------------------------------------------------------------------

std::int64_t ComQuenlarFxEqualDurSampleTimeMapper::sampleNumberAtTime(CMTime time) const {
  std::int64_t v = 0;
  // -1 marks a time that cannot be mapped. The test of frameDuration_ also prevents a division by
  // zero.
  if (frameDuration_ <= 0 || !usableValue(time, timeScale_, &v)) return -1;
  // Division drops the part of a frame already elapsed. With a duration of 1001 and a scale of
  // 30000, tick 2500 lies in sample 2, which timeAtSampleNumber places at tick 2002.
  return v / frameDuration_;
}

CMTime ComQuenlarFxEqualDurSampleTimeMapper::timeAtSampleNumber(std::int64_t n) const {
  return CMTimeMake(n * frameDuration_, timeScale_);
}

bool ComQuenlarFxEqualDurSampleTimeMapper::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const ComQuenlarFxEqualDurSampleTimeMapper*>(&other);
  // Compares the stored numbers, not the ratio: 1 at scale 25 and 2 at scale 50 describe the same
  // rate but are unequal.
  return o && o->frameDuration_ == frameDuration_ && o->timeScale_ == timeScale_;
}

std::shared_ptr<fnd::Object> ComQuenlarFxEqualDurSampleTimeMapper::copy() const {
  return std::make_shared<ComQuenlarFxEqualDurSampleTimeMapper>(frameDuration_, timeScale_);
}

void ComQuenlarFxEqualDurSampleTimeMapper::encodeWithCoder(fnd::Coder& coder) const {
  if (refuseUnkeyed(coder)) return;
  coder.encodeInt64(frameDuration_, "frameDuration");
  coder.encodeInt32(timeScale_, "timeScale");
}

void ComQuenlarFxEqualDurSampleTimeMapper::initWithCoder(fnd::Coder& coder) {
  if (refuseUnkeyed(coder)) throw fnd::ArchiveError("keyed coding not supported");
  frameDuration_ = coder.decodeInt64ForKey("frameDuration");
  timeScale_ = coder.decodeInt32ForKey("timeScale");
}

// --- variable durations -----------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxVariableDurSampleTimeMapper> ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(
    const std::vector<std::int64_t>& values, std::int32_t timeScale) {
  if (values.empty()) {
    DXLOG("sampleTimeValues count = 0");
    return nullptr;
  }
  auto m = std::make_shared<ComQuenlarFxVariableDurSampleTimeMapper>();
  m->values_ = values;
  m->timeScale_ = timeScale;
  return m;
}

// Finds the last sample that starts at or before the time. Times outside the table go to the first
// or last sample; -1 is kept for an unusable time or an empty table.
std::int64_t ComQuenlarFxVariableDurSampleTimeMapper::sampleNumberAtTime(CMTime time) const {
  std::int64_t t = 0;
  if (!usableValue(time, timeScale_, &t) || values_.empty()) return -1;
  const std::size_t n = values_.size();
  if (t <= values_[0]) return 0;
  if (t >= values_[n - 1]) return std::int64_t(n - 1);
  // Throughout the loop values_[lo] <= t, and hi is either n or a sample that starts after t. For
  // values 0, 10, 25, 40 and t = 24, mid 2 lowers hi to 2, mid 1 raises lo to 1, and the answer is
  // sample 1.
  std::size_t lo = 0, hi = n;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (t >= values_[mid]) lo = mid;
    else hi = mid;
  }
  return std::int64_t(lo);
}

CMTime ComQuenlarFxVariableDurSampleTimeMapper::timeAtSampleNumber(std::int64_t n) const {
  if (values_.empty()) return kCMTimeInvalid;
  // Numbers outside the table are pulled to its ends, so -3 gives the first time. The empty case
  // must be handled first, since clamp needs its upper bound not to be below the lower.
  const std::int64_t i = std::clamp<std::int64_t>(n, 0, std::int64_t(values_.size()) - 1);
  return CMTimeMake(values_[std::size_t(i)], timeScale_);
}

bool ComQuenlarFxVariableDurSampleTimeMapper::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const ComQuenlarFxVariableDurSampleTimeMapper*>(&other);
  return o && o->values_ == values_ && o->timeScale_ == timeScale_;
}

std::shared_ptr<fnd::Object> ComQuenlarFxVariableDurSampleTimeMapper::copy() const {
  auto m = std::make_shared<ComQuenlarFxVariableDurSampleTimeMapper>();
  m->values_ = values_;
  m->timeScale_ = timeScale_;
  return m;
}

void ComQuenlarFxVariableDurSampleTimeMapper::encodeWithCoder(fnd::Coder& coder) const {
  if (refuseUnkeyed(coder)) return;
  fnd::Array values;
  values.reserve(values_.size());
  for (std::int64_t v : values_) values.emplace_back(v);
  coder.encodeObject(fnd::Value(std::move(values)), "sampleTimeValues");
  coder.encodeInt32(timeScale_, "timeScale");
}

void ComQuenlarFxVariableDurSampleTimeMapper::initWithCoder(fnd::Coder& coder) {
  if (refuseUnkeyed(coder)) throw fnd::ArchiveError("keyed coding not supported");
  // A missing key is accepted and leaves an empty mapper, which answers -1 and kCMTimeInvalid; a
  // value of the wrong type is refused. values_ is already being refilled when an element is
  // rejected, so after an exception the object should be dropped.
  const fnd::Value values = coder.decodeObjectForKey("sampleTimeValues");
  values_.clear();
  if (const fnd::Array* a = values.array()) {
    for (const fnd::Value& v : *a) {
      if (!v.isInteger()) throw fnd::ArchiveError("sampleTimeValues holds a value that is not an integer");
      values_.push_back(v.integerValue());
    }
  } else if (!values.isNull()) {
    throw fnd::ArchiveError("sampleTimeValues is not an array");
  }
  // The search needs ascending values; an archive that breaks the order is refused.
  if (!std::is_sorted(values_.begin(), values_.end())) throw fnd::ArchiveError("sampleTimeValues not ascending");
  timeScale_ = coder.decodeInt32ForKey("timeScale");
}

FND_REGISTER_CLASS(ComQuenlarFxEqualDurSampleTimeMapper, "ComQuenlarFxEqualDurSampleTimeMapper");
FND_REGISTER_CLASS(ComQuenlarFxVariableDurSampleTimeMapper, "ComQuenlarFxVariableDurSampleTimeMapper");

// --- reader types -----------------------------------------------------------------------------------

std::string ComQuenlarFxVideoReader::titleForVideoReaderType(std::uint64_t type) {
  switch (type) {
    case kVideoReaderTypeUndefined: return "Undefined";
    case kVideoReaderTypeInternal: return "Internal";
    case kVideoReaderTypeExternalAV: return "External AV";
    case kVideoReaderTypeExternalAVIG: return "External AV IG";
    case kVideoReaderTypeUnsupported: return "Unsupported";
    default: return "";
  }
}

// Picks a reader by trying to decode an image at time zero instead of trusting the extension. The
// result is 0 for an empty URL, an asset that cannot be opened, no video track or a failed decode.
// *codec is written only in the last case, so the caller should initialise it.
std::uint64_t ComQuenlarFxVideoReader::videoReaderTypeForFileURL(const std::string& fileURL, std::uint32_t* codec) {
  if (fileURL.empty()) {
    DXLOG("fileURL = nil");
    return 0;
  }
  const std::string path = videoReaderPathForURL(fileURL);
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot counts only after the last slash: "/a.b/clip" has no extension. The list below matches
  // exact case, so "Mts" is not treated as a transport stream.
  const std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot + 1) : "";
  static const char* const kStreams[] = {"mts", "MTS", "m2t", "M2T", "m2ts", "M2TS"};
  const bool transportStream = std::any_of(std::begin(kStreams), std::end(kStreams), [&](const char* e) { return ext == e; });

  auto asset = AVURLAsset::URLAssetWithURL(path);
  if (!asset) return 0;
  const auto tracks = asset->tracksWithMediaType(AVMediaTypeVideo);
  if (tracks.empty()) return 0;
  const AVAssetTrackRef& track = tracks.front();
  auto generator = AVAssetImageGenerator::assetImageGeneratorWithAsset(asset);
  CGImageRef probe = generator ? generator->copyCGImageAtTime(kCMTimeZero, nullptr, nullptr) : nullptr;
  if (probe) {
    // The image only proves that decoding works, so it is released before the track is examined.
    probe.reset();
    const std::uint64_t candidate = transportStream ? kVideoReaderTypeExternalAVIG : kVideoReaderTypeExternalAV;
    const CGAffineTransform t = track->preferredTransform();
    if (CGAffineTransformIsIdentity(t)) return candidate;
    const fnd::Size n = track->naturalSize();
    // Applies the track's transform to its frame and takes the bounding box. A half turn keeps
    // 1920 by 1080 and is accepted; a quarter turn gives 1080 by 1920 and is unsupported, though a
    // square frame would pass.
    const fnd::Rect r = CGRectApplyAffineTransform(fnd::makeRect(0, 0, n.width, n.height), t);
    return r.width() == n.width && r.height() == n.height ? candidate : kVideoReaderTypeUnsupported;
  }
  const auto formats = track->formatDescriptions();
  if (codec && !formats.empty()) *codec = CMFormatDescriptionGetMediaSubType(formats.front());
  return 0;
}

// Returns 0 when there is no readable video format or its field count is not 2. With two fields it
// returns 2 for temporal bottom first and 1 for other details.
std::int32_t videoReaderFieldOrderForFileURL(const std::string& fileURL) {
  auto asset = AVURLAsset::URLAssetWithURL(videoReaderPathForURL(fileURL));
  const auto tracks = asset ? asset->tracksWithMediaType(AVMediaTypeVideo) : std::vector<AVAssetTrackRef>{};
  if (tracks.empty() || tracks.front()->formatDescriptions().empty()) return 0;
  const CMFormatDescriptionRef format = tracks.front()->formatDescriptions().front();
  if (CMFormatDescriptionGetExtension(format, kCMFormatDescriptionExtension_FieldCount).integerValue(1) != 2) return 0;
  const std::string detail = CMFormatDescriptionGetExtension(format, kCMFormatDescriptionExtension_FieldDetail).stringValue();
  return detail == kCMFormatDescriptionFieldDetail_TemporalBottomFirst ? 2 : 1;
}

fnd::Size videoReaderImageSize(const fnd::Value& properties) {
  auto box = properties[kVideoReaderImageSizeKey].objectAs<fnd::BoxedValue>();
  const fnd::Size s = box ? box->sizeValue() : fnd::Size{};
  // The finite test turns away NaN and infinity. One bad side discards both: 20000 by 100 yields
  // the default size, not a clamped one.
  auto ok = [](double v) { return std::isfinite(v) && v >= 0 && v <= 16384; };
  return ok(s.width) && ok(s.height) ? s : fnd::Size{};
}

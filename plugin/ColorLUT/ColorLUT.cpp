// The LUT model: identity, copies, archive and library file, plug-in info, gamma-adjusted tables and
// application through the LUT filters.
#include "colorlut/ColorLUT.h"

#include <mutex>

#include "colorlut/ColorLUTFilters.h"
#include "foundation/process.h"
#include "foundation/property_list.h"
#include "misc/Log.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

// Holds 1D and 3D colour tables of 16-byte RGBA float entries, derives an MD5 identity for them,
// moves them through keyed archives, files and plug-in dictionaries, and applies them to images. A
// table enters through an initWithLutData factory or through decoding, and both check its length
// against its size before it can be applied. applyLut then prepares a filter and, for a gamma
// other than 1, a cached table with the gamma and domain folded in. A 3D LUT can own a 1D LUT as a
// shaper that runs ahead of the cube. Table, title, domain and shaper feed the identity, so
// setDomain and setShaper recompute it.
void CLUTLog(const std::string& message, const char* function, int line) { dorvix::log(message, function, line); }
void CLUTLogCode(const std::string& message, long long code, const char* function, int line) {
  dorvix::logCode(message, code, function, line);
}

namespace {

// memcpy avoids reading the byte buffer through a misaligned or differently typed pointer. There
// is no bounds check, so callers clamp i below the entry count first.
CLUTColor entry(const fnd::Data& d, size_t i) {
  CLUTColor c;
  std::memcpy(&c, d.data() + i * 16, 16);
  return c;
}
void putEntry(fnd::Data& d, size_t i, CLUTColor c) { std::memcpy(d.data() + i * 16, &c, 16); }

// n^3 * 16 without overflow; -1 when it would not fit.
long long cubeBytes(long long n) {
  // At the upper limit 4096^3 * 16 is 2^40, which fits in a long long. An edge of 33 gives 35,937
  // * 16 = 574,992 bytes.
  if (n < 0 || n > 4096) return -1;
  return n * n * n * 16;
}

// The gamma routines use 1 / gamma as an exponent, so zero, negative, infinite and NaN values are
// refused.
bool validGamma(double g) { return std::isfinite(g) && g > 0; }

fnd::Value domainBound(const std::array<float, 3>& v) {
  return fnd::Value(fnd::Array{fnd::Value(v[0]), fnd::Value(v[1]), fnd::Value(v[2])});
}

// Three numbers, as domainBound writes them.
bool readDomainBound(const fnd::Value& v, std::array<float, 3>& out) {
  // out can be partly written when a later element fails, so callers read into a local CLUTDomain
  // and use it after both bounds have been accepted.
  const fnd::Array* a = v.array();
  if (!a || a->size() != 3) return false;
  for (size_t k = 0; k < 3; ++k) {
    // Booleans are refused by name, so true cannot pass as the bound 1.
    if (!(*a)[k].isNumber() || (*a)[k].isBool()) return false;
    out[k] = (*a)[k].floatValue();
  }
  return true;
}

// Appends the twelve raw bytes of the floats, so a hash over them depends on the exact bit
// patterns and not on a printed form.
void appendFloats(fnd::Data& d, const std::array<float, 3>& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
  d.insert(d.end(), p, p + sizeof(float) * 3);
}

}  // namespace

bool CLUTDomain::isValid() const {
  // Written as !(max > min) so that equal bounds fail too; position divides by max - min and
  // relies on that being non-zero.
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(min[size_t(k)]) || !std::isfinite(max[size_t(k)]) || !(max[size_t(k)] > min[size_t(k)])) return false;
  return true;
}

// Turns a channel value into a fractional table index. With min 0, max 2 and n = 3, v = 1 gives
// 0.5 * 2 = 1, while v = 3 gives 3 and is clamped to the last index, 2.
float CLUTDomain::position(float v, int k, int n) const {
  float p = (v - min[size_t(k)]) / (max[size_t(k)] - min[size_t(k)]) * float(n - 1);
  // NaN is the one value that differs from itself. It has to be caught before the clamp, which
  // would let it through to the callers' conversion to int.
  if (!(p == p)) return 0;
  return std::clamp(p, 0.0f, float(n - 1));
}

// Ties each class to the name that archives carry. archiveData and colorLutWithArchiveData both
// call this first, and call_once keeps repeated or concurrent calls to a single registration.
void CLUTRegisterArchiveClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    fnd::ClassRegistry::shared().registerClass<ComQuenlarColorLUT>("ComQuenlarColorLUT");
    fnd::ClassRegistry::shared().registerClass<ComQuenlarColor1DLUT>("ComQuenlarColor1DLUT");
    fnd::ClassRegistry::shared().registerClass<ComQuenlarColor3DLUT>("ComQuenlarColor3DLUT");
  });
}

// ---- base -------------------------------------------------------------------------------------------

std::string ComQuenlarColorLUT::hashFromData(const void* bytes, size_t length, const std::string& title) {
  // No bytes means no identity: the empty string returned here is what isEqual refuses to match.
  if (!bytes || length == 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest runs over the table bytes and then the title, so the same table under another title
  // gets another identifier. The && chain stops at the first step that fails, and a failed context
  // still reaches the free call, which accepts null.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, bytes, length) == 1 &&
            (title.empty() || EVP_DigestUpdate(ctx, title.data(), title.size()) == 1) && EVP_DigestFinal_ex(ctx, md, &mdLen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || mdLen != 16) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Writes the high half of each byte first: 0x3F becomes "3F". Sixteen bytes give 32 uppercase
  // digits.
  for (unsigned i = 0; i < 16; ++i) out += hex[md[i] >> 4], out += hex[md[i] & 15];
  return out;
}
std::string ComQuenlarColorLUT::hashFromData(const fnd::Data& data, const std::string& title) {
  return hashFromData(data.data(), data.size(), title);
}

// Fills the cached uuid_ on first use even though the method is const. Copies depend on this,
// because copyBaseInto leaves their uuid_ empty. A LUT without table bytes still has an empty
// identifier afterwards.
const std::string& ComQuenlarColorLUT::uuid() const {
  if (uuid_.empty()) uuid_ = hashFromData(identityBytes(), title_);
  return uuid_;
}

fnd::Data ComQuenlarColorLUT::identityBytes() const {
  fnd::Data d = lutData();
  // The domain is added just when it differs from the default, so a LUT with the default domain
  // hashes to the same value as the plain data and title do in the factories.
  if (!d.empty() && !domain_.isDefault()) appendFloats(d, domain_.min), appendFloats(d, domain_.max);
  return d;
}

bool ComQuenlarColorLUT::setDomain(const CLUTDomain& d) {
  // A refused domain leaves the current domain and identifier as they were.
  if (!d.isValid()) {
    CLUT_FAIL("Invalid input domain");
    return false;
  }
  domain_ = d;
  // The domain is part of identityBytes, so a cached identifier would still describe the old one.
  uuid_ = hashFromData(identityBytes(), title_);
  return true;
}

void ComQuenlarColorLUT::encodeDomain(fnd::Coder& coder) const {
  // A default domain writes no keys, and decodeDomain takes the absence of both keys as nothing to
  // read.
  if (domain_.isDefault()) return;
  coder.encodeObject(domainBound(domain_.min), "domainMin");
  coder.encodeObject(domainBound(domain_.max), "domainMax");
}

void ComQuenlarColorLUT::decodeDomain(fnd::Coder& coder) {
  // One key is enough to go on, and from there both bounds must be readable and form a valid
  // domain, or the whole decode is abandoned by the throw.
  if (!coder.containsValueForKey("domainMin") && !coder.containsValueForKey("domainMax")) return;
  CLUTDomain d;
  if (!readDomainBound(coder.decodeObjectForKey("domainMin"), d.min) ||
      !readDomainBound(coder.decodeObjectForKey("domainMax"), d.max) || !d.isValid())
    throw fnd::ArchiveError("LUT input domain is not valid");
  domain_ = d;
}

const fnd::Data& ComQuenlarColorLUT::lutData() const {
  // Static because the method returns a reference, which must outlive the call.
  static const fnd::Data none;
  return none;
}

bool ComQuenlarColorLUT::isEqual(const fnd::Object& other) const {
  auto* o = dynamic_cast<const ComQuenlarColorLUT*>(&other);
  // Equality is by identifier, so table, title, domain and shaper count while comment and version
  // do not. Two empty identifiers do not match, so a LUT without a table is not equal even to
  // itself.
  return o && !o->uuid().empty() && o->uuid() == uuid();
}

// Carries just the fields of the base class; the subclass copy methods add size, table and shaper
// themselves.
void ComQuenlarColorLUT::copyBaseInto(ComQuenlarColorLUT& c) const {
  c.title_ = title_, c.comment_ = comment_, c.version_ = version_;  // the copy makes its own identifier
  c.domain_ = domain_;
}

std::shared_ptr<fnd::Object> ComQuenlarColorLUT::copy() const {
  auto c = std::make_shared<ComQuenlarColorLUT>();
  copyBaseInto(*c);
  return c;
}

std::optional<fnd::Data> ComQuenlarColorLUT::archiveData() const {
  CLUTRegisterArchiveClasses();
  // shared_from_this needs the LUT to be owned by a shared_ptr already and throws otherwise. The
  // const is cast away because the archiver's root value is built from a pointer to a non-const
  // Object.
  auto self = std::const_pointer_cast<ComQuenlarColorLUT>(std::static_pointer_cast<const ComQuenlarColorLUT>(shared_from_this()));
  fnd::Error err;
  auto d = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::static_pointer_cast<fnd::Object>(self)), &err);
  if (!d) CLUT_FAIL("Couldn't archive LUT: " + err.localizedDescription());
  return d;
}

std::optional<fnd::Error> ComQuenlarColorLUT::saveToFilePath(const std::string& path) const {
  if (path.empty()) {
    CLUT_FAIL("filePath = nil");
    return std::nullopt;
  }
  std::filesystem::path p(path);
  // The last extension is replaced, or added if there is none: "look.cube" and "look" both become
  // "look.clf".
  p.replace_extension("clf");
  auto data = archiveData();
  if (!data) return fnd::Error::make("ComQuenlarColorLUT", 1, "The LUT could not be archived.");
  fnd::Error err;
  if (!fnd::writeFileAtomically(p.string(), *data, &err)) return err;
  return std::nullopt;
}

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUT::colorLutWithArchiveData(const fnd::Data& data) {
  CLUTRegisterArchiveClasses();
  fnd::Error err;
  // The base class is registered but left out of this list, because a bare base object has no
  // table to apply.
  fnd::Value v = fnd::KeyedUnarchiver::unarchivedObjectOfClasses({"ComQuenlarColor1DLUT", "ComQuenlarColor3DLUT"}, data, &err);
  auto lut = v.objectAs<ComQuenlarColorLUT>();
  // A null result is logged just when the unarchiver filled in an error domain.
  if (!lut && !err.domain().empty()) CLUT_FAIL("Not a LUT archive: " + err.localizedDescription());
  return lut;
}

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUT::colorLutWithURL(const std::string& path, int* error) {
  if (path.empty()) {
    CLUT_FAIL("url = nil");
    if (error) *error = 1;
    return nullptr;
  }
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  // Callers see it as code 2, while code 1 stands for an empty path.
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (error) *error = 2;
    return nullptr;
  }
  // The largest cube a library file can hold is 256^3 entries of 16 bytes; a file far beyond that
  // is not read into memory.
  if (std::filesystem::file_size(path, ec) > (std::uintmax_t(1) << 29) || ec) {
    // The cut-off of 2^29 bytes is twice the 2^28 bytes of a 256^3 cube, which leaves room for
    // what the archive adds. A failed size query sets ec and ends here too.
    CLUT_FAIL("LUT file too large: " + path);
    return nullptr;
  }
  fnd::Error err;
  auto data = fnd::readPropertyListData(path, &err);
  if (!data) {
    CLUT_FAIL("Can't read LUT file: " + err.localizedDescription());
    return nullptr;
  }
  return colorLutWithArchiveData(*data);
}

// Writes the keys that colorLUTWithPluginInfo reads back. lutType picks the 1D or the 3D pair, and
// the domain keys appear just for a domain that is not the default.
fnd::Dictionary ComQuenlarColorLUT::pluginInfo() const {
  fnd::Dictionary d{{"version", fnd::Value(2)}, {"title", fnd::Value(title_)}};
  if (lutType() == 1) d["1DSize"] = lutSize(), d["1DData"] = fnd::Value(lutData());
  if (lutType() == 2) d["3DSize"] = lutSize(), d["3DData"] = fnd::Value(lutData());
  if (!domain_.isDefault()) d["domainMin"] = domainBound(domain_.min), d["domainMax"] = domainBound(domain_.max);
  if (auto* cube = dynamic_cast<const ComQuenlarColor3DLUT*>(this); cube && cube->shaper())
    d["shaper"] = fnd::Value(cube->shaper()->pluginInfo());
  return d;
}

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUT::colorLUTWithPluginInfo(const fnd::Dictionary& info) {
  // A missing key reads as the null value, so the title falls back to empty and the sizes to 0
  // without a separate test at each use.
  auto get = [&](const char* k) -> const fnd::Value& {
    auto it = info.find(k);
    return it == info.end() ? fnd::Value::null() : it->second;
  };
  std::string title = get("title").stringValue("");
  long long n1 = get("1DSize").integerValue(0), n3 = get("3DSize").integerValue(0);
  std::shared_ptr<ComQuenlarColorLUT> lut;
  // If both sizes are present the 1D table wins and the cube keys are not looked at.
  if (n1 >= 1) {
    const fnd::Data* d = get("1DData").data();
    // The range test has to come before the narrowing to int: 4,294,967,297 would otherwise turn
    // into 1.
    if (!d || n1 > INT32_MAX) return nullptr;
    lut = ComQuenlarColor1DLUT::initWithLutData(*d, int(n1), title);
  } else if (n3 >= 1) {
    const fnd::Data* d = get("3DData").data();
    if (!d || n3 > INT32_MAX) return nullptr;
    auto cube = ComQuenlarColor3DLUT::initWithLutData(*d, int(n3), title);
    if (cube && get("shaper").dictionary()) {
      // The shaper is a nested dictionary in this same format, so the recursion restores its
      // domain as well. If it turns out not to be a 1D LUT, the whole LUT is refused rather than
      // loaded without its shaper.
      auto shaper = std::dynamic_pointer_cast<ComQuenlarColor1DLUT>(colorLUTWithPluginInfo(*get("shaper").dictionary()));
      if (!shaper) return nullptr;
      cube->setShaper(shaper);
    }
    lut = cube;
  }
  // Runs after setShaper, so the identifier that setDomain computes covers the shaper too.
  if (lut && (info.count("domainMin") || info.count("domainMax"))) {
    CLUTDomain d;
    if (!readDomainBound(get("domainMin"), d.min) || !readDomainBound(get("domainMax"), d.max) || !lut->setDomain(d))
      return nullptr;
  }
  return lut;
}

// The base class has no table, so it logs and hands the image back unchanged; the 1D and 3D
// classes override it.
CIImageRef ComQuenlarColorLUT::applyLut(const CIImageRef& image, const CIDictionary&) {
  CLUT_FAIL("overwrite");
  return image;
}

void ComQuenlarColorLUT::encodeWithCoder(fnd::Coder& coder) const {
  if (!coder.allowsKeyedCoding()) {
    CLUT_FAIL("No keyed coding supported");
    return;
  }
  // uuid_ is written as it stands, without computing it. A LUT archived before its identifier was
  // needed is read back with an empty one, which uuid() then fills.
  if (!uuid_.empty()) coder.encodeObject(fnd::Value(uuid_), "uuid");
  if (!title_.empty()) coder.encodeObject(fnd::Value(title_), "title");
  if (comment_) coder.encodeObject(fnd::Value(*comment_), "comment");
  coder.encodeInt32(version_, "version");
  encodeDomain(coder);
}

void ComQuenlarColorLUT::initWithCoder(fnd::Coder& coder) {
  if (!coder.allowsKeyedCoding()) {
    CLUT_FAIL("No keyed coding supported");
    // Decoding throws where encoding just logs and returns, so that a LUT with unread fields is
    // not taken for a loaded one.
    throw fnd::ArchiveError("No keyed coding supported");
  }
  uuid_ = coder.decodeObjectForKey("uuid").stringValue("");
  title_ = coder.decodeObjectForKey("title").stringValue("");
  fnd::Value c = coder.decodeObjectForKey("comment");
  if (c.isString()) comment_ = *c.string();
  version_ = coder.decodeInt32ForKey("version");
  decodeDomain(coder);
}

// ---- 1D ---------------------------------------------------------------------------------------------

CLUTColor ComQuenlarColor1DLUT::mixColor(CLUTColor a, CLUTColor b, double m) {
  // Linear blend of all four channels, worked in double and then narrowed: 0.2 and 0.6 at m = 0.25
  // give 0.15 + 0.15 = 0.3. m = 0 returns a and m = 1 returns b.
  return {float(a.r * (1 - m) + b.r * m), float(a.g * (1 - m) + b.g * m), float(a.b * (1 - m) + b.b * m), float(a.a * (1 - m) + b.a * m)};
}

std::shared_ptr<ComQuenlarColor1DLUT> ComQuenlarColor1DLUT::initWithLutData(const fnd::Data& data, int n, const std::string& title) {
  if (n == 0) {
    CLUT_FAIL("No 1d lut");
    return nullptr;
  }
  // A float holds every integer exactly up to 2^24, and the resampling below works with float(n -
  // 1).
  if (n < 0 || n > (1 << 24)) {
    CLUT_FAIL_CODE("Unsupported 1d lut size", n);
    return nullptr;
  }
  auto lut = std::make_shared<ComQuenlarColor1DLUT>();
  lut->version_ = 1;
  lut->title_ = title;
  // The identifier is taken from the data as supplied, before any resampling to kMaxEntries.
  lut->uuid_ = hashFromData(data, title);
  // Checked before an entry is read, since entry does no bounds check. The half-filled object is
  // released on return.
  if (data.size() != size_t(n) * 16) {
    CLUTLog("Expected data length: " + std::to_string(size_t(n) * 16) + ", actual data length: " + std::to_string(data.size()),
            __func__, __LINE__);
    return nullptr;
  }
  if (n <= kMaxEntries) {
    *lut->data_ = data;
    lut->size_ = n;
    return lut;
  }
  fnd::Data out(size_t(kMaxEntries) * 16);
  for (int i = 0; i < kMaxEntries; ++i) {
    // Longer tables are resampled so that the ends stay in place: i = 0 reads position 0 and i =
    // kMaxEntries - 1 reads position n - 1, with linear steps between.
    float x = float(i) * float(n - 1) / float(kMaxEntries - 1);
    int fl = int(std::floor(x));
    // At the last position fl + 1 would be n, one past the table, so both neighbours are held at n
    // - 1.
    int lo = std::min(fl, n - 1), hi = std::min(fl + 1, n - 1);
    float f = x - float(fl);
    CLUTColor a = entry(data, size_t(lo)), b = entry(data, size_t(hi));
    putEntry(out, size_t(i), {a.r * (1 - f) + b.r * f, a.g * (1 - f) + b.g * f, a.b * (1 - f) + b.b * f, a.a * (1 - f) + b.a * f});
  }
  *lut->data_ = std::move(out);
  lut->size_ = kMaxEntries;
  return lut;
}

std::optional<fnd::Data> ComQuenlarColor1DLUT::gammaAdjustedLUTData(const fnd::Data& src, int S, int D, double gamma) {
  return gammaAdjustedLUTData(src, S, D, gamma, CLUTDomain{});
}

std::optional<fnd::Data> ComQuenlarColor1DLUT::gammaAdjustedLUTData(const fnd::Data& src, int S, int D, double gamma,
                                                                    const CLUTDomain& domain) {
  // The step divides by D - 1, so a one-entry result is not possible; initFilter therefore fails
  // for a one-entry table at a gamma other than 1.
  if (D < 2 || D > kMaxEntries) {
    CLUT_FAIL_CODE("Unsupported dst lut size", D);
    return std::nullopt;
  }
  if (S < 1 || src.size() != size_t(S) * 16) {
    CLUT_FAIL_CODE("Unexpected data length", src.size());
    return std::nullopt;
  }
  if (!validGamma(gamma)) {
    CLUT_FAIL("Unsupported gamma");
    return std::nullopt;
  }
  fnd::Data out(size_t(D) * 16);
  const float step = 1.0f / float(D - 1);
  const bool plain = domain.isDefault();
  for (int i = 0; i < D; ++i) {
    // Output i stands for a gamma-encoded input: decode it with 1 / gamma, look it up, encode the
    // result again. With gamma 2, S = D = 3 and the table 0, 0.5, 1, index 1 gives 0.7071,
    // position 1.414, a mix of 0.7071, and squared 0.5, so an identity table stays an identity.
    double v = std::pow(double(float(i) * step), 1.0 / gamma);
    if (plain) {
      double x = v * (S - 1);
      int fl = int(std::floor(x));
      // The upper neighbour is held at S - 1, since v = 1 lands on the last entry and has none
      // above it.
      int lo = std::max(fl, 0), hi = std::min(fl + 1, S - 1);
      lo = std::min(lo, S - 1);
      double f = x - std::floor(x);
      CLUTColor c = mixColor(entry(src, size_t(lo)), entry(src, size_t(hi)), f);
      putEntry(out, size_t(i), {float(std::pow(c.r, gamma)), float(std::pow(c.g, gamma)), float(std::pow(c.b, gamma)), 1.0f});
      continue;
    }
    // Each channel has its own position in the table under a domain.
    float o[3];
    for (int k = 0; k < 3; ++k) {
      // position already clamps to 0..S - 1 and removes NaN, so lo needs no clamp and just hi can
      // run over the end.
      float x = domain.position(float(v), k, S);
      int lo = int(std::floor(x)), hi = std::min(lo + 1, S - 1);
      const float* a = reinterpret_cast<const float*>(src.data() + size_t(lo) * 16);
      const float* b = reinterpret_cast<const float*>(src.data() + size_t(hi) * 16);
      double f = x - float(lo);
      o[k] = float(std::pow(a[k] * (1 - f) + b[k] * f, gamma));
    }
    // Alpha is a constant 1 because lut1DKernel takes alpha from the source pixel and ignores the
    // table's.
    putEntry(out, size_t(i), {o[0], o[1], o[2], 1.0f});
  }
  return out;
}

// Evaluates one channel of the table on the CPU, with the LUT's own domain and the kernel's linear
// interpolation. gammaAdjustedChain uses it to run the shaper. It needs a loaded table, since an
// index is read without further checks.
float ComQuenlarColor1DLUT::valueAt(float v, int k) const {
  float x = domain_.position(v, k, size_);
  int lo = int(std::floor(x)), hi = std::min(lo + 1, size_ - 1);
  const float* a = reinterpret_cast<const float*>(data_->data() + size_t(lo) * 16);
  const float* b = reinterpret_cast<const float*>(data_->data() + size_t(hi) * 16);
  return a[k] + (b[k] - a[k]) * (x - float(lo));
}

// The bytes are copied into the new object's own buffer. The filter, table image and gamma table
// are left behind, and the copy builds its own on first use.
std::shared_ptr<fnd::Object> ComQuenlarColor1DLUT::copy() const {
  auto c = std::make_shared<ComQuenlarColor1DLUT>();
  copyBaseInto(*c);
  c->size_ = size_;
  *c->data_ = *data_;
  return c;
}

void ComQuenlarColor1DLUT::encodeWithCoder(fnd::Coder& coder) const {
  if (!coder.allowsKeyedCoding()) {
    CLUT_FAIL("No keyed coding supported");
    return;
  }
  ComQuenlarColorLUT::encodeWithCoder(coder);
  coder.encodeInt32(size_, "lut1DSize");
  if (!data_->empty()) coder.encodeObject(fnd::Value(*data_), "lut1DData");
}

void ComQuenlarColor1DLUT::initWithCoder(fnd::Coder& coder) {
  ComQuenlarColorLUT::initWithCoder(coder);
  size_ = coder.decodeInt32ForKey("lut1DSize");
  fnd::Value d = coder.decodeObjectForKey("lut1DData");
  if (d.isData()) *data_ = *d.data();
  // A table whose length disagrees with its size would be read past its end when applied.
  if (size_ < 1 || size_ > kMaxEntries || data_->size() != size_t(size_) * 16)
    throw fnd::ArchiveError("1D LUT size " + std::to_string(size_) + " does not match its table");
}

// Builds the table image that applyLut samples: size_ pixels wide and one high, taken from the raw
// table at gamma 1 and from the adjusted one otherwise.
bool ComQuenlarColor1DLUT::initFilter(const CGColorSpaceRef& space, double gamma) {
  if (!filter_) filter_ = std::make_shared<ComQuenlarCILut1DFilter>();
  if (data_->empty()) {
    CLUT_FAIL("_lut1DData = nil");
    return false;
  }
  if (size_ == 0) {
    CLUT_FAIL("_lut1DSize = 0");
    return false;
  }
  if (!space) {
    CLUT_FAIL("colorSpace = nil");
    return false;
  }
  const fnd::Data* table = data_.get();
  if (gamma == 1) {
    // An empty adjusted_ is how applyLut recognises a table image built for gamma 1, so it must be
    // cleared here.
    adjusted_.reset();
  } else {
    // The adjusted values do not depend on the colour space, so a change of space alone rebuilds
    // the image but reuses this table.
    if (!adjusted_ || adjustedGamma_ != gamma) {
      auto a = gammaAdjustedLUTData(*data_, size_, size_, gamma, domain_);
      if (!a) {
        // No table for this gamma: applying the old one would give a wrong image.
        tableImage_.reset();
        return false;
      }
      adjusted_ = std::move(a);
      adjustedGamma_ = gamma;
    }
    table = &*adjusted_;
  }
  tableImage_ = CIImage::imageWithBitmapData(table->data(), table->size(), size_t(size_) * 16, {double(size_), 1}, kCIFormatRGBAf, space);
  // Remembered so that applyLut can tell whether the image still fits the requested space.
  tableSpace_ = space;
  tableBuilt_ = true;
  return true;
}

CIImageRef ComQuenlarColor1DLUT::applyLut(const CIImageRef& image, const CIDictionary& options) {
  CIKernelRef kernel = CLUTLut1DKernel();
  CGColorSpaceRef space = options("colorSpace").colorSpace();
  double gamma = options("gamma").number(1.0);
  if (!space) {
    CLUT_FAIL("colorSpace = nil");
    return nullptr;
  }
  if (!kernel) {
    CLUT_FAIL("No 1D lut kernel");
    return nullptr;
  }
  if (!validGamma(gamma)) {
    CLUT_FAIL("Unsupported gamma");
    return nullptr;
  }
  bool sameSpace = tableImage_ && tableSpace_ == space;
  // At gamma 1 the raw table must be in use, which shows as no adjusted table; at another gamma
  // the adjusted table must have been made for exactly that value.
  bool sameGamma = gamma == 1 ? !adjusted_ : (adjusted_ && adjustedGamma_ == gamma);
  if (!filter_ || !sameSpace || !sameGamma) {
    initFilter(space, gamma);  // on a refusal the previous table image stays
  }
  if (!tableImage_) {
    CLUT_FAIL("No 1D lut image");
    return nullptr;
  }
  if (!image) return nullptr;
  // Nearest sampling on both inputs, because the kernel blends neighbouring entries itself. The
  // source reads as black outside its extent, while the table repeats its end entries.
  CIDictionary nearBlack{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}, {kCISamplerWrapMode, CIValue(kCISamplerWrapBlack)},
                         {kCISamplerColorSpace, CIValue(space)}};
  CIDictionary nearClamp{{kCISamplerFilterMode, CIValue(kCISamplerFilterNearest)}, {kCISamplerWrapMode, CIValue(kCISamplerWrapClamp)},
                         {kCISamplerColorSpace, CIValue(space)}};
  kernel->setROISelector("regionOf:destRect:userInfo:");
  // The gamma-adjusted table already holds the domain.
  CLUTDomain d = adjusted_ ? CLUTDomain{} : domain_;
  // The argument order is the parameter order of lut1DKernel: source, table, entry count, low and
  // high bound. The table's extent goes along as user info because regionOf returns it as the area
  // needed from the table.
  return filter_->apply(kernel,
                        {CISampler::samplerWithImage(image, nearBlack), CISampler::samplerWithImage(tableImage_, nearClamp), size_,
                         CIVector(d.min[0], d.min[1], d.min[2]), CIVector(d.max[0], d.max[1], d.max[2])},
                        {{kCIApplyOptionExtent, CIValue(image->extent())},
                         {kCIApplyOptionUserInfo, CIValue(tableImage_->extent())},
                         {kCIApplyOptionColorSpace, CIValue(space)}});
}

// ---- 3D ---------------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarColor3DLUT> ComQuenlarColor3DLUT::initWithLutData(const fnd::Data& data, int n, const std::string& title) {
  if (n == 0) {
    CLUT_FAIL("lut3DSize = 0");
    return nullptr;
  }
  if (data.empty()) {
    CLUT_FAIL("lut3DData = nil");
    return nullptr;
  }
  // The range test on n comes first, so cubeBytes gets an edge it can handle and its -1 is not
  // compared as a length.
  if (n < 0 || n > kMaxEdge || data.size() != size_t(cubeBytes(n))) {
    CLUTLog("Expected data length: " + std::to_string(cubeBytes(std::clamp(n, 0, kMaxEdge))) +
                ", actual data length: " + std::to_string(data.size()) + " (edge " + std::to_string(n) + ")",
            __func__, __LINE__);
    return nullptr;
  }
  auto lut = std::make_shared<ComQuenlarColor3DLUT>();
  lut->version_ = 1;
  lut->size_ = n;
  lut->title_ = title;
  lut->uuid_ = hashFromData(data, title);
  *lut->data_ = data;
  return lut;
}

std::optional<fnd::Data> ComQuenlarColor3DLUT::gammaAdjustedLUTData(const fnd::Data& src, int S, int D, double gamma) {
  if (S < 1 || S > kMaxEdge || src.size() != size_t(cubeBytes(S))) {
    CLUT_FAIL_CODE("Unexpected data length", src.size());
    return std::nullopt;
  }
  // The step divides by D - 1, so the target edge must be at least 2.
  if (D < 2 || D > kMaxEdge) {
    CLUT_FAIL_CODE("Couldn't alloc memory", cubeBytes(std::max(D, 0)));
    return std::nullopt;
  }
  if (!validGamma(gamma)) {
    CLUT_FAIL("Unsupported gamma");
    return std::nullopt;
  }
  fnd::Data out(size_t(cubeBytes(D)));
  const double step = 1.0 / (D - 1);
  const float e = float(1.0 / gamma), gf = float(gamma);
  auto at = [&](int r, int g, int b) {
    r = std::clamp(r, 0, S - 1), g = std::clamp(g, 0, S - 1), b = std::clamp(b, 0, S - 1);
    // Red runs fastest, then green, then blue. With S = 33, the entry r = 1, g = 2, b = 3 is at 3
    // * 1089 + 2 * 33 + 1 = 3334.
    return entry(src, size_t(b) * S * S + size_t(g) * S + size_t(r));
  };
  std::vector<int> lo(static_cast<size_t>(D));
  std::vector<float> fr(static_cast<size_t>(D));
  for (int k = 0; k < D; ++k) {
    // The three axes share one set of positions, so the powers are computed D times and not D^3
    // times. With gamma 2, an input of 0.25 becomes 0.5, and in a 33-entry edge that is position
    // 16 with fraction 0.
    float p = std::pow(float(k * step), e) * float(S - 1);
    lo[size_t(k)] = int(std::floor(p));
    fr[size_t(k)] = p - std::floor(p);
  }
  for (int b = 0; b < D; ++b)
    for (int g = 0; g < D; ++g)
      for (int r = 0; r < D; ++r) {
        int r0 = lo[size_t(r)], g0 = lo[size_t(g)], b0 = lo[size_t(b)];
        float fr_ = fr[size_t(r)], fg = fr[size_t(g)], fb = fr[size_t(b)];
        // Trilinear blend: four mixes along red, then two along green, then one along blue. In the
        // names the first digit is the green neighbour and the second the blue one.
        CLUTColor c00 = mixColor(at(r0, g0, b0), at(r0 + 1, g0, b0), fr_);
        CLUTColor c10 = mixColor(at(r0, g0 + 1, b0), at(r0 + 1, g0 + 1, b0), fr_);
        CLUTColor c01 = mixColor(at(r0, g0, b0 + 1), at(r0 + 1, g0, b0 + 1), fr_);
        CLUTColor c11 = mixColor(at(r0, g0 + 1, b0 + 1), at(r0 + 1, g0 + 1, b0 + 1), fr_);
        CLUTColor c0 = mixColor(c00, c10, fg), c1 = mixColor(c01, c11, fg);
        CLUTColor c = mixColor(c0, c1, fb);
        putEntry(out, size_t(b) * D * D + size_t(g) * D + size_t(r), {std::pow(c.r, gf), std::pow(c.g, gf), std::pow(c.b, gf), 1.0f});
      }
  return out;
}

std::shared_ptr<fnd::Object> ComQuenlarColor3DLUT::copy() const {
  auto c = std::make_shared<ComQuenlarColor3DLUT>();
  copyBaseInto(*c);
  c->size_ = size_;
  *c->data_ = *data_;
  // The shaper is copied as well, so changing the domain of one LUT's shaper does not alter the
  // other LUT.
  if (shaper_) c->shaper_ = std::static_pointer_cast<ComQuenlarColor1DLUT>(shaper_->copy());
  return c;
}

void ComQuenlarColor3DLUT::setShaper(std::shared_ptr<ComQuenlarColor1DLUT> shaper) {
  shaper_ = std::move(shaper);
  // A gamma table made by gammaAdjustedChain has the old shaper worked into it and would give
  // wrong colours if kept. A null shaper takes the same path and removes the current one.
  adjusted_.reset();
  uuid_ = hashFromData(identityBytes(), title_);
}

fnd::Data ComQuenlarColor3DLUT::identityBytes() const {
  fnd::Data d = ComQuenlarColorLUT::identityBytes();
  if (shaper_ && !d.empty()) {
    fnd::Data s = shaper_->lutData();
    d.insert(d.end(), s.begin(), s.end());
    // The shaper's bounds are added even when they are the default, unlike the cube's own domain
    // in the base method.
    appendFloats(d, shaper_->domain().min), appendFloats(d, shaper_->domain().max);
  }
  return d;
}

// Works the whole chain into one cube of edge kGammaEdge: gamma decode, shaper, domain, cube
// lookup, gamma encode. The result takes inputs from 0 to 1, so applyLut sets the filter's range
// to that and does not run the shaper separately.
std::optional<fnd::Data> ComQuenlarColor3DLUT::gammaAdjustedChain(double gamma) const {
  const int S = size_, D = kGammaEdge;
  if (S < 1 || data_->size() != size_t(cubeBytes(S)) || !validGamma(gamma)) return std::nullopt;
  fnd::Data out(size_t(cubeBytes(D)));
  const double step = 1.0 / (D - 1);
  const float e = float(1.0 / gamma), gf = float(gamma);
  // Per output index and channel: the cube position after the shaper and the domain.
  std::vector<float> pos[3];
  for (int k = 0; k < 3; ++k) {
    pos[k].resize(size_t(D));
    for (int i = 0; i < D; ++i) {
      float v = std::pow(float(i * step), e);
      if (shaper_) v = shaper_->valueAt(v, k);
      // Shaper and domain can differ by channel, hence three position lists. With a domain of 0 to
      // 2 and S = 33, a value of 1 lands on 0.5 * 32 = 16, the middle of the cube.
      pos[k][size_t(i)] = domain_.position(v, k, S);
    }
  }
  auto at = [&](int r, int g, int b) {
    // The positions are already clamped to 0..S - 1, so just the + 1 neighbours can pass the end
    // and no lower clamp is needed.
    r = std::min(r, S - 1), g = std::min(g, S - 1), b = std::min(b, S - 1);
    return entry(*data_, size_t(b) * S * S + size_t(g) * S + size_t(r));
  };
  for (int b = 0; b < D; ++b)
    for (int g = 0; g < D; ++g)
      for (int r = 0; r < D; ++r) {
        float pr = pos[0][size_t(r)], pg = pos[1][size_t(g)], pb = pos[2][size_t(b)];
        // Truncation equals floor here because the positions are not negative.
        int r0 = int(pr), g0 = int(pg), b0 = int(pb);
        float fr_ = pr - float(r0), fg = pg - float(g0), fb = pb - float(b0);
        CLUTColor c00 = mixColor(at(r0, g0, b0), at(r0 + 1, g0, b0), fr_);
        CLUTColor c10 = mixColor(at(r0, g0 + 1, b0), at(r0 + 1, g0 + 1, b0), fr_);
        CLUTColor c01 = mixColor(at(r0, g0, b0 + 1), at(r0 + 1, g0, b0 + 1), fr_);
        CLUTColor c11 = mixColor(at(r0, g0 + 1, b0 + 1), at(r0 + 1, g0 + 1, b0 + 1), fr_);
        CLUTColor c = mixColor(mixColor(c00, c10, fg), mixColor(c01, c11, fg), fb);
        putEntry(out, size_t(b) * D * D + size_t(g) * D + size_t(r), {std::pow(c.r, gf), std::pow(c.g, gf), std::pow(c.b, gf), 1.0f});
      }
  return out;
}

void ComQuenlarColor3DLUT::encodeWithCoder(fnd::Coder& coder) const {
  if (!coder.allowsKeyedCoding()) {
    CLUT_FAIL("No keyed coding supported");
    return;
  }
  ComQuenlarColorLUT::encodeWithCoder(coder);
  coder.encodeInt32(size_, "lut3DSize");
  if (!data_->empty()) coder.encodeObject(fnd::Value(*data_), "lut3DData");
  if (shaper_) coder.encodeObject(fnd::Value(shaper_), "shaper");
}

void ComQuenlarColor3DLUT::initWithCoder(fnd::Coder& coder) {
  ComQuenlarColorLUT::initWithCoder(coder);
  size_ = coder.decodeInt32ForKey("lut3DSize");
  fnd::Value d = coder.decodeObjectForKey("lut3DData");
  if (d.isData()) *data_ = *d.data();
  // Size and table come from separate archive keys, so they are checked against each other before
  // a lookup trusts the size.
  if (size_ < 1 || size_ > kMaxEdge || data_->size() != size_t(cubeBytes(size_)))
    throw fnd::ArchiveError("3D LUT size " + std::to_string(size_) + " does not match its cube");
  if (coder.containsValueForKey("shaper")) {
    shaper_ = coder.decodeObjectForKey("shaper").objectAs<ComQuenlarColor1DLUT>();
    // A missing key means a cube without a shaper, but a key holding something else rejects the
    // archive, because the cube alone would give different colours.
    if (!shaper_) throw fnd::ArchiveError("3D LUT shaper is not a 1D LUT");
  }
}

bool ComQuenlarColor3DLUT::initFilter() {
  if (filter_) return true;
  filter_ = ComQuenlarBCGRColorFilter::create();
  if (!filter_) return false;
  filter_->setDefaults();
  if (size_ == 0) CLUT_FAIL("_lut3DSize = 0");
  if (data_->empty()) CLUT_FAIL("_lut3DData = nil");
  filter_->setValue(size_, "inputCubeDimension");
  // Hands over the shared buffer itself, not a copy of it. The filter compares this handle to
  // decide whether its table image is still current.
  filter_->setValue(CIDataRef(data_), "inputCubeData");
  return true;
}

// Reports what the filter currently holds, which is kGammaEdge after a gamma-adjusted run and
// size_ after one at gamma 1. It is 0 before the filter exists.
int ComQuenlarColor3DLUT::appliedCubeDimension() const {
  return filter_ ? int(filter_->valueForKey("inputCubeDimension").number(0)) : 0;
}

CIImageRef ComQuenlarColor3DLUT::applyLut(const CIImageRef& image, const CIDictionary& options) {
  CGColorSpaceRef space = options("colorSpace").colorSpace();
  double gamma = options("gamma").number(1.0);
  if (!space) {
    CLUT_FAIL("colorSpace = nil");
    return nullptr;
  }
  if (!validGamma(gamma)) {
    CLUT_FAIL("Unsupported gamma");
    return nullptr;
  }
  if (!initFilter()) return nullptr;
  const bool chain = shaper_ || !domain_.isDefault();
  CIImageRef input = image;
  if (gamma == 1) {
    adjusted_.reset();
    filter_->setValue(CIDataRef(data_), "inputCubeData");
    filter_->setValue(size_, "inputCubeDimension");
    if (chain) {
      // At gamma 1 the cube is used unadjusted, so the domain is passed as the filter's input
      // range, one value per channel.
      filter_->setValue(CIVector(domain_.min[0], domain_.min[1], domain_.min[2]), "inputRangeLow");
      filter_->setValue(CIVector(domain_.max[0], domain_.max[1], domain_.max[2]), "inputRangeHigh");
      if (shaper_ && image) {
        // The shaper runs as an image pass of its own with the same options, and its output
        // becomes the cube's input.
        input = shaper_->applyLut(image, options);
        if (!input) return nullptr;
      }
    }
  } else {
    // The chain table already contains the domain; passing the bounds again would apply it twice.
    if (chain) filter_->setValue(0.0, "inputRangeLow"), filter_->setValue(1.0, "inputRangeHigh");
    if (!adjusted_ || adjustedGamma_ != gamma) {
      auto a = chain ? gammaAdjustedChain(gamma) : gammaAdjustedLUTData(*data_, size_, kGammaEdge, gamma);
      if (a) {
        // A new buffer is allocated for each gamma instead of overwriting the old one, so the
        // filter sees a different handle and rebuilds its table image.
        adjusted_ = std::make_shared<fnd::Data>(std::move(*a));
        adjustedGamma_ = gamma;
      }
    }
    if (adjusted_ && adjustedGamma_ == gamma) {
      filter_->setValue(CIDataRef(adjusted_), "inputCubeData");
      filter_->setValue(kGammaEdge, "inputCubeDimension");
    }
  }
  filter_->setValue(space, "inputColorSpace");
  // Tested after the set-up, so a call without an image still leaves the filter prepared.
  if (!input) return nullptr;
  filter_->setValue(input, kCIInputImageKey);
  return filter_->outputImage();
}

// ---- file icon -------------------------------------------------------------------------------

namespace {
// Does nothing when called; its address marks a place inside this binary, from which gimwFileIcon
// finds the bundle that contains the code.
void iconAnchor() {}
std::mutex gIconMutex;
}  // namespace

std::shared_ptr<NSImage> ComQuenlarColorLUT::gimwFileIconInBundle(const fnd::Bundle& bundle) {
  const std::string path = bundle.pathForResource("gimw_64", "png");
  return path.empty() ? nullptr : NSImage::imageWithContentsOfFile(path);
}

std::shared_ptr<NSImage> ComQuenlarColorLUT::gimwFileIcon() {
  // Loaded once and then shared under gIconMutex. A failed load leaves it null, so the next call
  // tries again.
  static std::shared_ptr<NSImage> icon;
  std::lock_guard<std::mutex> g(gIconMutex);
  if (!icon)
    if (auto bundle = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&iconAnchor)))
      icon = gimwFileIconInBundle(*bundle);
  return icon;
}

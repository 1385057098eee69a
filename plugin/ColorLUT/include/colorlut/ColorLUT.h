// LUTs: the 1D table and the colour cube, their identity, library file, plug-in info and application
// to Core Image images.
#pragma once

#include "appkit/NSImage.h"
#include "foundation/bundle.h"

#include "coreimage/CoreImage.h"
#include "foundation/archive.h"
#include "foundation/error.h"
#include "foundation/value.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

class ComQuenlarBCGRColorFilter;
class ComQuenlarCILut1DFilter;

// Failure log of the system: "'message' in function line n", with ": code" when one goes with it.
void CLUTLog(const std::string& message, const char* function, int line);
void CLUTLogCode(const std::string& message, long long code, const char* function, int line);
#define CLUT_FAIL(msg) CLUTLog((msg), __func__, __LINE__)
#define CLUT_FAIL_CODE(msg, code) CLUTLogCode((msg), (long long)(code), __func__, __LINE__)

// RGBA float entries, 16 bytes each.
struct CLUTColor {
  float r, g, b, a;
};

// The input values that map to a table's first and last entries, per channel (red, green, blue);
// inputs beyond them take the edge entries. 0 to 1 unless a LUT file states otherwise.
struct CLUTDomain {
  std::array<float, 3> min{0, 0, 0}, max{1, 1, 1};
  bool isDefault() const { return min == std::array<float, 3>{0, 0, 0} && max == std::array<float, 3>{1, 1, 1}; }
  // Finite bounds with max above min on every channel.
  bool isValid() const;
  // The table position of v on channel k, 0 to n - 1 (clamped; NaN gives 0).
  float position(float v, int k, int n) const;
};

class ComQuenlarColorLUT : public fnd::Object {
 public:
  // 32 upper-case hex digits of MD5(table bytes + UTF-8 title); empty for empty data.
  static std::string hashFromData(const fnd::Data& data, const std::string& title);
  static std::string hashFromData(const void* bytes, size_t length, const std::string& title);
  // Reads a library file. error: 1 no path, 2 no such file; a file that is not a LUT archive gives null.
  static std::shared_ptr<ComQuenlarColorLUT> colorLutWithURL(const std::string& path, int* error = nullptr);
  static std::shared_ptr<ComQuenlarColorLUT> colorLUTWithPluginInfo(const fnd::Dictionary& info);
  static std::shared_ptr<ComQuenlarColorLUT> colorLutWithArchiveData(const fnd::Data& data);
  // The LUT file icon: the image resource "gimw_64.png" of the plug-in bundle, kept once loaded
  // (none while the resource cannot be found; the next call tries again).
  static std::shared_ptr<NSImage> gimwFileIcon();
  // The icon of a given bundle (gimwFileIcon looks in the bundle this code was loaded from).
  static std::shared_ptr<NSImage> gimwFileIconInBundle(const fnd::Bundle& bundle);

  const std::string& uuid() const;  // made from the table and title when unset
  // The identifier the LUT's contents give, whatever identifier it was stored with; and taking it.
  std::string computedUUID() const { return hashFromData(identityBytes(), title_); }
  void takeComputedUUID() { uuid_ = computedUUID(); }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& t) { title_ = t; }
  const std::optional<std::string>& comment() const { return comment_; }
  void setComment(std::optional<std::string> c) { comment_ = std::move(c); }
  std::int32_t version() const { return version_; }
  // The input domain. Setting one that is not valid is refused (logged, false). A domain other
  // than 0 to 1 is archived, travels in the plug-in info and takes part in the identifier.
  const CLUTDomain& domain() const { return domain_; }
  bool setDomain(const CLUTDomain& d);

  virtual int lutType() const { return 0; }
  virtual int lutSize() const { return 0; }
  // The table bytes (empty on the base class).
  virtual const fnd::Data& lutData() const;

  bool isEqual(const fnd::Object& other) const override;
  std::shared_ptr<fnd::Object> copy() const override;
  std::optional<fnd::Data> archiveData() const;
  // Writes the library file with the extension replaced by "clf"; the error, or none on success.
  std::optional<fnd::Error> saveToFilePath(const std::string& path) const;
  fnd::Dictionary pluginInfo() const;

  // options: "colorSpace" (CGColorSpaceRef, required), "gamma" (number, 1 when absent).
  virtual CIImageRef applyLut(const CIImageRef& image, const CIDictionary& options);

  std::string className() const override { return "ComQuenlarColorLUT"; }
  std::vector<std::string> classHierarchy() const override { return {className(), "NSObject"}; }
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

 protected:
  void copyBaseInto(ComQuenlarColorLUT& c) const;
  // What the identifier hashes besides the title: the table, then the domain and the shaper when
  // they are not the defaults (so LUTs without them keep the identifier of their table).
  virtual fnd::Data identityBytes() const;
  void encodeDomain(fnd::Coder& coder) const;
  void decodeDomain(fnd::Coder& coder);
  std::string title_;
  CLUTDomain domain_;
  mutable std::string uuid_;
  std::int32_t version_ = 0;
  std::optional<std::string> comment_;
};

class ComQuenlarColor1DLUT : public ComQuenlarColorLUT {
 public:
  static constexpr int kMaxEntries = 4096;
  // Null (logged) for N = 0, no data, or a length other than N x 16 bytes; over 4096 entries the table
  // is resampled to 4096 (the identifier stays that of the given data).
  static std::shared_ptr<ComQuenlarColor1DLUT> initWithLutData(const fnd::Data& data, int n, const std::string& title);
  static std::optional<fnd::Data> gammaAdjustedLUTData(const fnd::Data& src, int srcLutSize, int dstLutSize, double gamma);
  static CLUTColor mixColor(CLUTColor a, CLUTColor b, double m);
  // The same with the source table's input domain: entry i of the result is the table at input
  // i / (D - 1) taken through the gamma (the result has the default domain).
  static std::optional<fnd::Data> gammaAdjustedLUTData(const fnd::Data& src, int srcLutSize, int dstLutSize, double gamma,
                                                       const CLUTDomain& srcDomain);
  // The table at input v on channel k: the domain, then linear interpolation between entries.
  float valueAt(float v, int k) const;

  int lutType() const override { return 1; }
  int lutSize() const override { return size_; }
  const fnd::Data& lutData() const override { return *data_; }
  int lut1DSize() const { return size_; }
  const fnd::Data& lut1DData() const { return *data_; }
  CIImageRef applyLut(const CIImageRef& image, const CIDictionary& options) override;
  std::shared_ptr<fnd::Object> copy() const override;
  std::string className() const override { return "ComQuenlarColor1DLUT"; }
  std::vector<std::string> classHierarchy() const override { return {className(), "ComQuenlarColorLUT", "NSObject"}; }
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

  // Application cache, for tests: the table image and whether the last apply rebuilt it.
  const CIImageRef& tableImage() const { return tableImage_; }

 private:
  bool initFilter(const CGColorSpaceRef& space, double gamma);
  int size_ = 0;
  std::shared_ptr<fnd::Data> data_ = std::make_shared<fnd::Data>();
  std::shared_ptr<ComQuenlarCILut1DFilter> filter_;
  std::optional<fnd::Data> adjusted_;
  double adjustedGamma_ = 0;
  CIImageRef tableImage_;
  CGColorSpaceRef tableSpace_;
  bool tableBuilt_ = false;
};

class ComQuenlarColor3DLUT : public ComQuenlarColorLUT {
 public:
  static constexpr int kMaxEdge = 256;
  static constexpr int kGammaEdge = 64;
  // Null (logged) for N = 0, no data, an edge above kMaxEdge, or a length other than N^3 x 16 bytes.
  static std::shared_ptr<ComQuenlarColor3DLUT> initWithLutData(const fnd::Data& data, int n, const std::string& title);
  static std::optional<fnd::Data> gammaAdjustedLUTData(const fnd::Data& src, int srcCubeSize, int dstCubeSize, double gamma);
  static CLUTColor mixColor(CLUTColor a, CLUTColor b, double m) { return ComQuenlarColor1DLUT::mixColor(a, b, m); }

  // A 1D table applied before the cube (a shaper, as LUT files with both tables have it). Its
  // domain is its own; the cube's domain applies to the shaper's output.
  const std::shared_ptr<ComQuenlarColor1DLUT>& shaper() const { return shaper_; }
  void setShaper(std::shared_ptr<ComQuenlarColor1DLUT> shaper);

  int lutType() const override { return 2; }
  int lutSize() const override { return size_; }
  const fnd::Data& lutData() const override { return *data_; }
  int lut3DSize() const { return size_; }
  const fnd::Data& lut3DData() const { return *data_; }
  CIImageRef applyLut(const CIImageRef& image, const CIDictionary& options) override;
  std::shared_ptr<fnd::Object> copy() const override;
  std::string className() const override { return "ComQuenlarColor3DLUT"; }
  std::vector<std::string> classHierarchy() const override { return {className(), "ComQuenlarColorLUT", "NSObject"}; }
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

  // The cube the filter applies at the last application (the 64-edge cube for a gamma other than 1).
  int appliedCubeDimension() const;

 protected:
  fnd::Data identityBytes() const override;

 private:
  bool initFilter();
  // The 64-edge cube over 0 to 1 of shaper, domain and cube taken through the gamma.
  std::optional<fnd::Data> gammaAdjustedChain(double gamma) const;
  std::shared_ptr<ComQuenlarColor1DLUT> shaper_;
  int size_ = 0;
  std::shared_ptr<fnd::Data> data_ = std::make_shared<fnd::Data>();
  std::shared_ptr<ComQuenlarBCGRColorFilter> filter_;
  std::shared_ptr<fnd::Data> adjusted_;
  double adjustedGamma_ = 0;
};

// Registers the LUT classes with the archive class table (done on first use of the library file too).
void CLUTRegisterArchiveClasses();

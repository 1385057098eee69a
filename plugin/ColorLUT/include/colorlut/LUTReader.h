// Readers of LUT text files: "cube" (1D tables and cubes) and "dat" (cubes, triples stored reversed).
// Beyond the line rules of the format, read as OpenColorIO reads such files: DOMAIN_MIN/DOMAIN_MAX
// and LUT_1D_INPUT_RANGE/LUT_3D_INPUT_RANGE give the tables' input domains; a table that blank
// lines split is read whole when no single run has its length but all entries together do; with
// both LUT_1D_SIZE and LUT_3D_SIZE the 1D table is a shaper applied before the cube (its entries
// may run straight into the cube's). Sizes that are not whole numbers, bounds or table values
// that are not finite numbers, and domains that are not ranges give no table, with the reason in
// failureReason().
#pragma once

#include "colorlut/ColorLUT.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ComQuenlarLUTReader {
 public:
  virtual ~ComQuenlarLUTReader() = default;

  // Line kinds.
  enum LineType { kUnrecognised = 0, kEmpty = 1, kComment = 2, kKeyword = 3, kData = 4 };
  struct Triple {
    float v[3];
  };
  // What one line holds: the kind, and the comment text, the keyword's value or the data triple.
  struct Line {
    LineType type = kUnrecognised;
    std::string comment;
    std::string keyword;
    fnd::Value value;
    Triple triple{};
    // Why a keyword's value or a data line cannot be used (a size that is not a whole number, a
    // bound or table value that is not a finite number); such a file gives no table.
    std::string problem;
  };

  // Sizes refused as absurd (the table could not be stored, or the size does not fit the arithmetic).
  static constexpr long long kMax1DSize = 1 << 20;
  static constexpr long long kMax3DSize = 256;
  // Larger files are refused before reading.
  static constexpr long long kMaxFileBytes = 1LL << 30;

  static std::vector<std::string> importFileTypes() { return {"cube", "CUBE", "dat", "DAT"}; }
  // error: 1 no path, 2 no such file, 3 not a LUT file extension.
  static std::unique_ptr<ComQuenlarLUTReader> lutReaderWithURL(const std::string& path, int* error = nullptr);
  static std::shared_ptr<ComQuenlarColorLUT> importColorLutWithURL(const std::string& path, int* error = nullptr);
  // Reads text the way the parse loop does, from memory (for the fuzzer and tests); `dat` picks the reader.
  static std::unique_ptr<ComQuenlarLUTReader> readerWithText(const std::string& bytes, bool dat,
                                                             const std::string& title = "untitled");

  std::shared_ptr<ComQuenlarColorLUT> createColorLut() const;
  const std::string& title() const { return title_; }
  fnd::Value parameterForKey(const std::string& key) const;
  const std::string& url() const { return path_; }
  const std::optional<std::string>& comment() const { return comment_; }
  int error() const { return error_; }
  // Why no table was taken, when a size was refused or no run matched ("" otherwise).
  const std::string& failureReason() const { return failure_; }
  int lut1DSize() const { return lut1DSize_; }
  const fnd::Data& lut1DData() const { return lut1DData_; }
  int lut3DSize() const { return lut3DSize_; }
  const fnd::Data& lut3DData() const { return lut3DData_; }
  // The input domains of the tables: DOMAIN_MIN/DOMAIN_MAX or LUT_1D_INPUT_RANGE and
  // LUT_3D_INPUT_RANGE; with both tables the 1D table is a shaper applied before the cube.
  const CLUTDomain& lut1DDomain() const { return domain1D_; }
  const CLUTDomain& lut3DDomain() const { return domain3D_; }

 protected:
  explicit ComQuenlarLUTReader(std::string path);
  void setError(int code);
  void readText(const std::string& text);
  void fail(const std::string& reason, const char* function, int line);
  virtual Line interpretLine(const std::string& line) const = 0;
  virtual size_t maxCommentLines() const = 0;
  virtual void pickTables() = 0;
  // N^3 triples -> N^3 RGBA entries (alpha 1); reversed takes the third value as red.
  std::optional<fnd::Data> createCIColorCubeDataFrom3dData(const std::vector<Triple>& triples, long long n, bool reversed);
  static Line interpretCubeLine(const std::string& line, bool datKeywordsOnly);
  const std::vector<Triple>* firstRunWithCount(long long count, const std::vector<Triple>* except = nullptr) const;
  // Every data entry in file order, blank lines ignored.
  std::vector<Triple> allEntries() const;
  // The domain a file states for one table: DOMAIN_MIN/DOMAIN_MAX or the given input range
  // keyword (not both); false (failure logged) when what it states cannot be used.
  bool statedDomain(const char* rangeKeyword, bool domainAllowed, CLUTDomain& out);
  void take1D(const std::vector<Triple>& entries, int n);

  std::string path_;
  std::string title_;
  int error_ = 0;
  std::optional<std::string> comment_;
  fnd::Dictionary parameters_;
  mutable std::mutex parametersMutex_;
  std::vector<std::vector<Triple>> runs_;
  int lut1DSize_ = 0;
  fnd::Data lut1DData_;
  int lut3DSize_ = 0;
  fnd::Data lut3DData_;
  std::string failure_;
  std::string problem_;
  CLUTDomain domain1D_, domain3D_;

  friend class ComQuenlarCubeLUTReader;
  friend class ComQuenlarResolveLUTReader;
};

class ComQuenlarCubeLUTReader : public ComQuenlarLUTReader {
 public:
  explicit ComQuenlarCubeLUTReader(const std::string& path);  // parses the file
  ComQuenlarCubeLUTReader(const std::string& title, const std::string& text, bool fromText);
  static Line interpretLineType(const std::string& line) { return interpretCubeLine(line, false); }

 protected:
  Line interpretLine(const std::string& line) const override { return interpretCubeLine(line, false); }
  size_t maxCommentLines() const override { return 100; }
  void pickTables() override;
};

class ComQuenlarResolveLUTReader : public ComQuenlarLUTReader {
 public:
  explicit ComQuenlarResolveLUTReader(const std::string& path);
  ComQuenlarResolveLUTReader(const std::string& title, const std::string& text, bool fromText);
  static Line interpretLineType(const std::string& line) { return interpretCubeLine(line, true); }

 protected:
  Line interpretLine(const std::string& line) const override { return interpretCubeLine(line, true); }
  size_t maxCommentLines() const override { return size_t(-1); }
  void pickTables() override;
};

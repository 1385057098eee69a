// Cube and dat readers: the parse loop, line classification and table choice.
#include "colorlut/LUTReader.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// The file's text as UTF-8: UTF-8 (with or without a byte-order mark) as it is, UTF-16 with a
// byte-order mark converted, anything else read as Latin-1.
std::string decodeText(const std::string& bytes) {
  // A structural check: the lead byte gives the sequence length and the bytes after it must have
  // the form 10xxxxxx. A Latin-1 0xE9 followed by a space claims three bytes, the space is no
  // continuation byte, and the whole text then takes the Latin-1 path.
  auto validUtf8 = [](const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (!len || i + size_t(len) > n) return false;
      for (int k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + size_t(k)]) >> 6) != 2) return false;
      i += size_t(len);
    }
    return true;
  };
  // Writes one code point as one to four bytes; 0xE9 becomes C3 A9.
  auto append = [](std::string& out, uint32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 63));
    else if (cp < 0x10000) out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 63)), out += char(0x80 | (cp & 63));
    else out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 63)), out += char(0x80 | ((cp >> 6) & 63)), out += char(0x80 | (cp & 63));
  };
  if (bytes.size() >= 2 && ((uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) || (uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF))) {
    bool le = uint8_t(bytes[0]) == 0xFF;
    std::string out;
    // Starts behind the two mark bytes; an odd byte left at the end is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      uint32_t u = le ? (uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)) : ((uint8_t(bytes[i]) << 8) | uint8_t(bytes[i + 1]));
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
        uint32_t l = le ? (uint8_t(bytes[i + 2]) | (uint8_t(bytes[i + 3]) << 8)) : ((uint8_t(bytes[i + 2]) << 8) | uint8_t(bytes[i + 3]));
        if (l >= 0xDC00 && l < 0xE000) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
          // extra step of 2 keeps the low half from being read again as a character of its own.
          u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
          i += 2;
        }
      }
      append(out, u);
    }
    return out;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  if (validUtf8(bytes)) return bytes;
  std::string out;
  for (char c : bytes) append(out, static_cast<unsigned char>(c));
  return out;
}

// Two separators in a row give an empty field, and an empty text gives one empty field. The result
// therefore has at least one element, which interpretCubeLine relies on when it reads f[0].
std::vector<std::string> splitAt(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string trim(const std::string& s, char c) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == c) ++a;
  while (b > a && s[b - 1] == c) --b;
  return s.substr(a, b - a);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The integer value of a text: leading white space, a sign and digits; 0 without digits; saturated.
int intValue(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    // Capping inside the loop keeps v * 10 within long long however many digits follow. The cap is
    // one above INT_MAX so that "-2147483648" still comes out exactly; the same digits without the
    // sign are clamped to INT_MAX below.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (neg) v = -v;
  return int(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// A leading decimal floating-point number (white space first allowed, no "inf"/"nan"/hex), as a scanner
// reads it; false when the text does not begin with one.
bool scanFloat(const std::string& s, float* out) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." and "-" are
  // not.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  // The exponent is taken only when digits follow it: "2e+x" reads as 2, with the scan stopping
  // before the "e".
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t ed = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j > ed) i = j;
  }
  std::string num = s.substr(start, i - start);
  // std::from_chars accepts a leading minus but not a plus.
  if (!num.empty() && num[0] == '+') num.erase(0, 1);
  double v = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero.
    size_t e = num.find_first_of("eE");
    // from_chars leaves v untouched when the result is out of range, so the sign of the exponent
    // picks the side: "1e-400" becomes 0 and "1e400" infinity.
    bool tiny = e != std::string::npos && e + 1 < num.size() && num[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
    if (num[0] == '-') v = -v;
  }
  else if (res.ec != std::errc()) return false;
  *out = float(v);
  return true;
}

// The smallest n with n^3 >= e.
long long cubeRootCeil(long long e) {
  if (e <= 0) return 0;
  // The floating-point root can land just beside the true one, so the two loops settle it in
  // integers. 35937 gives 33 even if cbrt falls slightly short; 36000 gives 34.
  long long n = (long long)std::cbrt(double(e));
  while (n > 0 && (n - 1) * (n - 1) * (n - 1) >= e) --n;
  while (n * n * n < e) ++n;
  return n;
}

}  // namespace

// An empty path records error 1 but construction goes on, so the derived constructors test the
// path again before reading. The title is the file name without its last extension: "film.cube"
// gives "film".
ComQuenlarLUTReader::ComQuenlarLUTReader(std::string path) : path_(std::move(path)) {
  if (path_.empty()) setError(1);
  title_ = std::filesystem::path(path_).stem().string();
}

void ComQuenlarLUTReader::setError(int code) {
  error_ = code;
  CLUT_FAIL_CODE("Lut Error", code);
}

// Keeps only the first reason, the one nearest the cause; later ones are just logged.
void ComQuenlarLUTReader::fail(const std::string& reason, const char* function, int line) {
  if (failure_.empty()) failure_ = reason;
  CLUTLog(reason, function, line);
}

// Gives a null Value for an absent key, which callers use to tell "not stated" from a stated
// value. It takes parametersMutex_, which is not recursive, so it must not be called with that
// lock held.
fnd::Value ComQuenlarLUTReader::parameterForKey(const std::string& key) const {
  if (key.empty()) {
    CLUT_FAIL("key must not be nil");
    return {};
  }
  std::lock_guard<std::mutex> l(parametersMutex_);
  auto it = parameters_.find(key);
  return it == parameters_.end() ? fnd::Value() : it->second;
}

// Classifies one line that readText has already trimmed. The tests run in order: empty, comment,
// keyword, three numbers; a line that passes none keeps the type a new Line starts with. A bad
// value is reported through out.problem, not through the type.
ComQuenlarLUTReader::Line ComQuenlarLUTReader::interpretCubeLine(const std::string& line, bool dat) {
  Line out;
  if (line.empty()) {
    out.type = kEmpty;
    return out;
  }
  std::vector<std::string> f = splitAt(line, ' ');
  if (!f[0].empty() && f[0][0] == '#') {
    out.type = kComment;
    // "## Warm look #" becomes "Warm look": first the hash signs go from both ends, then the
    // spaces they exposed.
    out.comment = trim(trim(line, '#'), ' ');
    return out;
  }
  auto keyword = [&](const char* k, fnd::Value v) {
    out.type = kKeyword;
    out.keyword = k;
    out.value = std::move(v);
  };
  // A bound must be a finite number.
  auto number = [&](const std::string& field, float* v) {
    if (!scanFloat(field, v) || !std::isfinite(*v)) {
      // The first bad field of the line is the one reported. The line still counts as a keyword;
      // the problem text is what makes pickTables refuse the file.
      if (out.problem.empty()) out.problem = f[0] + " value is not a finite number: " + field;
      return false;
    }
    return true;
  };
  // One pair of bounds serves all three channels. The "min" and "max" keys are the ones
  // statedDomain reads back. Callers must have checked that there are at least three fields.
  auto range = [&](const char* k) {
    float mn = 0, mx = 0;
    number(f[1], &mn), number(f[2], &mx);
    keyword(k, fnd::Value(fnd::Dictionary{{"min", fnd::Value(mn)}, {"max", fnd::Value(mx)}}));
  };
  // Reads fields 1 to 3, so the caller must have checked for at least four fields. statedDomain
  // depends on the array having three elements.
  auto bound3 = [&](const char* k) {
    float v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) number(f[size_t(i) + 1], &v[i]);
    keyword(k, fnd::Value(fnd::Array{fnd::Value(v[0]), fnd::Value(v[1]), fnd::Value(v[2])}));
  };
  // A size is a whole number: "2.9" or "17x" is refused rather than read as its leading digits.
  auto size = [&](const char* k) {
    const std::string& v = f[1];
    // A sign may lead, but a sign alone is not whole. "-5" passes here and is then treated by
    // pickTables as no table, since it looks for sizes of at least 1.
    size_t i = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
    bool whole = i < v.size() && std::all_of(v.begin() + long(i), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole) out.problem = std::string(k) + " is not a whole number: " + v;
    // intValue saturates, so a size of 99999999999 arrives as INT_MAX and meets the upper limit
    // check in pickTables instead of wrapping to a small number.
    keyword(k, fnd::Value(intValue(v)));
  };
  if (dat) {
    if (f[0] == "3DLUTSIZE" && f.size() >= 2) return size("3DLUTSIZE"), out;
  } else {
    if (f[0] == "TITLE" && f.size() >= 2) return keyword("TITLE", fnd::Value(f[1])), out;
    if (f[0] == "LUT_1D_SIZE" && f.size() >= 2) return size("LUT_1D_SIZE"), out;
    if (f[0] == "LUT_1D_INPUT_RANGE" && f.size() >= 3) return range("LUT_1D_INPUT_RANGE"), out;
    if (f[0] == "LUT_3D_SIZE" && f.size() >= 2) return size("LUT_3D_SIZE"), out;
    if (f[0] == "LUT_3D_INPUT_RANGE" && f.size() >= 3) return range("LUT_3D_INPUT_RANGE"), out;
    if ((f[0] == "DOMAIN_MIN" || f[0] == "DOMAIN_MAX") && f.size() >= 4) return bound3(f[0] == "DOMAIN_MIN" ? "DOMAIN_MIN" : "DOMAIN_MAX"), out;
  }
  // A keyword with too few values also reaches this test: "DOMAIN_MIN 0 0" has three fields, but
  // the first is not a number, so it is not taken as data.
  if (f.size() == 3) {
    Triple t;
    if (scanFloat(f[0], &t.v[0]) && scanFloat(f[1], &t.v[1]) && scanFloat(f[2], &t.v[2])) {
      out.type = kData;
      out.triple = t;
      // Values beyond the float range read as infinities, which no table can hold.
      for (float v : t.v)
        if (!std::isfinite(v)) out.problem = "Table value is not a finite number: " + line;
      return out;
    }
  }
  return out;
}

// Sorts the lines into parameters_, comment_ and runs_, and must finish before pickTables uses
// them. A run is a block of data rows ended by a blank line; comments and keywords do not end it,
// so a shaper followed directly by a keyword and its cube forms a single run.
void ComQuenlarLUTReader::readText(const std::string& bytes) {
  std::string text = decodeText(bytes);
  // Runs beyond what the largest 1D table and cube together need are not kept: such a file can only
  // be hostile or damaged, and keeping it would take memory without bound.
  const long long maxEntries = kMax3DSize * kMax3DSize * kMax3DSize + kMax1DSize;
  long long entries = 0;
  std::string comment;
  size_t comments = 0;
  bool open = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The carriage return goes first, since spaces may stand before it: "0 0 0 \r" becomes "0 0
    // 0". A line of spaces alone becomes empty and so ends a run.
    std::string line = trim(trim(text.substr(start, end - start), '\r'), ' ');
    start = end + 1;
    Line l = interpretLine(line);
    // Reading goes on after a bad line; pickTables reports the first problem of the file.
    if (!l.problem.empty() && problem_.empty()) problem_ = l.problem;
    switch (l.type) {
      case kEmpty: open = false; break;
      case kComment:
        // Lines past the limit are counted but not kept, which bounds the memory a long comment
        // block can take. Each kept line is put in behind a space.
        if (comments < maxCommentLines()) comment += " " + l.comment;
        ++comments;
        break;
      case kKeyword: {
        std::lock_guard<std::mutex> lock(parametersMutex_);
        // A keyword given twice keeps its last value.
        parameters_[l.keyword] = l.value;
        break;
      }
      case kData:
        // The count covers the whole file, not one run. Clearing runs_ leaves pickTables nothing
        // to choose from, and failure_ keeps this reason because it came first.
        if (++entries > maxEntries) {
          fail("Too many table entries", __func__, __LINE__);
          runs_.clear();
          return;
        }
        // A run is started by its first row, so several blank lines in a row leave no empty runs
        // behind.
        if (!open) runs_.emplace_back(), open = true;
        runs_.back().push_back(l.triple);
        break;
      case kUnrecognised: break;
    }
    if (end == text.size()) break;
  }
  if (!comment.empty()) comment_ = comment;
}

// The pointer leads into runs_ and holds only while runs_ is unchanged. The exception goes by
// address, not by content: LUT_1D_SIZE 8 and LUT_3D_SIZE 2 both ask for 8 rows, and the cube must
// not get the run already taken as the 1D table.
const std::vector<ComQuenlarLUTReader::Triple>* ComQuenlarLUTReader::firstRunWithCount(long long count,
                                                                                     const std::vector<Triple>* except) const {
  for (auto& r : runs_)
    if ((long long)r.size() == count && &r != except) return &r;
  return nullptr;
}

std::vector<ComQuenlarLUTReader::Triple> ComQuenlarLUTReader::allEntries() const {
  std::vector<Triple> all;
  for (auto& r : runs_) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// Works out a table's input domain from either the DOMAIN_MIN/DOMAIN_MAX pair or the table's own
// range keyword, not both. With neither, out keeps the default domain. On false the reason has
// been passed to fail, and the caller must not use the table.
bool ComQuenlarLUTReader::statedDomain(const char* rangeKeyword, bool domainAllowed, CLUTDomain& out) {
  out = CLUTDomain{};
  fnd::Value dmin = parameterForKey("DOMAIN_MIN"), dmax = parameterForKey("DOMAIN_MAX"), range = parameterForKey(rangeKeyword);
  bool domain = !dmin.isNull() || !dmax.isNull();
  // With two tables, each takes its bounds from its own range keyword.
  if (domain && !domainAllowed) {
    fail("DOMAIN_MIN/DOMAIN_MAX given for a file with both a 1D and a 3D table", __func__, __LINE__);
    return false;
  }
  if (domain && !range.isNull()) {
    fail(std::string("Both DOMAIN_MIN/DOMAIN_MAX and ") + rangeKeyword + " given", __func__, __LINE__);
    return false;
  }
  if (domain) {
    if (dmin.isNull() || dmax.isNull()) {
      fail(dmin.isNull() ? "DOMAIN_MAX without DOMAIN_MIN" : "DOMAIN_MIN without DOMAIN_MAX", __func__, __LINE__);
      return false;
    }
    for (size_t k = 0; k < 3; ++k) out.min[k] = dmin.at(k).floatValue(), out.max[k] = dmax.at(k).floatValue();
  } else if (!range.isNull()) {
    // "LUT_3D_INPUT_RANGE 0 4" gives min 0, 0, 0 and max 4, 4, 4.
    out.min.fill(range["min"].floatValue());
    out.max.fill(range["max"].floatValue());
  }
  if (!out.isValid()) {
    fail(std::string("Input domain is not a range: ") + (domain ? "DOMAIN_MIN/DOMAIN_MAX" : rangeKeyword), __func__, __LINE__);
    return false;
  }
  return true;
}

// Stores each row as four floats, 16 bytes, with alpha 1. The buffer is sized from n but filled
// from entries, so entries must not hold more than n rows; pickTables passes exactly n.
void ComQuenlarLUTReader::take1D(const std::vector<Triple>& entries, int n) {
  lut1DData_.resize(size_t(n) * 16);
  for (size_t k = 0; k < entries.size(); ++k) {
    float e[4] = {entries[k].v[0], entries[k].v[1], entries[k].v[2], 1.0f};
    std::memcpy(lut1DData_.data() + k * 16, e, 16);
  }
}

std::optional<fnd::Data> ComQuenlarLUTReader::createCIColorCubeDataFrom3dData(const std::vector<Triple>& triples, long long n, bool reversed) {
  if (triples.empty()) {
    CLUT_FAIL("No 3d data found");
    return std::nullopt;
  }
  // The limits on n are tested before n * n * n is worked out, so the product cannot overflow.
  if (n < 1 || n > kMax3DSize || (long long)triples.size() != n * n * n) {
    CLUT_FAIL_CODE("3d data has unexpected length", (long long)triples.size() * 12);
    return std::nullopt;
  }
  fnd::Data out(triples.size() * 16);
  for (size_t k = 0; k < triples.size(); ++k) {
    const float* v = triples[k].v;
    // Only the channels within a row are swapped, not the order of the rows: with reversed set,
    // 0.1 0.2 0.3 is stored as 0.3, 0.2, 0.1, 1.
    float e[4] = {reversed ? v[2] : v[0], v[1], reversed ? v[0] : v[2], 1.0f};
    std::memcpy(out.data() + k * 16, e, 16);
  }
  return out;
}

static std::optional<std::string> readWholeFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    CLUTLog("Can't read text file: " + ec.message(), "_readCubeLUTFromURL", __LINE__);
    return std::nullopt;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if ((long long)size > ComQuenlarLUTReader::kMaxFileBytes) {
    CLUTLog("Can't read text file: the file is too large", "_readCubeLUTFromURL", __LINE__);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CLUTLog(std::string("Can't read text file: ") + std::strerror(errno), "_readCubeLUTFromURL", __LINE__);
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  in.read(bytes.data(), std::streamsize(size));
  // The file may have shrunk since its size was taken; only the bytes really read are kept.
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

// ---- cube -------------------------------------------------------------------------------------------

ComQuenlarCubeLUTReader::ComQuenlarCubeLUTReader(const std::string& path) : ComQuenlarLUTReader(path) {
  if (path.empty()) {
    CLUT_FAIL("fileURL = nil");
    return;
  }
  // If the file could not be read, pickTables still runs, finds no sizes and sets no table.
  if (auto text = readWholeFile(path)) readText(*text);
  pickTables();
}

// Adding the extension gives the base class a path that is not empty, from which it takes the
// title back as the stem.
ComQuenlarCubeLUTReader::ComQuenlarCubeLUTReader(const std::string& title, const std::string& text, bool)
    : ComQuenlarLUTReader(title + ".cube") {
  readText(text);
  pickTables();
}

// Turns the parsed sizes and runs into the stored tables. Each table needs a size within its
// limit, a usable domain and a run with the right number of rows. A problem on any line refuses
// the whole file.
void ComQuenlarCubeLUTReader::pickTables() {
  if (!problem_.empty()) {
    fail(problem_, __func__, __LINE__);
    return;
  }
  int n1 = parameterForKey("LUT_1D_SIZE").intValue(0);
  int n3 = parameterForKey("LUT_3D_SIZE").intValue(0);
  // A 1D size over the limit drops just that table, and the file then counts as having a cube
  // alone. A cube size over the limit ends the choice, and does so before the size is cubed, which
  // could overflow for a value near INT_MAX.
  if (n1 > kMax1DSize) {
    fail("LUT_1D_SIZE out of range: " + std::to_string(n1), __func__, __LINE__);
    n1 = 0;
  }
  if (n3 > kMax3DSize) {
    fail("LUT_3D_SIZE out of range: " + std::to_string(n3), __func__, __LINE__);
    return;
  }
  const long long count3 = n3 > 0 ? (long long)n3 * n3 * n3 : 0;
  const std::vector<Triple>* run1 = n1 > 0 ? firstRunWithCount(n1) : nullptr;
  const std::vector<Triple>* run3 = count3 > 0 ? firstRunWithCount(count3, run1) : nullptr;
  // Tables that blank lines split, or a shaper written straight before its cube, are read as the
  // entries in file order (as OpenColorIO reads them) when their count is what the sizes ask for.
  std::vector<Triple> first, second;
  // With sizes 4 and 2 the file must hold 4 + 8 = 12 rows: the first 4 become the 1D table, the
  // last 8 the cube. Both tables are then cut anew, even if one had matched a run, so that they
  // cannot overlap.
  if ((n1 > 0 && !run1) || (count3 > 0 && !run3)) {
    std::vector<Triple> all = allEntries();
    const long long lead = n1 > 0 ? n1 : 0;
    if (lead + count3 > 0 && (long long)all.size() == lead + count3) {
      first.assign(all.begin(), all.begin() + lead);
      second.assign(all.begin() + lead, all.end());
      run1 = n1 > 0 ? &first : nullptr;
      run3 = count3 > 0 ? &second : nullptr;
    }
  }
  const bool both = n1 > 0 && n3 > 0;
  if (n1 > 0) {
    // The size stays set when no matching run is found, so createColorLut can still see that the
    // file asked for a 1D table.
    lut1DSize_ = n1;
    if (!statedDomain("LUT_1D_INPUT_RANGE", !both, domain1D_)) {
      lut1DSize_ = 0;
      return;
    }
    if (run1)
      take1D(*run1, n1);
    else
      fail("No matching 1D table found", __func__, __LINE__);
  }
  if (n3 < 1) return;
  if (!statedDomain("LUT_3D_INPUT_RANGE", !both, domain3D_)) {
    // The 1D table taken above is dropped again, so a bad cube domain does not leave half of the
    // file in use.
    lut1DSize_ = 0, lut1DData_.clear();
    return;
  }
  if (!run3) {
    fail("No matching 3D table found", __func__, __LINE__);
    return;
  }
  if (auto cube = createCIColorCubeDataFrom3dData(*run3, n3, false)) {
    lut3DSize_ = n3;
    lut3DData_ = std::move(*cube);
  }
}

// ---- dat --------------------------------------------------------------------------------------------

ComQuenlarResolveLUTReader::ComQuenlarResolveLUTReader(const std::string& path) : ComQuenlarLUTReader(path) {
  if (path.empty()) {
    CLUT_FAIL("fileURL = nil");
    return;
  }
  if (auto text = readWholeFile(path)) readText(*text);
  pickTables();
}

ComQuenlarResolveLUTReader::ComQuenlarResolveLUTReader(const std::string& title, const std::string& text, bool)
    : ComQuenlarLUTReader(title + ".dat") {
  readText(text);
  pickTables();
}

// Uses the stated size, or else works one out from the number of rows. Without a stated size the
// last run is tried first: 35937 rows give 33.
void ComQuenlarResolveLUTReader::pickTables() {
  if (!problem_.empty()) {
    fail(problem_, __func__, __LINE__);
    return;
  }
  fnd::Value stated = parameterForKey("3DLUTSIZE");
  long long n = stated.isNull() ? cubeRootCeil(runs_.empty() ? 0 : (long long)runs_.back().size()) : stated.intValue(0);
  // A table that blank lines split is read whole when its entries make the cube.
  std::vector<Triple> all = allEntries();
  // Rows are joined across blank lines only if no run fits. Two runs of 4 rows first give n = 2,
  // which needs 8 rows; no run has them, but all rows together do, so n stays 2 and the joined
  // rows are used below.
  if (stated.isNull() && (n < 1 || n > kMax3DSize || !firstRunWithCount(n * n * n))) {
    long long whole = cubeRootCeil((long long)all.size());
    if (whole * whole * whole == (long long)all.size()) n = whole;
  }
  if (n < 1) return;
  if (n > kMax3DSize) {
    fail("3DLUTSIZE out of range: " + std::to_string(n), __func__, __LINE__);
    return;
  }
  const std::vector<Triple>* run = firstRunWithCount(n * n * n);
  if (!run && (long long)all.size() == n * n * n) run = &all;
  if (run) {
    if (auto cube = createCIColorCubeDataFrom3dData(*run, n, true)) {
      lut3DSize_ = int(n);
      lut3DData_ = std::move(*cube);
    }
  } else {
    fail("No matching 3D table found", __func__, __LINE__);
  }
}

// ---- factory ----------------------------------------------------------------------------------------

std::unique_ptr<ComQuenlarLUTReader> ComQuenlarLUTReader::lutReaderWithURL(const std::string& path, int* error) {
  if (path.empty()) {
    CLUT_FAIL("url = nil");
    if (error) *error = 1;
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (error) *error = 2;
    return nullptr;
  }
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext == "cube" || ext == "CUBE") return std::make_unique<ComQuenlarCubeLUTReader>(path);
  if (ext == "dat" || ext == "DAT") return std::make_unique<ComQuenlarResolveLUTReader>(path);
  if (error) *error = 3;
  return nullptr;
}

std::unique_ptr<ComQuenlarLUTReader> ComQuenlarLUTReader::readerWithText(const std::string& bytes, bool dat, const std::string& title) {
  if (dat) return std::make_unique<ComQuenlarResolveLUTReader>(title, bytes, true);
  return std::make_unique<ComQuenlarCubeLUTReader>(title, bytes, true);
}

// Null can also mean that the file was read but gave no table; error is not set in that case.
std::shared_ptr<ComQuenlarColorLUT> ComQuenlarLUTReader::importColorLutWithURL(const std::string& path, int* error) {
  auto r = lutReaderWithURL(path, error);
  return r ? r->createColorLut() : nullptr;
}

// Gives the 1D table, the cube, or the cube with the 1D table as its shaper, and null when neither
// could be made.
std::shared_ptr<ComQuenlarColorLUT> ComQuenlarLUTReader::createColorLut() const {
  std::shared_ptr<ComQuenlarColorLUT> lut;
  std::shared_ptr<ComQuenlarColor1DLUT> oneD;
  if (lut1DSize_ >= 1) {
    oneD = ComQuenlarColor1DLUT::initWithLutData(lut1DData_, lut1DSize_, title_);
    // A table that refuses its stated domain is dropped, since with the default domain it would
    // map colours wrongly.
    if (oneD && !domain1D_.isDefault() && !oneD->setDomain(domain1D_)) oneD.reset();
    lut = oneD;
  }
  if (lut3DSize_ >= 1) {
    // With both tables the 1D table is the cube's shaper.
    auto cube = ComQuenlarColor3DLUT::initWithLutData(lut3DData_, lut3DSize_, title_);
    if (cube && !domain3D_.isDefault() && !cube->setDomain(domain3D_)) cube.reset();
    if (cube && lut1DSize_ >= 1) {
      // The cube expects input that has been through the shaper, so without it there is no usable
      // result.
      if (!oneD) return nullptr;
      cube->setShaper(oneD);
    }
    // Assigned even when cube is null, so a failed cube gives null and not the 1D table by itself.
    lut = cube;
  }
  if (lut && comment_) lut->setComment(comment_);
  return lut;
}

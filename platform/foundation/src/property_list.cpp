/*
 * Converts property lists between Value trees and their binary or XML bytes, and moves those bytes
 * to and from disk. Reading chooses the form from the leading bytes, then BinaryReader or
 * XmlReader builds the tree; writing goes through BinaryWriter or writeXml. These inner steps
 * report failure by returning false or -1 with a reason in a shared string, and the public
 * functions wrap that reason in an Error. Readers and writers share one nesting limit,
 * kMaxPropertyListDepth. The file functions work on raw bytes and take their errors from errno, so
 * a plist file is encoded completely before its path is touched, and read completely before it is
 * parsed.
 */
#include "foundation/property_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <charconv>
#include <unordered_map>
#include <random>
#include <string_view>
#include <vector>

namespace fnd {

namespace {

// Expansion limits for binary property lists: every reference becomes its own value, so an object
// table that shares containers can describe an exponentially large tree. The tree may hold 32
// values per stored object (at least 2^18) and 64 MB of payload.
constexpr std::uint64_t kMinExpandedNodes = 1u << 18;
constexpr std::uint64_t kNodesPerObject = 32;
constexpr std::uint64_t kMaxExpandedBytes = 64u << 20;

// Gives each parse failure the same domain and code; the specific reason appears only in the
// message text.
Error corrupt(const std::string& why) {
  return Error::make(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + why + ")");
}

// Reads n big-endian bytes, at most 8 to keep them all. Bytes 01 02 with n = 2 give 0x0102, which
// is 258. There is no bounds check here, so callers must have checked the range first.
std::uint64_t readBE(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void appendBE(Data& out, std::uint64_t v, unsigned n) {
  // The test decrements i after comparing it, so an unsigned counter can run down to 0 without
  // wrapping. With v = 258 and n = 2 the shifts are 8 and then 0, which appends 01 02.
  for (unsigned i = n; i-- > 0;) out.push_back(std::uint8_t(v >> (8 * i)));
}

double doubleFromBits(std::uint64_t bits) {
  double d;
  // Copying the bytes avoids the undefined behaviour of reading one type through a pointer to
  // another.
  std::memcpy(&d, &bits, 8);
  return d;
}

std::uint64_t bitsOfDouble(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Encodes one code point without validating it; callers pass values already known to be in range
// and not surrogates. U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3 and 0xE9 & 63 is 0x29,
// giving C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 63));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 63));
    out += char(0x80 | ((cp >> 6) & 63));
    out += char(0x80 | (cp & 63));
  }
}

// Decodes UTF-8 into code points; false on malformed, overlong or surrogate sequences.
bool utf8CodePoints(const std::string& s, std::vector<std::uint32_t>& out) {
  out.clear();
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = std::uint8_t(s[i]);
    // The lead byte sets the sequence length. A stray continuation byte matches no pattern and
    // gets 0, which fails below. Lead bytes F5 to F7 pass here and are caught by the upper limit
    // on the code point.
    unsigned len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (unsigned k = 1; k < len; ++k) {
      auto t = std::uint8_t(s[i + k]);
      if ((t >> 6) != 2) return false;
      cp = (cp << 6) | (t & 63);
    }
    static const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms: C0 80 decodes to 0 with length 2, below
    // 0x80, so it is refused.
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// ---- binary: reading

// Reads a binary property list. A first pass checks the trailer, offsets, references, cycles,
// nesting depth and the size of the tree the shared references expand to; a second builds the
// values. Both are linear in the size of the tree.
class BinaryReader {
 public:
  BinaryReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}

  bool run(Value& out, std::string& why) {
    // Eight header bytes plus a 32-byte trailer. Without this test, the trailer pointer below
    // would fall before the buffer.
    if (n_ < 8 + 32) return fail(why, "too short");
    const std::uint8_t* t = d_ + n_ - 32;
    offSize_ = t[6];
    refSize_ = t[7];
    std::uint64_t count = readBE(t + 8, 8), top = readBE(t + 16, 8), table = readBE(t + 24, 8);
    if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail(why, "bad trailer sizes");
    // An object count above the file size cannot be real. Refusing it here also bounds the three
    // per-object vectors allocated below.
    if (count == 0 || count > n_ || top >= count) return fail(why, "bad object count");
    // The order matters: table is compared with n_ - 32 before being subtracted from it, so the
    // subtraction cannot wrap. Dividing by the offset size, already known to be 1 to 8, avoids the
    // overflow that count * offSize_ could produce.
    if (table < 8 || table > n_ - 32 || count > (n_ - 32 - table) / offSize_) return fail(why, "bad offset table");
    count_ = count;
    tableOff_ = table;
    // With 10 objects the product is 320, so the floor of 262144 applies. The per-object allowance
    // takes over above 8192 objects.
    maxNodes_ = std::max<std::uint64_t>(kMinExpandedNodes, count * kNodesPerObject);
    state_.assign(count, 0);
    nodes_.assign(count, 0);
    bytes_.assign(count, 0);
    if (!visit(top, 0, why)) return false;
    // visit compares totals with the limits only while adding up a container's children. This test
    // covers a root that is a single scalar, such as one very large data object.
    if (nodes_[top] > maxNodes_ || bytes_[top] > kMaxExpandedBytes) return fail(why, "expands too far");
    // build repeats few of the checks made by visit, so it must run only after visit has accepted
    // the whole tree under top.
    return build(top, out, why);
  }

 private:
  static bool fail(std::string& why, const char* w) {
    why = w;
    return false;
  }

  // Needs obj < count_. run checks that for the root and visit checks it for each reference before
  // following it.
  std::uint64_t offsetOf(std::uint64_t obj) const { return readBE(d_ + tableOff_ + obj * offSize_, offSize_); }

  // Reads the count that follows a marker with low nibble 0xF; p is advanced past it.
  bool readCount(std::uint64_t& p, std::uint64_t& count, std::string& why) const {
    std::uint8_t m = d_[p] & 0x0f;
    ++p;
    // Low nibbles 0 to 14 are the count itself. 15 means that an integer object holding the count
    // follows the marker.
    if (m != 0x0f) {
      count = m;
      return true;
    }
    if (p >= tableOff_) return fail(why, "truncated count");
    std::uint8_t im = d_[p];
    // The count must be an integer object of 1, 2, 4 or 8 bytes. For 5F 10 14, the marker nibble
    // is 15, the count marker 10 means one byte, and the count is 0x14 = 20; p ends three bytes
    // past the marker.
    if ((im & 0xf0) != 0x10 || (im & 0x0f) > 3) return fail(why, "bad count marker");
    unsigned len = 1u << (im & 0x0f);
    if (p + 1 + len > tableOff_) return fail(why, "truncated count");
    count = readBE(d_ + p + 1, len);
    p += 1 + len;
    return true;
  }

  // Adds and stops at the largest value instead of wrapping, so a huge total cannot come out small
  // and slip under the limits.
  static std::uint64_t sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  // Depth-first check of one object and what it refers to. It records the expanded node and byte
  // totals for obj, so a shared object is walked once but counted again by each parent that refers
  // to it.
  bool visit(std::uint64_t obj, int depth, std::string& why) {
    if (state_[obj] == 2) return true;
    // State 1 marks objects on the path from the root to here, so meeting one again means that it
    // contains itself.
    if (state_[obj] == 1) return fail(why, "reference cycle");
    if (depth > kMaxPropertyListDepth) return fail(why, "nested too deeply");
    state_[obj] = 1;
    std::uint64_t p = offsetOf(obj);
    // Objects must lie between the header and the offset table. Since p < tableOff_ holds
    // afterwards, reading the marker and computing small sums such as p + 9 cannot go out of range
    // or wrap.
    if (p < 8 || p >= tableOff_) return fail(why, "object offset out of range");
    std::uint8_t marker = d_[p];
    // Each value costs one node and a flat 16 bytes, with string and data payload added on top.
    // Small values therefore count towards the byte limit too.
    std::uint64_t nodes = 1, bytes = 16;
    switch (marker >> 4) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09) return fail(why, "unsupported object");
        break;
      case 0x1: {
        unsigned len = 1u << (marker & 0x0f);
        if ((marker & 0x0f) > 4 || p + 1 + len > tableOff_) return fail(why, "bad integer");
        break;
      }
      case 0x2: {
        unsigned len = 1u << (marker & 0x0f);
        // Nibbles 2 and 3 are the 4-byte and 8-byte floats that build can decode; other sizes are
        // refused.
        if ((marker & 0x0f) < 2 || (marker & 0x0f) > 3 || p + 1 + len > tableOff_) return fail(why, "bad real");
        break;
      }
      case 0x3:
        if (marker != 0x33 || p + 9 > tableOff_) return fail(why, "bad date");
        break;
      case 0x4:
      case 0x5:
      case 0x6: {
        std::uint64_t q = p, len = 0;
        if (!readCount(q, len, why)) return false;
        // The count of a UTF-16 string is in 16-bit units, so it takes two bytes per unit.
        std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        // readCount leaves q at or before tableOff_, so the subtraction cannot wrap. Dividing the
        // room by the unit size avoids overflow in len * 2, and once this passes, the product on
        // the next line is exact.
        if (len > (tableOff_ - q) / unit) return fail(why, "truncated data or string");
        bytes = sat(bytes, len * unit);
        break;
      }
      case 0x8: {
        // The low nibble of a UID stores its length minus one, unlike integers, where it stores
        // the power of two.
        unsigned len = (marker & 0x0f) + 1u;
        if (len > 8 || p + 1 + len > tableOff_) return fail(why, "bad UID");
        break;
      }
      case 0xA:
      case 0xC:
      case 0xD: {
        std::uint64_t q = p, c = 0;
        if (!readCount(q, c, why)) return false;
        // A dictionary stores c key references followed by c value references. The doubling can
        // wrap for an absurd c, which is why the next line also tests c itself against the file
        // size.
        std::uint64_t refs = (marker >> 4) == 0xD ? c * 2 : c;
        if (c > n_ || refs > (tableOff_ - q) / refSize_) return fail(why, "truncated container");
        for (std::uint64_t i = 0; i < refs; ++i) {
          std::uint64_t child = readBE(d_ + q + i * refSize_, refSize_);
          // Must come before child is used as an index into the state and total vectors or looked
          // up in the offset table.
          if (child >= count_) return fail(why, "object reference out of range");
          // Keys are checked for a string marker before they are visited, because build passes
          // them straight to readString, which assumes one.
          if ((marker >> 4) == 0xD && i < c) {
            std::uint64_t kp = offsetOf(child);
            if (kp < 8 || kp >= tableOff_ || ((d_[kp] >> 4) != 0x5 && (d_[kp] >> 4) != 0x6))
              return fail(why, "dictionary key is not a string");
          }
          if (!visit(child, depth + 1, why)) return false;
          // The child's totals are added per reference. An array that refers twice to the same
          // boolean counts 1 + 1 + 1 = 3 nodes and 16 * 3 = 48 bytes, which is the size of the
          // tree that build would create.
          nodes = sat(nodes, nodes_[child]);
          bytes = sat(bytes, bytes_[child]);
          // Stops as soon as the running total is too large instead of going through the remaining
          // references.
          if (nodes > maxNodes_ || bytes > kMaxExpandedBytes) return fail(why, "expands too far");
        }
        break;
      }
      default: return fail(why, "unsupported object");
    }
    nodes_[obj] = nodes;
    bytes_[obj] = bytes;
    // Set last, because state 2 tells other parents that the stored totals for this object are
    // final.
    state_[obj] = 2;
    return true;
  }

  // A string object: ASCII (bytes above 0x7F taken as Latin-1) or UTF-16BE (unpaired surrogates
  // become U+FFFD).
  std::string readString(std::uint64_t p, std::string& why) const {
    bool utf16 = (d_[p] >> 4) == 0x6;
    std::uint64_t q = p, len = 0;
    // The result can be ignored: visit has already run the same readCount on this object and
    // checked that the payload fits.
    readCount(q, len, why);
    std::string s;
    if (!utf16) {
      s.reserve(len);
      for (std::uint64_t i = 0; i < len; ++i) appendUtf8(s, d_[q + i]);
      return s;
    }
    for (std::uint64_t i = 0; i < len; ++i) {
      auto u = std::uint32_t(readBE(d_ + q + 2 * i, 2));
      // A high surrogate is combined only when a low one follows within the string; otherwise it
      // falls through to the U+FFFD replacement.
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < len) {
        auto l = std::uint32_t(readBE(d_ + q + 2 * i + 2, 2));
        if (l >= 0xDC00 && l < 0xE000) {
          // For D83D DE00 the high part is 0x3D << 10 = 0xF400 and the low part is 0x200, so the
          // sum is 0x1F600. The extra ++i then skips the low half.
          appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
          ++i;
          continue;
        }
      }
      appendUtf8(s, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return s;
  }

  // Decodes obj into out, building a fresh copy for each reference to a shared object. Bounds and
  // markers were settled by visit; what can still fail here is a value that does not fit, namely a
  // 128-bit integer or an invalid date.
  bool build(std::uint64_t obj, Value& out, std::string& why) const {
    std::uint64_t p = offsetOf(obj);
    std::uint8_t marker = d_[p];
    switch (marker >> 4) {
      case 0x0: out = Value(marker == 0x09); return true;
      case 0x1: {
        unsigned len = 1u << (marker & 0x0f);
        // Integers under 8 bytes are unsigned, while 8-byte ones are signed: a single FF is 255,
        // but eight FF bytes are -1. BinaryWriter depends on this when it picks a width.
        if (len < 8) {
          out = Value(std::int64_t(readBE(d_ + p + 1, len)));
        } else if (len == 8) {
          out = Value(std::int64_t(readBE(d_ + p + 1, 8)));
        } else {
          // 128-bit, two's complement: what 64 bits signed or unsigned can hold.
          std::uint64_t hi = readBE(d_ + p + 1, 8), lo = readBE(d_ + p + 9, 8);
          // A zero high half means that lo is an unsigned value up to 2^64 - 1. A high half of all
          // ones is a negative number, which fits 64 bits only if the top bit of lo is also set;
          // all ones in both halves is -1.
          if (hi == 0)
            out = Value((unsigned long long)lo);
          else if (hi == ~std::uint64_t(0) && (lo >> 63))
            out = Value(std::int64_t(lo));
          else
            return fail(why, "integer out of range");
        }
        return true;
      }
      case 0x2:
        if ((marker & 0x0f) == 2) {
          // The four bytes are first rebuilt as a float and then widened, which keeps the value
          // exact.
          auto bits = std::uint32_t(readBE(d_ + p + 1, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          out = Value(double(f));
        } else {
          out = Value(doubleFromBits(readBE(d_ + p + 1, 8)));
        }
        return true;
      case 0x3: {
        Date d{doubleFromBits(readBE(d_ + p + 1, 8))};
        if (!d.isValid()) return fail(why, "date out of range");
        out = Value(d);
        return true;
      }
      case 0x4: {
        std::uint64_t q = p, len = 0;
        readCount(q, len, why);
        out = Value(Data(d_ + q, d_ + q + len));
        return true;
      }
      case 0x5:
      case 0x6: out = Value(readString(p, why)); return true;
      case 0x8: {
        Dictionary d;
        // A UID has no value type of its own here, so it becomes a one-entry dictionary.
        // BinaryWriter recognises that shape through isUidForm and turns it back into a UID.
        d[Key("CF$UID")] = Value((unsigned long long)readBE(d_ + p + 1, (marker & 0x0f) + 1u));
        out = Value(std::move(d));
        return true;
      }
      case 0xA:
      case 0xC: {
        std::uint64_t q = p, c = 0;
        readCount(q, c, why);
        Array a;
        a.reserve(c);
        for (std::uint64_t i = 0; i < c; ++i) {
          // The element is created first and then filled in place, which saves moving a finished
          // subtree into the array.
          a.emplace_back();
          if (!build(readBE(d_ + q + i * refSize_, refSize_), a.back(), why)) return false;
        }
        out = Value(std::move(a));
        return true;
      }
      case 0xD: {
        std::uint64_t q = p, c = 0;
        readCount(q, c, why);
        Dictionary d;
        for (std::uint64_t i = 0; i < c; ++i) {
          std::string key = readString(offsetOf(readBE(d_ + q + i * refSize_, refSize_)), why);
          // Value reference i sits c places after key reference i: with c = 2, references 0 and 1
          // are keys, and 2 and 3 are their values. If a key occurs twice, the later value
          // replaces the earlier one.
          Value v;
          if (!build(readBE(d_ + q + (c + i) * refSize_, refSize_), v, why)) return false;
          d[Key(std::move(key))] = std::move(v);
        }
        out = Value(std::move(d));
        return true;
      }
      default: return fail(why, "unsupported object");
    }
  }

  // Borrowed, not copied: the buffer must outlive the reader. The values that build returns hold
  // their own bytes.
  const std::uint8_t* d_;
  std::size_t n_;
  unsigned offSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, tableOff_ = 0, maxNodes_ = 0;
  // Progress of visit for each object: 0 not seen, 1 on the current path, 2 checked.
  std::vector<std::uint8_t> state_;
  // Expanded node and byte totals of each object, valid once its state is 2.
  std::vector<std::uint64_t> nodes_, bytes_;
};

// {"CF$UID": n} with a non-negative integer n: the text form of a keyed-archive UID.
bool isUidForm(const Dictionary& d) {
  return d.size() == 1 && d.begin()->first.isString() && d.begin()->first.string() == "CF$UID" &&
         d.begin()->second.isInteger() && (d.begin()->second.isLargeUnsigned() || d.begin()->second.integerValue() >= 0);
}

// ---- binary: writing

// Writes the binary format (version 00): objects in pre-order with equal scalars stored once, an
// offset table and the trailer, with the smallest reference and offset sizes that fit.
class BinaryWriter {
 public:
  // Flattens the tree into numbered nodes, then lays them out one after another. nodes_ and
  // scalars_ are not cleared here, so each list needs a fresh writer.
  bool run(const Value& root, Data& out, std::string& why) {
    if (flatten(root, 0, why) < 0) return false;
    std::uint64_t count = nodes_.size();
    // The largest reference is count - 1, so 256 objects still fit one-byte references.
    unsigned refSize = sizeFor(count - 1);
    out.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count);
    for (const auto& n : nodes_) {
      offsets.push_back(out.size());
      out.insert(out.end(), n.bytes.begin(), n.bytes.end());
      // A container's references follow its marker and count directly, so scalars, which have no
      // children, write nothing here.
      for (std::int64_t c : n.children) appendBE(out, std::uint64_t(c), refSize);
    }
    std::uint64_t table = out.size();
    // Each object offset is smaller than the table's own position, so a width that holds table
    // holds them all.
    unsigned offSize = sizeFor(table);
    for (std::uint64_t o : offsets) appendBE(out, o, offSize);
    // Six zero bytes put the two size bytes at positions 6 and 7 of the 32-byte trailer, where
    // BinaryReader looks for them.
    out.insert(out.end(), 6, 0);
    out.push_back(std::uint8_t(offSize));
    out.push_back(std::uint8_t(refSize));
    appendBE(out, count, 8);
    // The top object is number 0, because flatten creates the root's node before any other.
    appendBE(out, 0, 8);
    appendBE(out, table, 8);
    return true;
  }

 private:
  struct Node {
    // For a container this is just the marker and count; its references are appended by run once
    // the reference width is known.
    Data bytes;                        // the marker, count and payload
    std::vector<std::int64_t> children;  // references, for containers
  };

  // Returns 1, 2, 4 or 8, the widths that an integer marker can express as a power of two.
  static unsigned sizeFor(std::uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFu ? 4 : 8; }

  static void appendMarker(Data& b, std::uint8_t kind, std::uint64_t count) {
    // A count of 15 already needs the long form, since nibble F is the escape. An array of 20
    // items is written as AF 10 14: escape marker, one-byte integer marker, then the count.
    if (count < 15) {
      b.push_back(std::uint8_t(kind | count));
      return;
    }
    b.push_back(std::uint8_t(kind | 0x0f));
    unsigned len = sizeFor(count);
    b.push_back(std::uint8_t(0x10 | (len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3)));
    appendBE(b, count, len);
  }

  // Equal scalars are stored once; large ones (table data) are not looked up.
  std::int64_t scalar(Data bytes) {
    if (bytes.size() > 256) {
      nodes_.push_back({std::move(bytes), {}});
      return std::int64_t(nodes_.size() - 1);
    }
    // The key is the full encoding with its marker, so integer 1 and real 1.0 stay separate
    // objects. The current size of nodes_ is the number that the new node will get if the
    // insertion succeeds, so the push below must follow directly.
    auto [it, added] = scalars_.try_emplace(std::string(bytes.begin(), bytes.end()), std::int64_t(nodes_.size()));
    if (added) nodes_.push_back({std::move(bytes), {}});
    return it->second;
  }

  // Returns the object's number, or -1 with why set. Dictionary keys come through here as well, so
  // a key repeated in many dictionaries shares one object.
  std::int64_t stringObject(const std::string& s, std::string& why) {
    std::vector<std::uint32_t> cps;
    if (!utf8CodePoints(s, cps)) {
      why = "string is not valid UTF-8";
      return -1;
    }
    Data b;
    bool ascii = std::all_of(cps.begin(), cps.end(), [](std::uint32_t c) { return c < 0x80; });
    if (ascii) {
      // The byte length serves as the character count because each code point here is a single
      // byte.
      appendMarker(b, 0x50, s.size());
      b.insert(b.end(), s.begin(), s.end());
    } else {
      std::vector<std::uint16_t> units;
      for (std::uint32_t c : cps) {
        if (c < 0x10000) {
          units.push_back(std::uint16_t(c));
        } else {
          // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD800 + 0x3D = D83D and its low
          // ten bits give 0xDC00 + 0x200 = DE00.
          units.push_back(std::uint16_t(0xD800 + ((c - 0x10000) >> 10)));
          units.push_back(std::uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
      }
      // The count is in 16-bit units, not code points, so a character written as a surrogate pair
      // counts as two.
      appendMarker(b, 0x60, units.size());
      for (std::uint16_t u : units) appendBE(b, u, 2);
    }
    return scalar(std::move(b));
  }

  // Adds v and everything below it to nodes_ and returns the number of v's node. A negative result
  // means failure with why set, and it passes straight up through the recursion.
  std::int64_t flatten(const Value& v, int depth, std::string& why) {
    if (depth > kMaxPropertyListDepth) {
      why = "nested too deeply";
      return -1;
    }
    Data b;
    switch (v.type()) {
      case Value::Type::Bool: return scalar(Data{std::uint8_t(v.boolValue() ? 0x09 : 0x08)});
      case Value::Type::Integer:
        if (v.isLargeUnsigned()) {
          // An 8-byte integer would be read back as signed, so values above the signed range are
          // written as 16 bytes with a zero high half.
          b.push_back(0x14);
          appendBE(b, 0, 8);
          appendBE(b, v.unsignedIntegerValue(), 8);
        } else {
          std::int64_t i = v.integerValue();
          // Negative numbers take 8 bytes, because shorter integers are read back as unsigned. So
          // 300 becomes 11 01 2C, while -1 becomes 13 followed by eight FF bytes.
          unsigned len = i < 0 ? 8 : sizeFor(std::uint64_t(i));
          b.push_back(std::uint8_t(0x10 | (len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3)));
          appendBE(b, std::uint64_t(i), len);
        }
        return scalar(std::move(b));
      case Value::Type::Real:
        b.push_back(0x23);
        appendBE(b, bitsOfDouble(v.doubleValue()), 8);
        return scalar(std::move(b));
      case Value::Type::Date:
        if (!v.date()->isValid()) {
          why = "date out of range";
          return -1;
        }
        b.push_back(0x33);
        appendBE(b, bitsOfDouble(v.date()->sinceReferenceDate), 8);
        return scalar(std::move(b));
      case Value::Type::String: return stringObject(*v.string(), why);
      case Value::Type::Data:
        appendMarker(b, 0x40, v.data()->size());
        b.insert(b.end(), v.data()->begin(), v.data()->end());
        return scalar(std::move(b));
      case Value::Type::Array: {
        std::int64_t index = std::int64_t(nodes_.size());
        // The slot is taken before the children so that the parent gets the lower number.
        // Flattening the children can grow nodes_ and move its elements, so the node is reached by
        // index each time and the references are gathered in a local vector.
        nodes_.emplace_back();
        appendMarker(nodes_[std::size_t(index)].bytes, 0xA0, v.array()->size());
        std::vector<std::int64_t> children;
        children.reserve(v.array()->size());
        for (const auto& e : *v.array()) {
          std::int64_t c = flatten(e, depth + 1, why);
          if (c < 0) return -1;
          children.push_back(c);
        }
        nodes_[std::size_t(index)].children = std::move(children);
        return index;
      }
      case Value::Type::Dictionary: {
        const Dictionary& d = *v.dictionary();
        // Tested before the general case, so a dictionary of this shape is written as a UID object
        // and not as a container.
        if (isUidForm(d)) {
          std::uint64_t u = d.begin()->second.unsignedIntegerValue();
          unsigned len = sizeFor(u);
          b.push_back(std::uint8_t(0x80 | (len - 1)));
          appendBE(b, u, len);
          return scalar(std::move(b));
        }
        std::int64_t index = std::int64_t(nodes_.size());
        nodes_.emplace_back();
        appendMarker(nodes_[std::size_t(index)].bytes, 0xD0, d.size());
        std::vector<std::int64_t> keys, values;
        for (const auto& [k, e] : d) {
          if (!k.isString()) {
            why = "dictionary key " + k.description() + " is not a string";
            return -1;
          }
          std::int64_t kc = stringObject(k.string(), why);
          if (kc < 0) return -1;
          keys.push_back(kc);
        }
        // A second walk over the unchanged dictionary gives the same order as the first, so value
        // i lines up with key i when the two lists are joined.
        for (const auto& [k, e] : d) {
          std::int64_t c = flatten(e, depth + 1, why);
          if (c < 0) return -1;
          values.push_back(c);
        }
        keys.insert(keys.end(), values.begin(), values.end());
        nodes_[std::size_t(index)].children = std::move(keys);
        return index;
      }
      case Value::Type::Null: why = "null value"; return -1;
      case Value::Type::Object: why = "object of class " + v.object()->className(); return -1;
    }
    return -1;
  }

  // An object's index in this vector is its reference number in the file.
  std::vector<Node> nodes_;
  // Maps the encoded bytes of a small scalar to its object number.
  std::unordered_map<std::string, std::int64_t> scalars_;
};

// ---- XML: writing

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit digits, with '=' for
    // digits that have no input. The single byte 4D gives digits 19 and 16, so the result is TQ==.
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kBase64[v & 63] : '=';
  }
  return out;
}

// Escapes text for XML. A carriage return becomes &#13;, which XML readers keep (a raw one turns
// into a line feed). NUL and the other control characters XML 1.0 cannot hold are refused.
bool xmlEscape(const std::string& s, std::string& out, std::string& why) {
  std::vector<std::uint32_t> cps;
  if (!utf8CodePoints(s, cps)) {
    why = "string is not valid UTF-8";
    return false;
  }
  for (std::uint32_t c : cps) {
    // Tab, line feed and carriage return are the control characters below 0x20 that XML 1.0
    // allows; U+FFFE and U+FFFF are excluded by it as well.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
      why = c == 0 ? "string holds a NUL character, which XML cannot hold"
                   : "string holds a control character that XML cannot hold";
      return false;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: appendUtf8(out, c);
    }
  }
  return true;
}

std::string xmlReal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest text that reads back as the same
  // double. It writes no terminating NUL, so the string is built from the returned end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Adds a fraction to whole numbers, so 1 becomes 1.0, while 1e+30 already has an exponent and
  // stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Appends v as one or more complete lines indented by depth tabs. On failure, out keeps the
// partial text, so the caller must discard it.
bool writeXml(const Value& v, int depth, std::string& out, std::string& why) {
  if (depth > kMaxPropertyListDepth) {
    why = "nested too deeply";
    return false;
  }
  std::string pad(std::size_t(depth), '\t');
  out += pad;
  switch (v.type()) {
    case Value::Type::Bool: out += v.boolValue() ? "<true/>\n" : "<false/>\n"; return true;
    case Value::Type::Integer:
      out += "<integer>" + (v.isLargeUnsigned() ? std::to_string(v.unsignedIntegerValue()) : std::to_string(v.integerValue())) +
             "</integer>\n";
      return true;
    case Value::Type::Real: out += "<real>" + xmlReal(v.doubleValue()) + "</real>\n"; return true;
    case Value::Type::Date:
      if (!v.date()->isValid()) {
        why = "date out of range";
        return false;
      }
      // The XML form holds whole seconds: the second at or before the date.
      out += "<date>" + v.date()->iso8601() + "</date>\n";
      return true;
    case Value::Type::String:
      out += "<string>";
      if (!xmlEscape(*v.string(), out, why)) return false;
      out += "</string>\n";
      return true;
    case Value::Type::Data: {
      std::string b = base64(v.data()->data(), v.data()->size());
      // 76 digits hold 57 bytes, so data up to that size stays on one line. Longer data is split
      // into indented lines, which the reader can rejoin because it skips white space inside the
      // element.
      if (b.size() <= 76) {
        out += "<data>" + b + "</data>\n";
        return true;
      }
      out += "<data>\n";
      for (std::size_t i = 0; i < b.size(); i += 76) out += pad + b.substr(i, 76) + "\n";
      out += pad + "</data>\n";
      return true;
    }
    case Value::Type::Array:
      if (v.array()->empty()) {
        out += "<array/>\n";
        return true;
      }
      out += "<array>\n";
      for (const auto& e : *v.array())
        if (!writeXml(e, depth + 1, out, why)) return false;
      out += pad + "</array>\n";
      return true;
    case Value::Type::Dictionary:
      if (v.dictionary()->empty()) {
        out += "<dict/>\n";
        return true;
      }
      out += "<dict>\n";
      for (const auto& [k, e] : *v.dictionary()) {
        if (!k.isString()) {
          why = "dictionary key " + k.description() + " is not a string";
          return false;
        }
        // The extra tab puts the key at the same depth as its value, which writeXml indents by
        // depth + 1.
        out += pad + "\t<key>";
        if (!xmlEscape(k.string(), out, why)) return false;
        out += "</key>\n";
        if (!writeXml(e, depth + 1, out, why)) return false;
      }
      out += pad + "</dict>\n";
      return true;
    case Value::Type::Null: why = "null value"; return false;
    case Value::Type::Object: why = "object of class " + v.object()->className(); return false;
  }
  return false;
}

// ---- XML: reading

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Parses the text of a <date> element: a year of one or more digits, then optionally -MM, -DD,
// THH, :MM, :SS and a fraction, then Z.
std::optional<Date> parseXmlDate(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t minCount, std::size_t maxCount, std::int64_t& v) {
    std::size_t start = i;
    v = 0;
    while (i < s.size() && i - start < maxCount && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    return i - start >= minCount;
  };
  std::int64_t year = 0, f[5] = {1, 1, 0, 0, 0};
  if (!digits(1, 6, year)) return std::nullopt;
  const char seps[5] = {'-', '-', 'T', ':', ':'};
  // Stops at the first missing separator and leaves the defaults in place, so 2024-02Z means 1
  // February 2024 at 00:00:00. A separator that is present must be followed by exactly two digits.
  for (int k = 0; k < 5 && i < s.size() && s[i] == seps[k]; ++k) {
    ++i;
    if (!digits(2, 2, f[k])) return std::nullopt;
  }
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = i++;
    std::int64_t ignored;
    if (!digits(1, 30, ignored)) return std::nullopt;
    fraction = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
  }
  // Z must be the last character. The length test comes first, so s[i] is not read when the text
  // has already ended.
  if (i + 1 != s.size() || s[i] != 'Z') return std::nullopt;
  if (f[0] < 1 || f[0] > 12 || f[1] < 1 || f[1] > 31 || f[2] > 23 || f[3] > 59 || f[4] > 59) return std::nullopt;
  Date d{Date::secondsFromCalendar(year, int(f[0]), int(f[1]), int(f[2]), int(f[3]), int(f[4])) + fraction};
  // A day the month does not have (February 30) comes back as another date.
  auto c = d.calendar();
  if (!c || c->year != year || c->month != f[0] || c->day != f[1]) return std::nullopt;
  return d;
}

// Reads the XML form in one pass (libplist's XML parser is quadratic in the length of an array
// and holds dates as 32-bit seconds). Accepts the prolog, comments, CDATA sections, the five
// named entities and character references; line ends are normalised as XML prescribes.
class XmlReader {
 public:
  // Copies the input with CR LF and lone CR turned into LF. Doing this before parsing leaves a
  // carriage return written as &#13; intact, because text decodes that reference later.
  explicit XmlReader(const Data& d) {
    s_.reserve(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == '\r') {
        s_ += '\n';
        if (i + 1 < d.size() && d[i + 1] == '\n') ++i;
      } else {
        s_ += char(d[i]);
      }
    }
  }

  bool run(Value& out, std::string& why) {
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) p_ = 3;
    if (s_.find('\0') != std::string::npos) return fail(why, "NUL character in XML");
    for (;;) {
      skipMisc();
      if (s_.compare(p_, 2, "<?") == 0) {
        if (!skipPast("?>")) return fail(why, "unterminated processing instruction");
      } else if (s_.compare(p_, 9, "<!DOCTYPE") == 0) {
        // Counts square brackets so that a '>' inside an internal subset does not end the
        // declaration. In <!DOCTYPE plist [<!ENTITY a "b">]> the final '>' is the one that ends
        // it.
        int brackets = 0;
        while (p_ < s_.size() && !(s_[p_] == '>' && brackets == 0)) {
          brackets += s_[p_] == '[' ? 1 : s_[p_] == ']' ? -1 : 0;
          ++p_;
        }
        if (p_++ >= s_.size()) return fail(why, "unterminated DOCTYPE");
      } else {
        break;
      }
    }
    Tag t;
    if (!openTag(t, why)) return false;
    // The plist element is optional: a bare value element is accepted as the root, and then no
    // closing plist tag is expected.
    bool wrapped = t.name == "plist";
    if (wrapped) {
      if (t.empty) return fail(why, "empty plist element");
      skipMisc();
      if (s_.compare(p_, 8, "</plist>") == 0) return fail(why, "no value");
      if (!openTag(t, why)) return false;
    }
    if (!value(t, 0, out, why)) return false;
    if (wrapped) {
      skipMisc();
      if (!closeTag("plist", why)) return false;
    }
    skipMisc();
    if (p_ != s_.size()) return fail(why, "content after the property list");
    return true;
  }

 private:
  struct Tag {
    std::string name;
    bool empty = false;
  };

  static bool fail(std::string& why, const std::string& w) {
    why = w;
    return false;
  }

  bool skipPast(const char* end) {
    std::size_t e = s_.find(end, p_);
    if (e == std::string::npos) return false;
    p_ = e + std::strlen(end);
    return true;
  }

  // White space and comments.
  void skipMisc() {
    for (;;) {
      while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n')) ++p_;
      if (s_.compare(p_, 4, "<!--") != 0) return;
      if (!skipPast("-->")) p_ = s_.size();
    }
  }

  // Reads an opening tag and moves p_ past it. Attributes are skipped without being interpreted,
  // and a slash right before '>' marks an element without content or closing tag.
  bool openTag(Tag& t, std::string& why) {
    if (p_ >= s_.size() || s_[p_] != '<' || p_ + 1 >= s_.size() || s_[p_ + 1] == '/' || s_[p_ + 1] == '!')
      return fail(why, "expected an element");
    std::size_t e = s_.find('>', p_);
    if (e == std::string::npos) return fail(why, "unterminated tag");
    std::size_t n = p_ + 1;
    while (n < e && s_[n] != ' ' && s_[n] != '\t' && s_[n] != '\n' && s_[n] != '/') ++n;
    t.name.assign(s_, p_ + 1, n - p_ - 1);
    t.empty = s_[e - 1] == '/';
    p_ = e + 1;
    return true;
  }

  bool closeTag(const std::string& name, std::string& why) {
    std::string want = "</" + name;
    if (s_.compare(p_, want.size(), want) != 0) return fail(why, "expected </" + name + ">");
    std::size_t q = p_ + want.size();
    while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t' || s_[q] == '\n')) ++q;
    // White space may follow the name, so </dict > is accepted. Requiring '>' next also stops a
    // longer name such as </dictx> from matching dict.
    if (q >= s_.size() || s_[q] != '>') return fail(why, "expected </" + name + ">");
    p_ = q + 1;
    return true;
  }

  // The character data of an element up to its closing tag, entities and CDATA resolved.
  bool text(const Tag& t, std::string& out, std::string& why) {
    out.clear();
    if (t.empty) return true;
    for (;;) {
      // Copies plain text in runs and stops at each '<' or '&', the two characters that can start
      // markup or an entity.
      std::size_t q = s_.find_first_of("<&", p_);
      if (q == std::string::npos) return fail(why, "unterminated <" + t.name + ">");
      out.append(s_, p_, q - p_);
      p_ = q;
      if (s_[p_] == '&') {
        std::size_t semi = s_.find(';', p_);
        // The distance limit keeps a stray '&' from swallowing text up to some distant semicolon.
        // The longest plain reference, &#x10FFFF;, needs a distance of 9.
        if (semi == std::string::npos || semi - p_ > 12) return fail(why, "bad entity");
        // A view into s_, which does not change after construction, so it stays valid once p_ has
        // moved on.
        std::string_view ent(s_.data() + p_ + 1, semi - p_ - 1);
        p_ = semi + 1;
        if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "amp") out += '&';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
          bool hex = ent[1] == 'x';
          std::string_view num = ent.substr(hex ? 2 : 1);
          std::uint32_t cp = 0;
          auto r = std::from_chars(num.data(), num.data() + num.size(), cp, hex ? 16 : 10);
          // The number must use up the whole reference, so trailing characters that are not digits
          // make it fail.
          if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) return fail(why, "bad character reference");
          if (cp == 0) return fail(why, "NUL character reference in XML");
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return fail(why, "bad character reference");
          appendUtf8(out, cp);
        } else {
          return fail(why, "unknown entity &" + std::string(ent) + ";");
        }
      } else if (s_.compare(p_, 9, "<![CDATA[") == 0) {
        std::size_t e = s_.find("]]>", p_ + 9);
        if (e == std::string::npos) return fail(why, "unterminated CDATA");
        // CDATA content is copied as it stands; entities inside it are not decoded.
        out.append(s_, p_ + 9, e - p_ - 9);
        p_ = e + 3;
      } else if (s_.compare(p_, 4, "<!--") == 0) {
        if (!skipPast("-->")) return fail(why, "unterminated comment");
      } else {
        // Any other '<' has to be this element's own closing tag, so a nested element inside a
        // string or number is an error.
        return closeTag(t.name, why);
      }
    }
  }

  static std::string_view trimmed(std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  }

  static bool integer(std::string_view t, Value& out, std::string& why) {
    bool neg = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    int base = 10;
    // The sign is removed before the prefix is tested, so -0x10 is read as -16.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2), base = 16;
    std::uint64_t u = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), u, base);
    // from_chars for an unsigned type accepts no sign, so a second one such as --5 fails here. An
    // overflowing number still consumes all its digits, passes this test and is caught by the next
    // one.
    if (t.empty() || r.ptr != t.data() + t.size()) return fail(why, "bad integer");
    if (r.ec == std::errc::result_out_of_range || (neg && u > (std::uint64_t(1) << 63)))
      return fail(why, "integer out of range");
    // Minus 2^63 is valid but has no positive counterpart in 64 signed bits, so it is produced
    // directly instead of by negation.
    if (neg)
      out = Value(u == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(u));
    else
      out = Value((unsigned long long)u);
    return true;
  }

  static bool real(std::string_view t, Value& out, std::string& why) {
    // from_chars does not accept a leading plus, yet xmlReal writes +infinity, so the plus has to
    // be removed for that value to be read back.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || r.ptr != t.data() + t.size()) return fail(why, "bad real");
    // On a range error from_chars leaves d unchanged at 0. strtod supplies the nearest meaning
    // instead, such as infinity for 1e999.
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(t).c_str(), nullptr);
    out = Value(d);
    return true;
  }

  static bool data(std::string_view t, Value& out, std::string& why) {
    Data d;
    d.reserve(t.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : t) {
      if (c == ' ' || c == '\t' || c == '\n') continue;
      if (c == '=') {
        padded = true;
        continue;
      }
      int v = base64Digit(c);
      if (v < 0 || padded) return fail(why, "bad base64 data");
      // Collects 6 bits per digit and emits a byte once 8 are held. For TQ== the digits 19 and 16
      // make 1232 with 12 bits; 1232 >> 4 is 77, or 4D, and the 4 spare bits are dropped. Older
      // bits left in acc vanish in the cast to one byte.
      acc = (acc << 6) | std::uint32_t(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        d.push_back(std::uint8_t(acc >> bits));
      }
    }
    out = Value(std::move(d));
    return true;
  }

  // Parses the element whose opening tag t has already been consumed, through to its closing tag,
  // and calls itself for the members of arrays and dictionaries.
  bool value(const Tag& t, int depth, Value& out, std::string& why) {
    if (depth > kMaxPropertyListDepth) return fail(why, "nested too deeply");
    const std::string& n = t.name;
    if (n == "array" || n == "dict") {
      bool isDict = n == "dict";
      Array a;
      Dictionary d;
      if (!t.empty) {
        for (;;) {
          skipMisc();
          // Any closing tag ends the loop; closeTag below then checks that it belongs to this
          // container.
          if (s_.compare(p_, 2, "</") == 0) break;
          Tag c;
          if (!openTag(c, why)) return false;
          if (isDict) {
            if (c.name != "key") return fail(why, "dictionary entry without a key");
            std::string key;
            if (!text(c, key, why)) return false;
            skipMisc();
            Tag vt;
            if (!openTag(vt, why)) return false;
            Value v;
            if (!value(vt, depth + 1, v, why)) return false;
            // A repeated key keeps the last value, as in the binary reader.
            d[Key(std::move(key))] = std::move(v);
          } else {
            a.emplace_back();
            if (!value(c, depth + 1, a.back(), why)) return false;
          }
        }
        if (!closeTag(n, why)) return false;
      }
      out = isDict ? Value(std::move(d)) : Value(std::move(a));
      return true;
    }
    if (n == "true" || n == "false") {
      std::string body;
      if (!text(t, body, why)) return false;
      if (!trimmed(body).empty()) return fail(why, "text inside <" + n + ">");
      out = Value(n == "true");
      return true;
    }
    std::string body;
    // String content is kept with its surrounding white space, whereas numbers, data and dates are
    // trimmed before parsing.
    if (n == "string") {
      if (!text(t, body, why)) return false;
      out = Value(std::move(body));
      return true;
    }
    if (n != "integer" && n != "real" && n != "data" && n != "date") return fail(why, "unknown element <" + n + ">");
    if (!text(t, body, why)) return false;
    // A view into body, which therefore has to stay alive and unchanged until the parsing below is
    // done.
    std::string_view v = trimmed(body);
    if (n == "integer") return integer(v, out, why);
    if (n == "real") return real(v, out, why);
    if (n == "data") return data(v, out, why);
    auto d = parseXmlDate(v);
    if (!d) return fail(why, "bad date \u201c" + std::string(v.substr(0, 40)) + "\u201d");
    out = Value(*d);
    return true;
  }

  std::string s_;
  // Read position, kept at or below s_.size() while parsing goes on: std::string::compare throws
  // when its start lies beyond the end.
  std::size_t p_ = 0;
};

// Walks the tree without producing output and applies the nesting, type, date and key rules that
// both writers also apply.
bool validForWriting(const Value& v, int depth, std::string& why) {
  if (depth > kMaxPropertyListDepth) {
    why = "nested too deeply";
    return false;
  }
  switch (v.type()) {
    case Value::Type::Null: why = "null value"; return false;
    case Value::Type::Object: why = "object of class " + v.object()->className(); return false;
    case Value::Type::Date:
      if (!v.date()->isValid()) {
        why = "date out of range";
        return false;
      }
      return true;
    case Value::Type::Array:
      for (const auto& e : *v.array())
        if (!validForWriting(e, depth + 1, why)) return false;
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, e] : *v.dictionary()) {
        if (!k.isString()) {
          why = "dictionary key " + k.description() + " is not a string";
          return false;
        }
        if (!validForWriting(e, depth + 1, why)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
                                                                     Error* error) {
  std::string why;
  if (data.empty()) {
    setError(error, corrupt("empty data"));
    return std::nullopt;
  }
  if (data.size() > kMaxPropertyListBytes) {
    setError(error, corrupt("too large"));
    return std::nullopt;
  }
  bool binary = data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) == 0;
  Value v;
  if (binary) {
    BinaryReader reader(data.data(), data.size());
    if (!reader.run(v, why)) {
      setError(error, corrupt(why));
      return std::nullopt;
    }
  } else {
    // Data with the binary prefix but another version gets its own message instead of a confusing
    // XML syntax error.
    if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) {
      setError(error, corrupt("unsupported binary version"));
      return std::nullopt;
    }
    XmlReader reader(data);
    if (!reader.run(v, why)) {
      setError(error, corrupt(why));
      return std::nullopt;
    }
  }
  // Set only after a successful parse, so on failure the caller's variable keeps its old value.
  if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
  return v;
}

bool PropertyListSerialization::propertyListIsValid(const Value& plist, std::string* why) {
  std::string w;
  if (!validForWriting(plist, 0, w)) {
    if (why) *why = w;
    return false;
  }
  return true;
}

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                                    Error* error) {
  std::string why;
  Data d;
  bool ok = false;
  if (format == PropertyListFormat::Binary) {
    ok = BinaryWriter().run(plist, d, why);
  } else if (format == PropertyListFormat::XML) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    ok = writeXml(plist, 0, text, why);
    // Added even when writeXml failed; the text is then thrown away, because the failure branch
    // below returns nothing.
    text += "</plist>\n";
    d.assign(text.begin(), text.end());
  } else {
    why = "this format is not written";
  }
  if (!ok) {
    setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                "Property list invalid for format: " + why));
    return std::nullopt;
  }
  return d;
}

namespace {

// Maps errno to a Cocoa read error. ENOTDIR counts as a missing file, since part of the path is
// not a directory. Callers must pass an errno saved before any other call could change it.
Error readError(int err, const std::string& path) {
  std::int64_t code = err == ENOENT || err == ENOTDIR ? NSFileReadNoSuchFileError
                      : err == EACCES || err == EPERM ? NSFileReadNoPermissionError
                                                      : NSFileReadUnknownError;
  Error e = Error::make(NSCocoaErrorDomain, code,
                        "The file \u201c" + path + "\u201d couldn\u2019t be opened: " + std::strerror(err));
  e.setUserInfoValue(NSFilePathErrorKey, path);
  e.setUserInfoValue(NSUnderlyingErrorKey, Value(Error::posix(err).description()));
  return e;
}

// Counterpart of readError for writing, which also treats a read-only file system as a permission
// problem and an exhausted quota as lack of space.
Error writeError(int err, const std::string& path) {
  std::int64_t code = err == ENOENT || err == ENOTDIR ? NSFileNoSuchFileError
                      : err == EACCES || err == EPERM || err == EROFS ? NSFileWriteNoPermissionError
                      : err == ENOSPC || err == EDQUOT                ? NSFileWriteOutOfSpaceError
                                                                      : NSFileWriteUnknownError;
  Error e = Error::make(NSCocoaErrorDomain, code,
                        "The file \u201c" + path + "\u201d couldn\u2019t be saved: " + std::strerror(err));
  e.setUserInfoValue(NSFilePathErrorKey, path);
  return e;
}

// write may accept fewer bytes than asked, so the loop continues from where it stopped, and a call
// interrupted by a signal is repeated. On failure errno is left for the caller, which has to read
// it before making another call.
bool writeAll(int fd, const Data& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(w);
  }
  return true;
}

}  // namespace

// Reads a regular file of at most maxSize bytes. Each way out after the open succeeds closes the
// descriptor.
std::optional<Data> readFile(const std::string& path, Error* error, std::uint64_t maxSize) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    setError(error, readError(errno, path));
    return std::nullopt;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    setError(error, readError(e, path));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) {
      setError(error, readError(EISDIR, path));
    } else {
      Error err = Error::make(NSCocoaErrorDomain, NSFileReadUnknownError,
                              "The file \u201c" + path + "\u201d couldn\u2019t be opened: it is not a regular file");
      err.setUserInfoValue(NSFilePathErrorKey, path);
      setError(error, err);
    }
    return std::nullopt;
  }
  // Closes the descriptor as well as setting the error, so callers must return straight away and
  // not touch fd again.
  auto tooLarge = [&] {
    ::close(fd);
    Error err = Error::make(NSCocoaErrorDomain, NSFileReadTooLargeError,
                            "The file \u201c" + path + "\u201d couldn\u2019t be opened: it is larger than " +
                                std::to_string(maxSize) + " bytes");
    err.setUserInfoValue(NSFilePathErrorKey, path);
    setError(error, err);
    return std::nullopt;
  };
  // Tested before the reserve below, so an oversized file is refused without allocating memory for
  // it.
  if (std::uint64_t(st.st_size) > maxSize) return tooLarge();
  Data d;
  d.reserve(std::size_t(st.st_size));
  std::uint8_t buf[65536];
  // Reads until end of file and does not rely on the reported size, which can be out of date if
  // the file changes meanwhile.
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      setError(error, readError(e, path));
      return std::nullopt;
    }
    if (r == 0) break;
    if (d.size() + std::size_t(r) > maxSize) return tooLarge();  // grew while being read
    d.insert(d.end(), buf, buf + r);
  }
  ::close(fd);
  return d;
}

// Overwrites the file in place. The old content is gone as soon as open succeeds, so a later
// failure leaves a partial file; writeFileAtomically avoids that.
bool writeFile(const std::string& path, const Data& data, Error* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    setError(error, writeError(errno, path));
    return false;
  }
  bool ok = writeAll(fd, data);
  int e = errno;
  // close can report a write error that was delayed until then. It is recorded only if writing had
  // succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) setError(error, writeError(e, path));
  return ok;
}

// Writes a temporary file and renames it over path, so other processes see either the old content
// or the new. If a step fails, the temporary file is removed and the target keeps its old content.
bool writeFileAtomically(const std::string& path, const Data& data, Error* error) {
  std::string dir = ".", base = path;
  auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // An empty name means that path is empty or ends in a slash, so there is no file to write.
  if (base.empty()) {
    setError(error, writeError(EISDIR, path));
    return false;
  }
  // The temporary file goes in the target's directory because rename cannot cross file systems.
  // For a/b.plist the template is a/.b.plist.XXXXXX, and for a plain b.plist it is
  // ./.b.plist.XXXXXX.
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer; the
  // same buffer then names the file for rename and unlink.
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    setError(error, writeError(errno, path));
    return false;
  }
  // mkstemp makes 0600; keep an existing file's mode, else the usual 0666 less the umask.
  struct stat st{};
  mode_t mode;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // POSIX offers no call that just reads the mask, so it is set and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022 this gives 0644.
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  // The data is forced to disk before the rename, so that a crash cannot leave the final name
  // pointing at content that was not yet stored.
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // Runs only when writing, syncing and closing have all succeeded, so an incomplete file does not
  // replace a good one.
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    setError(error, writeError(e, path));
  }
  return ok;
}

std::optional<Data> readPropertyListData(const std::string& path, Error* error) {
  // Refused from its size before reading: a property list this large is none that this system writes.
  return readFile(path, error, kMaxPropertyListBytes);
}

// Either step may fail; each sets error itself, so nothing is added here.
std::optional<Value> readPropertyListFile(const std::string& path, PropertyListFormat* format, Error* error) {
  auto d = readPropertyListData(path, error);
  if (!d) return std::nullopt;
  return PropertyListSerialization::propertyListWithData(*d, format, error);
}

bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format, Error* error,
                           bool atomically) {
  // Encoding comes first, so a list that cannot be written leaves an existing file untouched in
  // both modes.
  auto d = PropertyListSerialization::dataWithPropertyList(plist, format, error);
  if (!d) return false;
  return atomically ? writeFileAtomically(path, *d, error) : writeFile(path, *d, error);
}

}  // namespace fnd

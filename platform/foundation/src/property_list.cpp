#include "foundation/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace fnd {

namespace {

// Expansion limits for binary property lists: libplist materialises every reference as its own
// node, so an object table that shares containers can describe an exponentially large tree.
// The tree may hold 32 nodes per stored object (at least 2^18) and 64 MB of payload.
constexpr std::uint64_t kMinExpandedNodes = 1u << 18;
constexpr std::uint64_t kNodesPerObject = 32;
constexpr std::uint64_t kMaxExpandedBytes = 64u << 20;

Error corrupt(const std::string& why) {
  return Error::make(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                     "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + why + ")");
}

std::uint64_t readBE(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Checks a binary property list's structure before libplist sees it: trailer, offsets, object
// references, reference cycles, nesting depth and the size of the tree it expands to.
class BinaryCheck {
 public:
  BinaryCheck(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}

  bool run(std::string& why) {
    if (n_ < 8 + 32) return fail(why, "too short");
    const std::uint8_t* t = d_ + n_ - 32;
    offSize_ = t[6];
    refSize_ = t[7];
    std::uint64_t count = readBE(t + 8, 8), top = readBE(t + 16, 8), table = readBE(t + 24, 8);
    if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail(why, "bad trailer sizes");
    if (count == 0 || count > n_ || top >= count) return fail(why, "bad object count");
    if (table < 8 || table > n_ - 32 || count > (n_ - 32 - table) / offSize_) return fail(why, "bad offset table");
    count_ = count;
    tableOff_ = table;
    maxNodes_ = std::max<std::uint64_t>(kMinExpandedNodes, count * kNodesPerObject);
    state_.assign(count, 0);
    nodes_.assign(count, 0);
    bytes_.assign(count, 0);
    if (!visit(top, 0, why)) return false;
    if (nodes_[top] > maxNodes_ || bytes_[top] > kMaxExpandedBytes) return fail(why, "expands too far");
    return true;
  }

 private:
  static bool fail(std::string& why, const char* w) {
    why = w;
    return false;
  }

  std::uint64_t offsetOf(std::uint64_t obj) const { return readBE(d_ + tableOff_ + obj * offSize_, offSize_); }

  // Reads the count that follows a marker with low nibble 0xF; p is advanced past it.
  bool readCount(std::uint64_t& p, std::uint64_t& count, std::string& why) {
    std::uint8_t m = d_[p] & 0x0f;
    ++p;
    if (m != 0x0f) {
      count = m;
      return true;
    }
    if (p >= tableOff_) return fail(why, "truncated count");
    std::uint8_t im = d_[p];
    if ((im & 0xf0) != 0x10 || (im & 0x0f) > 3) return fail(why, "bad count marker");
    unsigned len = 1u << (im & 0x0f);
    if (p + 1 + len > tableOff_) return fail(why, "truncated count");
    count = readBE(d_ + p + 1, len);
    p += 1 + len;
    return true;
  }

  // libplist aborts on a dictionary key holding a NUL character, so such keys are refused here.
  bool keyHasNoNul(std::uint64_t p, std::string& why) {
    bool utf16 = (d_[p] >> 4) == 0x6;
    std::uint64_t q = p, len = 0;
    if (!readCount(q, len, why)) return false;
    std::uint64_t unit = utf16 ? 2 : 1;
    if (len > (tableOff_ - q) / unit) return fail(why, "truncated string");
    for (std::uint64_t i = 0; i < len; ++i) {
      bool nul = utf16 ? (d_[q + 2 * i] == 0 && d_[q + 2 * i + 1] == 0) : d_[q + i] == 0;
      if (nul) return fail(why, "dictionary key holds a NUL character");
    }
    return true;
  }

  static std::uint64_t sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  bool visit(std::uint64_t obj, int depth, std::string& why) {
    if (state_[obj] == 2) return true;
    if (state_[obj] == 1) return fail(why, "reference cycle");
    if (depth > kMaxPropertyListDepth) return fail(why, "nested too deeply");
    state_[obj] = 1;
    std::uint64_t p = offsetOf(obj);
    if (p < 8 || p >= tableOff_) return fail(why, "object offset out of range");
    std::uint8_t marker = d_[p];
    std::uint64_t nodes = 1, bytes = 16;
    switch (marker >> 4) {
      case 0x0:
        if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0f) return fail(why, "bad marker");
        break;
      case 0x1: {
        unsigned len = 1u << (marker & 0x0f);
        if ((marker & 0x0f) > 4 || p + 1 + len > tableOff_) return fail(why, "bad integer");
        break;
      }
      case 0x2: {
        unsigned len = 1u << (marker & 0x0f);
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
        std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        if (len > (tableOff_ - q) / unit) return fail(why, "truncated data or string");
        bytes = sat(bytes, len * unit);
        break;
      }
      case 0x8: {
        unsigned len = (marker & 0x0f) + 1u;
        if (len > 8 || p + 1 + len > tableOff_) return fail(why, "bad UID");
        break;
      }
      case 0xA:
      case 0xC:
      case 0xD: {
        std::uint64_t q = p, c = 0;
        if (!readCount(q, c, why)) return false;
        std::uint64_t refs = (marker >> 4) == 0xD ? c * 2 : c;
        if (c > n_ || refs > (tableOff_ - q) / refSize_) return fail(why, "truncated container");
        for (std::uint64_t i = 0; i < refs; ++i) {
          std::uint64_t child = readBE(d_ + q + i * refSize_, refSize_);
          if (child >= count_) return fail(why, "object reference out of range");
          if ((marker >> 4) == 0xD && i < c) {
            std::uint64_t kp = offsetOf(child);
            if (kp < 8 || kp >= tableOff_ || ((d_[kp] >> 4) != 0x5 && (d_[kp] >> 4) != 0x6))
              return fail(why, "dictionary key is not a string");
            if (!keyHasNoNul(kp, why)) return false;
          }
          if (!visit(child, depth + 1, why)) return false;
          nodes = sat(nodes, nodes_[child]);
          bytes = sat(bytes, bytes_[child]);
          if (nodes > maxNodes_ || bytes > kMaxExpandedBytes) return fail(why, "expands too far");
        }
        break;
      }
      default: return fail(why, "bad marker");
    }
    nodes_[obj] = nodes;
    bytes_[obj] = bytes;
    state_[obj] = 2;
    return true;
  }

  const std::uint8_t* d_;
  std::size_t n_;
  unsigned offSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, tableOff_ = 0, maxNodes_ = 0;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint64_t> nodes_, bytes_;
};

// The container nesting of an XML property list, counted over its tags. Also refuses NUL
// characters, raw or as character references, which libplist cannot hold in keys.
bool xmlDepthOK(const Data& d, std::string& why) {
  int depth = 0;
  std::size_t n = d.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (d[i] == 0) {
      why = "NUL character in XML";
      return false;
    }
    if (d[i] == '&' && i + 2 < n && d[i + 1] == '#') {
      std::size_t j = i + 2;
      bool hex = j < n && (d[j] == 'x' || d[j] == 'X');
      if (hex) ++j;
      std::size_t start = j;
      while (j < n && d[j] == '0') ++j;
      bool digitsFollow = j < n && (hex ? std::isxdigit(d[j]) : std::isdigit(d[j]));
      if (j > start && !digitsFollow) {
        why = "NUL character reference in XML";
        return false;
      }
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (d[i] != '<') continue;
    bool close = d[i + 1] == '/';
    std::size_t j = i + (close ? 2 : 1);
    auto word = [&](const char* w) {
      std::size_t l = std::strlen(w);
      return j + l <= n && std::memcmp(&d[j], w, l) == 0 && (j + l == n || d[j + l] == '>' || d[j + l] == ' ' ||
                                                               d[j + l] == '/' || d[j + l] == '\t' || d[j + l] == '\n');
    };
    if (!word("array") && !word("dict")) continue;
    if (close) {
      --depth;
      continue;
    }
    std::size_t k = j;
    while (k < n && d[k] != '>') ++k;
    if (k < n && d[k - 1] == '/') continue;  // <array/>
    if (++depth > kMaxPropertyListDepth) {
      why = "nested too deeply";
      return false;
    }
  }
  return true;
}

struct PlistFree {
  void operator()(void* p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

bool fromPlist(plist_t node, int depth, Value& out, std::string& why) {
  if (!node) {
    why = "missing node";
    return false;
  }
  if (depth > kMaxPropertyListDepth) {
    why = "nested too deeply";
    return false;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      out = Value(std::int64_t(v));
      return true;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      out = Value(v);
      return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      std::uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      out = Value(std::string(s ? s : "", s ? std::size_t(len) : 0));
      return true;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      out = Value(Data(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + (p ? len : 0)));
      return true;
    }
    case PLIST_DATE: {
      std::int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out = Value(Date{double(sec) + double(usec) / 1e6});
      return true;
    }
    case PLIST_UID: {
      std::uint64_t v = 0;
      plist_get_uid_val(node, &v);
      Dictionary d;
      d[Key("CF$UID")] = Value(std::int64_t(v));
      out = Value(std::move(d));
      return true;
    }
    case PLIST_ARRAY: {
      Array a;
      std::uint32_t n = plist_array_get_size(node);
      a.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        Value v;
        if (!fromPlist(plist_array_get_item(node, i), depth + 1, v, why)) return false;
        a.push_back(std::move(v));
      }
      out = Value(std::move(a));
      return true;
    }
    case PLIST_DICT: {
      Dictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) {
        out = Value(std::move(d));
        return true;
      }
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        Value v;
        if (!key || !fromPlist(val, depth + 1, v, why)) {
          if (!key) why = "dictionary key missing";
          std::free(key);
          ok = false;
          break;
        }
        d[Key(std::string(key))] = std::move(v);
        std::free(key);
      }
      std::free(it);
      if (ok) out = Value(std::move(d));
      return ok;
    }
    default: why = "unsupported node"; return false;
  }
}

plist_t toPlist(const Value& v, int depth, std::string& why) {
  if (depth > kMaxPropertyListDepth) {
    why = "nested too deeply";
    return nullptr;
  }
  switch (v.type()) {
    case Value::Type::Bool: return plist_new_bool(v.boolValue());
    case Value::Type::Integer: return plist_new_uint(std::uint64_t(v.integerValue()));
    case Value::Type::Real: return plist_new_real(v.doubleValue());
    case Value::Type::String: return plist_new_string(v.string()->c_str());
    case Value::Type::Data: {
      const Data& d = *v.data();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::Date: {
      double t = v.date()->sinceReferenceDate;
      if (!(std::fabs(t) < 2147483647.0)) {
        why = "date out of range";
        return nullptr;
      }
      double sec = std::floor(t);
      auto usec = std::int32_t(std::llround((t - sec) * 1e6));
      auto isec = std::int32_t(sec);
      if (usec >= 1000000) {
        usec -= 1000000;
        ++isec;
      }
      return plist_new_date(isec, usec);
    }
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (const auto& e : *v.array()) {
        plist_t c = toPlist(e, depth + 1, why);
        if (!c) {
          plist_free(a);
          return nullptr;
        }
        plist_array_append_item(a, c);
      }
      return a;
    }
    case Value::Type::Dictionary: {
      const Dictionary& d = *v.dictionary();
      // {"CF$UID": n} is the text form of a keyed-archive UID; write it back as a UID.
      if (d.size() == 1 && d.begin()->first.isString() && d.begin()->first.string() == "CF$UID" &&
          d.begin()->second.isInteger() && d.begin()->second.integerValue() >= 0)
        return plist_new_uid(std::uint64_t(d.begin()->second.integerValue()));
      plist_t out = plist_new_dict();
      for (const auto& [k, e] : d) {
        if (!k.isString()) {
          why = "dictionary key " + k.description() + " is not a string";
          plist_free(out);
          return nullptr;
        }
        if (k.string().find('\0') != std::string::npos) {
          why = "dictionary key holds a NUL character";
          plist_free(out);
          return nullptr;
        }
        plist_t c = toPlist(e, depth + 1, why);
        if (!c) {
          plist_free(out);
          return nullptr;
        }
        plist_dict_set_item(out, k.string().c_str(), c);
      }
      return out;
    }
    case Value::Type::Null: why = "null value"; return nullptr;
    case Value::Type::Object: why = "object of class " + v.object()->className(); return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
                                                                     Error* error) {
  std::string why;
  if (data.empty()) {
    setError(error, corrupt("empty data"));
    return std::nullopt;
  }
  if (data.size() > 0x7fffffffu) {
    setError(error, corrupt("too large"));
    return std::nullopt;
  }
  bool binary = data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) == 0;
  if (binary) {
    BinaryCheck check(data.data(), data.size());
    if (!check.run(why)) {
      setError(error, corrupt(why));
      return std::nullopt;
    }
  } else {
    if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) {
      setError(error, corrupt("unsupported binary version"));
      return std::nullopt;
    }
    if (!xmlDepthOK(data, why)) {
      setError(error, corrupt(why));
      return std::nullopt;
    }
  }
  plist_t root = nullptr;
  if (binary)
    plist_from_bin(reinterpret_cast<const char*>(data.data()), std::uint32_t(data.size()), &root);
  else
    plist_from_xml(reinterpret_cast<const char*>(data.data()), std::uint32_t(data.size()), &root);
  PlistPtr guard(root);
  if (!root) {
    setError(error, corrupt(binary ? "malformed binary property list" : "malformed XML property list"));
    return std::nullopt;
  }
  Value v;
  if (!fromPlist(root, 0, v, why)) {
    setError(error, corrupt(why));
    return std::nullopt;
  }
  if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
  return v;
}

bool PropertyListSerialization::propertyListIsValid(const Value& plist, std::string* why) {
  std::string w;
  plist_t p = toPlist(plist, 0, w);
  if (!p) {
    if (why) *why = w;
    return false;
  }
  plist_free(p);
  return true;
}

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                                    Error* error) {
  std::string why;
  PlistPtr p(toPlist(plist, 0, why));
  if (!p) {
    setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                "Property list invalid for format: " + why));
    return std::nullopt;
  }
  char* out = nullptr;
  std::uint32_t len = 0;
  if (format == PropertyListFormat::XML)
    plist_to_xml(p.get(), &out, &len);
  else if (format == PropertyListFormat::Binary)
    plist_to_bin(p.get(), &out, &len);
  if (!out) {
    setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                "Property list could not be written in this format"));
    return std::nullopt;
  }
  Data d(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + len);
  if (format == PropertyListFormat::XML)
    plist_to_xml_free(out);
  else
    plist_to_bin_free(out);
  return d;
}

namespace {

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

std::optional<Data> readFile(const std::string& path, Error* error, std::uint64_t maxSize) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    setError(error, readError(errno, path));
    return std::nullopt;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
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
  auto tooLarge = [&] {
    ::close(fd);
    Error err = Error::make(NSCocoaErrorDomain, NSFileReadTooLargeError,
                            "The file \u201c" + path + "\u201d couldn\u2019t be opened: it is larger than " +
                                std::to_string(maxSize) + " bytes");
    err.setUserInfoValue(NSFilePathErrorKey, path);
    setError(error, err);
    return std::nullopt;
  };
  if (std::uint64_t(st.st_size) > maxSize) return tooLarge();
  Data d;
  d.reserve(std::size_t(st.st_size));
  std::uint8_t buf[65536];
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

bool writeFile(const std::string& path, const Data& data, Error* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    setError(error, writeError(errno, path));
    return false;
  }
  bool ok = writeAll(fd, data);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) setError(error, writeError(e, path));
  return ok;
}

bool writeFileAtomically(const std::string& path, const Data& data, Error* error) {
  std::string dir = ".", base = path;
  auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (base.empty()) {
    setError(error, writeError(EISDIR, path));
    return false;
  }
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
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
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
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

std::optional<Value> readPropertyListFile(const std::string& path, PropertyListFormat* format, Error* error) {
  auto d = readFile(path, error);
  if (!d) return std::nullopt;
  return PropertyListSerialization::propertyListWithData(*d, format, error);
}

bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format, Error* error,
                           bool atomically) {
  auto d = PropertyListSerialization::dataWithPropertyList(plist, format, error);
  if (!d) return false;
  return atomically ? writeFileAtomically(path, *d, error) : writeFile(path, *d, error);
}

}  // namespace fnd

/*
 * Wraps file system calls so that failures come back as a false or empty result plus an optional
 * Error, and adds the text decoding and path string helpers that go with them. System error
 * numbers pass through writeCode and fileError, which attach the path. Directory lookups start
 * from the XDG variables and fall back to places under the home directory; the Trash is found the
 * same way. Text files are read as raw bytes first and then decoded by inspecting those bytes. The
 * path helpers work on strings alone, apart from tilde expansion, which asks for the home
 * directory.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/property_list.h"

namespace fs = std::filesystem;

namespace fnd {

namespace {

// An err of 0 means that no system error number applies, so the message stays without the ":
// reason" suffix. An empty path leaves the path key out of the user info.
Error fileError(std::int64_t code, const std::string& what, const std::string& path, int err = 0) {
  Error e =
      Error::make(NSCocoaErrorDomain, code, what + (err ? std::string(": ") + std::strerror(err) : std::string()));
  if (!path.empty()) e.setUserInfoValue(NSFilePathErrorKey, path);
  return e;
}

// Folds system error numbers into the Cocoa write codes. Removing, moving and copying use it too,
// so a number without its own case here shows up as the unknown write error in all of them.
std::int64_t writeCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return NSFileNoSuchFileError;
    case EACCES:
    case EPERM:
    case EROFS: return NSFileWriteNoPermissionError;
    case EEXIST:
    case ENOTEMPTY: return NSFileWriteFileExistsError;
    case ENOSPC: return NSFileWriteOutOfSpaceError;
    default: return NSFileWriteUnknownError;
  }
}

// An XDG variable's value when it is an absolute path, else the fallback.
std::string xdg(const char* var, const std::string& fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return fallback;
}

// Takes the first absolute entry of the colon-separated list and skips empty or relative ones:
// "share::/opt/share" gives "/opt/share". An unset or empty variable uses the built-in list.
std::string firstDataDir() {
  const char* v = std::getenv("XDG_DATA_DIRS");
  std::string list = v && *v ? v : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // The <= lets start reach the end of the string after a trailing colon; substr accepts that
  // position and yields an empty item, and the missing colon then ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty() && item[0] == '/') return item;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "/usr/local/share";
}

std::string dataHome() { return xdg("XDG_DATA_HOME", homeDirectory() + "/.local/share"); }

}  // namespace

// HOME wins over the password database whenever it is not empty, so a changed environment moves
// each directory derived from here. The root is the last resort.
std::string homeDirectory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string temporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  return t && t[0] == '/' ? t : "/tmp";
}

std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory, unsigned domainMask,
                                                           bool expandTilde) {
  std::vector<std::string> out;
  std::string home = homeDirectory();
  auto user = [&](const std::string& p) {
    // The home prefix is shortened only at a component boundary. With home "/home/al",
    // "/home/al/.cache" becomes "~/.cache", but "/home/alan/x" stays whole because the next
    // character is not a slash.
    if (!expandTilde && p.rfind(home, 0) == 0 && p.size() >= home.size() &&
        (p.size() == home.size() || p[home.size()] == '/'))
      out.push_back(std::string("~").append(p, home.size()));
    else out.push_back(p);
  };
  if (domainMask & NSUserDomainMask) {
    switch (directory) {
      case SearchPathDirectory::ApplicationSupport:
      case SearchPathDirectory::Library: user(dataHome()); break;
      case SearchPathDirectory::Preferences: user(xdg("XDG_CONFIG_HOME", home + "/.config")); break;
      case SearchPathDirectory::Logs: user(xdg("XDG_STATE_HOME", home + "/.local/state")); break;
      case SearchPathDirectory::Caches: user(xdg("XDG_CACHE_HOME", home + "/.cache")); break;
      case SearchPathDirectory::Documents: user(home + "/Documents"); break;
      case SearchPathDirectory::Desktop: user(home + "/Desktop"); break;
    }
  }
  // User entries come before local ones in the result. Only the two library-like directories have
  // a local place, so asking for, say, Caches in the local domain alone gives an empty list.
  if (domainMask & NSLocalDomainMask) {
    switch (directory) {
      case SearchPathDirectory::ApplicationSupport:
      case SearchPathDirectory::Library: out.push_back(firstDataDir()); break;
      default: break;
    }
  }
  return out;
}

// ---- FileManager

FileManager& FileManager::defaultManager() {
  static FileManager m;
  return m;
}

// Uses stat, which follows symbolic links: a link whose target is gone counts as absent.
// isDirectory is written only when the answer is true, so callers must set it beforehand if they
// read it regardless.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) {
  std::error_code ec;
  bool isDir = false;
  // An existing folder counts as success, which makes repeated calls harmless. Anything else at
  // that path is reported here with a message of its own.
  if (fileExistsAtPath(path, &isDir)) {
    if (isDir) return true;
    setError(error, fileError(NSFileWriteFileExistsError, "a file is in the way of the folder", path));
    return false;
  }
  // Without the intermediate flag a missing parent is an error, reported through writeCode as no
  // such file.
  if (withIntermediateDirectories) fs::create_directories(path, ec);
  else fs::create_directory(path, ec);
  if (ec) {
    setError(error, fileError(writeCode(ec.value()), "could not create the folder", path, ec.value()));
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    int e = ec.value();
    setError(error, fileError(e == ENOENT || e == ENOTDIR ? NSFileReadNoSuchFileError : NSFileReadUnknownError,
                              "could not list the folder", path, e));
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    // Names starting with a dot are left out. The sort that follows compares bytes, so "B" comes
    // before "a".
    if (!n.empty() && n[0] != '.') names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as an item and can be
  // removed. The check is needed because remove_all treats a missing path as success.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    setError(error, fileError(NSFileNoSuchFileError, "no such item", path));
    return false;
  }
  fs::remove_all(path, ec);
  if (ec) {
    setError(error, fileError(writeCode(ec.value()), "could not remove the item", path, ec.value()));
    return false;
  }
  return true;
}

bool FileManager::moveItemAtPath(const std::string& from, const std::string& to, Error* error) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) {
    setError(error, fileError(NSFileNoSuchFileError, "no such item", from));
    return false;
  }
  // rename would silently replace an existing file at the target, hence the test beforehand. It
  // also sees dangling links.
  if (fs::exists(fs::symlink_status(to, ec))) {
    setError(error, fileError(NSFileWriteFileExistsError, "an item with the same name already exists", to));
    return false;
  }
  fs::rename(from, to, ec);
  // A rename cannot cross file systems. The fallback copies the whole tree, keeping links as
  // links, and deletes the source only after the copy succeeded; a failed copy leaves the source
  // in place.
  if (ec && ec.value() == EXDEV) {
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::remove_all(from, ec);
  }
  if (ec) {
    setError(error, fileError(writeCode(ec.value()), "could not move the item", from, ec.value()));
    return false;
  }
  return true;
}

bool FileManager::copyItemAtPath(const std::string& from, const std::string& to, Error* error) {
  std::error_code ec;
  // Refuses an occupied target first, since a recursive copy onto an existing folder would put
  // items into that folder.
  if (fs::exists(fs::symlink_status(to, ec))) {
    setError(error, fileError(NSFileWriteFileExistsError, "an item with the same name already exists", to));
    return false;
  }
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    setError(error, fileError(writeCode(ec.value()), "could not copy the item", from, ec.value()));
    return false;
  }
  return true;
}

std::optional<Date> FileManager::modificationDateOfItemAtPath(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Joins whole seconds and nanoseconds into one number: 5 s and 500000000 ns give 5.5.
  return Date::fromUnix(double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);
}

std::optional<std::uint64_t> FileManager::fileSizeAtPath(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::uint64_t(st.st_size);
}

namespace {

// Percent-encoding of a path for the trashinfo "Path" key (RFC 2396 unreserved and "/" kept).
std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, as isalnum and the digit lookup need. Byte
  // 0xE9 splits into 14 and 9 and becomes "%E9"; a space becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()/", c)) out += char(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Moves an item into the Trash under the user's data directory and writes the matching information
// file. The path is made absolute first, since that file records where the item came from.
// resultingPath is set only on success.
bool FileManager::trashItemAtPath(const std::string& path, std::string* resultingPath, Error* error) {
  std::error_code ec;
  fs::path src = fs::absolute(path, ec);
  if (ec || !fs::exists(fs::symlink_status(src, ec))) {
    setError(error, fileError(NSFileNoSuchFileError, "no such item", path));
    return false;
  }
  src = src.lexically_normal();
  // A trailing slash leaves an empty file name after normalising: "/a/b/" must become "/a/b", or
  // there would be no base name to use in the Trash.
  if (src.filename().empty()) src = src.parent_path();
  fs::path trash = fs::path(dataHome()) / "Trash";
  fs::path files = trash / "files", info = trash / "info";
  // An error here is not looked at, because the mkdir calls below fail in turn and report it.
  // Their order matters as well: the Trash folder has to exist before the two folders inside it.
  fs::create_directories(trash.parent_path(), ec);
  for (const auto& d : {trash, files, info}) {
    if (!fs::is_directory(d)) {
      // Mode 0700 keeps the folders private to the user. EEXIST is accepted because another
      // process may create the folder between the test and this call.
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        setError(error, fileError(writeCode(e), "could not create the Trash", d.string(), e));
        return false;
      }
    }
  }
  // The slash added to the prefix keeps a sibling such as "Trash2" from matching. The Trash folder
  // itself is refused too, as it cannot be moved into itself.
  if (src == trash || src.string().rfind(trash.string() + "/", 0) == 0) {
    setError(error, fileError(NSFileWriteUnknownError, "the item is already in the Trash", path));
    return false;
  }
  std::string base = src.filename().string();
  std::string stem = base, ext;
  bool isDir = fs::is_directory(fs::symlink_status(src, ec));
  auto dot = base.rfind('.');
  // Splits the name so that a counter can go before the extension: "a.tar.gz" gives "a.tar" and
  // ".gz", hence "a.tar 2.gz" on a clash. Folders and names like ".profile", whose only dot comes
  // first, stay whole and get the counter at the end.
  if (!isDir && dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  // Reserve a name by creating its .trashinfo exclusively, as the freedesktop.org Trash rules ask.
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = "[Trash Info]\nPath=" + percentEncode(src.string()) + "\nDeletionDate=" + when + "\n";
  for (int n = 1; n < 10000; ++n) {
    std::string name = n == 1 ? base : stem + " " + std::to_string(n) + ext;
    fs::path infoFile = info / (name + ".trashinfo");
    fs::path target = files / name;
    // An item may sit in the files folder without an information file, so the target is tested
    // separately; otherwise the name would be reserved and the move would then fail.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    // O_EXCL makes the creation fail when the file exists, so two processes cannot claim the same
    // name. The loser sees EEXIST and tries the next number.
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      int e = errno;
      setError(error, fileError(writeCode(e), "could not write the trash information", infoFile.string(), e));
      return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands first in the expression so that it runs even after a failed write, and a
    // failure of its own also counts.
    ok = ::close(fd) == 0 && ok;
    Error moveError;
    // The item moves only once its information is completely written. If either step fails, the
    // information file is removed again, which frees the reserved name.
    if (!ok || !moveItemAtPath(src.string(), target.string(), &moveError)) {
      ::unlink(infoFile.c_str());
      setError(error,
               ok ? moveError
                  : fileError(NSFileWriteUnknownError, "could not write the trash information", infoFile.string()));
      return false;
    }
    if (resultingPath) *resultingPath = target.string();
    return true;
  }
  setError(error, fileError(NSFileWriteFileExistsError, "no free name in the Trash", path));
  return false;
}

// ---- text

namespace {

// Indexed by byte minus 0x80. The order is part of the encoding: utf8ToMacRoman turns a position
// in this table back into a byte, so moving an entry changes both directions.
const char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Writes c in the shortest UTF-8 form. 0xE9 takes two bytes: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is
// 0xA9. The range of c is not checked, so callers pass valid code points.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; answers the length or 0 when invalid.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  std::size_t n;
  // The smallest value that needs n bytes. It exposes overlong forms: C0 80 decodes to 0, which is
  // below 0x80, and is rejected at the end.
  char32_t min;
  if (c0 < 0x80) {
    c = c0;
    return 1;
  } else if ((c0 & 0xE0) == 0xC0) {
    n = 2, c = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, c = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, c = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // Surrogates and values past 0x10FFFF are rejected even when their bytes are well formed.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

std::string utf16ToUTF8(const std::string& bytes, bool bigEndian) {
  std::string out;
  // Halving drops an odd last byte, so unit never reads past the end.
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char16_t {
    unsigned char a = bytes[2 * k], b = bytes[2 * k + 1];
    return bigEndian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
  };
  for (std::size_t k = 0; k < n; ++k) {
    char32_t c = unit(k);
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      // Each half of a pair carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
      // and the extra ++k skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character takes its
      // place and the output stays valid.
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decodeUTF8(s, i, c);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string macRomanToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) out += char(c);
    else appendUTF8(out, kMacRoman[c - 0x80]);
  }
  return out;
}

// Characters without a Mac Roman byte become '?', and lossless tells whether that happened. The
// conversion itself never fails.
std::string utf8ToMacRoman(std::string_view s, bool* lossless) {
  std::string out;
  bool ok = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decodeUTF8(s, i, c);
    if (!n) {
      out += '?';
      ok = false;
      // Moves on by a single byte after an invalid one, so a good sequence right behind it is
      // still decoded.
      ++i;
      continue;
    }
    i += n;
    if (c < 0x80) {
      out += char(c);
      continue;
    }
    // Larger code points are searched as 0 because narrowing would alias them: 0x100C4 would turn
    // into 0x00C4 and match. The range test below then discards them.
    const char16_t* hit = std::find(std::begin(kMacRoman), std::end(kMacRoman), char16_t(c <= 0xFFFF ? c : 0));
    if (c <= 0xFFFF && hit != std::end(kMacRoman)) {
      out += char(0x80 + (hit - kMacRoman));
    } else {
      out += '?';
      ok = false;
    }
  }
  if (lossless) *lossless = ok;
  return out;
}

// Detects the encoding in a fixed order: byte order marks, then valid UTF-8, then Mac Roman. The
// last accepts any byte sequence, so it has to come last, and a file without a mark is never
// refused for its content.
std::optional<std::string> readTextFile(const std::string& path, StringEncoding* encoding, Error* error) {
  auto d = readFile(path, error);
  if (!d) return std::nullopt;
  std::string s(d->begin(), d->end());
  StringEncoding used;
  std::string out;
  if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out = s.substr(3);
    used = StringEncoding::UTF8;
    // The mark promises UTF-8, so bad bytes after it are an error here and do not fall back to Mac
    // Roman.
    if (!isValidUTF8(out)) {
      setError(error, fileError(NSFileReadCorruptFileError, "the file is not valid UTF-8", path));
      return std::nullopt;
    }
  } else if (s.size() >= 2 && (s.compare(0, 2, "\xFF\xFE") == 0 || s.compare(0, 2, "\xFE\xFF") == 0)) {
    // The mark is cut off before decoding, and its first byte tells the byte order: FE first means
    // big endian.
    out = utf16ToUTF8(s.substr(2), s[0] == '\xFE');
    used = StringEncoding::UTF16;
  } else if (isValidUTF8(s)) {
    out = std::move(s);
    // Text with no byte above 0x7F is reported as ASCII, which includes an empty file.
    used = std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })
               ? StringEncoding::ASCII
               : StringEncoding::UTF8;
  } else {
    out = macRomanToUTF8(s);
    used = StringEncoding::MacOSRoman;
  }
  if (encoding) *encoding = used;
  return out;
}

// The strict counterpart of readTextFile: no other encoding is tried, and a leading byte order
// mark, being valid UTF-8, stays in the result.
std::optional<std::string> readUTF8File(const std::string& path, Error* error) {
  auto d = readFile(path, error);
  if (!d) return std::nullopt;
  std::string s(d->begin(), d->end());
  if (!isValidUTF8(s)) {
    setError(error, fileError(NSFileReadCorruptFileError, "the file is not valid UTF-8", path));
    return std::nullopt;
  }
  return s;
}

// ---- paths

std::string lastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto s = p.rfind('/');
  return s == std::string::npos || p == "/" ? p : p.substr(s + 1);
}

std::string pathExtension(const std::string& path) {
  std::string last = lastPathComponent(path);
  auto dot = last.rfind('.');
  // A leading dot marks a hidden name and not an extension, so ".profile" has none. "a." also
  // gives an empty string, from the substr below.
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

// "/a/b/" gives "/a" and "/a" gives "/", while a bare name has no parent and gives an empty
// string.
std::string stringByDeletingLastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto s = p.rfind('/');
  if (s == std::string::npos) return {};
  if (s == 0) return "/";
  return p.substr(0, s);
}

std::string stringByDeletingPathExtension(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string ext = pathExtension(p);
  // The extra 1 takes off the dot. With an empty extension nothing is cut, so "a." keeps its dot.
  return ext.empty() ? p : p.substr(0, p.size() - ext.size() - 1);
}

// Leading slashes of the component are dropped, so "/a" and "/b" join to "/a/b" and the component
// cannot restart the path at the root.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component) {
  if (path.empty()) return component;
  if (component.empty()) return path;
  std::string c = component;
  while (!c.empty() && c.front() == '/') c.erase(c.begin());
  return path.back() == '/' ? path + c : path + "/" + c;
}

std::string stringByExpandingTildeInPath(const std::string& path) {
  if (path == "~") return homeDirectory();
  // Only the current user's home is expanded; a form such as "~name/x" comes back as it is.
  // substr(1) keeps the slash.
  if (path.rfind("~/", 0) == 0) return homeDirectory() + path.substr(1);
  return path;
}

}  // namespace fnd

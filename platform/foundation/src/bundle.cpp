/*
 * Finds bundles on disk, reads their Info.plist, and resolves resources and loadable code inside
 * them. A bundle is reached by path, by an address in its loaded code, or by a registered class
 * name, with the main bundle as the fallback for unregistered classes. The class table and the
 * main bundle slot are shared by the process and guarded by one non-recursive mutex, so no
 * function may call another that locks it while holding it. Before code is offered for loading,
 * its ELF headers are compared with the file size and with the running program.
 */
#include "foundation/bundle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/files.h"
#include "foundation/property_list.h"

namespace fnd {

namespace {
std::mutex gBundleMutex;
// Allocated once and never freed, so the table stays usable while other static objects are being
// destroyed at exit. Callers must hold gBundleMutex.
std::map<std::string, std::shared_ptr<Bundle>>& classBundles() {
  static auto* m = new std::map<std::string, std::shared_ptr<Bundle>>();
  return *m;
}
std::shared_ptr<Bundle>& mainBundleSlot() {
  static auto* b = new std::shared_ptr<Bundle>();
  return *b;
}
}  // namespace

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  bool isDir = false;
  if (!FileManager::defaultManager().fileExistsAtPath(path, &isDir) || !isDir) return nullptr;
  auto b = std::shared_ptr<Bundle>(new Bundle());
  // Trailing slashes go, so "/a/B.bundle//" becomes "/a/B.bundle" and the last path component is
  // the bundle's name; a lone "/" is kept.
  b->path_ = path;
  while (b->path_.size() > 1 && b->path_.back() == '/') b->path_.pop_back();
  // A missing or non-dictionary Info.plist is not an error: the bundle is still returned, with an
  // empty info dictionary.
  auto info = readPropertyListFile(b->path_ + "/Contents/Info.plist");
  if (info && info->isDictionary()) b->info_ = *info->dictionary();
  return b;
}

std::shared_ptr<Bundle> Bundle::bundleContainingAddress(const void* address) {
  Dl_info di{};
  if (!dladdr(address, &di) || !di.dli_fname) return nullptr;
  char real[4096];
  // Symbolic links are resolved first, so the folder checks below see where the library really
  // lies. If that fails, the name the loader reported is used as it is.
  std::string file = realpath(di.dli_fname, real) ? real : di.dli_fname;
  // …/Name.bundle/Contents/Linux/Name.so
  std::string linuxDir = stringByDeletingLastPathComponent(file);
  std::string contents = stringByDeletingLastPathComponent(linuxDir);
  if (lastPathComponent(linuxDir) != "Linux" || lastPathComponent(contents) != "Contents") return nullptr;
  return bundleWithPath(stringByDeletingLastPathComponent(contents));
}

void Bundle::registerBundleForClass(const std::string& className, std::shared_ptr<Bundle> bundle) {
  std::lock_guard<std::mutex> g(gBundleMutex);
  // A later registration for the same class name replaces the earlier one.
  classBundles()[className] = std::move(bundle);
}

// The lock is released before falling back, because mainBundle() takes the same mutex and would
// otherwise block on its own thread.
std::shared_ptr<Bundle> Bundle::bundleForClass(const std::string& className) {
  {
    std::lock_guard<std::mutex> g(gBundleMutex);
    auto it = classBundles().find(className);
    if (it != classBundles().end()) return it->second;
  }
  return mainBundle();
}

// The bundle is built without the lock held, then the slot is tested again: if another thread or
// setMainBundle() filled it meanwhile, that bundle wins and this one is dropped. A failed lookup
// leaves the slot empty, so the next call tries again.
std::shared_ptr<Bundle> Bundle::mainBundle() {
  {
    std::lock_guard<std::mutex> g(gBundleMutex);
    if (mainBundleSlot()) return mainBundleSlot();
  }
  char exe[4096];
  // readlink() does not terminate its result, hence the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? stringByDeletingLastPathComponent(std::string(exe, std::size_t(n))) : ".";
  auto b = bundleWithPath(dir);
  std::lock_guard<std::mutex> g(gBundleMutex);
  if (!mainBundleSlot()) mainBundleSlot() = b;
  return mainBundleSlot();
}

// Passing null empties the slot, and the next mainBundle() call works the bundle out again from
// the program's location.
void Bundle::setMainBundle(std::shared_ptr<Bundle> b) {
  std::lock_guard<std::mutex> g(gBundleMutex);
  mainBundleSlot() = std::move(b);
}

std::string Bundle::resourcePath() const { return path_ + "/Contents/Resources"; }

std::string Bundle::executablePath() const {
  std::string name;
  auto it = info_.find(Key("CFBundleExecutable"));
  if (it != info_.end() && it->second.isString()) name = *it->second.string();
  // Without a usable CFBundleExecutable the folder name serves: "/p/Foo.bundle" gives
  // "/p/Foo.bundle/Contents/Linux/Foo.so". The result is only a path; nothing here tests that the
  // file exists.
  if (name.empty()) name = stringByDeletingPathExtension(lastPathComponent(path_));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  return path_ + "/Contents/Linux/" + name + ".so";
}

namespace {

// The ELF header of the running program: loadable objects must match its class, byte order and machine.
const ElfW(Ehdr) * ownElfHeader() {
  // Read once, on first use. A failed or short read leaves the header all zero, which the caller
  // notices by the missing ELF magic.
  static const ElfW(Ehdr) header = [] {
    ElfW(Ehdr) h{};
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) h = ElfW(Ehdr){};
      ::close(fd);
    }
    return h;
  }();
  return &header;
}

// A short read counts as failure, so on true the whole structure has been filled.
bool readAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, out, size, off_t(offset)) == ssize_t(size);
}

// Whether [offset, offset + count * entry) fits in size, without overflow.
bool fits(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::uint64_t size) {
  // This test comes first so that size - offset cannot wrap below zero. Dividing instead of
  // multiplying avoids overflow: with size 1000, offset 64 and entry 56, 936 / 56 gives 16, so 16
  // entries fit and 17 do not.
  if (offset > size) return false;
  if (entry != 0 && count > (size - offset) / entry) return false;
  return true;
}

// Returns an empty string when the file passes, otherwise a message for the user. The checks go
// from cheap to detailed, and each relies on those before it: the program headers are read only
// once their table is known to lie inside the file.
std::string checkElfObject(const std::string& path) {
  // Non-blocking open: a FIFO named like the code must not stall the host.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "the code file '" + path + "' cannot be opened: " + std::strerror(errno);
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "the code file '" + path + "' is not a regular file";
  const std::uint64_t size = std::uint64_t(st.st_size);
  ElfW(Ehdr) h{};
  if (size < sizeof h || !readAt(fd, &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return "the code file '" + path + "' is not an ELF shared object";
  // (Unchecked when the program's own header cannot be read.)
  const ElfW(Ehdr)* own = ownElfHeader();
  if (std::memcmp(own->e_ident, ELFMAG, SELFMAG) == 0 &&
      (h.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] || h.e_ident[EI_DATA] != own->e_ident[EI_DATA] ||
       h.e_machine != own->e_machine))
    return "the code file '" + path + "' is built for another kind of machine";
  if (h.e_type != ET_DYN) return "the code file '" + path + "' is not a shared object";
  const std::string truncated = "the code file '" + path + "' is truncated (" + std::to_string(size) + " bytes)";
  if (h.e_phentsize != sizeof(ElfW(Phdr)) || h.e_phnum == 0 || !fits(h.e_phoff, h.e_phnum, h.e_phentsize, size))
    return truncated;
  // An offset of zero means there is no section table, which a loadable object may lack.
  if (h.e_shoff != 0 && !fits(h.e_shoff, h.e_shnum, h.e_shentsize, size)) return truncated;
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    ElfW(Phdr) ph{};
    if (!readAt(fd, &ph, sizeof ph, h.e_phoff + std::uint64_t(i) * sizeof ph)) return truncated;
    // Only the bytes taken from the file count here, not the size in memory, which may be larger
    // for zero-filled data. A segment mapped past the end of the file would crash the process when
    // touched, rather than fail to load.
    if (ph.p_type == PT_LOAD && !fits(ph.p_offset, ph.p_filesz, 1, size)) return truncated;
  }
  return {};
}

}  // namespace

// Returns an empty path on failure and then writes the reason to why, if given; on success why is
// left untouched.
std::string Bundle::loadableExecutablePath(std::string* why) const {
  const std::string path = executablePath();
  std::string problem;
  if (path.empty())
    problem = "CFBundleExecutable of '" + path_ + "' is not a plain file name inside Contents/Linux";
  else
    problem = checkElfObject(path);
  if (!problem.empty()) {
    if (why) *why = problem;
    return {};
  }
  return path;
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(Key(key));
  return it == info_.end() ? Value() : it->second;
}

std::string Bundle::bundleIdentifier() const { return objectForInfoDictionaryKey("CFBundleIdentifier").stringValue(); }

std::string Bundle::pathForResource(const std::string& name, const std::string& type,
                                    const std::string& subdirectory) const {
  // Names are not paths: a name or type that climbs out of the bundle finds nothing.
  auto bad = [](const std::string& s) { return s.find('/') != std::string::npos || s == ".." || s == "."; };
  if (name.empty() || bad(name) || bad(type) || subdirectory.find("..") != std::string::npos) return {};
  std::string file = type.empty() ? name : name + "." + type;
  // The top Resources folder is searched before the subdirectory, so a file there hides one of the
  // same name below. Directories count as matches too.
  std::vector<std::string> dirs{resourcePath()};
  if (!subdirectory.empty()) dirs.push_back(resourcePath() + "/" + subdirectory);
  for (const auto& d : dirs) {
    std::string p = d + "/" + file;
    bool isDir = false;
    if (FileManager::defaultManager().fileExistsAtPath(p, &isDir)) return p;
  }
  return {};
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& type) const {
  std::vector<std::string> out;
  auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(resourcePath());
  if (!names) return out;
  for (const auto& n : *names)
    if (type.empty() || pathExtension(n) == type) out.push_back(resourcePath() + "/" + n);
  return out;
}

}  // namespace fnd

/*
 * Reads and writes resource files as byte vectors, and keeps the process-wide chain of open files
 * whose resources are handed out as copies. FSOpenResourceFile reads a whole file, has
 * parseResourceFile check and unpack it, and only then adds it to the chain. Lookups go through
 * find, which walks from the current file to older ones and has load copy a match into a new
 * HandleBlock. The chain, the current number and nextRef are shared under chainMutex, while the
 * last error belongs to the calling thread.
 */
#include "carbon/Resources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace carbon {
namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x >> 24);
  v[at + 1] = uint8_t(x >> 16);
  v[at + 2] = uint8_t(x >> 8);
  v[at + 3] = uint8_t(x);
}
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Is [offset, offset + length) inside [0, limit)? Computed in 64 bits so no sum can wrap.
bool inside(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

}  // namespace

// Offsets and lengths are checked with inside before anything is read through them, so a bad file
// ends in nullopt. Resources come out in type-list order, then reference order, and own copies of
// their bytes.
std::optional<std::vector<Resource>> parseResourceFile(const uint8_t* bytes, size_t size, std::string* why) {
  constexpr size_t kHeader = 16, kMapHeader = 28;
  if (!bytes || size < kHeader) {
    fail(why, "file shorter than the resource header");
    return std::nullopt;
  }
  const uint32_t dataOff = be32(bytes), mapOff = be32(bytes + 4), dataLen = be32(bytes + 8), mapLen = be32(bytes + 12);
  if (!inside(dataOff, dataLen, size) || !inside(mapOff, mapLen, size)) {
    fail(why, "header places the data or the map past the end of the file");
    return std::nullopt;
  }
  if (mapLen < kMapHeader + 2) {
    fail(why, "resource map shorter than its header");
    return std::nullopt;
  }
  const uint8_t* map = bytes + mapOff;
  const uint8_t* data = bytes + dataOff;
  const uint16_t typeListOff = be16(map + 24), nameListOff = be16(map + 26);
  if (!inside(typeListOff, 2, mapLen) || nameListOff > mapLen) {
    fail(why, "type or name list outside the map");
    return std::nullopt;
  }
  const uint8_t* typeList = map + typeListOff;
  const uint64_t typeListRoom = mapLen - typeListOff;
  // The stored value is one less than the count: 1 gives 2 types, and 0xFFFF gives 0x10000, which
  // the mask turns into 0.
  const uint32_t typeCount = uint32_t(be16(typeList) + 1) & 0xFFFF;  // 0xFFFF means no types
  if (!inside(2, uint64_t(typeCount) * 8, typeListRoom)) {
    fail(why, "type list runs past the map");
    return std::nullopt;
  }
  std::vector<Resource> out;
  for (uint32_t t = 0; t < typeCount; ++t) {
    const uint8_t* entry = typeList + 2 + 8 * t;
    const ResType type = be32(entry);
    // Only type codes are compared. Two resources of one type with the same id both stay, and load
    // then returns the first.
    for (uint32_t earlier = 0; earlier < t; ++earlier)
      if (be32(typeList + 2 + 8 * earlier) == type) {
        fail(why, "type listed twice in the map");
        return std::nullopt;
      }
    const uint32_t refCount = uint32_t(be16(entry + 4)) + 1;
    const uint16_t refOff = be16(entry + 6);
    // refOff counts from the type list, so the limit is the room after its start. In a 96-byte map
    // with the list at 28 the room is 68; two references at 18 end at 42 and fit.
    if (!inside(refOff, uint64_t(refCount) * 12, typeListRoom)) {
      fail(why, "reference list runs past the map");
      return std::nullopt;
    }
    for (uint32_t r = 0; r < refCount; ++r) {
      const uint8_t* ref = typeList + refOff + 12 * r;
      Resource res;
      res.type = type;
      res.id = ResID(be16(ref));
      const uint16_t nameOff = be16(ref + 2);
      res.attributes = ref[4];
      const uint32_t off = be24(ref + 5);
      if (!inside(off, 4, dataLen)) {
        fail(why, "resource data offset past the data section");
        return std::nullopt;
      }
      const uint32_t len = be32(data + off);
      if (!inside(uint64_t(off) + 4, len, dataLen)) {
        fail(why, "resource length runs past the data section");
        return std::nullopt;
      }
      res.data.assign(data + off + 4, data + off + 4 + len);
      if (nameOff != 0xFFFF) {
        const uint64_t at = uint64_t(nameListOff) + nameOff;
        // The order of the tests matters: the first proves that the length byte map[at] may be
        // read, and the second uses it.
        if (!inside(at, 1, mapLen) || !inside(at + 1, map[at], mapLen)) {
          fail(why, "resource name outside the map");
          return std::nullopt;
        }
        res.name.assign(reinterpret_cast<const char*>(map + at + 1), map[at]);
      }
      out.push_back(std::move(res));
    }
  }
  return out;
}

// Data and names are laid out first because the map needs their offsets, and the header comes last
// because it needs both sizes. Types keep the order of first appearance, so A, B, A reads back as
// A, A, B.
std::vector<uint8_t> writeResourceFile(const std::vector<Resource>& resources) {
  constexpr size_t kDataStart = 256;  // header, then the space the layout keeps for system and application use
  std::vector<ResType> types;
  for (const auto& r : resources)
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);

  std::vector<uint8_t> dataSection, names;
  std::map<const Resource*, std::pair<uint32_t, uint16_t>> placed;  // data offset, name offset
  for (const auto& r : resources) {
    // Offsets count from the data start and point at the length word. Data of 5, 0 and 2 bytes
    // gives offsets 0, 9 and 13 and a section of 19 bytes.
    const uint32_t off = uint32_t(dataSection.size());
    dataSection.resize(off + 4 + r.data.size());
    put32(dataSection, off, uint32_t(r.data.size()));
    std::copy(r.data.begin(), r.data.end(), dataSection.begin() + off + 4);
    uint16_t nameOff = 0xFFFF;
    if (!r.name.empty()) {
      nameOff = uint16_t(names.size());
      const size_t n = std::min<size_t>(r.name.size(), 255);
      names.push_back(uint8_t(n));
      names.insert(names.end(), r.name.begin(), r.name.begin() + long(n));
    }
    placed[&r] = {off, nameOff};
  }

  const size_t typeListOff = 28;
  const size_t refsStart = 2 + 8 * types.size();  // from the type list
  // Holds the map header, type list and all references, so the put calls only overwrite. Two types
  // and three references give 28 + 18 + 36 = 82 bytes.
  std::vector<uint8_t> map(typeListOff + refsStart + 12 * resources.size());
  put16(map, typeListOff, uint16_t(types.size() - 1));  // 0xFFFF for no types
  size_t refAt = refsStart;
  for (size_t t = 0; t < types.size(); ++t) {
    std::vector<const Resource*> ofType;
    for (const auto& r : resources)
      if (r.type == types[t]) ofType.push_back(&r);
    const size_t entry = typeListOff + 2 + 8 * t;
    put32(map, entry, types[t]);
    put16(map, entry + 4, uint16_t(ofType.size() - 1));
    put16(map, entry + 6, uint16_t(refAt));
    for (const Resource* r : ofType) {
      const size_t at = typeListOff + refAt;
      put16(map, at, uint16_t(r->id));
      put16(map, at + 2, placed[r].second);
      map[at + 4] = r->attributes;
      const uint32_t off = placed[r].first;
      map[at + 5] = uint8_t(off >> 16);
      map[at + 6] = uint8_t(off >> 8);
      map[at + 7] = uint8_t(off);
      refAt += 12;
    }
  }
  put16(map, 24, uint16_t(typeListOff));
  // Taken before the names are appended, so the size so far is the offset where the name list
  // starts.
  put16(map, 26, uint16_t(map.size()));
  map.insert(map.end(), names.begin(), names.end());

  std::vector<uint8_t> file(kDataStart);
  file.reserve(kDataStart + dataSection.size() + map.size());  // one allocation (and no false gcc 12 bounds warning)
  const uint32_t mapOff = uint32_t(kDataStart + dataSection.size());
  put32(file, 0, uint32_t(kDataStart));
  put32(file, 4, mapOff);
  put32(file, 8, uint32_t(dataSection.size()));
  put32(file, 12, uint32_t(map.size()));
  // The map opens with a copy of the header, so this must follow the four header fields and
  // precede the copy of the map into the file.
  std::copy(file.begin(), file.begin() + 16, map.begin());
  file.insert(file.end(), dataSection.begin(), dataSection.end());
  file.insert(file.end(), map.begin(), map.end());
  return file;
}

namespace {

// A handle: the master pointer first, so a Handle (char**) points at the block.
struct HandleBlock {
  // Must stay the first member: GetHandleSize and ReleaseResource cast a Handle straight back to
  // its block.
  char* master = nullptr;
  int64_t size = 0;
  ResFileRefNum file = 0;
};

struct OpenFile {
  ResFileRefNum ref;
  std::vector<Resource> resources;
  std::vector<HandleBlock*> loaded;
};

// Guards chain(), current() and nextRef; take it before touching them.
std::mutex& chainMutex() {
  static std::mutex m;
  return m;
}
std::vector<OpenFile>& chain() {  // oldest first
  static std::vector<OpenFile> c;
  return c;
}
ResFileRefNum& current() {
  static ResFileRefNum r = 0;
  return r;
}
ResFileRefNum nextRef = 1;
thread_local OSErr lastError = noErr;

OSErr setError(OSErr e) { return lastError = e; }

void freeBlock(HandleBlock* b) {
  delete[] b->master;
  delete b;
}

// Each call makes a fresh copy, so two requests for one resource give two handles with separate
// lifetimes. The caller holds chainMutex, since file.loaded grows here.
Handle load(OpenFile& file, ResType type, ResID id) {
  for (const auto& r : file.resources) {
    if (r.type != type || r.id != id) continue;
    auto* b = new HandleBlock;
    // At least one byte, so an empty resource also gets a non-null master pointer; its size stays
    // 0.
    b->master = new char[std::max<size_t>(r.data.size(), 1)];
    std::memcpy(b->master, r.data.data(), r.data.size());
    b->size = int64_t(r.data.size());
    b->file = file.ref;
    file.loaded.push_back(b);
    return &b->master;
  }
  return nullptr;
}

Handle find(ResType type, ResID id, bool onlyCurrent) {
  std::lock_guard lock(chainMutex());
  auto& c = chain();
  auto it = std::find_if(c.begin(), c.end(), [](const OpenFile& f) { return f.ref == current(); });
  // Also taken when the current number is 0, since file numbers start at 1.
  if (it == c.end()) {
    setError(resFNotFound);
    return nullptr;
  }
  // A reverse iterator made from it + 1 refers to the current file itself, so newer files are
  // skipped. With files 1, 2 and 3 open and 2 current, the walk visits 2, then 1.
  for (auto r = std::make_reverse_iterator(it + 1); r != c.rend(); ++r) {
    if (Handle h = load(*r, type, id)) {
      setError(noErr);
      return h;
    }
    if (onlyCurrent) break;
  }
  setError(resNotFound);
  return nullptr;
}

}  // namespace
}  // namespace carbon

using namespace carbon;

extern "C" {

OSErr FSPathMakeRef(const uint8_t* path, FSRef* ref, bool* isDirectory) {
  if (!path || !ref) return paramErr;
  const size_t n = std::strlen(reinterpret_cast<const char*>(path));
  if (n == 0 || n >= sizeof(ref->path)) return bdNamErr;
  struct stat st;
  if (::stat(reinterpret_cast<const char*>(path), &st) != 0) return fnfErr;
  std::memcpy(ref->path, path, n + 1);
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return noErr;
}

OSErr FSGetDataForkName(HFSUniStr255* name) {
  if (!name) return paramErr;
  name->length = 0;
  return noErr;
}

OSErr FSOpenResourceFile(const FSRef* ref, uint64_t forkNameLength, const uint16_t* forkName, int8_t permissions,
                         ResFileRefNum* refNum) {
  if (!ref || !refNum) return setError(paramErr);
  if (forkNameLength != 0) return setError(eofErr);  // only the data fork exists here
  std::ifstream in(ref->path, std::ios::binary);
  if (!in) return setError(fnfErr);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto resources = parseResourceFile(bytes.data(), bytes.size());
  if (!resources) return setError(mapReadErr);
  // Reading and parsing run before the lock, and each failure returns before it, so a refused file
  // changes neither the chain nor *refNum.
  std::lock_guard lock(chainMutex());
  OpenFile f{nextRef++, std::move(*resources), {}};
  *refNum = f.ref;
  current() = f.ref;
  chain().push_back(std::move(f));
  return setError(noErr);
}

ResFileRefNum CurResFile(void) {
  std::lock_guard lock(chainMutex());
  return current();
}

void UseResFile(ResFileRefNum refNum) {
  std::lock_guard lock(chainMutex());
  auto& c = chain();
  // 0 is accepted even with files open; lookups then fail with resFNotFound until a file is made
  // current again.
  const bool known = refNum == 0 || std::any_of(c.begin(), c.end(), [&](const OpenFile& f) { return f.ref == refNum; });
  if (!known) {
    setError(resFNotFound);
    return;
  }
  current() = refNum;
  setError(noErr);
}

void CloseResFile(ResFileRefNum refNum) {
  std::lock_guard lock(chainMutex());
  auto& c = chain();
  auto it = std::find_if(c.begin(), c.end(), [&](const OpenFile& f) { return f.ref == refNum; });
  if (it == c.end()) {
    setError(resFNotFound);
    return;
  }
  // The blocks must be freed before the erase, which drops the only record of them. Handles still
  // loaded from this file dangle afterwards.
  for (HandleBlock* b : it->loaded) freeBlock(b);
  const bool wasCurrent = current() == refNum;
  c.erase(it);
  if (wasCurrent) current() = c.empty() ? 0 : c.back().ref;
  setError(noErr);
}

Handle GetResource(ResType type, ResID id) { return find(type, id, false); }
Handle Get1Resource(ResType type, ResID id) { return find(type, id, true); }
OSErr ResError(void) { return lastError; }

int64_t GetHandleSize(Handle h) { return h ? reinterpret_cast<HandleBlock*>(h)->size : 0; }
void HLock(Handle) {}  // handles never move here
void HUnlock(Handle) {}

void ReleaseResource(Handle h) {
  if (!h) return;
  auto* b = reinterpret_cast<HandleBlock*>(h);
  std::lock_guard lock(chainMutex());
  // b is only compared until a list contains it, so a handle that no open file owns is ignored
  // without being read. The last error stays as it was.
  for (auto& f : chain()) {
    auto it = std::find(f.loaded.begin(), f.loaded.end(), b);
    if (it != f.loaded.end()) {
      f.loaded.erase(it);
      freeBlock(b);
      return;
    }
  }
}

}  // extern "C"

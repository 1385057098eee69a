// The resource manager: resource files on a chain, resources found by type and id, and the
// handles they load into. Resource files are read from their data fork (".rsrc" files) in the
// classic resource-file layout:
//
//   header   (16 bytes) data offset, map offset, data length, map length (big-endian 32-bit)
//   data     each resource as a 32-bit length followed by its bytes
//   map      a copy of the header, 4 reserved, 2 file ref, 2 attributes, type-list offset and
//            name-list offset (16-bit, from the map start); the type list: count - 1 (16-bit),
//            then per type its code, count - 1 and reference-list offset (from the type list);
//            a reference: id, name offset (0xFFFF none, from the name list), attributes (8-bit),
//            data offset (24-bit, from the data start), 4 reserved; names are Pascal strings.
//
// A file whose header, map or any reference points outside the file, whose resource lengths run
// past their section, or that lists a type twice, is refused as a whole: opening it fails with
// mapReadErr and nothing of it joins the chain.
//
// Chain: opening a file puts it on top and makes it current. GetResource searches the current
// file, then the files opened before it; Get1Resource only the current file. Closing a file
// disposes the handles still loaded from it; the file opened before it becomes current. The
// last error is kept per thread (ResError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "carbon_export.h"

typedef int16_t OSErr;
typedef uint32_t ResType;
typedef int16_t ResID;
typedef int16_t ResFileRefNum;
typedef char** Handle;

enum : OSErr {
  noErr = 0,
  bdNamErr = -37,
  eofErr = -39,
  fnfErr = -43,
  paramErr = -50,
  memFullErr = -108,
  resNotFound = -192,
  resFNotFound = -193,
  mapReadErr = -199,
};

enum { fsRdPerm = 1 };

// A file reference: the absolute path, NUL-terminated.
struct FSRef {
  char path[1024];
};
struct HFSUniStr255 {
  uint16_t length;
  uint16_t unicode[255];
};

// Four-character codes: 'cntr' == CarbonFourCC("cntr").
constexpr ResType CarbonFourCC(const char (&s)[5]) {
  return (ResType(uint8_t(s[0])) << 24) | (ResType(uint8_t(s[1])) << 16) | (ResType(uint8_t(s[2])) << 8) |
         ResType(uint8_t(s[3]));
}

extern "C" {
// A reference to an existing file or folder at a POSIX path (fnfErr when absent, bdNamErr when
// too long).
CARBON_EXPORT OSErr FSPathMakeRef(const uint8_t* path, FSRef* ref, bool* isDirectory);
// The name of the data fork ("" here: the file itself).
CARBON_EXPORT OSErr FSGetDataForkName(HFSUniStr255* name);
// Opens a fork of ref as a resource file (read only) and makes it current.
CARBON_EXPORT OSErr FSOpenResourceFile(const FSRef* ref, uint64_t forkNameLength, const uint16_t* forkName,
                                       int8_t permissions, ResFileRefNum* refNum);
CARBON_EXPORT ResFileRefNum CurResFile(void);  // 0 when no file is open
CARBON_EXPORT void UseResFile(ResFileRefNum refNum);
CARBON_EXPORT void CloseResFile(ResFileRefNum refNum);
CARBON_EXPORT Handle GetResource(ResType type, ResID id);
CARBON_EXPORT Handle Get1Resource(ResType type, ResID id);
CARBON_EXPORT OSErr ResError(void);
CARBON_EXPORT int64_t GetHandleSize(Handle h);
CARBON_EXPORT void HLock(Handle h);
CARBON_EXPORT void HUnlock(Handle h);
CARBON_EXPORT void ReleaseResource(Handle h);
}

namespace carbon {

struct Resource {
  ResType type = 0;
  ResID id = 0;
  uint8_t attributes = 0;
  std::string name;  // empty: none
  std::vector<uint8_t> data;
};

// Parses a whole resource file; nullopt with a reason when the layout is inconsistent.
CARBON_EXPORT std::optional<std::vector<Resource>> parseResourceFile(const uint8_t* bytes, size_t size,
                                                                     std::string* why = nullptr);
// Lays resources out as a resource file (for build tools and tests). Names longer than 255 bytes
// are cut; resources of one type are kept together in the order given.
CARBON_EXPORT std::vector<uint8_t> writeResourceFile(const std::vector<Resource>& resources);

}  // namespace carbon

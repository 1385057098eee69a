// Property-list serialisation (XML and binary) and whole-file reads and atomic writes. Reading
// accepts either format and answers mutable (value-semantics) containers.
// Both formats are read and written here, in time linear in their size: libplist 2.2 holds dates
// as 32-bit seconds, cannot tell 2^64 - 1 from -1, drops -0.0 and CR when writing XML and parses
// XML arrays in quadratic time. plistutil and Python's plistlib check the files in the tests.
// Values kept exactly: dates from year 1 to 9999 as real seconds (XML holds whole seconds, the
// second at or before the date), integers from -2^63 to 2^64 - 1, every double including -0.0,
// NaN and infinities, strings with CR ("&#13;" in XML) and, in binary only, NUL characters.
// Limits: property lists deeper than kMaxPropertyListDepth, or larger than kMaxPropertyListBytes,
// are refused as corrupt, as are dates outside years 1 to 9999 and integers no 64 bits hold.
// Values that a property list cannot hold (null, objects, number-keyed dictionaries, dates outside
// years 1 to 9999; in XML strings with NUL or other control characters but tab, LF and CR;
// strings that are not UTF-8) make writing fail with NSPropertyListWriteInvalidError. A
// dictionary whose only entry is "CF$UID" with a non-negative integer is written as a
// keyed-archive UID.
// Binary lists whose shared references would expand past 32 nodes per stored object (at least
// 2^18) or 64 MB, or that hold reference cycles, are refused as corrupt before parsing.
#pragma once

#include "foundation_export.h"
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "foundation/value.h"

namespace fnd {

enum class PropertyListFormat {
  OpenStep = 1,  // not read or written by this runtime
  XML = 100,     // NSPropertyListXMLFormat_v1_0
  Binary = 200,  // NSPropertyListBinaryFormat_v1_0
};

inline constexpr int kMaxPropertyListDepth = 512;
inline constexpr std::uint64_t kMaxPropertyListBytes = 256u << 20;

class FOUNDATION_EXPORT PropertyListSerialization {
 public:
  // Parses XML or binary data. On failure answers nullopt and sets *error
  // (NSCocoaErrorDomain, NSPropertyListReadCorruptError). Keyed-archive UIDs read as
  // {"CF$UID": n} dictionaries (the form they take in XML).
  static std::optional<Value> propertyListWithData(const Data& data, PropertyListFormat* format = nullptr,
                                                   Error* error = nullptr);
  static std::optional<Data> dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                  Error* error = nullptr);
  // True when the value can be written as a property list (no nulls, objects, number keys).
  static bool propertyListIsValid(const Value& plist, std::string* why = nullptr);
};

// Whole-file helpers. Reading a missing file sets NSFileReadNoSuchFileError (260). Only regular
// files are read (a FIFO or device is refused at once rather than waited on), and a file larger
// than maxSize is refused with NSFileReadTooLargeError (263) before anything is read.
inline constexpr std::uint64_t kMaxReadFileSize = std::uint64_t(256) << 20;
FOUNDATION_EXPORT std::optional<Data> readFile(const std::string& path, Error* error = nullptr,
                                               std::uint64_t maxSize = kMaxReadFileSize);
// Writes through a temporary file in the same folder, flushed and renamed over the target, so a
// reader sees the old or the new contents, never a part. Creates no folders.
FOUNDATION_EXPORT bool writeFileAtomically(const std::string& path, const Data& data, Error* error = nullptr);
// Writes in place (the non-atomic form some callers ask for, e.g. debug dumps).
FOUNDATION_EXPORT bool writeFile(const std::string& path, const Data& data, Error* error = nullptr);

// The bytes of a property-list or archive file; a file larger than kMaxPropertyListBytes is refused
// (NSFileReadTooLargeError) before it is read.
FOUNDATION_EXPORT std::optional<Data> readPropertyListData(const std::string& path, Error* error = nullptr);
FOUNDATION_EXPORT std::optional<Value> readPropertyListFile(const std::string& path,
                                                            PropertyListFormat* format = nullptr,
                                                            Error* error = nullptr);
// Atomic unless atomically is false.
FOUNDATION_EXPORT bool writePropertyListFile(const Value& plist, const std::string& path,
                                             PropertyListFormat format = PropertyListFormat::Binary,
                                             Error* error = nullptr, bool atomically = true);

}  // namespace fnd

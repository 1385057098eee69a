// Property-list serialisation (XML and binary, through libplist) and whole-file reads and atomic
// writes. Reading accepts either format and answers mutable (value-semantics) containers.
// Limits: property lists deeper than kMaxPropertyListDepth are refused as corrupt.
// Values that a property list cannot hold (null, objects, number-keyed dictionaries, keys with NUL
// characters) make writing fail with NSPropertyListWriteInvalidError. A dictionary whose only
// entry is "CF$UID" with a non-negative integer is written as a keyed-archive UID.
// Binary lists whose shared references would expand past 32 nodes per stored object (at least
// 2^18) or 64 MB, or that hold reference cycles, are refused as corrupt before parsing.
#pragma once

#include "foundation_export.h"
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

// Whole-file helpers. Reading a missing file sets NSFileReadNoSuchFileError (260).
FOUNDATION_EXPORT std::optional<Data> readFile(const std::string& path, Error* error = nullptr);
// Writes through a temporary file in the same folder, flushed and renamed over the target, so a
// reader sees the old or the new contents, never a part. Creates no folders.
FOUNDATION_EXPORT bool writeFileAtomically(const std::string& path, const Data& data, Error* error = nullptr);
// Writes in place (the non-atomic form some callers ask for, e.g. debug dumps).
FOUNDATION_EXPORT bool writeFile(const std::string& path, const Data& data, Error* error = nullptr);

FOUNDATION_EXPORT std::optional<Value> readPropertyListFile(const std::string& path,
                                                            PropertyListFormat* format = nullptr,
                                                            Error* error = nullptr);
// Atomic unless atomically is false.
FOUNDATION_EXPORT bool writePropertyListFile(const Value& plist, const std::string& path,
                                             PropertyListFormat format = PropertyListFormat::Binary,
                                             Error* error = nullptr, bool atomically = true);

}  // namespace fnd

// Search paths, the file manager and the Trash.
//
// Search paths map to the XDG folders:
//   ApplicationSupport, user  → ${XDG_DATA_HOME:-~/.local/share}
//   ApplicationSupport, local → first of ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
//   Preferences, user         → ${XDG_CONFIG_HOME:-~/.config}   (the platform's Library/Preferences)
//   Logs, user                → ${XDG_STATE_HOME:-~/.local/state} (Library/Logs)
//   Caches, user              → ${XDG_CACHE_HOME:-~/.cache}
//   Library, user             → ${XDG_DATA_HOME:-~/.local/share}; local → first XDG_DATA_DIRS entry
//   Documents, Desktop, user  → ~/Documents, ~/Desktop
// Relative or empty XDG values are ignored, as the XDG rules say. Code that would look in
// "Library/Preferences" or "Library/Logs" asks for Preferences or Logs instead.
//
// The Trash is the freedesktop.org one: ${XDG_DATA_HOME:-~/.local/share}/Trash/{files,info},
// each trashed item with an "<name>.trashinfo" (Path percent-encoded, DeletionDate local time).
#pragma once

#include "foundation_export.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/value.h"

namespace fnd {

enum class SearchPathDirectory : int {
  Library = 5,
  Documents = 9,
  Desktop = 12,
  Caches = 13,
  ApplicationSupport = 14,
  // Not platform codes: Library/Preferences and Library/Logs by their own names.
  Preferences = 1001,
  Logs = 1002,
};

enum SearchPathDomainMask : unsigned {
  NSUserDomainMask = 1,
  NSLocalDomainMask = 2,
  NSNetworkDomainMask = 4,
  NSSystemDomainMask = 8,
  NSAllDomainsMask = 0x0ffff,
};

// In user, local order for the domains asked.
FOUNDATION_EXPORT std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                                             unsigned domainMask,
                                                                             bool expandTilde = true);
FOUNDATION_EXPORT std::string homeDirectory();
FOUNDATION_EXPORT std::string temporaryDirectory();

class FOUNDATION_EXPORT FileManager {
 public:
  static FileManager& defaultManager();

  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
  // Creates the folder (and its parents when intermediates). An existing folder is success.
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr);
  // The names in a folder, not descending, without hidden entries (names starting with "."),
  // sorted by name.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                    Error* error = nullptr) const;
  // Removes a file or a whole folder.
  bool removeItemAtPath(const std::string& path, Error* error = nullptr);
  // Refuses to replace an existing destination (NSFileWriteFileExistsError).
  bool moveItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
  bool copyItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr);
  std::optional<Date> modificationDateOfItemAtPath(const std::string& path) const;
  std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;
  // Moves the item into the user's Trash and answers its new path there; a name already in the
  // Trash gets " 2", " 3", … before its extension.
  bool trashItemAtPath(const std::string& path, std::string* resultingPath, Error* error = nullptr);
};

// Text files. readTextFile detects UTF-8 (with or without BOM), UTF-16 with BOM and otherwise reads
// Mac OS Roman; encoding, if given, receives the one used.
enum class StringEncoding { ASCII = 1, UTF8 = 4, MacOSRoman = 30, UTF16 = 10 };
FOUNDATION_EXPORT std::optional<std::string> readTextFile(const std::string& path, StringEncoding* encoding = nullptr,
                                                          Error* error = nullptr);
// Strict UTF-8: a file that is not valid UTF-8 fails with NSFileReadCorruptFileError.
FOUNDATION_EXPORT std::optional<std::string> readUTF8File(const std::string& path, Error* error = nullptr);
FOUNDATION_EXPORT bool isValidUTF8(std::string_view s);
FOUNDATION_EXPORT std::string macRomanToUTF8(std::string_view s);
// Characters Mac OS Roman lacks become '?'; lossless is set false when that happened.
FOUNDATION_EXPORT std::string utf8ToMacRoman(std::string_view s, bool* lossless = nullptr);

// Path pieces in the platform's style.
FOUNDATION_EXPORT std::string lastPathComponent(const std::string& path);
FOUNDATION_EXPORT std::string pathExtension(const std::string& path);
FOUNDATION_EXPORT std::string stringByDeletingLastPathComponent(const std::string& path);
FOUNDATION_EXPORT std::string stringByDeletingPathExtension(const std::string& path);
FOUNDATION_EXPORT std::string stringByAppendingPathComponent(const std::string& path, const std::string& component);
FOUNDATION_EXPORT std::string stringByExpandingTildeInPath(const std::string& path);

}  // namespace fnd

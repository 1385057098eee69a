// The framework's picture-folder scanner: a process-wide cache of the pictures of each folder. The
// first request for a folder lists it at once; the folder's thumbnails are then made on the main
// run loop, after which "ComQuenlarFxFolderScanComplete" is posted there. Both notifications carry
// the folder under "folder" in their user info.
#pragma once

#include "appkit/NSImage.h"
#include "foundation/value.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kComQuenlarFxFolderScanStarted = "ComQuenlarFxFolderScanStarted";
inline constexpr const char* kComQuenlarFxFolderScanComplete = "ComQuenlarFxFolderScanComplete";

class ComQuenlarAEFolderScanner {
 public:
  struct ImageRecord {
    std::string imageFullPath, imageFileName;
    fnd::Date imageModifDate;
    NSImage::Ref imageThumnail;  // set on the main thread by the running scan
  };
  using Records = std::vector<std::shared_ptr<ImageRecord>>;

  // The folder's records, sorted by file name; the first request starts a scan. Empty for no path.
  static Records getImagesInFolder(const std::string& folder);
  // Scans again and replaces the cached records.
  static void updateForFolder(const std::string& folder);
  static bool scanningFolder(const std::string& folder);
  // 48 points high, 48 × width / height wide, black behind the picture; null (logged) when the
  // picture cannot be read or is empty.
  static NSImage::Ref thumbnailFromPath(const std::string& path);
  // Forgets every folder (tests).
  static void resetForTesting();
};

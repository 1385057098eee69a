/*
 * Keeps a cached list of the pictures in each folder and fills in their thumbnails later on the
 * main loop. The first request for a folder, or an explicit update, lists it at once under a mutex
 * and queues the slow image loading. Callers get the records immediately and share them with the
 * scan, so thumbnails appear in lists already handed out. A notification marks the start of a scan
 * and another its end, and a scan number lets a newer scan supersede an older one.
 */
#include "aehost/ComQuenlarAEFolderScanner.h"

#include "aehost/Log.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace {

struct Folder {
  ComQuenlarAEFolderScanner::Records records;
  unsigned scan = 0;  // the number of the running (or last) scan
  bool scanning = false;
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Folder>& folders() {
  static std::map<std::string, Folder> f;
  return f;
}

bool isPicture(const std::string& name) {
  std::string ext = fnd::pathExtension(name);
  // std::tolower is undefined for negative values, hence the unsigned char: bytes of a UTF-8 name
  // can be negative as plain char. "JPG" becomes "jpg" and matches.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff";
}

ComQuenlarAEFolderScanner::Records list(const std::string& folder) {
  ComQuenlarAEFolderScanner::Records out;
  auto names = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(folder);
  if (!names) return out;
  // Gives a stable order by byte value, so "B.png" comes before "a.png".
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.' || !isPicture(name)) continue;
    auto r = std::make_shared<ComQuenlarAEFolderScanner::ImageRecord>();
    r->imageFullPath = fnd::stringByAppendingPathComponent(folder, name);
    r->imageFileName = name;
    r->imageModifDate = fnd::FileManager::defaultManager().modificationDateOfItemAtPath(r->imageFullPath).value_or(fnd::Date{});
    out.push_back(r);
  }
  return out;
}

// Under the lock: lists the folder and queues its thumbnails on the main loop.
void startScan(const std::string& folder, Folder& f) {
  f.records = list(folder);
  f.scanning = true;
  const unsigned scan = ++f.scan;
  const ComQuenlarAEFolderScanner::Records records = f.records;
  fnd::NotificationCenter::defaultCenter().postOnMainQueue(
      {kComQuenlarFxFolderScanStarted, nullptr, fnd::Dictionary{{"folder", folder}}});
  // The block holds copies of the folder name, scan number and records, because the map entry may
  // be replaced or cleared before it runs.
  fnd::RunLoop::main().dispatchAsync([folder, scan, records] {
    for (const auto& r : records) r->imageThumnail = ComQuenlarAEFolderScanner::thumbnailFromPath(r->imageFullPath);
    {
      std::lock_guard g(lock());
      auto it = folders().find(folder);
      // If an update starts scan 2 while scan 1 is queued, block 1 finds 2 here and leaves
      // quietly; block 2 then clears the flag and sends the only completion notice.
      if (it == folders().end() || it->second.scan != scan) return;  // a newer scan replaced this one
      it->second.scanning = false;
    }
    // Posted after the guard's scope has closed. Observers call back into scanningFolder and
    // getImagesInFolder, which take the same non-recursive mutex.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kComQuenlarFxFolderScanComplete, nullptr,
                                                                  fnd::Dictionary{{"folder", folder}});
  });
}

}  // namespace

ComQuenlarAEFolderScanner::Records ComQuenlarAEFolderScanner::getImagesInFolder(const std::string& folder) {
  if (folder.empty()) return {};
  std::lock_guard g(lock());
  auto [it, fresh] = folders().try_emplace(folder);
  // Only a folder's first request scans. An unreadable folder is cached as an empty list too,
  // until updateForFolder is called.
  if (fresh) startScan(folder, it->second);
  return it->second.records;
}

void ComQuenlarAEFolderScanner::updateForFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::lock_guard g(lock());
  // Replaces the cached list; lists returned earlier keep their old records.
  startScan(folder, folders()[folder]);
}

bool ComQuenlarAEFolderScanner::scanningFolder(const std::string& folder) {
  std::lock_guard g(lock());
  auto it = folders().find(folder);
  return it != folders().end() && it->second.scanning;
}

void ComQuenlarAEFolderScanner::resetForTesting() {
  std::lock_guard g(lock());
  folders().clear();
}

NSImage::Ref ComQuenlarAEFolderScanner::thumbnailFromPath(const std::string& path) {
  NSImage::Ref picture = NSImage::imageWithContentsOfFile(path);
  if (!picture) {
    AELOGF("Couldn't load image: %s", path.c_str());
    return nullptr;
  }
  const NSSize s = picture->size();
  // Also protects the division by the height below.
  if (s.width <= 0 || s.height <= 0) {
    AELOGF("Couldn't load image, because size is 0: %s", path.c_str());
    return nullptr;
  }
  // Every thumbnail is 48 high and keeps the proportions: 4000 by 3000 gives 48 * 4000 / 3000 = 64
  // wide.
  const NSSize size{48 * s.width / s.height, 48};
  auto thumb = NSImage::imageWithSize(size);
  thumb->lockFocus();
  NSGraphicsContext::currentContext()->setImageInterpolation(NSImageInterpolationHigh);
  // The black ground shows through wherever the picture is transparent.
  NSColor::blackColor()->setFill();
  NSRectFill({{0, 0}, size});
  picture->drawInRect({{0, 0}, size}, {}, NSCompositingOperationSourceOver, 1.0);
  thumb->unlockFocus();
  return thumb;
}

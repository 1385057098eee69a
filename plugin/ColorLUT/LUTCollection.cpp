// LUT collections: folders of library files below the Application Support folders of the user
// (editable) and the computer (installed, read only).
#include "colorlut/LUTLibrary.h"
#include "colorlut/LUTReader.h"

#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"

#include <algorithm>

namespace {

// Keeps two title-sorted lists of LUT collections, installed and user, that are filled from disk
// on first use and shared behind one recursive lock. A collection is a folder: its .clf files
// become items, and an icon and a comment.txt beside them supply its picture and remark. Item
// changes are counted and merged into one notification on the main run loop, while adding or
// removing a collection posts at once. Importing writes a new .clf into the collection's folder
// and reads it back before handing out an item. Rename, comment and delete act on the disk first
// or alongside, then register an undo step that calls the opposite operation, which in turn
// registers the redo.
constexpr const char* kDefaultCollectionTitle = "Default Collection";

// Both lists and the loaded flag are accessed under lock. The lock is recursive because the disk
// scan runs while it is held, and a call from that scan back into the library on the same thread
// must not deadlock.
struct Library {
  std::recursive_mutex lock;
  bool loaded = false;
  std::vector<CLUTCollectionRef> installed, user;
};
// The function-local static makes the first call safe from several threads. Because the object is
// allocated and not destroyed, code running during process exit can still reach the lists.
Library& library() {
  static Library* l = new Library;  // lives to the end of the process
  return *l;
}

// Titles are compared as plain strings, so "Zoo" sorts before "apple". The stable sort leaves
// collections with equal titles in their previous order.
void sortByTitle(std::vector<CLUTCollectionRef>& v) {
  std::stable_sort(v.begin(), v.end(), [](const CLUTCollectionRef& a, const CLUTCollectionRef& b) { return a->title() < b->title(); });
}

// Scans both domains once, with the lock held throughout, so a second thread waits and then finds
// complete lists. resetLibrary clears the flag, which makes the next call scan again.
void ensureLoaded() {
  Library& l = library();
  std::lock_guard<std::recursive_mutex> lock(l.lock);
  if (l.loaded) return;
  // Set before the scan, so a nested call on this thread returns at once instead of starting a
  // second scan.
  l.loaded = true;
  for (auto& c : ComQuenlarColorLUTCollectionItem::loadLutCollectionsInDomain(fnd::NSLocalDomainMask)) {
    // Installed collections are marked here, after loading. The flag is what makes import refuse
    // them, doDelete return early and the context menu disable its entries.
    c->setReadOnly(true);
    l.installed.push_back(c);
  }
  sortByTitle(l.installed);
  for (auto& c : ComQuenlarColorLUTCollectionItem::loadLutCollectionsInDomain(fnd::NSUserDomainMask)) l.user.push_back(c);
  sortByTitle(l.user);
}

std::shared_ptr<NSAlert> errorAlert(const fnd::Error& e) {
  auto a = NSAlert::alertWithError(e.localizedDescription(), "");
  a->setIcon(ComQuenlarColorLUTController::gimwIcon());
  return a;
}

void showErrorSheet(const fnd::Error& e) {
  auto a = errorAlert(e);
  auto c = ComQuenlarColorLUTController::existingController();
  // A sheet needs a window on screen to attach to; without a visible one the alert runs as a
  // separate modal dialog. The empty completion handler captures the alert to keep it alive while
  // the sheet is open.
  if (c && c->window() && c->window()->isVisible())
    a->beginSheetModalForWindow(c->window(), [a](NSModalResponse) {});
  else
    a->runModal();
}

}  // namespace

// Turns a LUT title into a file name without extension, replacing unsuitable bytes instead of
// rejecting them. For example "..a/b" becomes "__a_b": the slash is replaced first, then the
// leading dots, which would otherwise give a hidden file or a parent reference.
std::string CLUTSafeFileName(const std::string& title) {
  std::string s;
  // Iterating as unsigned char keeps the bytes of multi-byte UTF-8 characters above 0x20. As
  // signed values they would be negative and be replaced as control characters.
  for (unsigned char ch : title) s += (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\' || ch == ':') ? '_' : char(ch);
  size_t dots = 0;
  while (dots < s.size() && s[dots] == '.') ++dots;
  for (size_t i = 0; i < dots; ++i) s[i] = '_';
  // Room for " NNN" and ".clf" within the usual 255-byte name limit, cut on a character boundary.
  if (s.size() > 200) {
    // s[n] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so n moves back to that character's lead byte. With a three-byte
    // character at 199 to 201, n goes from 200 to 199 and the whole character is dropped.
    size_t n = 200;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  return s.empty() ? "Untitled" : s;
}

// A collection title is used unchanged as a folder name, so it is refused rather than repaired.
// The leading-dot test also excludes "." and "..", and the slash test keeps the folder directly
// below its parent. The limit of 200 counts bytes, not characters.
bool CLUTIsUsableCollectionTitle(const std::string& title) {
  if (title.empty() || title.size() > 200 || title[0] == '.') return false;
  return std::none_of(title.begin(), title.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\' || c == 0x7f;
  });
}

// --- class-wide library -----------------------------------------------------------------------------

std::vector<std::string> ComQuenlarColorLUTCollectionItem::importFileTypes() { return ComQuenlarLUTReader::importFileTypes(); }

// Returns a copy of the list, so the caller can iterate without the lock while another thread adds
// or removes collections. The collections themselves are shared, not copied.
std::vector<CLUTCollectionRef> ComQuenlarColorLUTCollectionItem::installedLUTCollections() {
  ensureLoaded();
  std::lock_guard<std::recursive_mutex> lock(library().lock);
  return library().installed;
}

std::vector<CLUTCollectionRef> ComQuenlarColorLUTCollectionItem::userLUTCollections() {
  ensureLoaded();
  std::lock_guard<std::recursive_mutex> lock(library().lock);
  return library().user;
}

// Only empties the lists; the disk is read again by the next call that needs them. Collections
// still held elsewhere stay alive, but the rescan creates new objects for the same folders, so
// pointer comparisons with the old ones fail.
void ComQuenlarColorLUTCollectionItem::resetLibrary() {
  std::lock_guard<std::recursive_mutex> lock(library().lock);
  library().installed.clear();
  library().user.clear();
  library().loaded = false;
}

void ComQuenlarColorLUTCollectionItem::addCollection(const CLUTCollectionRef& c) {
  if (!c) {
    CLUT_FAIL("collection = nil");
    return;
  }
  ensureLoaded();
  {
    std::lock_guard<std::recursive_mutex> lock(library().lock);
    library().user.push_back(c);
    sortByTitle(library().user);
  }
  // Posted after the lock is released, so observers do not run with the library locked. By then
  // the lists already contain the new collection.
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarColorLUTCollectionAdded, c.get());
}

// Matches by object, not by title. The notification is posted even if the collection was not in
// the user list, and its folder on disk is left alone; deleting that is the job of moveToTrash.
void ComQuenlarColorLUTCollectionItem::removeCollection(const CLUTCollectionRef& c) {
  if (!c) {
    CLUT_FAIL("collection = nil");
    return;
  }
  CLUTCollectionRef keep = c;  // alive until the notification is delivered
  {
    std::lock_guard<std::recursive_mutex> lock(library().lock);
    auto& u = library().user;
    u.erase(std::remove(u.begin(), u.end(), c), u.end());
    sortByTitle(u);
  }
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarColorLUTCollectionRemoved, keep.get());
}

// Exact, case-sensitive match within one domain; with equal titles the first in sorted order wins.
// A null title is reported as a programming error, while an unknown title just gives null.
CLUTCollectionRef ComQuenlarColorLUTCollectionItem::collectionWithTitle(const std::string* title, bool userDomain) {
  if (!title) {
    CLUT_FAIL("title = nil");
    return nullptr;
  }
  for (auto& c : userDomain ? userLUTCollections() : installedLUTCollections())
    if (c->title() == *title) return c;
  return nullptr;
}

// Only the first directory found for the domain is used. A missing folder with create false gives
// an empty result without a report, since having no collections is normal. With no search
// directory at all the result is also empty and error stays untouched.
std::optional<std::string> ComQuenlarColorLUTCollectionItem::lutsFolderPathInDomain(unsigned domain, bool create,
                                                                                   fnd::Error* error) {
  auto paths = fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::ApplicationSupport, domain);
  if (paths.empty()) return std::nullopt;
  const std::string root = paths[0] + "/Brannock/Assets/Z4 LUTs";
  auto& fm = fnd::FileManager::defaultManager();
  bool dir = false;
  if (fm.fileExistsAtPath(root, &dir) && dir) return root;
  if (!create) return std::nullopt;
  fnd::Error err;
  if (!fm.createDirectoryAtPath(root, true, &err)) {
    CLUT_FAIL(err.localizedDescription());
    if (error) *error = err;
    return std::nullopt;
  }
  return root;
}

// Creates the folder before the object, so a collection enters the library only once its folder
// exists. A refused title, a missing root and a failed folder creation each return null without
// changing the lists.
CLUTCollectionRef ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(const std::string* title, fnd::Error* error) {
  if (!title) {
    CLUT_FAIL("title = nil");
    return nullptr;
  }
  if (!CLUTIsUsableCollectionTitle(*title)) {
    fnd::Error e = fnd::Error::make("ComQuenlarColorLUTCollection", 1,
                                    "The title '" + *title + "' cannot be used as the name of a collection.");
    CLUT_FAIL(e.localizedDescription());
    if (error) *error = e;
    return nullptr;
  }
  fnd::Error err;
  auto root = lutsFolderPathInDomain(fnd::NSUserDomainMask, true, &err);
  const std::string folder = root ? *root + "/" + *title : "";
  if (!root || !fnd::FileManager::defaultManager().createDirectoryAtPath(folder, true, &err)) {
    if (error) {
      CLUT_FAIL(err.localizedDescription());
      *error = err;
    }
    return nullptr;
  }
  auto c = std::make_shared<ComQuenlarColorLUTCollectionItem>();
  // Must come before addCollection, because that posts the notification and observers would
  // otherwise see a collection without a folder.
  c->setFolderURL(folder);
  addCollection(c);
  return c;
}

// Finds the user's default collection by title or creates it on demand, so a renamed or deleted
// one is replaced by a new one at the next call. May return null if the folder cannot be made.
CLUTCollectionRef ComQuenlarColorLUTCollectionItem::defaultCollection() {
  const std::string title = kDefaultCollectionTitle;
  if (auto c = collectionWithTitle(&title, true)) return c;
  fnd::Error err;
  auto c = newCollectionWithTitle(&title, &err);
  // An error without a domain was not filled in, as when there is no Application Support
  // directory, and has no message worth an alert.
  if (!c && !err.domain().empty()) {
    CLUT_FAIL(err.localizedDescription());
    // Queued on the main thread without waiting, so the caller gets its null result and is not
    // held up by a modal dialog.
    fnd::performOnMainThread([err] { errorAlert(err)->runModal(); }, false);
  }
  return c;
}

// Reads one level of folders below the domain's root; plain files there are skipped. A folder
// without usable .clf files still gives an empty collection, while a folder that cannot be listed
// is left out and the others still load.
std::vector<CLUTCollectionRef> ComQuenlarColorLUTCollectionItem::loadLutCollectionsInDomain(unsigned domain) {
  std::vector<CLUTCollectionRef> out;
  auto root = lutsFolderPathInDomain(domain, false, nullptr);
  if (!root) return out;
  auto& fm = fnd::FileManager::defaultManager();
  fnd::Error err;
  auto names = fm.contentsOfDirectoryAtPath(*root, &err);
  if (!names) {
    CLUT_FAIL(err.localizedDescription());
    return out;
  }
  for (auto& n : *names) {
    const std::string path = *root + "/" + n;
    bool dir = false;
    if (!fm.fileExistsAtPath(path, &dir) || !dir) continue;
    if (auto c = lutCollectionFromFolder(path)) {
      // The items come from lutCollectionFromFolder, which does not record the path; this call
      // sets it and loads the icon and the comment.
      c->setFolderURL(path);
      out.push_back(c);
    }
  }
  return out;
}

CLUTCollectionRef ComQuenlarColorLUTCollectionItem::lutCollectionFromFolder(const std::string& folder) {
  if (folder.empty()) {
    CLUT_FAIL("folderURL = nil");
    return nullptr;
  }
  fnd::Error err;
  auto names = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(folder, &err);
  if (!names) {
    CLUT_FAIL(err.localizedDescription());
    return nullptr;
  }
  std::vector<CLUTItemRef> items;
  for (auto& n : *names)
    if (auto item = lutItemForFileURL(folder + "/" + n)) items.push_back(item);
  return initWithColorLuts(items);
}

// Other extensions return null silently, because a collection folder also holds files such as
// icon.png and comment.txt. A .clf that cannot be loaded is reported, and the caller skips it.
CLUTItemRef ComQuenlarColorLUTCollectionItem::lutItemForFileURL(const std::string& url) {
  if (fnd::pathExtension(url) != "clf") return nullptr;
  auto lut = ComQuenlarColorLUT::colorLutWithURL(url);
  auto item = lut ? ComQuenlarColorLUTItem::initWithColorLUT(lut, url) : nullptr;
  if (!item) CLUT_FAIL("Can't open file at path: " + url);
  return item;
}

// Installed collections are searched before the user's, so an installed LUT wins if both hold the
// same identifier.
CLUTItemRef ComQuenlarColorLUTCollectionItem::findLutByUUIDInLibrary(const std::string& identifier) {
  for (auto& list : {installedLUTCollections(), userLUTCollections()})
    for (auto& c : list)
      if (auto item = c->findLutByUUID(identifier)) return item;
  return nullptr;
}

// Cached after the first success. If neither source gives an image nothing is stored, and the next
// call tries again. The mutex covers both the cache and the drawing.
std::shared_ptr<NSImage> ComQuenlarColorLUTCollectionItem::defaultCollectionIcon() {
  static std::mutex m;
  static std::shared_ptr<NSImage> icon;
  std::lock_guard<std::mutex> lock(m);
  if (icon) return icon;
  // Its address lies within this module, which lets the lookup find the plug-in's own bundle
  // rather than that of the host application.
  static int anchor;
  if (auto bundle = fnd::Bundle::bundleContainingAddress(&anchor)) {
    const std::string path = bundle->pathForResource("gimw_128", "png");
    if (!path.empty()) icon = NSImage::imageWithContentsOfFile(path);
  }
  if (!icon)
    if (auto small = ComQuenlarColor3DLUT::gimwFileIcon()) {
      // Without the large resource, the file icon drawn at the large size.
      icon = NSImage::imageWithSize(NSMakeSize(128, 128));
      icon->lockFocus();
      small->drawInRect(NSMakeRect(0, 0, 128, 128));
      icon->unlockFocus();
    }
  return icon;
}

// --- one collection ---------------------------------------------------------------------------------

ComQuenlarColorLUTCollectionItem::ComQuenlarColorLUTCollectionItem() = default;

ComQuenlarColorLUTCollectionItem::~ComQuenlarColorLUTCollectionItem() {
  {
    std::lock_guard<std::recursive_mutex> lock(changeLock_);
    // The value -1 marks the object as going away: collectionDidChange and _collectionWasChanged
    // then return without scheduling or posting.
    changeCount_ = -1;
  }
  std::lock_guard<std::recursive_mutex> lock(itemsLock_);
  // Items can outlive the collection and hold a plain pointer back to it, so the pointer is
  // cleared here. An item that has since moved to another collection points there and must keep
  // that pointer.
  for (auto& i : items_)
    if (i->collection() == this) i->setCollection(nullptr);
  items_.clear();
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

// The object must be owned by a shared_ptr before setItems runs, since setItems leads to
// collectionDidChange, which takes a weak reference to it. Without an owner that reference would
// be empty and the notification would be lost.
CLUTCollectionRef ComQuenlarColorLUTCollectionItem::initWithColorLuts(const std::vector<CLUTItemRef>& items) {
  auto c = std::make_shared<ComQuenlarColorLUTCollectionItem>();
  c->setItems(items);
  return c;
}

std::shared_ptr<ComQuenlarColorLUTController> ComQuenlarColorLUTCollectionItem::controller() const {
  return ComQuenlarColorLUTController::controller();
}

fnd::UndoManager* ComQuenlarColorLUTCollectionItem::undoManager() const {
  auto c = ComQuenlarColorLUTController::existingController();
  return c ? c->undoManager() : nullptr;
}

// Replaces the whole content: old items are detached first, null entries dropped, then the new
// items attached and sorted by title. Detaching before attaching matters for items in both lists,
// which would otherwise end up without a collection. The change is announced after itemsLock_ is
// released.
void ComQuenlarColorLUTCollectionItem::setItems(const std::vector<CLUTItemRef>& items) {
  {
    std::lock_guard<std::recursive_mutex> lock(itemsLock_);
    for (auto& i : items_)
      if (i->collection() == this) i->setCollection(nullptr);
    items_.clear();
    for (auto& i : items)
      if (i) items_.push_back(i);
    for (auto& i : items_) i->setCollection(this);
    std::stable_sort(items_.begin(), items_.end(), [](const CLUTItemRef& a, const CLUTItemRef& b) { return a->title() < b->title(); });
  }
  collectionDidChange();
}

// Returns a copy taken under the lock, so the search and rename loops can run over it while the
// collection changes.
std::vector<CLUTItemRef> ComQuenlarColorLUTCollectionItem::items() const {
  std::lock_guard<std::recursive_mutex> lock(itemsLock_);
  return items_;
}

// An index past the end gives null, which also covers NSNotFound from indexOfCollectionItem and a
// stale view selection.
CLUTItemRef ComQuenlarColorLUTCollectionItem::collectionItemAtIndex(NSUInteger i) const {
  std::lock_guard<std::recursive_mutex> lock(itemsLock_);
  return i < items_.size() ? items_[i] : nullptr;
}

// Compares by address, so an equal LUT in another item object is not found. A null item fails the
// loop condition and gives NSNotFound.
NSUInteger ComQuenlarColorLUTCollectionItem::indexOfCollectionItem(const ComQuenlarColorLUTItem* item) const {
  std::lock_guard<std::recursive_mutex> lock(itemsLock_);
  for (size_t i = 0; item && i < items_.size(); ++i)
    if (items_[i].get() == item) return NSUInteger(i);
  return NSUInteger(NSNotFound);
}

// The view's selection is a set of positions, resolved here against this collection's items; the
// result is meaningful only while the view shows this collection. Positions without an item are
// skipped, and without a controller the result is empty.
std::vector<CLUTItemRef> ComQuenlarColorLUTCollectionItem::selectedItems() const {
  std::vector<CLUTItemRef> out;
  auto c = ComQuenlarColorLUTController::existingController();
  if (!c) return out;
  for (NSUInteger i : c->lutItemsView()->selectionIndexes())
    if (auto item = collectionItemAtIndex(i)) out.push_back(item);
  return out;
}

// Merges bursts of changes. The first call schedules _collectionWasChanged on the main run loop
// and later ones only count, so three calls before the loop runs give one notification.
// changeCount1_ rises by three and is not reset, as imageUID is built from it.
void ComQuenlarColorLUTCollectionItem::collectionDidChange() {
  std::lock_guard<std::recursive_mutex> lock(changeLock_);
  if (changeCount_ == -1) return;
  if (changeCount_ == 0) {
    // The scheduled call holds only a weak reference, so a pending notification neither keeps the
    // collection alive nor runs on a destroyed one.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(this, "_collectionWasChanged", [weak] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) s->_collectionWasChanged();
    }, 0);
    changeCount_ = 1;
  } else {
    ++changeCount_;
  }
  ++changeCount1_;
}

void ComQuenlarColorLUTCollectionItem::_collectionWasChanged() {
  {
    std::lock_guard<std::recursive_mutex> lock(changeLock_);
    if (changeCount_ == -1) return;
    // Reset before posting, so a change made by an observer schedules a new notification instead
    // of being counted into the one being delivered.
    changeCount_ = 0;
  }
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarColorLUTItemsChanged, this);
}

// An empty identifier matches nothing, even if an item has no UUID itself.
CLUTItemRef ComQuenlarColorLUTCollectionItem::findLutByUUID(const std::string& identifier) const {
  if (identifier.empty()) return nullptr;
  for (auto& i : items())
    if (i->lutUUID() == identifier) return i;
  return nullptr;
}

CLUTItemRef ComQuenlarColorLUTCollectionItem::findLutByTitle(const std::string* title) const {
  if (!title) {
    CLUT_FAIL("title = nil");
    return nullptr;
  }
  for (auto& i : items())
    if (i->title() == *title) return i;
  return nullptr;
}

// Also reloads what belongs to the folder, dropping the old picture and comment first so they do
// not carry over. icon.png takes precedence; icon.jpg is tried only if the former is missing or
// unreadable.
void ComQuenlarColorLUTCollectionItem::setFolderURL(const std::string& url) {
  folderURL_ = url;
  image_ = nullptr;
  comment_.clear();
  auto& fm = fnd::FileManager::defaultManager();
  for (const char* name : {"/icon.png", "/icon.jpg"})
    if (!image_ && fm.fileExistsAtPath(url + name)) image_ = NSImage::imageWithContentsOfFile(url + name);
  if (auto text = fnd::readUTF8File(url + "/comment.txt")) comment_ = *text;
}

// --- import of one file -----------------------------------------------------------------------------

CLUTItemRef ComQuenlarColorLUTCollectionItem::importLutItemFromFileURL(const std::string& url, int* lutError,
                                                                      bool overwriteExisting) {
  // Import needs a writable collection with a folder. These two refusals are reported but leave
  // lutError untouched, unlike the failures below.
  if (readOnly_) {
    CLUT_FAIL("collection is read only");
    return nullptr;
  }
  if (folderURL_.empty()) {
    CLUT_FAIL("destFolder = nil");
    return nullptr;
  }
  int code = kCLUTImportNoCode;
  auto setCode = [&](int c) {
    if (lutError) *lutError = c;
  };
  std::shared_ptr<ComQuenlarColorLUT> lut;
  auto& fm = fnd::FileManager::defaultManager();
  bool isDir = false;
  if (url.empty()) {
    code = kCLUTImportInvalidURL;
  } else if (!fm.fileExistsAtPath(url, &isDir)) {
    code = kCLUTImportFileNotFound;
  } else if (isDir) {
    code = kCLUTImportUnknownFormat;
  } else if (fnd::pathExtension(url) == "clf") {
    // A .clf is the library's own format and is loaded directly; other files go through the
    // reader, which converts them. Both may set code to explain a failure.
    lut = ComQuenlarColorLUT::colorLutWithURL(url, &code);
  } else {
    lut = ComQuenlarLUTReader::importColorLutWithURL(url, &code);
  }
  if (!lut) {
    // A readable type that gives no table is damaged (or absurd); say so rather than nothing.
    if (code == kCLUTImportNoCode) code = kCLUTImportDamaged;
    CLUT_FAIL("Can't open file at path: " + url);
    setCode(code);
    return nullptr;
  }
  // A library file from outside may carry any identifier; it is known by what it holds.
  lut->takeComputedUUID();
  // The duplicate check covers the controller's LUTs and imports still pending, so the same table
  // is not written twice when several files are imported together. It relies on the identifier
  // computed just above.
  if (ComQuenlarColorLUTController::findLutByUUID(lut->uuid()) || ComQuenlarColorLUTImporter::isPending(lut->uuid())) {
    setCode(kCLUTImportAlreadyExists);
    return nullptr;
  }
  const std::string base = folderURL_ + "/" + CLUTSafeFileName(fnd::stringByDeletingPathExtension(lut->title()));
  CLUTItemRef item;
  // Tries "Name.clf", then "Name 1.clf", "Name 2.clf" and so on until a name is free. With
  // overwriteExisting the first name is accepted even if taken. A failed save or read-back ends
  // the loop with item still null, which is reported as a write failure.
  for (int i = 0; i < 100000 && !item; ++i) {
    const std::string candidate = (i == 0 ? base : base + " " + std::to_string(i)) + ".clf";
    if (fnd::stringByDeletingLastPathComponent(candidate) != folderURL_) break;  // never outside the folder
    const bool taken = fm.fileExistsAtPath(candidate);
    if (taken && !overwriteExisting) continue;
    if (auto err = lut->saveToFilePath(candidate)) {
      CLUT_FAIL(err->localizedDescription());
      break;
    }
    // The item is built from the saved file, not the imported table, so it holds what the next
    // library scan will load and a bad write shows up now.
    auto back = ComQuenlarColorLUT::colorLutWithURL(candidate);
    if (!back) break;
    CLUTItemRef existing;
    // When a file was overwritten, its present item is looked up by file name and then by LUT
    // title. A title match alone is not enough: the item must refer to this very file, or another
    // LUT would be replaced.
    if (taken) {
      const std::string t = fnd::stringByDeletingPathExtension(fnd::lastPathComponent(candidate));
      existing = findLutByTitle(&t);
      if (!existing) {
        const std::string lt = lut->title();
        existing = findLutByTitle(&lt);
      }
      if (existing && existing->fileURL() != candidate) existing = nullptr;
    }
    if (existing) {
      // Updates the present item in place, so holders of it see the new table. Otherwise a new
      // item is returned, which is not added to items_ here.
      existing->adoptColorLUT(back);
      item = existing;
    } else {
      item = ComQuenlarColorLUTItem::initWithColorLUT(back, candidate);
    }
  }
  if (!item) {
    CLUT_FAIL("Can't open file at path: " + url);
    setCode(kCLUTImportWriteFailed);
    return nullptr;
  }
  setCode(code);
  return item;
}

// --- context menu, rename, comment, delete ----------------------------------------------------------

NSMenu::Ref ComQuenlarColorLUTCollectionItem::contextMenu() {
  auto menu = std::make_shared<NSMenu>(title());
  menu->setFont(NSFont::menuFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
  // With automatic enabling on, the menu would decide the state of its entries itself and override
  // the setEnabled calls below.
  menu->setAutoenablesItems(false);
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  auto bind = [&](const char* sel, void (ComQuenlarColorLUTCollectionItem::*fn)()) {
    // The handler is stored on the collection, so it captures a weak reference; a strong one would
    // make the collection keep itself alive.
    setActionHandler(sel, [weak, fn](NSObject*) {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) ((*s).*fn)();
    });
  };
  bind("_runChangeTitleDialog", &ComQuenlarColorLUTCollectionItem::_runChangeTitleDialog);
  bind("_runAddCommentDialog", &ComQuenlarColorLUTCollectionItem::_runAddCommentDialog);
  bind("doDelete", &ComQuenlarColorLUTCollectionItem::doDelete);
  for (auto [t, sel] : {std::pair<std::string, const char*>{"Change Title...", "_runChangeTitleDialog"},
                        {comment_.empty() ? "Add Comment..." : "Change Comment...", "_runAddCommentDialog"},
                        {"Delete", "doDelete"}}) {
    auto it = menu->addItemWithTitle(t, sel, "");
    it->setTarget(this);
    it->setEnabled(!readOnly_);
  }
  return menu;
}

void ComQuenlarColorLUTCollectionItem::wasRightClickedWithEvent(NSEvent& e, NSView* view) {
  auto menu = contextMenu();
  if (menu->numberOfItems() > 0) NSMenu::popUpContextMenu(menu, e, view);
}

namespace {
// A sheet on the browser window (or a modal run without one) with a text field accessory.
void runFieldDialog(const std::string& message, NSRect fieldFrame, const std::string& text, bool small,
                    std::function<void(const std::string&)> onOk) {
  auto field = std::make_shared<NSTextField>(fieldFrame);
  if (small) field->setControlSize(NSControlSizeSmall);
  field->setStringValue(text);
  auto alert = std::make_shared<NSAlert>();
  alert->setMessageText(message);
  alert->setInformativeText(" ");
  alert->addButtonWithTitle("Ok");
  alert->addButtonWithTitle("Cancel");
  alert->setIcon(ComQuenlarColorLUTController::gimwIcon());
  alert->setAccessoryView(field);
  auto done = [alert, field, onOk](NSModalResponse r) {
    // "Ok" was added first and so returns NSAlertFirstButtonReturn; with any other answer the text
    // is dropped and onOk is not called.
    if (r == NSAlertFirstButtonReturn) onOk(field->stringValue());
  };
  auto c = ComQuenlarColorLUTController::existingController();
  if (c && c->window())
    alert->beginSheetModalForWindow(c->window(), done);
  else
    done(alert->runModal());
}
}  // namespace

void ComQuenlarColorLUTCollectionItem::_runChangeTitleDialog() {
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  const std::string old = title();
  runFieldDialog("Change Collection Title:", NSMakeRect(0, 0, 240, 22), old, false, [weak, old](const std::string& t) {
    if (t == old) return;
    // The rename is queued rather than run inside the sheet's completion, because it may open
    // another sheet on the same window. An unchanged title stops before this, as its own folder
    // would count as already existing.
    fnd::performOnMainThread([weak, t] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) s->_doChangeTitle(&t);
    }, false);
  });
}

// Renames the folder on disk, then moves the paths held in memory along. An unusable or taken
// title shows a message and reopens the title dialog; a failed move shows the error and leaves
// everything as it was.
void ComQuenlarColorLUTCollectionItem::_doChangeTitle(const std::string* newTitle) {
  if (!newTitle) {
    CLUT_FAIL("newTitle = nil");
    return;
  }
  const std::string parent = fnd::stringByDeletingLastPathComponent(folderURL_);
  const std::string target = parent + "/" + *newTitle;
  auto& fm = fnd::FileManager::defaultManager();
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  if (!CLUTIsUsableCollectionTitle(*newTitle) || fm.fileExistsAtPath(target)) {
    auto a = std::make_shared<NSAlert>();
    a->setMessageText("Collection Already Exists");
    a->setInformativeText(CLUTIsUsableCollectionTitle(*newTitle)
                              ? "A collection with title '" + *newTitle +
                                    "' already exists. Please use a different name and try again."
                              : "The title '" + *newTitle + "' cannot be used as the name of a collection.");
    a->addButtonWithTitle("Ok");
    a->setIcon(ComQuenlarColorLUTController::gimwIcon());
    auto again = [weak, a](NSModalResponse) {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) s->_runChangeTitleDialog();
    };
    auto c = ComQuenlarColorLUTController::existingController();
    if (c && c->window()) a->beginSheetModalForWindow(c->window(), again);
    else again(a->runModal());
    return;
  }
  fnd::Error err;
  const std::string oldFolder = folderURL_, oldTitle = title();
  if (!fm.moveItemAtPath(oldFolder, target, &err)) {
    showErrorSheet(err);
    return;
  }
  folderURL_ = target;
  // The items' files moved with the folder; their locations follow.
  for (auto& i : items())
    if (i->fileURL().rfind(oldFolder + "/", 0) == 0) i->setFileURL(target + i->fileURL().substr(oldFolder.size()));
  // Changes imageUID even though no item changed.
  ++changeCount1_;
  if (auto c = ComQuenlarColorLUTController::existingController()) c->lutCollectionsView()->setNeedsDisplay(true);
  if (fnd::UndoManager* um = undoManager()) {
    // Undo runs the same method with the old title, and the registration made during that run
    // becomes the redo.
    um->registerUndoWithTarget(this, [weak, oldTitle] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) s->_doChangeTitle(&oldTitle);
    });
    um->setActionName("change Collection Title");
  }
}

void ComQuenlarColorLUTCollectionItem::_runAddCommentDialog() {
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  const std::string old = comment_;
  runFieldDialog((old.empty() ? "Add Comment to Collection '" : "Change Comment on Collection '") + title() + "'",
                 NSMakeRect(0, 0, 240, 96), old, true, [weak, old](const std::string& t) {
                   if (t == old) return;
                   fnd::performOnMainThread([weak, t] {
                     if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock()))
                       s->_doChangeComment(&t);
                   }, false);
                 });
}

// An empty comment is stored as no file at all, so clearing the text removes comment.txt if
// present. The old text is captured first for the undo step, which calls this method again.
void ComQuenlarColorLUTCollectionItem::_doChangeComment(const std::string* newComment) {
  if (!newComment) {
    CLUT_FAIL("newComment = nil");
    return;
  }
  const std::string old = comment_;
  comment_ = *newComment;
  const std::string path = folderURL_ + "/comment.txt";
  fnd::Error err;
  bool ok = true;
  if (!comment_.empty())
    ok = fnd::writeFileAtomically(path, fnd::Data(comment_.begin(), comment_.end()), &err);
  else if (fnd::FileManager::defaultManager().fileExistsAtPath(path))
    ok = fnd::FileManager::defaultManager().removeItemAtPath(path, &err);
  if (!ok) showErrorSheet(err);
  if (fnd::UndoManager* um = undoManager()) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    um->registerUndoWithTarget(this, [weak, old] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(weak.lock())) s->_doChangeComment(&old);
    });
    um->setActionName("change Comment");
  }
}

void ComQuenlarColorLUTCollectionItem::doDelete() {
  if (readOnly_) return;
  doDeleteWithActionString("delete Collection '" + title() + "'");
}

void ComQuenlarColorLUTCollectionItem::doDeleteWithActionString(const std::string& action) {
  fnd::Error err;
  // moveToTrash also returns false when the folder is already in the trash. That case carries on,
  // so the collection still leaves the library; only a real failure stops here.
  if (!moveToTrash(&err) && !isTrashed()) {
    showErrorSheet(err);
    return;
  }
  auto self = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(shared_from_this());
  removeCollection(self);
  if (fnd::UndoManager* um = undoManager()) {
    // Captures a strong reference on purpose: removeCollection has dropped the library's, and the
    // undo step needs the object with its items and trash location to restore it.
    um->registerUndoWithTarget(this, [self, action] { self->undoDeleteWithActionString(action); });
    um->setActionName(action.empty() ? "delete Collection '" + title() + "'" : action);
  }
}

// The reverse of doDeleteWithActionString. The folder must be back in place before the collection
// rejoins the library and is made current; if the move fails it stays out of the list and no redo
// is registered.
void ComQuenlarColorLUTCollectionItem::undoDeleteWithActionString(const std::string& action) {
  fnd::Error err;
  if (!moveFromTrash(&err)) {
    showErrorSheet(err);
    return;
  }
  auto self = std::static_pointer_cast<ComQuenlarColorLUTCollectionItem>(shared_from_this());
  addCollection(self);
  if (auto c = ComQuenlarColorLUTController::existingController()) c->setCurrentCollection(self);
  if (fnd::UndoManager* um = undoManager()) {
    um->registerUndoWithTarget(this, [self, action] { self->doDeleteWithActionString(action); });
    um->setActionName(action.empty() ? "delete Collection '" + title() + "'" : action);
  }
}

// Records where the folder went in trashURL_ and leaves folderURL_ unchanged, since moveFromTrash
// needs it as the destination.
bool ComQuenlarColorLUTCollectionItem::moveToTrash(fnd::Error* error) {
  if (isTrashed()) {
    CLUT_FAIL("item IS already in trash");
    return false;
  }
  std::string where;
  if (!fnd::FileManager::defaultManager().trashItemAtPath(folderURL_, &where, error)) return false;
  trashURL_ = where;
  return true;
}

bool ComQuenlarColorLUTCollectionItem::moveFromTrash(fnd::Error* error) {
  if (!isTrashed()) {
    CLUT_FAIL("item is NOT in trash");
    return false;
  }
  auto& fm = fnd::FileManager::defaultManager();
  if (!fm.moveItemAtPath(trashURL_, folderURL_, error)) return false;
  // The trash keeps content in "files" and a matching record in "info". For "/T/files/A", removing
  // two components gives "/T", so the record is "/T/info/A.trashinfo". Its removal is not checked,
  // as the folder has already been restored.
  const std::string trash = fnd::stringByDeletingLastPathComponent(fnd::stringByDeletingLastPathComponent(trashURL_));
  fm.removeItemAtPath(trash + "/info/" + fnd::lastPathComponent(trashURL_) + ".trashinfo");
  trashURL_.clear();
  return true;
}

// --- image-browser item -----------------------------------------------------------------------------

std::string ComQuenlarColorLUTCollectionItem::imageUID() const { return folderURL_ + "_" + std::to_string(changeCount1_); }

// Draws on a 150 by 150 canvas. The collection's own picture is scaled to 128 by 128 with a margin
// of 11, from (150 - 128) / 2; the default icon keeps its size and is centred. With neither, the
// canvas stays empty.
fnd::Value ComQuenlarColorLUTCollectionItem::imageRepresentation() const {
  auto out = NSImage::imageWithSize(NSMakeSize(150, 150));
  out->lockFocus();
  if (image_) {
    image_->drawInRect(NSMakeRect(11, 11, 128, 128));
  } else if (auto icon = defaultCollectionIcon()) {
    const NSSize s = icon->size();
    icon->drawInRect(NSMakeRect((150 - s.width) / 2, (150 - s.height) / 2, s.width, s.height));
  }
  out->unlockFocus();
  return fnd::Value(std::static_pointer_cast<fnd::Object>(out));
}

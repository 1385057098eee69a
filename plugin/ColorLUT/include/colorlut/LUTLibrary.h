// The LUT library: LUT items, collections (folders of library files below Application Support),
// the library controller with its browser window and views, and the batch importer.
//
// Beyond the plain design, the library keeps its disk state sound:
//  - A LUT taken out of its collection has its file moved to the Trash at once (and back on undo),
//    so a process that ends without its termination path never brings a deleted LUT back.
//  - Library file names and collection folder names are made from titles that may come from
//    outside (LUT files, archives, typing); a title never leads a file out of its collection.
//  - Renaming a collection moves its items' file locations with it.
//  - Every import completes on its own importer, into its own collection.
//  - LUT clients are held weakly; one that disappears without unregistering is skipped.
#pragma once

#include "appkit/AppKit.h"
#include "appkit/ImageKit.h"
#include "colorlut/ColorLUT.h"
#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/undo.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Turns LUT files on disk into a browsable, undoable library. A LUT is wrapped in an item that
// knows its file, items are held by a collection that stands for one folder, and the collections
// form a class-wide library that the controller shows in two image browser views. New files travel
// from the controller to an importer, which works for one target collection and reports back
// through its delegate interface, which the controller implements. Owning links run downwards
// through shared pointers, while the links back up (item to collection, view to controller,
// importer to delegate) are raw pointers that the owning side has to keep valid.
class ComQuenlarColorLUTCollectionItem;
class ComQuenlarColorLUTController;
class ComQuenlarColorLUTImporter;

// Import result codes.
enum ComQuenlarColorLUTImportError : int {
  kCLUTImportNoCode = 0,
  // Codes 1 and 2 carry the same numbers and meanings as the error values of
  // ComQuenlarColorLUT::colorLutWithURL (no path, no such file), so renumbering them would break
  // that match.
  kCLUTImportInvalidURL = 1,
  kCLUTImportFileNotFound = 2,
  kCLUTImportUnknownFormat = 3,
  kCLUTImportAlreadyExists = 4,
  // Readable type but no usable table (damaged, absurd sizes, too large).
  kCLUTImportDamaged = 5,
  // The library file could not be written.
  kCLUTImportWriteFailed = 6,
};
// The line of the import error report for a file name and code.
std::string CLUTImportErrorText(const std::string& fileName, int code);

inline constexpr const char* ComQuenlarColorLUTControllerLUTCleanup = "ComQuenlarColorLUTControllerLUTCleanup";
inline constexpr const char* ComQuenlarColorLUTCollectionAdded = "ComQuenlarColorLUTCollectionAdded";
inline constexpr const char* ComQuenlarColorLUTCollectionRemoved = "ComQuenlarColorLUTCollectionRemoved";
inline constexpr const char* ComQuenlarColorLUTItemsChanged = "ComQuenlarColorLUTItemsChanged";
// The text is the key, not the constant's name: the constant can be renamed freely, but any other
// spelling of the text is a different key.
inline constexpr const char* kLUTBrowserDefaultsKey = "lutBrwoserDefaults";
inline constexpr const char* optionDefaultLUTID = "optionDefaultLUTID";
inline constexpr const char* optionDefaultCollectionTitel = "optionDefaultCollectionTitel";

// A file name (without extension) from a title: path separators, control characters and leading
// dots are replaced, the length is bounded; never empty, ".", ".." or hidden.
std::string CLUTSafeFileName(const std::string& title);
// Whether a typed collection title can name a folder directly inside the library root.
bool CLUTIsUsableCollectionTitle(const std::string& title);

// --- clients ---------------------------------------------------------------------------------------

class ComQuenlarColorLUTClient {
 public:
  virtual ~ComQuenlarColorLUTClient() = default;
  // Answers for an identifier, not a LUT object, so a client can be asked about a LUT it knows by
  // its uuid alone.
  virtual bool doesUseLUT(const std::string& identifier) = 0;
  virtual void checkLUTChanged() = 0;
};

class ComQuenlarColorLUTBrowserClient {
 public:
  virtual ~ComQuenlarColorLUTBrowserClient() = default;
  // The two registration hooks and testImage() have defaults, so applyLUT() is the one method a
  // browser client must supply.
  virtual void registered() {}
  virtual void unregistered() {}
  // A null image is a valid answer and means that the client offers no picture of its own, so
  // callers have to check for it.
  virtual CIImageRef testImage() { return nullptr; }
  virtual void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) = 0;
};

// --- item --------------------------------------------------------------------------------------------

class ComQuenlarColorLUTItem : public NSObject, public IKImageBrowserItem {
 public:
  // Null (logged "colorLUT = nil") without a LUT.
  static std::shared_ptr<ComQuenlarColorLUTItem> initWithColorLUT(std::shared_ptr<ComQuenlarColorLUT> lut,
                                                                   std::string fileURL);
  // The LUT must not be null: title(), comment() and lutUUID() dereference lut_ without a check.
  // initWithColorLUT() is the way in that refuses a missing LUT.
  ComQuenlarColorLUTItem(std::shared_ptr<ComQuenlarColorLUT> lut, std::string fileURL);
  ~ComQuenlarColorLUTItem() override;

  std::string imageUID() const override;
  std::string imageRepresentationType() const override { return IKImageBrowserNSImageRepresentationType; }
  // Has to hold an NSImage, because imageRepresentationType() announces that type to the browser;
  // change the two together.
  fnd::Value imageRepresentation() const override;
  std::string imageTitle() const override { return title(); }
  std::string imageSubtitle() const override { return "Subtitle"; }
  bool isSelectable() const override { return true; }

  std::string title() const { return lut_->title(); }
  // A LUT without a comment and one with an empty comment both give "" here; ask
  // colorLUT()->comment() where the difference matters.
  std::string comment() const { return lut_->comment().value_or(""); }
  // Reading can do work: uuid() makes the identifier from the table and title when none is set.
  std::string lutUUID() const { return lut_->uuid(); }
  const std::shared_ptr<ComQuenlarColorLUT>& colorLUT() const { return lut_; }
  const std::string& fileURL() const { return fileURL_; }
  // Follows a renamed collection folder.
  void setFileURL(const std::string& url) { fileURL_ = url; }
  // A plain back pointer, since the collection owns its items through shared pointers and an
  // owning pointer here would form a cycle. Null means that the item is in no collection, the
  // state in which cleanUp() sends the file to the Trash.
  ComQuenlarColorLUTCollectionItem* collection() const { return collection_; }
  // Sets the back pointer alone and leaves the collection's own list untouched, so code that adds
  // or removes an item must keep both sides in step.
  void setCollection(ComQuenlarColorLUTCollectionItem* c) { collection_ = c; }
  int changeCount() const { return changeCount_; }
  float separatorValue() const { return separator_; }

  void adoptColorLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut);
  void setSeparation(float s);
  void refresh();
  // Entering counts as a move to the entry point, so the first position is handled without waiting
  // for another event.
  void mouseEntered(NSEvent& e) { mouseMoved(e); }
  void mouseMoved(NSEvent& e);
  void mouseExited(NSEvent& e);
  void wasRightClickedWithEvent(NSEvent& e, NSView* view);
  NSMenu::Ref contextMenu();
  void wasDoubleClicked() {}
  void _runAddCommentDialog();
  // A pointer, so null (no comment) can be told from an empty text.
  void _doChangeComment(const std::string* newComment);
  // At termination: an item in no collection sends its file to the Trash.
  void cleanUp();
  // The file goes to the Trash while the item is out of its collection, and comes back on undo.
  bool moveFileToTrash();
  // The counterpart of moveFileToTrash(). A successful return has to leave trashPath_ empty, or
  // isFileTrashed() would go on reporting the file as trashed.
  bool restoreFileFromTrash();
  // The stored Trash path doubles as the flag: non-empty means that the file is in the Trash, so
  // no second state can disagree with it.
  bool isFileTrashed() const { return !trashPath_.empty(); }

  static std::string createUUID();
  static CIFilterRef transitionFilter();

 private:
  // Shared, so a LUT handed out by colorLUT() stays alive for its user after adoptColorLUT() or
  // the end of the item.
  std::shared_ptr<ComQuenlarColorLUT> lut_;
  // fileURL_ is the place in the collection folder and trashPath_ the place in the Trash; an undo
  // needs both, one to move from and one to move to.
  std::string fileURL_, trashPath_;
  ComQuenlarColorLUTCollectionItem* collection_ = nullptr;
  int changeCount_ = 0;
  float separator_ = 1.0f;
  fnd::ObserverToken cleanupToken_{};
};
using CLUTItemRef = std::shared_ptr<ComQuenlarColorLUTItem>;

// --- collection --------------------------------------------------------------------------------------

class ComQuenlarColorLUTCollectionItem : public NSObject, public IKImageBrowserItem {
 public:
  ComQuenlarColorLUTCollectionItem();
  ~ComQuenlarColorLUTCollectionItem() override;
  static std::shared_ptr<ComQuenlarColorLUTCollectionItem> initWithColorLuts(const std::vector<CLUTItemRef>& items);

  // Class-wide library, loaded from both domains on first use.
  static std::vector<std::string> importFileTypes();
  // This list and the user list are returned by value: changing the returned vector does not
  // change the library, though the collections in it are the shared ones. Use addCollection() and
  // removeCollection() to change the library.
  static std::vector<std::shared_ptr<ComQuenlarColorLUTCollectionItem>> installedLUTCollections();
  static std::vector<std::shared_ptr<ComQuenlarColorLUTCollectionItem>> userLUTCollections();
  static void addCollection(const std::shared_ptr<ComQuenlarColorLUTCollectionItem>& c);
  static void removeCollection(const std::shared_ptr<ComQuenlarColorLUTCollectionItem>& c);
  // The title is a pointer and may be null. The same title can exist in both domains, so
  // userDomain says which one to search.
  static std::shared_ptr<ComQuenlarColorLUTCollectionItem> collectionWithTitle(const std::string* title,
                                                                                 bool userDomain);
  static std::shared_ptr<ComQuenlarColorLUTCollectionItem> defaultCollection();
  // Titles that cannot name a folder in the root are refused with an error.
  static std::shared_ptr<ComQuenlarColorLUTCollectionItem> newCollectionWithTitle(const std::string* title,
                                                                                    fnd::Error* error);
  static std::vector<std::shared_ptr<ComQuenlarColorLUTCollectionItem>> loadLutCollectionsInDomain(unsigned domain);
  static std::shared_ptr<ComQuenlarColorLUTCollectionItem> lutCollectionFromFolder(const std::string& folder);
  // The optional result must be checked before use: there may be no folder path to give, with the
  // reason in error.
  static std::optional<std::string> lutsFolderPathInDomain(unsigned domain, bool create, fnd::Error* error);
  static CLUTItemRef lutItemForFileURL(const std::string& url);
  static CLUTItemRef findLutByUUIDInLibrary(const std::string& identifier);
  // Forgets the loaded library so the next use reads the disk again (a new process, for tests).
  static void resetLibrary();
  static std::shared_ptr<NSImage> defaultCollectionIcon();

  std::shared_ptr<ComQuenlarColorLUTController> controller() const;
  void setItems(const std::vector<CLUTItemRef>& items);
  // Returns a copy of the list, so a caller can loop over it while items are added or removed; the
  // copy also keeps those items alive until the loop ends.
  std::vector<CLUTItemRef> items() const;
  std::vector<CLUTItemRef> selectedItems() const;
  CLUTItemRef collectionItemAtIndex(NSUInteger i) const;
  // Takes a plain pointer, so an item can look itself up with this. The result needs a check
  // against NSNotFound before it is used as an index.
  NSUInteger indexOfCollectionItem(const ComQuenlarColorLUTItem* item) const;
  void collectionDidChange();
  void _collectionWasChanged();
  CLUTItemRef findLutByUUID(const std::string& identifier) const;
  CLUTItemRef findLutByTitle(const std::string* title) const;

  void setFolderURL(const std::string& url);
  const std::string& folderURL() const { return folderURL_; }
  // The title is not stored but read from the folder path: "/x/Warm" gives "Warm". A title
  // therefore has to be usable as a folder name, and renaming a collection means changing its
  // folder.
  std::string title() const { return fnd::lastPathComponent(folderURL_); }
  std::string comment() const { return comment_; }
  bool readOnly() const { return readOnly_; }
  // Stores the flag and does nothing else; code that changes the collection has to ask readOnly()
  // itself.
  void setReadOnly(bool on) { readOnly_ = on; }
  // Works like the item's Trash path: a non-empty trashURL_ is the trashed state, so moveToTrash()
  // has to fill it and moveFromTrash() has to clear it.
  bool isTrashed() const { return !trashURL_.empty(); }
  // Gives changeCount1_, which is counted apart from changeCount_; the two are not
  // interchangeable.
  int changeCount1() const { return changeCount1_; }

  // Returns the new item, or null with the reason in lutError. overwriteExisting decides what
  // happens to a LUT that is already there, the case that kCLUTImportAlreadyExists names.
  CLUTItemRef importLutItemFromFileURL(const std::string& url, int* lutError, bool overwriteExisting);

  void wasRightClickedWithEvent(NSEvent& e, NSView* view);
  NSMenu::Ref contextMenu();
  void _runChangeTitleDialog();
  // As title() is the last part of folderURL_, a new title shows only once the folder path has
  // changed, and the items' file paths must follow through setFileURL().
  void _doChangeTitle(const std::string* newTitle);
  void _runAddCommentDialog();
  void _doChangeComment(const std::string* newComment);
  void doDelete();
  void doDeleteWithActionString(const std::string& action);
  // Reverses doDeleteWithActionString(); both take the action text so that undo and redo can carry
  // the same name.
  void undoDeleteWithActionString(const std::string& action);
  bool moveToTrash(fnd::Error* error);
  bool moveFromTrash(fnd::Error* error);

  std::string imageUID() const override;
  fnd::Value imageRepresentation() const override;
  std::string imageTitle() const override { return title(); }
  std::string imageSubtitle() const override { return "Subtitle"; }
  std::string className() const override { return "ComQuenlarColorLUTCollectionItem"; }

 private:
  fnd::UndoManager* undoManager() const;
  // Mutable so that const readers such as items() can lock it, and recursive so that a method
  // holding it can call another one that locks it on the same thread.
  mutable std::recursive_mutex itemsLock_;
  std::vector<CLUTItemRef> items_;
  std::string folderURL_, trashURL_;
  std::shared_ptr<NSImage> image_;
  std::string comment_;
  bool readOnly_ = false;
  // Separate from itemsLock_. Code that needs both must take them in one fixed order, or two
  // threads can block each other.
  std::recursive_mutex changeLock_;
  int changeCount_ = 0, changeCount1_ = 0;
};
using CLUTCollectionRef = std::shared_ptr<ComQuenlarColorLUTCollectionItem>;

// --- views -------------------------------------------------------------------------------------------

class ComQuenlarColorLUTItemViewCell : public IKImageBrowserCell {
 public:
  // A constant, so the cell is drawn fully opaque whatever its state; selection has to show by
  // other means, such as selectionFrame().
  double opacity() const override { return 1.0; }
  NSRect selectionFrame() const override;
};
class ComQuenlarColorLUTCollectionViewCell : public IKImageBrowserCell {
 public:
  double opacity() const override { return 1.0; }
};

class ComQuenlarColorLUTItemsView : public IKImageBrowserView {
 public:
  explicit ComQuenlarColorLUTItemsView(NSRect frame = {}) : IKImageBrowserView(frame) {}
  ~ComQuenlarColorLUTItemsView() override;
  void awakeFromNib();
  void setZoomValue(double z);
  void setImageAspectRatio(double r);
  double imageAspectRatio() const { return ratio_; }
  void _adjustSpacing();
  void drawRect(const NSRect& r) override;
  std::shared_ptr<IKImageBrowserCell> newCellForRepresentedItem(const IKImageBrowserItemRef& item) override;
  // Entering, moving and leaving share one handler, which must therefore tell them apart from the
  // event itself.
  void mouseEntered(NSEvent& e) override { _handleMouseEvent(e); }
  void mouseMoved(NSEvent& e) override { _handleMouseEvent(e); }
  void mouseExited(NSEvent& e) override { _handleMouseEvent(e); }
  void _handleMouseEvent(NSEvent& e);
  // NSNotFound stands for no item, so test for it before using the value as an index.
  NSInteger currentIdx() const { return currentIdx_; }
  std::string className() const override { return "ComQuenlarColorLUTItemsView"; }
  // Not owned: the controller holds this view through a shared pointer. It is null until set, and
  // must be cleared if the view can outlive the controller.
  ComQuenlarColorLUTController* controller_ = nullptr;

 private:
  std::shared_ptr<CATextLayer> textLayer_;
  NSInteger currentIdx_ = NSNotFound;
  // The value 1.0 means square images until setImageAspectRatio() is called.
  double ratio_ = 1.0;
};

class ComQuenlarColorLUTCollectionsView : public IKImageBrowserView {
 public:
  explicit ComQuenlarColorLUTCollectionsView(NSRect frame = {}) : IKImageBrowserView(frame) {}
  ~ComQuenlarColorLUTCollectionsView() override;
  void awakeFromNib();
  std::shared_ptr<IKImageBrowserCell> newCellForRepresentedItem(const IKImageBrowserItemRef& item) override;
  std::string className() const override { return "ComQuenlarColorLUTCollectionsView"; }
  // Not owned, as in the items view; check for null before use.
  ComQuenlarColorLUTController* controller_ = nullptr;

 private:
  std::shared_ptr<CATextLayer> textLayer_;
};

class ComQuenlarColorLUTViewSplitView : public NSSplitView {
 public:
  explicit ComQuenlarColorLUTViewSplitView(NSRect frame = {}) : NSSplitView(frame) {}
  void drawDividerInRect(const NSRect& r) override;
  std::string className() const override { return "ComQuenlarColorLUTViewSplitView"; }
};

// --- importer ----------------------------------------------------------------------------------------

class ComQuenlarColorLUTImporterDelegate {
 public:
  virtual ~ComQuenlarColorLUTImporterDelegate() = default;
  // fileURL is a pointer, so a report can come without a file name; check it before showing it.
  virtual void importingFile(ComQuenlarColorLUTImporter* importer, const std::string* fileURL, float progress) = 0;
  // The importer passes itself, because several imports can run at once. The receiver must take
  // the results and the target from this importer, not from the current selection.
  virtual void importComplete(ComQuenlarColorLUTImporter* importer) = 0;
};

// shared_from_this() works only on an object already owned by a shared pointer, so create
// importers with initWithFileURLs() and never on the stack.
class ComQuenlarColorLUTImporter : public std::enable_shared_from_this<ComQuenlarColorLUTImporter> {
 public:
  // Null with "count = 0" or "_collection = nil".
  static std::shared_ptr<ComQuenlarColorLUTImporter> initWithFileURLs(const std::vector<std::string>& urls,
                                                                      CLUTCollectionRef collection,
                                                                      ComQuenlarColorLUTImporterDelegate* delegate);
  // Set this before startExport(), so that the whole batch is handled under one rule.
  void setOverwriteExisting(bool on) { overwrite_ = on; }
  bool startExport();
  // Sets a flag and returns at once. Work under way ends where the import next tests the flag, so
  // files imported before that point can still be in items().
  void cancel() { cancelled_ = true; }
  std::vector<CLUTItemRef> items() const;
  // A map holds one code for each key, so two failures under the same key appear as one entry.
  std::map<std::string, int> errors() const;
  const CLUTCollectionRef& collection() const { return collection_; }
  const std::vector<std::string>& fileURLs() const { return fileURLs_; }
  void _importNext(size_t index);
  // Returns its outcome as a dictionary, the form in which imported_ keeps results, so that an
  // item and an error can travel the same way.
  fnd::Dictionary _importSingleItemFromFileURL(const std::string& url);
  ~ComQuenlarColorLUTImporter();
  // A LUT some running import has written but not yet added to its collection.
  static bool isPending(const std::string& identifier);

 private:
  std::vector<std::string> fileURLs_;
  // Shared ownership keeps the target alive until the import is done, even if the user has
  // meanwhile chosen or removed another collection.
  CLUTCollectionRef collection_;
  // A vector of pairs keeps the order of import and allows the same string twice, which the map
  // from errors() cannot.
  std::vector<std::pair<std::string, fnd::Dictionary>> imported_;
  // Not owned; the delegate has to stay alive as long as the importer may still report to it.
  ComQuenlarColorLUTImporterDelegate* delegate_ = nullptr;
  bool cancelled_ = false, overwrite_ = false;
};

// --- controller --------------------------------------------------------------------------------------

class ComQuenlarColorLUTController : public NSObject,
                                     public NSNibOwner,
                                     public IKImageBrowserDataSource,
                                     public IKImageBrowserDelegate,
                                     public NSDraggingDestination,
                                     public NSWindowDelegate,
                                     public NSSplitViewDelegate,
                                     public NSViewToolTipOwner,
                                     public ComQuenlarColorLUTImporterDelegate {
 public:
  ComQuenlarColorLUTController();
  ~ComQuenlarColorLUTController() override;

  // Class services (any thread).
  static void registerLUTClient(const std::shared_ptr<ComQuenlarColorLUTClient>& client);
  // A plain pointer is enough to identify the client, so this can be called from the client's
  // destructor, where a shared pointer to it can no longer be had.
  static void unregisterLUTClient(const ComQuenlarColorLUTClient* client);
  static std::vector<std::string> doesUseLUTs(const std::vector<CLUTItemRef>& items);
  // Takes a bare LUT without an item, file path or collection, so nothing here ties it to the
  // library folders.
  static void addVolatileLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut);
  static std::shared_ptr<ComQuenlarColorLUT> findVolatileLutByUUID(const std::string& identifier);
  static std::shared_ptr<ComQuenlarColorLUT> findLutByUUID(const std::string& identifier);
  // The browser controller, made on the first call (main thread).
  static std::shared_ptr<ComQuenlarColorLUTController> controller();
  // Unlike controller(), meant for callers that must not bring the browser into being; expect null
  // while there is none.
  static std::shared_ptr<ComQuenlarColorLUTController> existingController();
  static bool registerBrowserClient(const std::shared_ptr<ComQuenlarColorLUTBrowserClient>& client,
                                    const fnd::Dictionary& options);
  static void unregisterBrowserClient(const ComQuenlarColorLUTBrowserClient* client);
  static bool updateTestImage(const CIImageRef& image, const ComQuenlarColorLUTBrowserClient* client);
  // The client names itself in this call, so a call from a client other than the registered one
  // can be recognised.
  static void updateSelectedLUT(const std::string& identifier, const ComQuenlarColorLUTBrowserClient* client);
  static CIImageRef getTestImage();
  static void setDefaultTestImage(const CIImageRef& image);
  static CIImageRef scaledTestImageForImage(const CIImageRef& image);
  static float testImageScaleFactor(double width);
  static void hideBrowser();
  static std::shared_ptr<NSImage> gimwIcon();
  static std::shared_ptr<NSAppearance> appearance();
  static void applicationWillTerminate();
  // Drops the browser and the class state (tests: a new process).
  static void resetForTesting();

  // Instance (main thread).
  bool showWithLUT(const std::string* identifier);
  void hide();
  // This and the other view getters lend plain pointers: null until the outlet is set, and valid
  // only while the controller keeps the view.
  NSWindow* window() const { return window_.get(); }
  ComQuenlarColorLUTCollectionsView* lutCollectionsView() const { return collectionsView_.get(); }
  ComQuenlarColorLUTItemsView* lutItemsView() const { return itemsView_.get(); }
  ComQuenlarColorLUTViewSplitView* splitView() const { return splitView_.get(); }
  // Returns a reference to the member, which changes with the selection. Copy the shared pointer
  // first if the collection is still needed after a call that may select another.
  const CLUTCollectionRef& currentCollection() const { return currentCollection_; }
  const CLUTItemRef& currentLutItem() const { return currentLutItem_; }
  NSTextField* currentLutLabel() const { return currentLutLabel_.get(); }
  NSSlider* zoomSlider() const { return zoomSlider_.get(); }
  NSButton* deleteCollectionButton() const { return deleteCollectionButton_.get(); }
  NSWindow* progressWindow() const { return progressWindow_.get(); }
  NSProgressIndicator* progressBar() const { return progressBar_.get(); }
  NSTextField* progressString() const { return progressString_.get(); }
  void setCurrentCollection(const CLUTCollectionRef& c);
  void synchronizeCollectionSelection();
  // notifyClient separates selecting an item from telling the browser client, so a selection that
  // came from the client need not be sent back to it.
  void setCurrentLUTItem(const CLUTItemRef& item, bool notifyClient);
  std::vector<CLUTCollectionRef> collections() const;
  void refresh();
  // An import that ends after the user has moved on must pass its own collection as into;
  // otherwise the call does not say where the items belong.
  void addItems(const std::vector<CLUTItemRef>* items, const std::string* actionName,
                const CLUTCollectionRef& into = nullptr);
  void deleteItems(const std::vector<CLUTItemRef>& items, const std::string* actionName);
  // One dictionary carries the whole change, so an undo step can keep it as a single argument and
  // hand it back here.
  void _setItemsWithRedoUndo(const fnd::Dictionary& record);
  void doDeleteSelectedItems();
  void notifyClientsAboutLUTChanged();
  void createNewLutCollectionButtonAction();
  void doCreateNewCollectionWithTitle(const std::string& title);
  void deleteLutCollectionButtonAction();
  void changeZoomSliderAction(double value);
  void _adjustZoomSlider();
  void loadTestImageAction();
  void updateToolTipsForView(IKImageBrowserView* view);
  std::string stringForToolTip(NSView* view, NSToolTipTag tag, NSPoint p, void* userData) override;
  // The untyped pointer serves to recognise the collection by its address and must not be
  // dereferenced.
  void lutItemsChanged(const void* collection);
  void lutCollectionsChanged();
  fnd::UndoManager* undoManager() const;
  void cleanUp();

  // Import.
  std::shared_ptr<ComQuenlarColorLUT> importSingleLutFromFile();
  void importLutsButtonAction();
  void importFiles(const std::vector<std::string>& urls);
  void progressCancelled();
  // Import reports go to the progress window, but belong to one of possibly several importers, so
  // the importer argument has to be respected here and in importComplete().
  void importingFile(ComQuenlarColorLUTImporter* importer, const std::string* fileURL, float progress) override;
  void importComplete(ComQuenlarColorLUTImporter* importer) override;
  NSDragOperation draggingEntered(NSDraggingInfo& info) override;
  NSDragOperation draggingUpdated(NSDraggingInfo& info) override;
  bool performDragOperation(NSDraggingInfo& info) override;
  // Counts the entries of importers_, so a finished importer must be taken out of that list or it
  // goes on counting as running.
  size_t importsRunning() const { return importers_.size(); }

  // Image browser.
  NSUInteger numberOfItemsInImageBrowser(IKImageBrowserView* b) override;
  // The controller is the data source for both the collections view and the items view, so b has
  // to be examined to know which list index refers to. The same holds for the other browser
  // callbacks.
  IKImageBrowserItemRef itemAtIndex(IKImageBrowserView* b, NSUInteger index) override;
  void removeItemsAtIndexes(IKImageBrowserView* b, const NSIndexSet& indexes) override;
  void imageBrowserSelectionDidChange(IKImageBrowserView* b) override;
  void cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) override;
  void cellWasRightClickedAtIndex(IKImageBrowserView* b, NSUInteger index, NSEvent& e) override;

  // Window and split view.
  void windowWillClose(NSWindow* w) override;
  NSSize windowWillResize(NSWindow* w, NSSize proposed) override;
  // Hands the window the controller's own undo manager, so the window's Undo command and
  // undoManager() work on the same stack.
  fnd::UndoManager* windowWillReturnUndoManager(NSWindow*) override { return &undo_; }
  double constrainMinCoordinate(NSSplitView* s, double proposed, NSInteger divider) override;
  double constrainMaxCoordinate(NSSplitView* s, double proposed, NSInteger divider) override;
  // Neither pane can be collapsed, so dragging the divider cannot make the collections or the
  // items disappear.
  bool canCollapseSubview(NSSplitView*, NSView*) override { return false; }
  bool shouldHideDividerAtIndex(NSSplitView*, NSInteger) override { return false; }
  // Returning the drawn rectangle makes the area that can be dragged exactly as large as the
  // visible divider.
  NSRect effectiveRect(NSSplitView*, const NSRect&, const NSRect& drawn, NSInteger) override { return drawn; }
  bool shouldAdjustSizeOfSubview(NSSplitView* s, NSView* v) override;
  void splitViewDidResizeSubviews(NSSplitView* s) override;

  // Outlets arrive by name as untyped objects, so each name must be matched to its member and the
  // object converted to that member's type. A new outlet needs an entry here as well as a member.
  bool setOutlet(const std::string& name, const id& object) override;
  std::string className() const override { return "ComQuenlarColorLUTController"; }

 private:
  bool setUp();
  // The instance side of registerBrowserClient(); this and the next two methods work on client_,
  // clientKey_ and clientTestImage_, which have to change together.
  bool _registerClient(const std::shared_ptr<ComQuenlarColorLUTBrowserClient>& client, const fnd::Dictionary& options);
  void _unregisterClient(const ComQuenlarColorLUTBrowserClient* client);
  bool _updateTestImage(const CIImageRef& image, const ComQuenlarColorLUTBrowserClient* client);
  // Null when no client is registered or the client is gone, so check the result. Keeping it in a
  // local variable holds the client alive for the length of the call.
  std::shared_ptr<ComQuenlarColorLUTBrowserClient> client() const { return client_.lock(); }
  void startImport(const std::vector<std::string>& urls, bool overwrite);
  // The choice is delivered to done and not returned, so whatever depends on the pressed button
  // belongs inside done.
  void alert(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons,
             std::function<void(NSModalResponse)> done, bool sheet, const NSView::Ref& accessory = nullptr);

  std::shared_ptr<NSWindow> window_, progressWindow_;
  std::shared_ptr<ComQuenlarColorLUTViewSplitView> splitView_;
  std::shared_ptr<ComQuenlarColorLUTCollectionsView> collectionsView_;
  std::shared_ptr<ComQuenlarColorLUTItemsView> itemsView_;
  std::shared_ptr<NSSlider> zoomSlider_;
  std::shared_ptr<NSButton> createCollectionButton_, deleteCollectionButton_, importLutsButton_;
  std::shared_ptr<NSTextField> currentLutLabel_, progressString_;
  std::shared_ptr<NSProgressIndicator> progressBar_;
  CLUTCollectionRef currentCollection_;
  CLUTItemRef currentLutItem_;
  std::weak_ptr<ComQuenlarColorLUTBrowserClient> client_;
  // The address of the registered client, kept for comparison. It can still be compared after
  // client_ has expired, but must not be dereferenced.
  const ComQuenlarColorLUTBrowserClient* clientKey_ = nullptr;
  CIImageRef clientTestImage_;
  // Holds the running importers alive, several at a time; dropping an entry may destroy the
  // importer, so take care when doing so from within its own callback.
  std::vector<std::shared_ptr<ComQuenlarColorLUTImporter>> importers_;
  std::shared_ptr<ComQuenlarColorLUT> lastSingleImport_;
  std::recursive_mutex lock_;
  // Mutable because undoManager() is const yet hands out a pointer through which steps are added.
  mutable fnd::UndoManager undo_;
  std::vector<fnd::ObserverToken> observers_;
  // Kept apart from observers_, so this one observation can be replaced without touching the
  // others.
  fnd::ObserverToken itemsToken_{};
};

// A LUT of a collection as a browser item: thumbnail, split that follows the mouse, context menu,
// comment dialog, and its file's way to and from the Trash.
#include "colorlut/LUTLibrary.h"

#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

#include <cmath>
#include <cstdio>
#include <random>

// Building takes two steps because weak_from_this() yields a usable pointer only once a shared_ptr
// owns the item, so the constructor can't register the observer itself. A null LUT is refused
// here, which lets the other methods use lut_ without checking it.
std::shared_ptr<ComQuenlarColorLUTItem> ComQuenlarColorLUTItem::initWithColorLUT(std::shared_ptr<ComQuenlarColorLUT> lut,
                                                                                   std::string fileURL) {
  if (!lut) {
    CLUT_FAIL("colorLUT = nil");
    return nullptr;
  }
  auto item = std::make_shared<ComQuenlarColorLUTItem>(std::move(lut), std::move(fileURL));
  // The notification center keeps the block for as long as the observer is registered. A strong
  // pointer in it would keep the item alive, and the destructor that removes the observer would
  // never run.
  std::weak_ptr<fnd::Object> weak = item->weak_from_this();
  item->cleanupToken_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarColorLUTControllerLUTCleanup, nullptr, [weak](const fnd::Notification&) {
        if (auto self = std::static_pointer_cast<ComQuenlarColorLUTItem>(weak.lock())) self->cleanUp();
      });
  return item;
}

ComQuenlarColorLUTItem::ComQuenlarColorLUTItem(std::shared_ptr<ComQuenlarColorLUT> lut, std::string fileURL)
    : lut_(std::move(lut)), fileURL_(std::move(fileURL)) {}

ComQuenlarColorLUTItem::~ComQuenlarColorLUTItem() {
  // An item made directly through the constructor has no token, hence the test.
  if (cleanupToken_) fnd::NotificationCenter::defaultCenter().removeObserverToken(cleanupToken_);
}

// The counter makes the ID differ after each refresh(), for example from "<uuid>_3" to "<uuid>_4",
// so an image cached under the old ID no longer matches.
std::string ComQuenlarColorLUTItem::imageUID() const { return lutUUID() + "_" + std::to_string(changeCount_); }

// The filter is created on the first call and the same object is handed out afterwards, so its
// inputs are shared between items. A failed lookup is kept too, and imageRepresentation() then
// shows the graded image without a split.
CIFilterRef ComQuenlarColorLUTItem::transitionFilter() {
  static CIFilterRef filter = [] {
    CIFilterRef f = CIFilter::filterWithName("CIBarsSwipeTransition");
    if (f) {
      f->setDefaults();
      f->setValue(3.1415927, "inputAngle");
      f->setValue(0.0, "inputWidth");
      f->setValue(10000.0, "inputBarOffset");
    }
    return f;
  }();
  return filter;
}

// Renders the test image through the LUT into a bitmap of the test image's size. An empty value
// comes back if any required step fails.
fnd::Value ComQuenlarColorLUTItem::imageRepresentation() const {
  CIImageRef test = ComQuenlarColorLUTController::getTestImage();
  if (!test) return {};
  CIDictionary options{{"gamma", CIValue(2.4)}};
  if (test->colorSpace()) options["colorSpace"] = CIValue(test->colorSpace());
  CIImageRef graded = lut_->applyLut(test, options);
  // At 1.0 the transition would show nothing but the graded image, so the filter is skipped.
  if (graded && separator_ != 1.0f) {
    static std::mutex filterLock;  // one split filter for all items
    // The lock covers setting the three inputs and reading the output together. Otherwise two
    // items drawn at once could mix their images or split positions.
    std::lock_guard<std::mutex> lock(filterLock);
    CIFilterRef split = transitionFilter();
    if (split) {
      split->setValue(CIValue(test), kCIInputImageKey);
      split->setValue(CIValue(graded), kCIInputTargetImageKey);
      split->setValue(double(separator_), kCIInputTimeKey);
      graded = split->outputImage();
    }
  }
  if (!graded) return {};
  // The size comes from the test image, not from the filter output, whose extent may differ. The
  // origin is passed on to render() because an extent need not start at 0,0.
  const CIIntRect r = CIIntRectFromRect(test->extent());
  if (r.empty()) return {};
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, r.w, r.h, 8, 4, true, false, "NSDeviceRGBColorSpace");
  if (!rep) return {};
  // These rows are tightly packed, while the bitmap's bytesPerRow() may include padding, so rows
  // are copied one by one. With 100 x 3 pixels a row takes 400 bytes, and the bitmap's row 0 is
  // read from offset 800.
  std::vector<std::uint8_t> rows(size_t(r.w) * size_t(r.h) * 4);
  auto ctx = CIContext::contextWithOptions();
  if (!ctx->render(graded, rows.data(), ptrdiff_t(r.w) * 4, CGRectMake(r.x, r.y, r.w, r.h), kCIFormatRGBA8,
                   test->colorSpace()))
    return {};
  // The context writes the bottom row first; the bitmap keeps the top row first.
  for (int y = 0; y < r.h; ++y)
    std::copy_n(rows.data() + size_t(r.h - 1 - y) * size_t(r.w) * 4, size_t(r.w) * 4,
                rep->bitmapData() + size_t(y) * size_t(rep->bytesPerRow()));
  auto image = NSImage::imageWithSize(NSMakeSize(r.w, r.h));
  image->addRepresentation(rep);
  return fnd::Value(std::static_pointer_cast<fnd::Object>(image));
}

// The file path, split position and collection stay as they are; a null LUT is ignored so that
// lut_ never becomes null.
void ComQuenlarColorLUTItem::adoptColorLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) {
  if (!lut) return;
  lut_ = lut;
  refresh();
}

// 1 shows only the graded image and 0 only the plain test image. The value isn't clamped here;
// mouseMoved() does that before calling.
void ComQuenlarColorLUTItem::setSeparation(float s) {
  separator_ = s;
  refresh();
}

void ComQuenlarColorLUTItem::refresh() {
  // Counting comes before the early returns, so an item changed while its collection is not on
  // display still has a new image ID when it is shown later.
  ++changeCount_;
  if (!collection_) return;
  auto controller = ComQuenlarColorLUTController::existingController();
  if (!controller || controller->currentCollection().get() != collection_) return;
  controller->lutItemsView()->reloadData();
  controller->updateToolTipsForView(controller->lutItemsView());
}

void ComQuenlarColorLUTItem::mouseMoved(NSEvent& e) {
  auto controller = ComQuenlarColorLUTController::existingController();
  if (!controller) return;
  IKImageBrowserView* view = controller->lutItemsView();
  // A null source view means the point is given in window coordinates.
  const NSPoint p = view->convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger i = view->indexOfItemAtPoint(p);
  if (i == NSNotFound) return;
  auto cell = view->cellForItemAtIndex(NSUInteger(i));
  if (!cell) return;
  const NSRect f = cell->imageFrame();
  // A zero width would make the division below yield infinity or NaN, and clamp does not remove
  // NaN.
  if (f.width() <= 0) return;
  // The left edge gives 1 and the right edge 0. With a frame starting at x = 20 and 200 wide, a
  // pointer at 70 gives 1 - 50/200 = 0.75.
  setSeparation(float(std::clamp(1.0 - (p.x - f.minX()) / f.width(), 0.0, 1.0)));
}

// Brings back the fully graded thumbnail once the pointer leaves.
void ComQuenlarColorLUTItem::mouseExited(NSEvent&) { setSeparation(1.0f); }

NSMenu::Ref ComQuenlarColorLUTItem::contextMenu() {
  auto menu = std::make_shared<NSMenu>(title());
  menu->setFont(NSFont::menuFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
  // With automatic enabling on, the menu would decide the state of its entries itself and override
  // the setEnabled() calls below.
  menu->setAutoenablesItems(false);
  // An item without a collection counts as editable.
  const bool editable = !(collection_ && collection_->readOnly());
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  // The handler is registered on the item itself, so a strong capture could make the item own
  // itself.
  setActionHandler("_runAddCommentDialog", [weak](NSObject*) {
    if (auto self = std::static_pointer_cast<ComQuenlarColorLUTItem>(weak.lock())) self->_runAddCommentDialog();
  });
  // Deletion goes through the controller and applies to its selection, not specifically to this
  // item.
  setActionHandler("doDeleteSelectedItems", [](NSObject*) {
    if (auto c = ComQuenlarColorLUTController::existingController()) c->doDeleteSelectedItems();
  });
  auto comment = menu->addItemWithTitle(lut_->comment().value_or("").empty() ? "Add Comment..." : "Change Comment...",
                                        "_runAddCommentDialog", "");
  comment->setTarget(this);
  comment->setEnabled(editable);
  auto del = menu->addItemWithTitle("Delete", "doDeleteSelectedItems", "");
  del->setTarget(this);
  del->setEnabled(editable);
  return menu;
}

void ComQuenlarColorLUTItem::wasRightClickedWithEvent(NSEvent& e, NSView* view) {
  NSMenu::popUpContextMenu(contextMenu(), e, view);
}

void ComQuenlarColorLUTItem::_runAddCommentDialog() {
  auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 240, 96));
  field->setControlSize(NSControlSizeSmall);
  const std::string old = lut_->comment().value_or("");
  auto alert = std::make_shared<NSAlert>();
  if (!old.empty()) {
    field->setStringValue(old);
    alert->setMessageText("Change Comment on '" + title() + "'");
  } else {
    alert->setMessageText("Add Comment to '" + title() + "'");
  }
  alert->addButtonWithTitle("Ok");
  alert->addButtonWithTitle("Cancel");
  alert->setInformativeText(" ");
  alert->setIcon(ComQuenlarColorLUTController::gimwIcon());
  alert->setAccessoryView(field);
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  // A sheet returns at once, so the handler captures the field it must read later. The item is
  // held weakly and may be gone by the time the user answers.
  auto done = [weak, field, old, alert](NSModalResponse r) {
    auto self = std::static_pointer_cast<ComQuenlarColorLUTItem>(weak.lock());
    if (!self || r != NSAlertFirstButtonReturn) return;
    const std::string text = field->stringValue();
    // Unchanged text leaves both the file and the undo stack untouched.
    if (text == old) return;
    // Passing false means not waiting, so the change doesn't have to finish before this handler
    // returns. The pointer refers to the block's own copy of the text and is valid for the whole
    // call.
    fnd::performOnMainThread([weak, text] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTItem>(weak.lock())) s->_doChangeComment(&text);
    }, false);
  };
  auto controller = ComQuenlarColorLUTController::existingController();
  // Without a window to attach a sheet to, the alert runs modally and its result goes through the
  // same handler.
  if (controller && controller->window())
    alert->beginSheetModalForWindow(controller->window(), done);
  else
    done(alert->runModal());
}

// Undo and redo both come back through this method: undoing calls it with the old text, and that
// call registers the reverse change.
void ComQuenlarColorLUTItem::_doChangeComment(const std::string* newComment) {
  if (!newComment) {
    CLUT_FAIL("newComment = nil");
    return;
  }
  // Must be read before setComment() overwrites it. A missing comment becomes an empty string,
  // which the menu and dialog treat the same way.
  const std::string old = lut_->comment().value_or("");
  lut_->setComment(*newComment);
  if (auto err = lut_->saveToFilePath(fileURL_)) CLUT_FAIL(err->localizedDescription());
  auto controller = ComQuenlarColorLUTController::existingController();
  if (fnd::UndoManager* um = controller ? controller->undoManager() : nullptr) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    um->registerUndoWithTarget(this, [weak, old] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTItem>(weak.lock())) s->_doChangeComment(&old);
    });
    um->setActionName("change Comment");
  }
  refresh();
}

// A non-empty trashPath_ marks the file as being in the Trash, so a second call does nothing. True
// means that this call moved the file.
bool ComQuenlarColorLUTItem::moveFileToTrash() {
  if (!trashPath_.empty() || fileURL_.empty()) return false;
  auto& fm = fnd::FileManager::defaultManager();
  if (!fm.fileExistsAtPath(fileURL_)) return false;
  fnd::Error err;
  std::string where;
  if (!fm.trashItemAtPath(fileURL_, &where, &err)) {
    CLUT_FAIL(err.localizedDescription());
    return false;
  }
  trashPath_ = where;
  return true;
}

bool ComQuenlarColorLUTItem::restoreFileFromTrash() {
  if (trashPath_.empty()) return false;
  auto& fm = fnd::FileManager::defaultManager();
  fnd::Error err;
  // An existing file at the original path stops the move before it is tried, so it is not
  // overwritten. In that case err is still empty and the message below is built from the path.
  // trashPath_ is kept on failure, which allows another attempt.
  if (fm.fileExistsAtPath(fileURL_) || !fm.moveItemAtPath(trashPath_, fileURL_, &err)) {
    CLUT_FAIL(err.localizedDescription().empty() ? "Can't restore file at path: " + fileURL_ : err.localizedDescription());
    return false;
  }
  // The Trash's record of the item goes with it.
  const std::string trash = fnd::stringByDeletingLastPathComponent(fnd::stringByDeletingLastPathComponent(trashPath_));
  // For a file at T/files/a.cube, two path components are dropped to get T, and the record is
  // T/info/a.cube.trashinfo. The result is not checked, since the file itself is already back.
  fm.removeItemAtPath(trash + "/info/" + fnd::lastPathComponent(trashPath_) + ".trashinfo");
  trashPath_.clear();
  return true;
}

// Runs on the cleanup notification and trashes the file only if the item belongs to no collection
// and has not been trashed already.
void ComQuenlarColorLUTItem::cleanUp() {
  if (collection_ || trashPath_.size()) return;
  auto& fm = fnd::FileManager::defaultManager();
  if (!fm.fileExistsAtPath(fileURL_)) return;
  fnd::Error err;
  std::string where;
  if (!fm.trashItemAtPath(fileURL_, &where, &err)) CLUT_FAIL(err.localizedDescription());
  else trashPath_ = where;
}

std::string ComQuenlarColorLUTItem::createUUID() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uint64_t a = gen(), b = gen();
  // Sets the version digit to 4, so low bits ABCD become 4BCD. The next line forces the top two
  // bits of b to binary 10, so the fourth group starts with 8, 9, A or B.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  // The text takes 36 characters plus the terminating zero.
  char s[40];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%04X-%012llX", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                unsigned(a & 0xFFFF), unsigned(b >> 48), (unsigned long long)(b & 0xFFFFFFFFFFFFULL));
  return s;
}

/*
 * Implements two custom parameter controls whose values are dictionaries: a picture chosen from a
 * pop-up menu, and a set of sliders. Both load their views from a nib, copy the current value into
 * those views before the host draws them, and write a new value back after mouse input. Before a
 * render, preRender passes the value on as an input. The image selector takes its menu from the
 * folder scanner and rebuilds it when a scan completes; as no info object is at hand then, a flag
 * defers the re-render to the next draw or menu choice.
 */
#include "aehost/ComQuenlarAEImageSelectorControl.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/ComQuenlarAEFolderScanner.h"
#include "aehost/ComQuenlarAEUIUtils.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSEvent.h"
#include "foundation/files.h"
#include "foundation/run_loop.h"

#include <cstdio>

namespace {

// Reads without inserting, which operator[] could not do on a const dictionary. A missing key
// yields a null value that callers can test by type.
fnd::Value at(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}

// Menus of every image selector are rebuilt and drawn one at a time.
std::recursive_mutex& classLock() {
  // Recursive because the calls nest: drawEventWithInfo holds it while getContainerView builds the
  // menu through adjustImageMenu, which takes it again, as does emptyImage.
  static std::recursive_mutex m;
  return m;
}

// Menu items have tag 0 unless told otherwise, so negative tags cannot be confused with those of
// the picture items.
constexpr NSInteger kNoImageTag = -10;
constexpr NSInteger kNoImageSeparatorTag = -11;

bool isFolder(const std::string& p) {
  bool dir = false;
  // A plain file at the path gives false as well.
  return fnd::FileManager::defaultManager().fileExistsAtPath(p, &dir) && dir;
}

}  // namespace

NSImage::Ref ComQuenlarAEImageSelectorControl::emptyImage() {
  std::lock_guard g(classLock());
  static NSImage::Ref image;
  static bool loaded = false;
  if (!loaded) {
    // Set before the attempt, so a missing picture is looked for and logged just once. Callers
    // must then cope with a null image.
    loaded = true;
    auto bundle = ComQuenlarAEUtils::frameworkBundle();
    image = bundle ? NSImage::imageForResource(bundle->resourcePath(), "EmptyImage.png") : nullptr;
    if (image) image->setSize({42, 24});  // drawn scaled: the picture may hold more pixels than points
    else AELOG("Could not load EmptyImage");
  }
  return image;
}

ComQuenlarAEImageSelectorControl::ComQuenlarAEImageSelectorControl(fnd::Dictionary nodeData, ComQuenlarAEAEInfo& info)
    : ComQuenlarAECustomControl(std::move(nodeData)) {
  initializeWithInfo(info);
}

ComQuenlarAEImageSelectorControl::~ComQuenlarAEImageSelectorControl() {
  // The observer's closure holds a bare "this", so it has to be gone before the object is.
  for (auto token : observers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  if (auxWindow_) auxWindow_->orderOut();
}

// The constructor already initialises the copy, including its own observer; the two folders are
// then overwritten with this control's. Views are not copied: the new control loads its nib when
// its container is first asked for.
std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEImageSelectorControl::copyWithInfo(ComQuenlarAEAEInfo& info) const {
  auto copy = std::make_shared<ComQuenlarAEImageSelectorControl>(nodeData_, info);
  copyBaseInto(*copy);
  copy->defaultImageFolder_ = defaultImageFolder_;
  copy->userImageFolder_ = userImageFolder_;
  return copy;
}

bool ComQuenlarAEImageSelectorControl::initializeWithInfo(ComQuenlarAEAEInfo& info) {
  uiFlags_ |= PF_PUI_TOPIC;
  const std::string localRoot = info.developerRootFolderInDomain(2), userRoot = info.developerRootFolderInDomain(1);
  const fnd::Value key = config("imageSelectorDefaultFolderPath");
  std::string f;
  if (!localRoot.empty() && key.isString()) {
    f = key.stringValue();
    if (f.rfind(localRoot, 0) == 0 && f.size() > localRoot.size() + 1) f = f.substr(localRoot.size() + 1);
  }
  // An absolute path is used alone, with no user folder. A path below the local root has been
  // shortened by now: with the root "/Lib/Dev", "/Lib/Dev/Pictures" has become "Pictures" and is
  // looked up under both roots.
  if (!f.empty() && f.front() == '/') {
    defaultImageFolder_ = f;
  } else {
    defaultImageFolder_ = fnd::stringByAppendingPathComponent(localRoot, f);
    const fnd::Value searchUser = config("imageSelectorSearchUserDomain");
    // A missing setting counts as yes. Equal roots are skipped, since the same pictures would
    // otherwise be listed twice.
    if ((searchUser.isNull() || searchUser.boolValue()) && !userRoot.empty() && userRoot != localRoot) {
      userImageFolder_ = fnd::stringByAppendingPathComponent(userRoot, f);
      // The user's folder is created when absent, whereas a missing default folder is only
      // reported below.
      if (!isFolder(userImageFolder_))
        fnd::FileManager::defaultManager().createDirectoryAtPath(userImageFolder_, true);
    }
  }
  if (!isFolder(defaultImageFolder_)) {
    char text[2048];
    std::snprintf(text, sizeof text, "In parameter '%s' the image folder was not found.\n\nPath: '%s'",
                  config("Name").stringValue().c_str(), defaultImageFolder_.c_str());
    info.setErrMessage(std::string(text), 0);
  }
  emptyImage();
  observe();
  return true;
}

void ComQuenlarAEImageSelectorControl::observe() {
  // The callback receives the completion of any folder's scan, not just of this control's folders;
  // folderScanComplete sorts that out.
  observers_.push_back(fnd::NotificationCenter::defaultCenter().addObserverForName(
      kComQuenlarFxFolderScanComplete, nullptr, [this](const fnd::Notification& n) { folderScanComplete(n); }));
}

NSView* ComQuenlarAEImageSelectorControl::getContainerView() {
  if (containerView_) return containerView_.get();
  auto o = loadNib("ImageSelectorParameter");
  if (!o) {
    // Off the main thread a failed load is expected and stays unlogged. The members remain unset,
    // so a later call tries again.
    if (fnd::RunLoop::isMainThread()) AELOG("Couldn't instantiate image selector  nib");
    return nullptr;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  offScreenButton_ = o->outlet<NSButton>("_offScreenButton");
  onScreenPopup_ = o->outlet<NSPopUpButton>("_onScreenPopup");
  reloadImagesButton_ = o->outlet<NSButton>("_reloadImagesButton");
  auxWindow_ = o->outlet<NSWindow>("_auxWindow");
  o->setActionHandler("imageSelected:", [this](NSObject*) { imageSelected(); });
  o->setActionHandler("reloadImageClicked:", [this](NSObject*) { reloadImageClicked(); });
  // Has to follow the outlet assignments, because it returns at once without the pop-up.
  adjustImageMenu();
  return containerView_.get();
}

// Rebuilds the whole menu from the scanner's lists: the user's pictures, a separator if there were
// any, then the default folder's. For a folder not seen before, this request is also what starts
// its scan.
void ComQuenlarAEImageSelectorControl::adjustImageMenu() {
  std::lock_guard g(classLock());
  if (!onScreenPopup_) return;
  NSMenu& menu = *onScreenPopup_->menu();
  menu.removeAllItems();
  auto addFolder = [&](const std::string& folder) {
    for (const auto& r : ComQuenlarAEFolderScanner::getImagesInFolder(folder)) {
      if (r->imageFullPath.empty()) continue;
      auto item = std::make_shared<NSMenuItem>(fnd::stringByDeletingPathExtension(r->imageFileName));
      // Still null while the folder's thumbnails are being loaded; the rebuild after the scan
      // supplies them.
      item->setImage(r->imageThumnail);
      // The full path identifies an item. Drawing and clicking find the current picture by it, so
      // equal file names in the two folders stay distinct.
      item->setRepresentedObject(r->imageFullPath);
      menu.addItem(item);
    }
  };
  if (!userImageFolder_.empty()) addFolder(userImageFolder_);
  if (menu.numberOfItems() > 0) menu.addItem(NSMenuItem::separatorItem());
  addFolder(defaultImageFolder_);
  if (menu.numberOfItems() == 0) insertEmptyImageItem();
  onScreenPopup_->setMenu(onScreenPopup_->menu());
}

void ComQuenlarAEImageSelectorControl::insertEmptyImageItem() {
  NSMenu& menu = *onScreenPopup_->menu();
  // The tags make a repeated call harmless: an entry that is already there is not added again.
  if (menu.indexOfItemWithTag(kNoImageTag) < 0) {
    auto item = std::make_shared<NSMenuItem>("No image");
    item->setTag(kNoImageTag);
    item->setImage(emptyImage());
    menu.insertItem(item, 0);
  }
  if (menu.numberOfItems() > 1 && menu.indexOfItemWithTag(kNoImageSeparatorTag) < 0) {
    auto separator = NSMenuItem::separatorItem();
    separator->setTag(kNoImageSeparatorTag);
    menu.insertItem(separator, 1);
  }
}

void ComQuenlarAEImageSelectorControl::reloadImageClicked() {
  for (const std::string& f : {defaultImageFolder_, userImageFolder_})
    if (!f.empty()) ComQuenlarAEFolderScanner::updateForFolder(f);
  // Shows the new file names straight away, before their thumbnails exist; folderScanComplete
  // rebuilds the menu once they do.
  adjustImageMenu();
}

void ComQuenlarAEImageSelectorControl::folderScanComplete(const fnd::Notification&) {
  // Waits until both folders are idle. If the user folder finishes while the default one is still
  // scanning, the first notice ends here and the second one rebuilds the menu.
  if (ComQuenlarAEFolderScanner::scanningFolder(defaultImageFolder_) ||
      (!userImageFolder_.empty() && ComQuenlarAEFolderScanner::scanningFolder(userImageFolder_)))
    return;
  adjustImageMenu();
  // The new thumbnails need a redraw, but forceRerender needs an info object; the next draw event
  // or menu choice picks the flag up.
  rerender_ = true;
}

void ComQuenlarAEImageSelectorControl::imageSelected() {
  if (!onScreenPopup_) return;
  auto item = onScreenPopup_->selectedItem();
  // Hands the choice to mouseUpInView. The "No image" item has no path attached, so picking it
  // leaves newImagePath_ empty and the parameter unchanged.
  if (item && item->representedObject().isString()) newImagePath_ = item->representedObject().stringValue();
}

void ComQuenlarAEImageSelectorControl::newArbData(fnd::Dictionary& d) {
  const fnd::Value name = config("imageSelectorDefaultImageName");
  std::string path;
  if (name.isString()) {
    path = name.stringValue();
    // A bare file name is taken relative to the default folder; an absolute path is kept.
    if (path.empty() || path.front() != '/') path = fnd::stringByAppendingPathComponent(defaultImageFolder_, path);
  }
  d["imageDefaultImagePath"] = path;
}

void ComQuenlarAEImageSelectorControl::interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r,
                                                          fnd::Dictionary& out, double t) {
  // Pictures cannot be blended, so the left key's picture holds until t reaches 1: at 0.99 it is
  // still the left one.
  out = t < 1.0 ? l : r;
}

void ComQuenlarAEImageSelectorControl::preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) {
  auto value = valueAtCurrentTime(info);
  if (!value) return;
  std::string p = value->isDictionary() ? (*value)["imageDefaultImagePath"].stringValue() : std::string();
  // The file system is asked only when the path differs from the last one checked, so neither the
  // lookup nor the error message repeats on each frame.
  if (!checkedFilePath_ || *checkedFilePath_ != p) {
    checkedFilePath_ = p;
    if (!p.empty()) {
      bool dir = false;
      if (!fnd::FileManager::defaultManager().fileExistsAtPath(p, &dir)) {
        char text[2048];
        std::snprintf(text, sizeof text,
                      "In parameter '%s' the image '%s' was not found. \n\nPlease choose another image or copy the "
                      "missing image to the image folder and hit 'Reload' to update the image menu.",
                      config("Name").stringValue().c_str(), fnd::lastPathComponent(p).c_str());
        info.setErrMessage(std::string(text), 0);
        p.clear();
      } else if (dir) {
        p.clear();
      }
    }
  }
  setInput(ctx, p);
}

PF_Err ComQuenlarAEImageSelectorControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  {
    std::lock_guard g(classLock());
    getContainerView();
    if (offScreenButton_ && onScreenPopup_) {
      auto value = currentValueDict(info);
      const std::string path = value ? at(*value, "imageDefaultImagePath").stringValue() : std::string();
      // Title and picture keep these defaults both for an empty path and for a path that has no
      // item in the menu.
      std::string title = "No image";
      NSImage::Ref picture = emptyImage();
      const NSInteger index = path.empty() ? -1 : onScreenPopup_->indexOfItemWithRepresentedObject(path);
      if (index >= 0) {
        auto item = onScreenPopup_->itemAtIndex(index);
        title = item->title();
        // A draw can come before the scan has loaded this thumbnail, so it is made on the spot and
        // kept in the item.
        if (!item->image()) item->setImage(ComQuenlarAEFolderScanner::thumbnailFromPath(path));
        picture = item->image();
      }
      if (!path.empty()) onScreenPopup_->selectItemAtIndex(0);
      // Only the placeholder is inverted for a dark interface, recognised by being the same
      // object; the user's pictures keep their colours.
      if (picture == emptyImage() && !ComQuenlarAEUIUtils::isBright()) picture = ComQuenlarAEUIUtils::invertedImage(picture);
      offScreenButton_->setTitle(title);
      offScreenButton_->setImage(picture);
    }
  }
  // Runs after the lock's scope has closed and after the button has its new title and picture,
  // which the base class is about to draw.
  const PF_Err result = ComQuenlarAECustomControl::drawEventWithInfo(info);
  if (rerender_) {
    info.forceRerender();
    rerender_ = false;
  }
  return result;
}

void ComQuenlarAEImageSelectorControl::mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  // Only a click on the drawn button opens the menu; clicks on other views, or before the nib is
  // loaded, go to the base class.
  if (view != offScreenButton_.get() || !onScreenPopup_ || !auxWindow_) {
    ComQuenlarAECustomControl::mouseUpInView(view, location, info);
    return;
  }
  if (!isEnabledWithInfo(info)) return;
  const fnd::Point anchor = menuAnchor(info, 8);
  auto value = currentValueDict(info);
  {
    std::lock_guard g(lock_);
    const std::string path = value ? at(*value, "imageDefaultImagePath").stringValue() : std::string();
    if (path.empty()) {
      onScreenPopup_->selectItemAtIndex(0);
    } else if (const NSInteger i = onScreenPopup_->indexOfItemWithRepresentedObject(path); i >= 0) {
      onScreenPopup_->selectItemAtIndex(i);
    }
    // Clears the previous choice. The action handler fills it while the menu is open, so a value
    // after the call means that the user picked a picture this time.
    newImagePath_.reset();
    runPopUpFromWindow(*onScreenPopup_, *auxWindow_, anchor, 0);
  }
  if (newImagePath_) {
    // Starts from the current value so that its other entries survive; with no value yet, a new
    // dictionary is made.
    fnd::Dictionary dict = value.value_or(fnd::Dictionary{});
    dict["imageDefaultImagePath"] = *newImagePath_;
    paramChangedWithParamDict(dict);
    if (rerender_) {
      info.forceRerender();
      rerender_ = false;
    }
  }
}

void ComQuenlarAEImageSelectorControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  // The views exist only after the nib has loaded, hence the tests.
  if (offScreenButton_) offScreenButton_->setEnabled(enabled);
  if (reloadImagesButton_) reloadImagesButton_->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------------
// Multi-slider

ComQuenlarAEMultiSliderControl::ComQuenlarAEMultiSliderControl(fnd::Dictionary nodeData, const std::string& assets)
    : ComQuenlarAECustomControl(std::move(nodeData)), assetsFolder_(assets) {
  uiFlags_ |= PF_PUI_TOPIC;  // the interface comes from withInterface (see the makers)
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEMultiSliderControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  auto copy = std::make_shared<ComQuenlarAEMultiSliderControl>(nodeData_, assetsFolder_);
  copyBaseInto(*copy);
  // The copy gets views of its own, built by the closure from its own assets folder once the base
  // data has been copied.
  return withInterface<ComQuenlarAEMultiSliderControl>(
      copy, [](ComQuenlarAEMultiSliderControl& c) { c.initUIWithAssetsFolder(c.assetsFolder_); });
}

void ComQuenlarAEMultiSliderControl::initUIWithAssetsFolder(const std::string& assets) {
  // Views may only be built on the main thread. A control made elsewhere goes without them, which
  // is why the other methods test multiSliderView_ first.
  if (!isMain()) return;
  auto o = loadNib("MultiSliderParameter");
  if (!o) {
    AELOG("Couldn't instantiate multi slider nib");
    return;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  multiSliderView_ = o->outlet<ComQuenlarAEMultiSliderView>("_multiSliderView");
  if (!multiSliderView_) return;
  multiSliderView_->setAssetsFolder(assets);
  const fnd::Value definition = config("multiSliderDefinition");
  multiSliderView_->setProperties(definition.isDictionary() ? *definition.dictionary() : fnd::Dictionary{});
  NSRect f = containerView_->frame();
  // Read after setProperties, so a height that depends on the slider definition is included. The
  // container takes on that height and the slider view then fills it.
  f.size.height = multiSliderView_->frame().height();
  containerView_->setFrame(f);
  multiSliderView_->setFrame({{0, 0}, f.size});
}

void ComQuenlarAEMultiSliderControl::newArbData(fnd::Dictionary& d) {
  const fnd::Value values = config("multiSliderValues");
  // Without configured values the key stays absent, and preRender then sets no input.
  if (values.isDictionary()) d["qcInputDict"] = values;
}

void ComQuenlarAEMultiSliderControl::interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r,
                                                        fnd::Dictionary& out, double t) {
  const fnd::Value left = at(l, "qcInputDict"), right = at(r, "qcInputDict");
  fnd::Dictionary mixed;
  if (const auto* ld = left.dictionary())
    for (const auto& [key, v] : *ld) {
      const fnd::Value rv = right[key];
      // Linear blend: with 10 on the left, 20 on the right and t = 0.25 the result is 20 * 0.25 +
      // 10 * 0.75 = 12.5. The left side decides which keys appear in the result.
      mixed[key] = rv.doubleValue() * t + v.doubleValue() * (1 - t);
    }
  out["qcInputDict"] = mixed;
}

void ComQuenlarAEMultiSliderControl::preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) {
  auto value = valueAtCurrentTime(info);
  if (!value || !value->isDictionary() || !(*value)["qcInputDict"].isDictionary()) return;
  // A copy, so the drag flag added next does not get into the stored value.
  fnd::Dictionary inputs = *(*value)["qcInputDict"].dictionary();
  // Outside Premiere the drag state is read from the view at render time. In Premiere
  // readCurrentSliderValuesWithInfo stores it in the value instead, and it arrives here with the
  // other inputs.
  if (!ComQuenlarAEAEInfo::isPremiere() && multiSliderView_) inputs["userIsDragging"] = multiSliderView_->userIsDragging();
  setInput(ctx, inputs);
}

PF_Err ComQuenlarAEMultiSliderControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  ComQuenlarAEMultiSliderView::setBrightUI(ComQuenlarAEUIUtils::isBright());
  auto value = currentValueDict(info);
  if (value && multiSliderView_ && at(*value, "qcInputDict").isDictionary())
    multiSliderView_->setQCInputValues(*at(*value, "qcInputDict").dictionary());
  return ComQuenlarAECustomControl::drawEventWithInfo(info);
}

namespace {
NSEvent::Ref syntheticMouse(ComQuenlarAEMultiSliderView& view, NSPoint inContainer, ComQuenlarAEAEInfo& info) {
  // Moves the point from the container's coordinates to the slider view's: (50, 40) with the view
  // at (10, 0) becomes (40, 40). initUIWithAssetsFolder puts the view at the origin, where the
  // shift is zero.
  const NSPoint p{inContainer.x - view.frame().origin.x, inContainer.y - view.frame().origin.y};
  return NSEvent::mouseEventWithType(NSEventTypeLeftMouseDown, p, NSEventModifierFlags(info.eventModifierFlags()), 0, 0,
                                     nullptr, 1, 1, 1.0f);
}
}  // namespace

void ComQuenlarAEMultiSliderControl::mouseDownInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  if (!multiSliderView_ || view != multiSliderView_.get()) return;
  multiSliderView_->mouseDown(*syntheticMouse(*multiSliderView_, location, info));
  // Nothing is committed on mouse down; the re-render lets preRender pick up the view's drag
  // state.
  info.forceRerender();
}

void ComQuenlarAEMultiSliderControl::mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  if (!multiSliderView_ || view != multiSliderView_.get()) return;
  multiSliderView_->mouseUp(*syntheticMouse(*multiSliderView_, location, info));
  // The view has to handle the event first, as the values and drag state are read back from it.
  readCurrentSliderValuesWithInfo(info);
  info.forceRerender();
}

void ComQuenlarAEMultiSliderControl::mouseDragginInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  if (!multiSliderView_ || view != multiSliderView_.get()) return;
  multiSliderView_->mouseDragged(*syntheticMouse(*multiSliderView_, location, info));
  // Commits at each drag step, without the forced re-render that mouse down and mouse up ask for.
  readCurrentSliderValuesWithInfo(info);
}

void ComQuenlarAEMultiSliderControl::readCurrentSliderValuesWithInfo(ComQuenlarAEAEInfo& info) {
  if (!multiSliderView_) return;
  fnd::Dictionary inputs = multiSliderView_->getQCInputValues();
  if (ComQuenlarAEAEInfo::isPremiere()) inputs["userIsDragging"] = multiSliderView_->userIsDragging();
  // The committed dictionary holds this one key and is built from the view's values, not merged
  // with the previous value.
  commitValue(fnd::Dictionary{{"qcInputDict", inputs}}, info);
}

void ComQuenlarAEMultiSliderControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  // A control made off the main thread has no slider view to switch.
  if (multiSliderView_) multiSliderView_->setEnabled(enabled);
}

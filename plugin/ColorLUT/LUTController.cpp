// The LUT library controller: client registry, volatile LUTs, test image, the browser window with its
// views, undoable item lists, and the import side (importer, panels, drop target, progress sheet).
#include "colorlut/LUTLibrary.h"

#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace {

// Clients whose effects may use LUTs, keyed by raw address and held weakly, so the registry never
// keeps a client alive. An entry can outlive its client; the loops over the map drop such entries
// as they meet them. The lock is recursive, so a client called back while it is held can take it
// again on the same thread.
struct Registry {
  std::recursive_mutex lock;
  std::map<const ComQuenlarColorLUTClient*, std::weak_ptr<ComQuenlarColorLUTClient>> clients;
};
// The registry is allocated once on first use and never freed, so code that runs during process
// exit, such as a client unregistering from a static destructor, still finds it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
// LUTs that can be found by UUID without being in the library. The map owns them: an entry stays
// until the same UUID is added again or resetForTesting clears the map.
struct Volatile {
  std::recursive_mutex lock;
  std::map<std::string, std::shared_ptr<ComQuenlarColorLUT>> luts;
};
Volatile& volatiles() {
  static Volatile* v = new Volatile;
  return *v;
}

// Guards gController and gControllerFailed. It is not recursive, so it must be released before
// setUp or a destructor runs, since code called from there may ask for the controller again.
std::mutex gControllerLock;
// The browser lives to the end of the process and is never destroyed at exit.
std::shared_ptr<ComQuenlarColorLUTController>& gController = *new std::shared_ptr<ComQuenlarColorLUTController>;
// Set once set-up has failed, so that later calls to controller() return null at once instead of
// loading the window again. resetForTesting clears it.
bool gControllerFailed = false;
// The image getTestImage falls back to when no browser client has supplied one.
// setDefaultTestImage and the Test Image button both replace it for the whole process.
CIImageRef& gDefaultTestImage = *new CIImageRef;
// Zero until the first successful controller() call, which keeps the terminate observer from being
// added twice. It stays set across resetForTesting, which works because the observer looks the
// controller up when it fires and does not hold one.
fnd::ObserverToken gTerminateToken{};

// Guards gImporters and the appends to an importer's imported_ list, because isPending walks the
// lists of importers it does not own.
std::mutex gImportersLock;
std::set<const ComQuenlarColorLUTImporter*> gImporters;

// Writes the form rectFromString reads back, such as "{{120, 120}, {840, 640}}". %g keeps six
// significant digits, so four numbers fit well inside the 160 bytes.
std::string rectString(const NSRect& r) {
  char s[160];
  std::snprintf(s, sizeof s, "{{%g, %g}, {%g, %g}}", r.minX(), r.minY(), r.width(), r.height());
  return s;
}
// Parses a stored frame and gives nullopt for anything that can't be a window. Writing !(w > 0)
// instead of w <= 0 also turns NaN away, and the 1e5 limit turns infinity away. "{{120, 120},
// {840, 0}}" parses but fails on its height.
std::optional<NSRect> rectFromString(const std::string& s) {
  double x, y, w, h;
  if (std::sscanf(s.c_str(), " {{%lf , %lf} , {%lf , %lf}}", &x, &y, &w, &h) != 4) return std::nullopt;
  if (!std::isfinite(x) || !std::isfinite(y) || !(w > 0) || !(h > 0) || w > 1e5 || h > 1e5) return std::nullopt;
  return NSMakeRect(x, y, w, h);
}

std::shared_ptr<NSTextField> label(NSRect f, const std::string& text) {
  auto l = NSTextField::labelWithString(text);
  l->setFrame(f);
  return l;
}

// The browser window: buttons and zoom along the top, collections above items in a split view,
// the current LUT's label along the bottom; the import progress sheet beside it.
bool buildBrowser(NSNibLoadContext& ctx) {
  // The content area is 840 by 640: the bottom 32 points hold the label, the split view fills 32
  // to 598, and the buttons sit in the row from 604 to 632. The autoresizing masks keep this
  // division when the window is resized.
  auto window = std::make_shared<NSWindow>(NSMakeRect(120, 120, 840, 640),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable);
  window->setTitle("LUT Browser");
  NSView* content = window->contentView();
  // Makes a button without a target; its action is connected by name. The action string must match
  // a handler set in setUp and the outlet string a name known to setOutlet. A null outlet means
  // the controller keeps no pointer to the button, as for the test image one.
  auto button = [&](NSRect f, const std::string& title, const SEL& action, const char* outlet) {
    auto b = NSButton::buttonWithTitle(title, nullptr, "");
    b->setFrame(f);
    b->setAutoresizingMask(NSViewMinYMargin);
    content->addSubview(b);
    ctx.connectAction(b.get(), action);
    if (outlet) ctx.connectOutlet(outlet, b);
    return b;
  };
  button(NSMakeRect(10, 604, 130, 28), "New Collection", "createNewLutCollectionButtonAction:", "createNewLutCollectionButton");
  button(NSMakeRect(145, 604, 130, 28), "Delete Collection", "deleteLutCollectionButtonAction:", "deleteLutCollectionButton");
  button(NSMakeRect(280, 604, 120, 28), "Import LUTs...", "importLutsButtonAction:", "importLutsButton");
  button(NSMakeRect(405, 604, 120, 28), "Test Image...", "loadTestImageAction:", nullptr);
  auto slider = std::make_shared<NSSlider>(NSMakeRect(610, 606, 220, 24));
  slider->setMinValue(0);
  slider->setMaxValue(1);
  slider->setAutoresizingMask(NSViewMinYMargin | NSViewMinXMargin);
  content->addSubview(slider);
  ctx.connectAction(slider.get(), "changeZoomSliderAction:");
  ctx.connectOutlet("zoomSlider", slider);
  auto current = label(NSMakeRect(10, 6, 820, 20), "");
  current->setAutoresizingMask(NSViewWidthSizable);
  content->addSubview(current);
  ctx.connectOutlet("currentLutLabel", current);
  auto split = std::make_shared<ComQuenlarColorLUTViewSplitView>(NSMakeRect(0, 32, 840, 566));
  split->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
  // 198 points of collections, a 9 point gap for the divider and 359 points of items add up to the
  // split view's 566. setUp places the divider at the same 198.
  auto collections = std::make_shared<ComQuenlarColorLUTCollectionsView>(NSMakeRect(0, 0, 840, 198));
  auto items = std::make_shared<ComQuenlarColorLUTItemsView>(NSMakeRect(0, 207, 840, 359));
  split->addSubview(collections);
  split->addSubview(items);
  content->addSubview(split);
  ctx.connectOutlet("splitView", split);
  ctx.connectOutlet("lutCollectionsView", collections);
  ctx.connectOutlet("lutItemsView", items);
  ctx.connectOutlet("window", window);
  ctx.addTopLevelObject(window);

  auto sheet = std::make_shared<NSPanel>(NSMakeRect(0, 0, 380, 110), NSWindowStyleMaskTitled);
  NSView* sc = sheet->contentView();
  auto text = label(NSMakeRect(20, 74, 340, 20), "");
  sc->addSubview(text);
  auto bar = std::make_shared<NSProgressIndicator>(NSMakeRect(20, 46, 340, 20));
  bar->setIndeterminate(false);
  bar->setMinValue(0);
  // The range is a percentage because the importer reports its progress as index * 100 / count.
  bar->setMaxValue(100);
  sc->addSubview(bar);
  auto cancel = NSButton::buttonWithTitle("Cancel", nullptr, "");
  cancel->setFrame(NSMakeRect(270, 10, 90, 28));
  sc->addSubview(cancel);
  ctx.connectAction(cancel.get(), "progressCancelled:");
  ctx.connectOutlet("progressWindow", sheet);
  ctx.connectOutlet("progressBar", bar);
  ctx.connectOutlet("progressString", text);
  ctx.addTopLevelObject(sheet);
  return true;
}
// The name must stay equal to the one setUp passes to loadNibNamed, otherwise set-up fails and the
// browser is not available.
NSNibRegistration gBrowserNib("ColorLUTCollection", buildBrowser);

// Stores an outlet if the object has the expected type. With any other type, or null, the target
// is set to null and false is returned, so a wrong outlet clears an earlier one.
template <class T>
bool take(const id& object, std::shared_ptr<T>& out) {
  out = std::dynamic_pointer_cast<T>(object);
  return out != nullptr;
}

// Reads an item list out of an undo record, keeping its order. Elements that are not LUT items are
// left out, and a value that is not an array gives an empty list.
std::vector<CLUTItemRef> itemsOf(const fnd::Value& v) {
  std::vector<CLUTItemRef> out;
  if (const fnd::Array* a = v.array())
    for (auto& e : *a)
      if (auto i = e.objectAs<ComQuenlarColorLUTItem>()) out.push_back(i);
  return out;
}
// The reverse of itemsOf. The array holds references to the items themselves, so an item taken out
// of a collection lives on as long as an undo record names it.
fnd::Array arrayOf(const std::vector<CLUTItemRef>& items) {
  fnd::Array a;
  for (auto& i : items) a.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(i)));
  return a;
}

}  // namespace

// Builds one line of the list that importComplete shows. A code outside the listed ones falls
// through to the general text, so a new code needs its own case here to be explained to the user.
std::string CLUTImportErrorText(const std::string& fileName, int code) {
  const std::string prefix = "- '" + fileName + "': ";
  switch (code) {
    case kCLUTImportInvalidURL: return prefix + "The file url was invalid";
    case kCLUTImportFileNotFound: return prefix + "The file was not found";
    case kCLUTImportUnknownFormat: return prefix + "The LUT format was not recognized";
    case kCLUTImportAlreadyExists: return prefix + "The LUT already exists";
    case kCLUTImportDamaged: return prefix + "The LUT file is damaged or holds no usable table";
    case kCLUTImportWriteFailed: return prefix + "The LUT could not be written to the library";
    default: return prefix + "An unknown error occured";
  }
}

// --- class services ---------------------------------------------------------------------------------

void ComQuenlarColorLUTController::registerLUTClient(const std::shared_ptr<ComQuenlarColorLUTClient>& client) {
  // An address that is still in the map but whose client has expired may be registered again,
  // because a new object can be given the memory of a dead one. Only a live entry at that address
  // counts as a double registration.
  if (!client) return;
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  auto it = r.clients.find(client.get());
  if (it != r.clients.end() && !it->second.expired()) {
    CLUT_FAIL("client already registered");
    return;
  }
  r.clients[client.get()] = client;
}

// The pointer serves purely as a key and is not dereferenced, so a client may pass itself from its
// own destructor.
void ComQuenlarColorLUTController::unregisterLUTClient(const ComQuenlarColorLUTClient* client) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  if (!r.clients.erase(client)) CLUT_FAIL("client was not registered");
}

// Asks the live clients whether they use the given LUTs and returns the reported UUIDs, sorted and
// without repeats. The inner loop stops at a client's first match, so each client adds at most one
// UUID. An empty result therefore means that no live client reported a match. The item list must
// not be empty.
std::vector<std::string> ComQuenlarColorLUTController::doesUseLUTs(const std::vector<CLUTItemRef>& items) {
  if (items.empty()) {
    CLUT_FAIL("[colorLUTItems count] = 0");
    return {};
  }
  std::set<std::string> used;
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  for (auto it = r.clients.begin(); it != r.clients.end();) {
    auto client = it->second.lock();
    if (!client) {  // gone without unregistering
      it = r.clients.erase(it);
      continue;
    }
    for (auto& item : items)
      if (item && client->doesUseLUT(item->lutUUID())) {
        used.insert(item->lutUUID());
        break;
      }
    ++it;
  }
  return {used.begin(), used.end()};
}

// Tells the live clients that LUTs may have changed. The locked pointer keeps a client alive for
// the length of its call, and the calls are made with the registry lock held, so a slow client
// holds up registration on other threads.
void ComQuenlarColorLUTController::notifyClientsAboutLUTChanged() {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.lock);
  for (auto it = r.clients.begin(); it != r.clients.end();) {
    if (auto client = it->second.lock()) {
      client->checkLUTChanged();
      ++it;
    } else {
      it = r.clients.erase(it);
    }
  }
}

// Adds or replaces the entry for the LUT's UUID. A LUT with an empty UUID is dropped without a
// failure, since no lookup could find it: both find methods turn an empty identifier away first.
void ComQuenlarColorLUTController::addVolatileLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) {
  if (!lut) {
    CLUT_FAIL("colorLut = nil");
    return;
  }
  const std::string id = lut->uuid();
  if (id.empty()) return;
  std::lock_guard<std::recursive_mutex> lock(volatiles().lock);
  volatiles().luts[id] = lut;
}

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUTController::findVolatileLutByUUID(const std::string& identifier) {
  if (identifier.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(volatiles().lock);
  auto it = volatiles().luts.find(identifier);
  return it == volatiles().luts.end() ? nullptr : it->second;
}

// The library is asked before the volatile LUTs, so a library item hides a volatile LUT with the
// same UUID. Once an item is found its LUT is the answer, even if that is null.
std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUTController::findLutByUUID(const std::string& identifier) {
  if (identifier.empty()) return nullptr;
  if (auto item = ComQuenlarColorLUTCollectionItem::findLutByUUIDInLibrary(identifier)) return item->colorLUT();
  return findVolatileLutByUUID(identifier);
}

// Returns the controller without creating one. During setUp it already returns the new controller,
// whose outlets may not be connected yet.
std::shared_ptr<ComQuenlarColorLUTController> ComQuenlarColorLUTController::existingController() {
  std::lock_guard<std::mutex> lock(gControllerLock);
  return gController;
}

// Creates the shared controller on first use. It is published before setUp runs and the lock is
// released in between, so code called from setUp can reach it without a deadlock. If setUp fails,
// the controller is withdrawn and the failure is remembered, so this and later calls return null.
std::shared_ptr<ComQuenlarColorLUTController> ComQuenlarColorLUTController::controller() {
  {
    std::lock_guard<std::mutex> lock(gControllerLock);
    if (gController || gControllerFailed) return gController;
  }
  if (!fnd::RunLoop::main().isMainThread()) CLUT_FAIL("Call on main thread only!");
  auto c = std::make_shared<ComQuenlarColorLUTController>();
  {
    std::lock_guard<std::mutex> lock(gControllerLock);
    gController = c;  // set before set-up: the collections it loads ask for it
  }
  if (!c->setUp()) {
    std::lock_guard<std::mutex> lock(gControllerLock);
    gController = nullptr;
    gControllerFailed = true;
    return nullptr;
  }
  // Added once for the process, after the first successful set-up. The handler calls the static
  // method, which looks up whichever controller exists at that time.
  if (!gTerminateToken)
    gTerminateToken = fnd::NotificationCenter::defaultCenter().addObserverForName(
        NSApplicationWillTerminateNotification, nullptr, [](const fnd::Notification&) { applicationWillTerminate(); });
  return c;
}

// Brings the shared state back to what it was before first use. The controller is swapped out
// under the lock but released after it, so its destructor does not run with gControllerLock held.
// The library is reset last, when the registry and the volatile LUTs are already empty.
void ComQuenlarColorLUTController::resetForTesting() {
  std::shared_ptr<ComQuenlarColorLUTController> old;
  {
    std::lock_guard<std::mutex> lock(gControllerLock);
    old.swap(gController);
    gControllerFailed = false;
  }
  if (old && old->window_) old->window_->orderOut();
  old.reset();
  gDefaultTestImage = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(registry().lock);
    registry().clients.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(volatiles().lock);
    volatiles().luts.clear();
  }
  ComQuenlarColorLUTCollectionItem::resetLibrary();
}

// Creates the browser when needed and makes the client its current one. The calls below that
// concern an existing client use existingController instead, because without a controller there is
// no client to unregister or update.
bool ComQuenlarColorLUTController::registerBrowserClient(const std::shared_ptr<ComQuenlarColorLUTBrowserClient>& client,
                                                         const fnd::Dictionary& options) {
  auto c = controller();
  return c && c->_registerClient(client, options);
}
void ComQuenlarColorLUTController::unregisterBrowserClient(const ComQuenlarColorLUTBrowserClient* client) {
  if (auto c = existingController()) c->_unregisterClient(client);
}
bool ComQuenlarColorLUTController::updateTestImage(const CIImageRef& image, const ComQuenlarColorLUTBrowserClient* client) {
  auto c = existingController();
  return c && c->_updateTestImage(image, client);
}
// Lets the current client show a different LUT in the browser. Calls from a client that is not the
// current one are ignored, so one that has been replaced can't move the selection.
void ComQuenlarColorLUTController::updateSelectedLUT(const std::string& identifier,
                                                     const ComQuenlarColorLUTBrowserClient* client) {
  auto c = existingController();
  if (!c) return;
  std::lock_guard<std::recursive_mutex> lock(c->lock_);
  if (!client || client != c->clientKey_) return;
  // The queued work holds the controller weakly and does nothing if it is gone by then. The
  // identifier is captured by value, so the pointer given to showWithLUT refers to the closure's
  // copy and not to the caller's string. The cast is needed because weak_from_this yields the base
  // type fnd::Object.
  std::weak_ptr<fnd::Object> weak = c->weak_from_this();
  fnd::performOnMainThread([weak, identifier] {
    if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->showWithLUT(&identifier);
  }, false);
}

// The current client's image, already scaled, comes before the default one. After the client
// unregisters the default shows through again.
CIImageRef ComQuenlarColorLUTController::getTestImage() {
  if (auto c = existingController()) {
    std::lock_guard<std::recursive_mutex> lock(c->lock_);
    if (c->clientTestImage_) return c->clientTestImage_;
  }
  return gDefaultTestImage;
}

void ComQuenlarColorLUTController::setDefaultTestImage(const CIImageRef& image) { gDefaultTestImage = image; }

float ComQuenlarColorLUTController::testImageScaleFactor(double width) {
  const float r = float(1024.0 / width);
  for (float f : {1.0f, 0.5f, 0.25f, 0.125f})
    if (r >= f) return f;
  return 0.0625f;
}

// Shrinks an image for use behind the thumbnails and renders it to plain pixels. Null comes back
// for a missing image and for one without a finite, positive extent, and the caller then has no
// test image.
CIImageRef ComQuenlarColorLUTController::scaledTestImageForImage(const CIImageRef& image) {
  if (!image) {
    CLUT_FAIL("srcImage = nil");
    return nullptr;
  }
  // A generated image can have an infinite extent, which can't be rendered to a bitmap. The
  // negated comparisons also catch NaN sizes.
  const CGRect e = image->extent();
  if (e.isInfinite() || !(e.width() > 0) || !(e.height() > 0)) return nullptr;
  const float f = testImageScaleFactor(e.width());
  CIImageRef scaled = f == 1.0f ? image : image->imageByApplyingTransform(CGAffineTransformMakeScale(f, f));
  if (!scaled) return nullptr;
  // Scaling can leave fractional edges, so the extent is turned into whole pixels before the
  // buffer and the new image are sized from it.
  const CIIntRect r = CIIntRectFromRect(scaled->extent());
  if (r.empty()) return nullptr;
  // Rendered once, so every thumbnail filters pixels rather than the whole chain again.
  auto ctx = CIContext::contextWithOptions();
  // Four 32-bit floats make 16 bytes a pixel, hence the row length of r.w * 16: a width of 750
  // gives rows of 12000 bytes. The pixels are rendered in the source's colour space and labelled
  // with it again, or with the working space if it has none; labelling them differently would
  // shift the colours.
  std::vector<float> px = ctx->renderRGBAf(scaled, CGRectMake(r.x, r.y, r.w, r.h), image->colorSpace());
  CIImageRef out = CIImage::imageWithBitmapData(px.data(), px.size() * sizeof(float), size_t(r.w) * 16,
                                                CGSize{double(r.w), double(r.h)}, kCIFormatRGBAf,
                                                image->colorSpace() ? image->colorSpace() : CIWorkingColorSpace());
  // If no image can be made from the pixels, the scaled but unrendered one is used.
  return out ? out : scaled;
}

void ComQuenlarColorLUTController::hideBrowser() {
  if (auto c = controller()) c->hide();
}

std::shared_ptr<NSImage> ComQuenlarColorLUTController::gimwIcon() { return ComQuenlarColorLUT::gimwFileIcon(); }

std::shared_ptr<NSAppearance> ComQuenlarColorLUTController::appearance() {
  return NSAppearance::appearanceNamed(NSAppearanceNameVibrantDark);
}

// The cleanup notification goes out whether or not the browser was ever opened. With a controller,
// cleanUp posts it after storing the settings.
void ComQuenlarColorLUTController::applicationWillTerminate() {
  if (auto c = existingController()) c->cleanUp();
  else fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarColorLUTControllerLUTCleanup);
}

// Stores the window frame, zoom level and split position under the keys setUp reads back, so both
// methods must change together. The notification is posted last, when the settings have been
// handed over.
void ComQuenlarColorLUTController::cleanUp() {
  fnd::Dictionary d;
  if (window_) d["windowFrame"] = rectString(window_->frame());
  if (itemsView_) d["lutZoomLevel"] = double(float(itemsView_->zoomValue()));
  // Taken from the visible height of the collections pane, since that is where the divider stands;
  // without the view the value is 2.
  d["splitPosition"] = collectionsView_ ? double(float(collectionsView_->visibleRect().height() + 2)) : 2.0;
  ComQuenlarFxSettingsController::setDefaultData(fnd::Value(d), kLUTBrowserDefaultsKey);
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarColorLUTControllerLUTCleanup);
}

// --- browser set-up ---------------------------------------------------------------------------------

ComQuenlarColorLUTController::ComQuenlarColorLUTController() = default;

// Undoes what setUp connected. The window and views keep plain pointers to the controller as
// delegate, tool tip owner and controller_, and may be held elsewhere after it is gone, so these
// are cleared while the members still own the objects. A pending delayed hide is cancelled as
// well.
ComQuenlarColorLUTController::~ComQuenlarColorLUTController() {
  auto& nc = fnd::NotificationCenter::defaultCenter();
  for (auto t : observers_) nc.removeObserverToken(t);
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
  if (window_) window_->setDelegate(nullptr);
  if (splitView_) splitView_->setDelegate(nullptr);
  for (IKImageBrowserView* v : {static_cast<IKImageBrowserView*>(collectionsView_.get()),
                                static_cast<IKImageBrowserView*>(itemsView_.get())})
    if (v) {
      v->setDelegate(nullptr);
      v->setDraggingDestinationDelegate(nullptr);
      v->removeAllToolTips();
    }
  if (itemsView_) itemsView_->controller_ = nullptr;
  NSNib::releaseTopLevelObjectsForOwner(this);
}

// Receives the objects buildBrowser names. It returns false for an unknown name or an object of
// the wrong type. A new outlet needs a line here as well as a connectOutlet call there.
bool ComQuenlarColorLUTController::setOutlet(const std::string& name, const id& o) {
  if (name == "window") return take(o, window_);
  if (name == "progressWindow") return take(o, progressWindow_);
  if (name == "splitView") return take(o, splitView_);
  if (name == "lutCollectionsView") return take(o, collectionsView_);
  if (name == "lutItemsView") return take(o, itemsView_);
  if (name == "zoomSlider") return take(o, zoomSlider_);
  if (name == "createNewLutCollectionButton") return take(o, createCollectionButton_);
  if (name == "deleteLutCollectionButton") return take(o, deleteCollectionButton_);
  if (name == "importLutsButton") return take(o, importLutsButton_);
  if (name == "currentLutLabel") return take(o, currentLutLabel_);
  if (name == "progressBar") return take(o, progressBar_);
  if (name == "progressString") return take(o, progressString_);
  return false;
}

// Connects the action handlers, loads the window, dresses the views, restores the stored settings,
// starts observing the library and picks the first collection. The views must exist and have their
// delegates before setCurrentCollection runs, since that reloads them. False means the window
// could not be loaded.
bool ComQuenlarColorLUTController::setUp() {
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  // Binds an action name to a method. The handler holds the controller weakly, because a strong
  // reference kept inside the controller's own handler would stop it from ever being destroyed.
  auto on = [&](const SEL& sel, std::function<void(ComQuenlarColorLUTController&, NSObject*)> fn) {
    setActionHandler(sel, [weak, fn](NSObject* sender) {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) fn(*s, sender);
    });
  };
  on("createNewLutCollectionButtonAction:", [](auto& s, NSObject*) { s.createNewLutCollectionButtonAction(); });
  on("deleteLutCollectionButtonAction:", [](auto& s, NSObject*) { s.deleteLutCollectionButtonAction(); });
  on("importLutsButtonAction:", [](auto& s, NSObject*) { s.importLutsButtonAction(); });
  on("loadTestImageAction:", [](auto& s, NSObject*) { s.loadTestImageAction(); });
  on("progressCancelled:", [](auto& s, NSObject*) { s.progressCancelled(); });
  on("changeZoomSliderAction:", [](auto& s, NSObject* sender) {
    if (auto* c = dynamic_cast<NSControl*>(sender)) s.changeZoomSliderAction(c->floatValue());
  });
  // These four outlets are used without a check in much of the class, so set-up can't go on
  // without them. The progress outlets, label, slider and buttons are not part of this test.
  if (!NSNib::loadNibNamed("ColorLUTCollection", this) || !window_ || !itemsView_ || !collectionsView_ || !splitView_) {
    CLUT_FAIL("Could not load ColorLUTCollection.xib file.");
    return false;
  }
  window_->setAppearance(appearance());
  if (progressWindow_) progressWindow_->setAppearance(appearance());
  window_->setDelegate(this);
  if (currentLutLabel_) currentLutLabel_->setTextColor(NSColor::whiteColor());
  NSStringAttributes title;
  title.font = NSFont::controlContentFontOfSize(10);
  title.foregroundColor = NSColor::whiteColor();
  for (IKImageBrowserView* v : {static_cast<IKImageBrowserView*>(collectionsView_.get()),
                                static_cast<IKImageBrowserView*>(itemsView_.get())}) {
    v->setValue(NSColor::colorWithCalibratedWhite(0.14, 1), IKImageBrowserBackgroundColorKey);
    v->setValue(NSColor::colorWithCalibratedWhite(0.6, 1), IKImageBrowserSelectionColorKey);
    v->setValue(title, IKImageBrowserCellsTitleAttributesKey);
    v->setValue(title, IKImageBrowserCellsHighlightedTitleAttributesKey);
    v->setAllowsReordering(false);
    v->setAnimates(true);
    v->setDelegate(this);
  }
  // Set before awakeFromNib and before any drawing, as the items view reads its controller to
  // decide whether to show its drop hint.
  collectionsView_->controller_ = this;
  itemsView_->controller_ = this;
  collectionsView_->awakeFromNib();
  itemsView_->awakeFromNib();
  // The split view limits are worked out from this cell height, so changing it also changes how
  // far the divider can move.
  collectionsView_->setCellSize(NSMakeSize(150, 150));
  // Some collection is meant to be selected at all times, and just one, because the selected
  // collection decides what the items view shows.
  collectionsView_->setAllowsEmptySelection(false);
  collectionsView_->setAllowsMultipleSelection(false);
  collectionsView_->setDataSource(this);
  updateToolTipsForView(collectionsView_.get());
  itemsView_->setAllowsMultipleSelection(true);
  itemsView_->setDataSource(this);
  itemsView_->setDraggingDestinationDelegate(this);
  splitView_->setDelegate(this);
  // The starting place of the divider; a stored position further down replaces it.
  splitView_->setPosition(198, 0);
  _adjustZoomSlider();
  if (progressString_) progressString_->setStringValue("");
  if (progressBar_) progressBar_->setDoubleValue(0);

  fnd::Value settings = ComQuenlarFxSettingsController::defaultDataForKey(kLUTBrowserDefaultsKey);
  if (settings.isDictionary()) {
    if (auto f = rectFromString(settings["windowFrame"].stringValue(""))) {
      // A frame kept for a screen that is gone is brought onto this one, across as well as up and down.
      NSRect r = window_->constrainFrameRect(*f, window_->screen().get());
      const NSRect vis = window_->screen()->visibleFrame();
      // The size is capped to the visible area first, which also keeps the upper bound of each
      // clamp from falling below the lower one, as std::clamp requires. On a visible area 1440
      // wide starting at 0, a stored x of 2000 with a width of 840 is clamped to 1440 - 840 = 600.
      const double w = std::min(r.width(), vis.width()), h = std::min(r.height(), vis.height());
      r = NSMakeRect(std::clamp(r.minX(), vis.minX(), vis.maxX() - w), std::clamp(r.minY(), vis.minY(), vis.maxY() - h), w, h);
      window_->setFrame(r, false);
    }
    // The zoom is applied through the main-thread queue and not in line, and it reaches the view
    // by the same method the slider uses.
    if (settings["lutZoomLevel"].isNumber()) {
      const double z = settings["lutZoomLevel"].doubleValue();
      fnd::performOnMainThread([weak, z] {
        if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->changeZoomSliderAction(z);
      }, false);
    }
    if (settings["splitPosition"].isNumber()) splitView_->setPosition(settings["splitPosition"].doubleValue(), 0);
  }
  auto& nc = fnd::NotificationCenter::defaultCenter();
  // The tokens are kept in observers_ so that the destructor can remove them. setCurrentCollection
  // keeps the token of its own observer in the same list.
  for (const char* n : {ComQuenlarColorLUTCollectionAdded, ComQuenlarColorLUTCollectionRemoved})
    observers_.push_back(nc.addObserverForName(n, nullptr, [weak](const fnd::Notification&) {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->lutCollectionsChanged();
    }));
  // Opens on the first installed collection, or on the default one if none is installed.
  auto installed = ComQuenlarColorLUTCollectionItem::installedLUTCollections();
  setCurrentCollection(!installed.empty() ? installed.front() : ComQuenlarColorLUTCollectionItem::defaultCollection());
  return true;
}

fnd::UndoManager* ComQuenlarColorLUTController::undoManager() const { return &undo_; }

// --- browser clients --------------------------------------------------------------------------------

bool ComQuenlarColorLUTController::_registerClient(const std::shared_ptr<ComQuenlarColorLUTBrowserClient>& client,
                                                   const fnd::Dictionary& options) {
  // Makes a client the current one; there is room for one at a time, so a different earlier client
  // is unregistered first. The lock is recursive because _unregisterClient and _updateTestImage
  // take it again.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!client) return false;
  if (clientKey_ && clientKey_ != client.get()) _unregisterClient(clientKey_);
  bool shown = false;
  auto id = options.find(optionDefaultLUTID);
  // A default LUT that is found in the library decides which collection is shown. The default
  // title is used only when no LUT was shown, either because no identifier was given or because it
  // was not found.
  if (id != options.end() && id->second.isString()) {
    const std::string identifier = id->second.stringValue();
    shown = showWithLUT(&identifier);
  }
  auto title = options.find(optionDefaultCollectionTitel);
  if (!shown && title != options.end() && title->second.isString()) {
    const std::string t = title->second.stringValue();
    auto c = ComQuenlarColorLUTCollectionItem::collectionWithTitle(&t, false);
    if (!c) c = ComQuenlarColorLUTCollectionItem::collectionWithTitle(&t, true);
    if (c) setCurrentCollection(c);
  }
  window_->makeKeyAndOrderFront();
  // The client is told before it is recorded as current. A client that was not current before
  // therefore can't yet update the test image or the selected LUT from inside registered(), as
  // both calls compare against clientKey_.
  client->registered();
  client_ = client;
  clientKey_ = client.get();
  // Asked for after clientKey_ is set, because _updateTestImage refuses an image from anyone but
  // the current client.
  if (CIImageRef img = client->testImage()) _updateTestImage(img, client.get());
  return true;
}

// Ends the current client's session; any other pointer, null included, is ignored. The argument is
// only compared, so it may belong to a client that is being destroyed, and in that case
// unregistered() is not called.
void ComQuenlarColorLUTController::_unregisterClient(const ComQuenlarColorLUTBrowserClient* client) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!client || client != clientKey_) return;
  auto c = client_.lock();
  // Cleared before the callback, so a client that unregisters itself again from inside
  // unregistered() finds no current client and the call ends at once.
  clientKey_ = nullptr;
  client_.reset();
  if (c) c->unregistered();
  clientTestImage_ = nullptr;
  itemsView_->setImageAspectRatio(1.0);
  currentLutLabel_->setStringValue("");
}

// Replaces the client's test image and redraws the thumbnails with it. An image that can't be
// scaled clears the old one and the aspect ratio falls back to 1. A 750 by 500 image sets it to
// 1.5. The result says whether the caller was the current client, not whether the image was
// usable.
bool ComQuenlarColorLUTController::_updateTestImage(const CIImageRef& image, const ComQuenlarColorLUTBrowserClient* client) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!client || client != clientKey_) return false;
  clientTestImage_ = scaledTestImageForImage(image);
  const CGRect e = clientTestImage_ ? clientTestImage_->extent() : CGRect{};
  itemsView_->setImageAspectRatio(e.height() > 0 ? e.width() / e.height() : 1.0);
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  fnd::performOnMainThread([weak] {
    if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->_adjustZoomSlider();
  }, false);
  refresh();
  return true;
}

// Closing the window ends the client's session, while hide() leaves the client registered because
// it merely orders the window out.
void ComQuenlarColorLUTController::windowWillClose(NSWindow*) {
  if (clientKey_) _unregisterClient(clientKey_);
}

// --- showing, current collection and item -----------------------------------------------------------

bool ComQuenlarColorLUTController::showWithLUT(const std::string* identifier) {
  // Shows the window with the given LUT selected and returns whether it was found. A null
  // identifier, or one the library doesn't know, clears the current item and the selection but
  // still brings the window forward. The client is not told in either case, since the request may
  // have come from it.
  CLUTItemRef item;
  if (identifier) item = ComQuenlarColorLUTCollectionItem::findLutByUUIDInLibrary(*identifier);
  // The item becomes current before its collection does, so that the selection set up by
  // setCurrentCollection already points at it.
  if (item || !identifier) setCurrentLUTItem(item, false);
  if (item) {
    // The item knows its collection by plain pointer, so the shared reference is looked up in the
    // list. The selection is then set again here, because setCurrentCollection returns early when
    // the collection is already the current one.
    if (auto* owner = item->collection()) {
      for (auto& c : collections())
        if (c.get() == owner) setCurrentCollection(c);
      itemsView_->setSelectionIndexes(NSIndexSet{owner->indexOfCollectionItem(item.get())}, false);
      itemsView_->scrollIndexToVisible(NSInteger(owner->indexOfCollectionItem(item.get())));
    }
    window_->makeKeyAndOrderFront();
    return true;
  }
  setCurrentLUTItem(nullptr, false);
  itemsView_->setSelectionIndexes({}, false);
  window_->makeKeyAndOrderFront();
  return false;
}

void ComQuenlarColorLUTController::hide() {
  if (window_) window_->orderOut();
}

// Installed collections come first, then the user's. Indexes in the collections view refer to this
// order, in the data source, the selection, the context menu and the deletion alike, so they must
// all go through this method.
std::vector<CLUTCollectionRef> ComQuenlarColorLUTController::collections() const {
  auto all = ComQuenlarColorLUTCollectionItem::installedLUTCollections();
  for (auto& c : ComQuenlarColorLUTCollectionItem::userLUTCollections()) all.push_back(c);
  return all;
}

// Switches the items view to another collection and moves the change observer along with it.
// Nothing happens if the collection is already current, which also ends the loop when selecting a
// collection in the view reports back here. Animation is off during the switch.
void ComQuenlarColorLUTController::setCurrentCollection(const CLUTCollectionRef& c) {
  if (c == currentCollection_) return;
  itemsView_->setAnimates(false);
  auto& nc = fnd::NotificationCenter::defaultCenter();
  // The old collection's observer has to go from the notification centre and from observers_ too;
  // otherwise changes to a collection no longer shown would keep arriving here.
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](fnd::ObserverToken t) {
                                    if (t != itemsToken_) return false;
                                    nc.removeObserverToken(t);
                                    return true;
                                  }),
                   observers_.end());
  currentCollection_ = c;
  if (c) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Limited to notifications sent by this collection. The sender is passed on as a bare pointer
    // and compared, never dereferenced.
    itemsToken_ = nc.addObserverForName(ComQuenlarColorLUTItemsChanged, c.get(), [weak](const fnd::Notification& n) {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->lutItemsChanged(n.object);
    });
    observers_.push_back(itemsToken_);
  }
  refresh();
  synchronizeCollectionSelection();
  // Installed collections that are read-only can't be deleted, and having no collection disables
  // the button too.
  if (deleteCollectionButton_) deleteCollectionButton_->setEnabled(c && !c->readOnly());
  itemsView_->setAnimates(true);
}

// Reloads the collections and makes both selections match the controller's state. The current item
// is highlighted when it belongs to the collection shown; with any other collection the items view
// has no selection, although the item stays current.
void ComQuenlarColorLUTController::synchronizeCollectionSelection() {
  collectionsView_->reloadData();
  updateToolTipsForView(collectionsView_.get());
  auto all = collections();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == currentCollection_) collectionsView_->setSelectionIndexes(NSIndexSet{NSUInteger(i)}, false);
  if (currentLutItem_ && currentCollection_ && currentLutItem_->collection() == currentCollection_.get()) {
    const NSUInteger i = currentCollection_->indexOfCollectionItem(currentLutItem_.get());
    itemsView_->setSelectionIndexes(NSIndexSet{i}, false);
    itemsView_->scrollIndexToVisible(NSInteger(i));
  } else {
    itemsView_->setSelectionIndexes({}, false);
  }
}

// Ignores a collection that is no longer shown, as its items are read again when it next becomes
// current.
void ComQuenlarColorLUTController::lutItemsChanged(const void* collection) {
  if (collection != currentCollection_.get()) return;
  itemsView_->reloadData();
  updateToolTipsForView(itemsView_.get());
}

void ComQuenlarColorLUTController::lutCollectionsChanged() {
  collectionsView_->reloadData();
  updateToolTipsForView(collectionsView_.get());
}

// Records the current item, writes "Collection / Title" into the label and, if asked, hands the
// LUT to the client. Calls that come from the program pass false, so a client is not sent back its
// own choice. Setting the same item again does nothing, so a second click on it does not apply the
// LUT again.
void ComQuenlarColorLUTController::setCurrentLUTItem(const CLUTItemRef& item, bool notifyClient) {
  if (item == currentLutItem_) return;
  currentLutItem_ = item;
  std::string text;
  if (item) text = (item->collection() ? item->collection()->title() : std::string()) + " / " + item->title();
  currentLutLabel_->setStringValue(text);
  if (notifyClient && item)
    if (auto c = client()) c->applyLUT(item->colorLUT());
}

// The items are refreshed before the views reload, so the views read the new state. Tool tips are
// tied to item frames and have to be rebuilt after a reload.
void ComQuenlarColorLUTController::refresh() {
  if (currentCollection_)
    for (auto& i : currentCollection_->items()) i->refresh();
  collectionsView_->reloadData();
  itemsView_->reloadData();
  updateToolTipsForView(collectionsView_.get());
  updateToolTipsForView(itemsView_.get());
}

// --- item lists with undo ---------------------------------------------------------------------------

void ComQuenlarColorLUTController::_setItemsWithRedoUndo(const fnd::Dictionary& record) {
  // Puts a new item list into a collection and registers the opposite change. Adding, deleting,
  // undo and redo all pass through here. With the list A, B and a record holding A, B's file goes
  // to the trash and the inverse record holds A, B. Undoing runs that record, brings B's file back
  // and registers A again, which is then the redo.
  auto it = record.find("undoCollectionItem");
  auto collection = it == record.end() ? nullptr : it->second.objectAs<ComQuenlarColorLUTCollectionItem>();
  if (!collection) return;
  // This copy must be taken before setItems replaces the list, since the file moves, the new
  // selection and the inverse record are all worked out from it. Items are compared by identity,
  // not by title or UUID.
  const auto old = collection->items();
  auto nit = record.find("undoNewItems");
  const auto fresh = nit == record.end() ? std::vector<CLUTItemRef>{} : itemsOf(nit->second);
  const std::set<CLUTItemRef> before(old.begin(), old.end()), after(fresh.begin(), fresh.end());
  // Files follow their items at once, so the disk never holds what the list does not.
  for (auto& i : old)
    if (!after.count(i)) i->moveFileToTrash();
  // A newly imported item already has its file in place, so just those whose file is in the trash
  // are brought back.
  for (auto& i : fresh)
    if (!before.count(i) && i->isFileTrashed()) i->restoreFileFromTrash();
  // Shows the collection that changes, so that undoing a step made in another collection happens
  // in view.
  setCurrentCollection(collection);
  collection->setItems(fresh);
  itemsView_->reloadData();
  NSIndexSet added;
  // Read back from the collection and not taken from the record, because the selection needs
  // indexes in the order the collection itself keeps.
  auto sorted = collection->items();
  for (size_t i = 0; i < sorted.size(); ++i)
    if (!before.count(sorted[i])) added.addIndex(NSUInteger(i));
  itemsView_->setSelectionIndexes(added, false);
  updateToolTipsForView(itemsView_.get());
  fnd::Dictionary inverse{{"undoCollectionItem", it->second}, {"undoNewItems", fnd::Value(arrayOf(old))}};
  std::string name;
  if (auto a = record.find("undoActionName"); a != record.end()) {
    inverse["undoActionName"] = a->second;
    name = a->second.stringValue("");
  }
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  // Registered during an undo, this becomes the redo step, and the other way round. The inverse
  // record is captured by value and so keeps the old items alive.
  undo_.registerUndoWithTarget(this, [weak, inverse] {
    if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->_setItemsWithRedoUndo(inverse);
  });
  if (!name.empty()) undo_.setActionName(name);
  // Clients check their LUTs after the list and the files have changed. The call goes through the
  // main-thread queue and is skipped if the controller is gone.
  fnd::performOnMainThread([weak] {
    if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->notifyClientsAboutLUTChanged();
  }, false);
}

// Adds items to the given collection, or to the current one if none is given, as one undoable
// step. A null list and an empty one are both caller errors.
void ComQuenlarColorLUTController::addItems(const std::vector<CLUTItemRef>* items, const std::string* actionName,
                                            const CLUTCollectionRef& into) {
  if (!items) {
    CLUT_FAIL("items = nil");
    return;
  }
  if (items->empty()) {
    CLUT_FAIL("items count = 0");
    return;
  }
  CLUTCollectionRef target = into ? into : currentCollection_;
  if (!target) return;
  std::vector<CLUTItemRef> list;
  const std::set<CLUTItemRef> given(items->begin(), items->end());
  // Items that are already in the collection are taken out and added again at the end, so none
  // appears twice: A, B with B, C added becomes A, B, C.
  for (auto& i : target->items())
    if (!given.count(i)) list.push_back(i);
  list.insert(list.end(), items->begin(), items->end());
  // The caller's name wins; without one, a single item is named by its title and several share a
  // general text.
  std::string name = actionName ? *actionName : items->size() == 1 ? "Add LUT '" + items->front()->title() + "'" : "Add LUTs";
  _setItemsWithRedoUndo({{"undoCollectionItem", fnd::Value(std::static_pointer_cast<fnd::Object>(target))},
                         {"undoNewItems", fnd::Value(arrayOf(list))},
                         {"undoActionName", name}});
}

// Removes items from the current collection as one undoable step. Items that belong elsewhere have
// no effect. The read-only check and the question about LUTs in use are made by
// removeItemsAtIndexes, not here.
void ComQuenlarColorLUTController::deleteItems(const std::vector<CLUTItemRef>& items, const std::string* actionName) {
  if (!currentCollection_) return;
  const std::set<CLUTItemRef> gone(items.begin(), items.end());
  std::vector<CLUTItemRef> list;
  for (auto& i : currentCollection_->items())
    if (!gone.count(i)) list.push_back(i);
  _setItemsWithRedoUndo({{"undoCollectionItem", fnd::Value(std::static_pointer_cast<fnd::Object>(currentCollection_))},
                         {"undoNewItems", fnd::Value(arrayOf(list))},
                         {"undoActionName", actionName ? *actionName : std::string("remove LUT(s)")}});
}

// The delete command for items and the button for collections both go through
// removeItemsAtIndexes, so the same checks apply to them.
void ComQuenlarColorLUTController::doDeleteSelectedItems() { removeItemsAtIndexes(itemsView_.get(), itemsView_->selectionIndexes()); }

void ComQuenlarColorLUTController::deleteLutCollectionButtonAction() {
  removeItemsAtIndexes(collectionsView_.get(), collectionsView_->selectionIndexes());
}

// Shows an alert as a sheet on the browser window if asked and the window is visible, otherwise as
// a modal dialog. A sheet returns at once and calls done later, a modal dialog calls it before
// returning, so callers must not rely on either order and should capture what they need by value.
void ComQuenlarColorLUTController::alert(const std::string& message, const std::string& informative,
                                         const std::vector<std::string>& buttons, std::function<void(NSModalResponse)> done,
                                         bool sheet, const NSView::Ref& accessory) {
  auto a = std::make_shared<NSAlert>();
  a->setMessageText(message);
  a->setInformativeText(informative);
  for (auto& b : buttons) a->addButtonWithTitle(b);
  a->setIcon(gimwIcon());
  if (accessory) a->setAccessoryView(accessory);
  if (a->window()) a->window()->setAppearance(appearance());
  if (sheet && window_ && window_->isVisible())
    a->beginSheetModalForWindow(window_.get(), [a, done](NSModalResponse r) {
      if (done) done(r);
    });
  else if (NSModalResponse r = a->runModal(); done)
    done(r);
}

namespace {
// Whether the user lets LUTs that effects use go ("Ok"), or none are in use.
bool confirmDeletingUsed(ComQuenlarColorLUTController& c, const std::string& message, const std::vector<CLUTItemRef>& items) {
  // doesUseLUTs treats an empty list as an error, so an empty collection has to be let through
  // here.
  if (items.empty()) return true;
  const auto used = ComQuenlarColorLUTController::doesUseLUTs(items);
  if (used.empty()) return true;
  std::string list;
  for (auto& id : used) {
    // A LUT that the library can't find is listed by its UUID instead of its title.
    auto item = ComQuenlarColorLUTCollectionItem::findLutByUUIDInLibrary(id);
    list += "- '" + (item ? item->title() : id) + "'\n";
  }
  bool ok = false;
  auto a = std::make_shared<NSAlert>();
  a->setMessageText(message);
  a->addButtonWithTitle("Ok");
  a->addButtonWithTitle("Cancel");
  a->setInformativeText("The following LUTs you're going to delete are currently used by effects: \n\n" + list +
                        "\nPress 'Ok' if you you want to delete them anyway, otherwise press 'Cancel'.");
  a->setIcon(ComQuenlarColorLUTController::gimwIcon());
  // Runs modally, not as a sheet, because the caller needs the answer before it goes on to delete.
  ok = a->runModal() == NSAlertFirstButtonReturn;
  (void)c;
  return ok;
}
}  // namespace

// Deletes the selected collections or items, depending on which view asks. Read-only collections,
// and items in one, are left alone. The user is asked before anything changes, and a refusal
// leaves all as it was.
void ComQuenlarColorLUTController::removeItemsAtIndexes(IKImageBrowserView* b, const NSIndexSet& indexes) {
  if (b == collectionsView_.get()) {
    // Works on a copy of the list, so the indexes keep their meaning while collections disappear.
    // The chosen ones are deleted from the highest index down.
    auto all = collections();
    std::vector<CLUTCollectionRef> chosen;
    std::vector<NSUInteger> order(indexes.begin(), indexes.end());
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (*it < all.size() && !all[*it]->readOnly()) chosen.push_back(all[*it]);
    if (chosen.empty()) return;
    std::vector<CLUTItemRef> items;
    for (auto& c : chosen)
      for (auto& i : c->items()) items.push_back(i);
    if (!confirmDeletingUsed(*this, "Delete LUT Collection", items)) return;
    // One undo group, so the steps registered while several collections are deleted are undone
    // together.
    undo_.beginUndoGrouping();
    for (auto& c : chosen) c->doDelete();
    undo_.endUndoGrouping();
    // If the collection on show was among those deleted, the browser moves to the default one. The
    // vector still holds the references, so the comparison works after the deletion.
    if (std::find(chosen.begin(), chosen.end(), currentCollection_) != chosen.end())
      setCurrentCollection(ComQuenlarColorLUTCollectionItem::defaultCollection());
    return;
  }
  if (b != itemsView_.get() || !currentCollection_ || currentCollection_->readOnly()) return;
  std::vector<CLUTItemRef> items;
  for (NSUInteger i : indexes)
    if (auto item = currentCollection_->collectionItemAtIndex(i)) items.push_back(item);
  if (items.empty()) return;
  // The name is built before the deletion and becomes the text of the undo command.
  const std::string name = items.size() == 1 ? "Delete LUT '" + items.front()->title() + "'" : "Delete LUTs";
  if (!confirmDeletingUsed(*this, "Delete LUTs", items)) return;
  deleteItems(items, &name);
}

// --- creating collections, zoom, test image ---------------------------------------------------------

void ComQuenlarColorLUTController::createNewLutCollectionButtonAction() {
  // Asks for a title in an alert. The handler holds the text field and so can read it once the
  // sheet closes. The creation is handed to the main-thread queue instead of being run inside the
  // handler, as it may open an alert of its own.
  auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 240, 22));
  field->setStringValue("New Collection");
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  alert("Create New LUT Collection", "with title:", {"Ok", "Cancel"}, [weak, field](NSModalResponse r) {
    if (r != NSAlertFirstButtonReturn) return;
    const std::string t = field->stringValue();
    fnd::performOnMainThread([weak, t] {
      if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->doCreateNewCollectionWithTitle(t);
    }, false);
  }, true, field);
}

// Creates a user collection, makes it current and registers its removal for undo. A title that is
// taken leads to a message whose Ok button opens the title prompt again, so the user goes round
// until the title is free or they cancel. A failed creation shows the error and changes nothing
// else.
void ComQuenlarColorLUTController::doCreateNewCollectionWithTitle(const std::string& title) {
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  if (ComQuenlarColorLUTCollectionItem::collectionWithTitle(&title, true)) {
    alert("Collection Exists Already",
          "A collection with title '" + title + "' exists already. Please enter another title.", {"Ok", "Cancel"},
          [weak](NSModalResponse r) {
            if (r != NSAlertFirstButtonReturn) return;
            fnd::performOnMainThread([weak] {
              if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->createNewLutCollectionButtonAction();
            }, false);
          },
          true);
    return;
  }
  fnd::Error err;
  auto c = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&title, &err);
  if (!c) {
    alert(err.localizedDescription(), "", {"Ok"}, nullptr, false);
    return;
  }
  setCurrentCollection(c);
  const std::string name = "create new collection '" + title + "'";
  // Undoing the creation means deleting the collection under the same action name. The closure
  // holds the collection, so it is still there when the undo runs.
  undo_.registerUndoWithTarget(c.get(), [c, name] { c->doDeleteWithActionString(name); });
  undo_.setActionName(name);
}

// Used by the slider and for the stored zoom level. The items view recalculates its spacing as
// part of setZoomValue.
void ComQuenlarColorLUTController::changeZoomSliderAction(double value) {
  itemsView_->setZoomValue(value);
  itemsView_->setNeedsDisplay(true);
}

// The opposite direction: the slider is moved to the zoom the view really has.
void ComQuenlarColorLUTController::_adjustZoomSlider() {
  if (zoomSlider_) zoomSlider_->setDoubleValue(itemsView_->zoomValue());
}

// Replaces the default test image and redraws. An image that can't be read leaves the old one in
// place. While a client supplies an image of its own, the thumbnails go on using that one.
void ComQuenlarColorLUTController::loadTestImageAction() {
  auto panel = NSOpenPanel::openPanel();
  panel->setTitle("Choose Test Image");
  panel->setPrompt("Open");
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(false);
  panel->setResolvesAliases(true);
  panel->setAllowedFileTypes({"jpg", "png", "tif", "tiff", "jpeg"});
  if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return;
  if (CIImageRef img = CIImage::imageWithContentsOfFile(panel->URLs().front())) {
    gDefaultTestImage = img;
    refresh();
  }
}

// --- tool tips ----------------------------------------------------------------------------------------

void ComQuenlarColorLUTController::updateToolTipsForView(IKImageBrowserView* view) {
  if (!view) return;
  view->removeAllToolTips();
  for (NSUInteger i = 0; i < view->numberOfItems(); ++i)
    view->addToolTipRect(view->itemFrameAtIndex(NSInteger(i)), this, view->itemAtIndex_(i).get());
}

std::string ComQuenlarColorLUTController::stringForToolTip(NSView*, NSToolTipTag, NSPoint, void* userData) {
  // The pointer was stored as an IKImageBrowserItem, so it must be cast back to exactly that type
  // before dynamic_cast finds out whether it is a LUT or a collection.
  auto* item = static_cast<IKImageBrowserItem*>(userData);
  std::string title, comment;
  if (auto* l = dynamic_cast<ComQuenlarColorLUTItem*>(item)) title = l->title(), comment = l->comment();
  else if (auto* c = dynamic_cast<ComQuenlarColorLUTCollectionItem*>(item)) title = c->title(), comment = c->comment();
  // Gives "title:\ncomment" when both exist, otherwise whichever is not empty.
  if (!title.empty() && !comment.empty()) return title + ":\n" + comment;
  return title.empty() ? comment : title;
}

// --- image browser ------------------------------------------------------------------------------------

NSUInteger ComQuenlarColorLUTController::numberOfItemsInImageBrowser(IKImageBrowserView* b) {
  if (b == collectionsView_.get()) return NSUInteger(collections().size());
  if (b == itemsView_.get() && currentCollection_) return NSUInteger(currentCollection_->items().size());
  return 0;
}

IKImageBrowserItemRef ComQuenlarColorLUTController::itemAtIndex(IKImageBrowserView* b, NSUInteger index) {
  if (b == collectionsView_.get()) {
    auto all = collections();
    return index < all.size() ? all[index] : nullptr;
  }
  if (b == itemsView_.get() && currentCollection_) return currentCollection_->collectionItemAtIndex(index);
  return nullptr;
}

// A change in the collections view switches the current collection, and anything but a single
// valid selection goes to the default one. In the items view a change can also be made by the
// program, and that must not apply a LUT to the client, hence the look at the current event.
void ComQuenlarColorLUTController::imageBrowserSelectionDidChange(IKImageBrowserView* b) {
  if (b == collectionsView_.get()) {
    const NSIndexSet& s = b->selectionIndexes();
    auto all = collections();
    if (s.count() == 1 && s.firstIndex() < all.size()) setCurrentCollection(all[s.firstIndex()]);
    else setCurrentCollection(ComQuenlarColorLUTCollectionItem::defaultCollection());
    return;
  }
  if (b != itemsView_.get() || !currentCollection_) return;
  NSEvent::Ref e = NSApp()->currentEvent();
  // A person's click or key; a click on an item of a multiple selection selects it on release.
  const bool byPerson = e && (e->type() == NSEventTypeLeftMouseDown || e->type() == NSEventTypeLeftMouseUp ||
                              e->type() == NSEventTypeRightMouseDown || e->type() == NSEventTypeKeyDown);
  // A selection of several items, for deleting or dragging, doesn't apply any of them.
  if (!byPerson || b->selectionIndexes().count() != 1) return;
  if (auto item = currentCollection_->collectionItemAtIndex(b->selectionIndexes().firstIndex())) setCurrentLUTItem(item, true);
}

void ComQuenlarColorLUTController::cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) {
  if (b != itemsView_.get() || !currentCollection_) return;
  if (auto item = currentCollection_->collectionItemAtIndex(index)) item->wasDoubleClicked();
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  // The window is hidden after a short delay of 0.2 seconds. The destructor cancels this call by
  // its target.
  fnd::RunLoop::main().performSelector(this, "hide", [weak] {
    if (auto s = std::static_pointer_cast<ComQuenlarColorLUTController>(weak.lock())) s->hide();
  }, 0.2);
}

// The context menu is left to the collection or item under the pointer; a click on an index that
// holds nothing is ignored.
void ComQuenlarColorLUTController::cellWasRightClickedAtIndex(IKImageBrowserView* b, NSUInteger index, NSEvent& e) {
  if (b == collectionsView_.get()) {
    auto all = collections();
    if (index < all.size()) all[index]->wasRightClickedWithEvent(e, b);
  } else if (b == itemsView_.get() && currentCollection_) {
    if (auto item = currentCollection_->collectionItemAtIndex(index)) item->wasRightClickedWithEvent(e, b);
  }
}

// --- window and split view ----------------------------------------------------------------------------

NSSize ComQuenlarColorLUTController::windowWillResize(NSWindow*, NSSize proposed) {
  return NSMakeSize(proposed.width, std::max(proposed.height, 400.0));
}

// Keeps one full row of collections visible. With cells of 150 and a spacing of 10 the divider
// stops at 150 + 10 + 16 = 176.
double ComQuenlarColorLUTController::constrainMinCoordinate(NSSplitView*, double proposed, NSInteger divider) {
  if (divider != 0) return proposed;
  return collectionsView_->cellSize().height + collectionsView_->intercellSpacing().height + 16;
}

// Leaves the height of one collection cell and its spacing below the divider for the items.
double ComQuenlarColorLUTController::constrainMaxCoordinate(NSSplitView*, double proposed, NSInteger) {
  return proposed - (collectionsView_->cellSize().height + collectionsView_->intercellSpacing().height);
}

// When the window is resized the collections pane keeps its height and the items pane takes up the
// difference.
bool ComQuenlarColorLUTController::shouldAdjustSizeOfSubview(NSSplitView*, NSView* v) { return v != collectionsView_.get(); }

void ComQuenlarColorLUTController::splitViewDidResizeSubviews(NSSplitView*) {
  updateToolTipsForView(collectionsView_.get());
  updateToolTipsForView(itemsView_.get());
}

// --- import -------------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarColorLUTController::importSingleLutFromFile() {
  auto panel = NSOpenPanel::openPanel();
  panel->setTitle("Choose LUT file to import");
  panel->setPrompt("Import");
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(false);
  panel->setResolvesAliases(true);
  panel->setAllowedFileTypes(ComQuenlarColorLUTCollectionItem::importFileTypes());
  if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return nullptr;
  auto target = ComQuenlarColorLUTCollectionItem::defaultCollection();
  if (!target) return nullptr;
  setCurrentCollection(target);
  auto importer = ComQuenlarColorLUTImporter::initWithFileURLs({panel->URLs().front()}, target, this);
  if (!importer) return nullptr;
  importer->setOverwriteExisting(true);
  importers_.push_back(importer);
  importer->startExport();
  auto items = importer->items();
  return items.empty() ? nullptr : items.back()->colorLUT();
}

void ComQuenlarColorLUTController::importLutsButtonAction() {
  auto panel = NSOpenPanel::openPanel();
  panel->setTitle("Choose LUTs to import");
  panel->setPrompt("Import");
  panel->setCanChooseFiles(true);
  panel->setCanChooseDirectories(false);
  panel->setAllowsMultipleSelection(true);
  panel->setResolvesAliases(true);
  panel->setAllowedFileTypes(ComQuenlarColorLUTCollectionItem::importFileTypes());
  if (panel->runModal() != NSModalResponseOK) return;
  importFiles(panel->URLs());
}

// Both the import button and a drop end up here. A read-only or missing current collection is
// replaced by the default one, which the browser then shows.
void ComQuenlarColorLUTController::importFiles(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  if (!currentCollection_ || currentCollection_->readOnly())
    setCurrentCollection(ComQuenlarColorLUTCollectionItem::defaultCollection());
  startImport(urls, false);
}

// Starts an import into the current collection. The importer must be in importers_ before it
// starts, because that list keeps it for the controller and importComplete ignores importers it
// can't find there.
void ComQuenlarColorLUTController::startImport(const std::vector<std::string>& urls, bool overwrite) {
  auto importer = ComQuenlarColorLUTImporter::initWithFileURLs(urls, currentCollection_, this);
  if (!importer) return;
  importer->setOverwriteExisting(overwrite);
  importers_.push_back(importer);
  // Opened for batches and only if the window has no sheet yet. It comes before startExport
  // because the first file is imported within that call.
  if (urls.size() > 1 && progressWindow_ && !window_->attachedSheet()) {
    window_->makeKeyAndOrderFront();
    window_->beginSheet(progressWindow_, [](NSModalResponse) {});
  }
  importer->startExport();
}

// Stops all running imports, not just one. An importer looks at the flag before its next file, so
// files already imported are kept and added on completion.
void ComQuenlarColorLUTController::progressCancelled() {
  for (auto& i : importers_) i->cancel();
}

void ComQuenlarColorLUTController::importingFile(ComQuenlarColorLUTImporter*, const std::string* fileURL, float progress) {
  if (progressString_) progressString_->setStringValue(fileURL ? "Importing: '" + fnd::lastPathComponent(*fileURL) + "'" : "");
  if (progressBar_) progressBar_->setDoubleValue(progress);
}

// Ends an import: closes the progress sheet, adds the items and reports the errors. Part of a
// batch can succeed, so both of the last two may happen. The local reference keeps the importer
// alive, since erasing it from the list may drop the controller's last one.
void ComQuenlarColorLUTController::importComplete(ComQuenlarColorLUTImporter* importer) {
  auto it = std::find_if(importers_.begin(), importers_.end(), [&](auto& i) { return i.get() == importer; });
  if (it == importers_.end()) return;
  auto keep = *it;
  importers_.erase(it);
  // Imports of a single file don't open the sheet, so only another batch keeps it open. The check
  // on the attached sheet avoids closing an alert that happens to be there.
  const bool batchesLeft = std::any_of(importers_.begin(), importers_.end(), [](auto& i) { return i->fileURLs().size() > 1; });
  if (!batchesLeft && window_->attachedSheet() == progressWindow_.get()) window_->endSheet(progressWindow_.get());
  // Each import completes with its own items, into the collection it wrote them to.
  auto items = keep->items();
  if (!items.empty()) {
    const std::string name = items.size() == 1 ? "Import LUT '" + items.front()->title() + "'" : "Import LUTs";
    addItems(&items, &name, keep->collection());
  }
  auto errors = keep->errors();
  if (errors.empty()) return;
  std::string list;
  // Goes through the URLs and not the error map, so the messages appear in the order the files
  // were chosen.
  for (auto& url : keep->fileURLs()) {
    auto e = errors.find(url);
    if (e != errors.end()) list += CLUTImportErrorText(fnd::lastPathComponent(url), e->second) + "\n";
  }
  alert("LUT Import Errors", "The following LUT files could not be imported:\n\n" + list, {"Ok"}, nullptr, true);
}

// Option held down announces a copy, anything else a move.
NSDragOperation ComQuenlarColorLUTController::draggingEntered(NSDraggingInfo&) {
  return (NSEvent::currentModifierFlags() & NSEventModifierFlagOption) ? NSDragOperationCopy : NSDragOperationMove;
}

NSDragOperation ComQuenlarColorLUTController::draggingUpdated(NSDraggingInfo& info) { return info.draggingSourceOperationMask(); }

// Accepts a drop that carries at least one file name and starts importing before it returns.
// Values that are not strings are passed over.
bool ComQuenlarColorLUTController::performDragOperation(NSDraggingInfo& info) {
  auto pb = info.draggingPasteboard();
  if (!pb) return false;
  std::vector<std::string> urls;
  const fnd::Value names = pb->propertyListForType(NSFilenamesPboardType);
  if (const fnd::Array* a = names.array())
    for (auto& v : *a)
      if (v.isString()) urls.push_back(v.stringValue());
  if (urls.empty()) return false;
  importFiles(urls);
  return true;
}

// --- importer -----------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarColorLUTImporter> ComQuenlarColorLUTImporter::initWithFileURLs(
    const std::vector<std::string>& urls, CLUTCollectionRef collection, ComQuenlarColorLUTImporterDelegate* delegate) {
  if (urls.empty()) {
    CLUT_FAIL("count = 0");
    return nullptr;
  }
  if (!collection) {
    CLUT_FAIL("_collection = nil");
    return nullptr;
  }
  auto i = std::make_shared<ComQuenlarColorLUTImporter>();
  i->fileURLs_ = urls;
  i->collection_ = std::move(collection);
  i->delegate_ = delegate;
  std::lock_guard<std::mutex> lock(gImportersLock);
  gImporters.insert(i.get());
  return i;
}

// The set holds plain pointers, so the importer must leave it, under the same lock, before its
// members are destroyed.
ComQuenlarColorLUTImporter::~ComQuenlarColorLUTImporter() {
  std::lock_guard<std::mutex> lock(gImportersLock);
  gImporters.erase(this);
}

// Whether an import has produced a LUT with this UUID that belongs to no collection yet, which is
// the time between reading the file and addItems in the controller. The item methods are called
// with the lock held, and as that is not recursive they must not call back into this class.
bool ComQuenlarColorLUTImporter::isPending(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(gImportersLock);
  for (auto* i : gImporters)
    for (auto& [url, record] : i->imported_)
      if (auto item = record.count("item") ? record.at("item").objectAs<ComQuenlarColorLUTItem>() : nullptr)
        if (item->lutUUID() == identifier && !item->collection()) return true;
  return false;
}

// Imports the first file before it returns and leaves the rest to the run loop. The result is
// always true; failures are found in errors().
bool ComQuenlarColorLUTImporter::startExport() {
  _importNext(0);
  return true;
}

// Handles one file and schedules the next. The index running past the end and a cancel both lead
// to importComplete, which is thus also called for a cancelled import. With four files the
// reported progress is 0, 25, 50 and 75.
void ComQuenlarColorLUTImporter::_importNext(size_t index) {
  if (index >= fileURLs_.size() || cancelled_) {
    if (delegate_) delegate_->importComplete(this);
    return;
  }
  const std::string url = fileURLs_[index];
  if (delegate_) delegate_->importingFile(this, &url, float(index * 100) / float(fileURLs_.size()));
  auto record = _importSingleItemFromFileURL(url);
  {
    std::lock_guard<std::mutex> lock(gImportersLock);
    imported_.emplace_back(url, record);
  }
  auto self = shared_from_this();  // each step keeps the importer alive until it ran
  // The pause of 0.1 seconds gives control back to the run loop, so the progress sheet can draw
  // and Cancel can be clicked. The last file schedules a step too, so completion comes after
  // startExport has returned.
  fnd::RunLoop::main().performSelector(this, "_importNext", [self, index] { self->_importNext(index + 1); }, 0.1);
}

// The record holds either "item" or "error", never both; items() and errors() tell them apart by
// these keys.
fnd::Dictionary ComQuenlarColorLUTImporter::_importSingleItemFromFileURL(const std::string& url) {
  int code = 0;
  auto item = collection_->importLutItemFromFileURL(url, &code, overwrite_);
  if (item) return {{"item", fnd::Value(std::static_pointer_cast<fnd::Object>(item))}};
  return {{"error", code}};
}

// Successful items in the order they were imported. They may not belong to a collection until
// importComplete has added them.
std::vector<CLUTItemRef> ComQuenlarColorLUTImporter::items() const {
  std::vector<CLUTItemRef> out;
  for (auto& [url, r] : imported_)
    if (auto it = r.find("item"); it != r.end())
      if (auto item = it->second.objectAs<ComQuenlarColorLUTItem>()) out.push_back(item);
  return out;
}

// Failures by URL. If a URL was given twice and failed both times, the later code remains.
std::map<std::string, int> ComQuenlarColorLUTImporter::errors() const {
  std::map<std::string, int> out;
  for (auto& [url, r] : imported_)
    if (auto it = r.find("error"); it != r.end()) out[url] = int(it->second.integerValue(0));
  return out;
}

// --- views --------------------------------------------------------------------------------------------

NSRect ComQuenlarColorLUTItemViewCell::selectionFrame() const { return NSInsetRect(imageFrame(), -8, -8); }

namespace {
std::shared_ptr<CATextLayer> overlay(const std::string& text) {
  auto l = std::make_shared<CATextLayer>();
  l->string = text;
  l->alignmentMode = NSTextAlignmentCenter;
  l->opacity = 0.2;
  l->contentsRect = NSMakeRect(0, 0.4, 1, 1);
  return l;
}
}  // namespace

// Called by setUp after the controller is set. NSNotFound means that no item is under the pointer.
// Windows don't send mouse-moved events by default, and the hover handling depends on them.
void ComQuenlarColorLUTItemsView::awakeFromNib() {
  ratio_ = 1.0;
  currentIdx_ = NSNotFound;
  textLayer_ = overlay("Drop LUTs here");
  setForegroundLayer(textLayer_);
  if (window()) window()->setAcceptsMouseMovedEvents(true);
}

ComQuenlarColorLUTItemsView::~ComQuenlarColorLUTItemsView() { setForegroundLayer(nullptr); }

// Zooming changes the cell height, from which the row spacing is worked out, so the spacing has to
// follow.
void ComQuenlarColorLUTItemsView::setZoomValue(double z) {
  IKImageBrowserView::setZoomValue(z);
  _adjustSpacing();
}

// A ratio that is zero, negative, infinite or NaN becomes 1, since _adjustSpacing divides by it.
void ComQuenlarColorLUTItemsView::setImageAspectRatio(double r) {
  ratio_ = r > 0 && std::isfinite(r) ? r : 1.0;
  _adjustSpacing();
  setNeedsDisplay(true);
}

// Adapts the row spacing to the shape of the images, with q as the height an image needs when it
// fills a width of h. Cells 100 high with a ratio of 1.5 give q = 66.7 and a spacing of -16.7,
// which pulls the rows together; a ratio of 0.5 gives q = 200 and +50. Square images need none.
// The horizontal spacing stays at 16.
void ComQuenlarColorLUTItemsView::_adjustSpacing() {
  const float h = float(cellSize().height);
  const float q = float(h / ratio_);
  setIntercellSpacing(NSMakeSize(16, (q - h) * 0.5));
}

void ComQuenlarColorLUTItemsView::drawRect(const NSRect& r) {
  // Decided anew at each draw, so the hint returns when the last item is deleted. It also shows
  // when there is no controller or no current collection.
  if (textLayer_) {
    auto* c = controller_;
    textLayer_->hidden = c && c->currentCollection() && !c->currentCollection()->items().empty();
  }
  IKImageBrowserView::drawRect(r);
}

std::shared_ptr<IKImageBrowserCell> ComQuenlarColorLUTItemsView::newCellForRepresentedItem(const IKImageBrowserItemRef&) {
  return std::make_shared<ComQuenlarColorLUTItemViewCell>();
}

// Turns mouse positions into entered, moved and exited calls on the items. The item under the
// pointer is compared with the one at the index remembered from the last event. When the pointer
// goes straight from one item to another, the new one is entered before the old one is exited.
void ComQuenlarColorLUTItemsView::_handleMouseEvent(NSEvent& e) {
  IKImageBrowserDataSource* ds = dataSource();
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  const NSInteger idx = indexOfItemAtPoint(p);
  auto asItem = [](const IKImageBrowserItemRef& r) { return std::dynamic_pointer_cast<ComQuenlarColorLUTItem>(r); };
  std::shared_ptr<ComQuenlarColorLUTItem> now, before;
  if (ds && idx != NSNotFound) now = asItem(ds->itemAtIndex(this, NSUInteger(idx)));
  // The list may have become shorter since the last event, so the remembered index is checked
  // against the current count before it is used.
  if (ds && currentIdx_ != NSNotFound && NSUInteger(currentIdx_) < ds->numberOfItemsInImageBrowser(this))
    before = asItem(ds->itemAtIndex(this, NSUInteger(currentIdx_)));
  if (now && !before) now->mouseEntered(e);
  else if (!now && before) before->mouseExited(e);
  else if (now && now == before) now->mouseMoved(e);
  else if (now && before) {
    now->mouseEntered(e);
    before->mouseExited(e);
  }
  // Stored even when it is NSNotFound, so that leaving an item is reported once.
  currentIdx_ = idx;
}

// The collections view has no drop hint, so its overlay is empty and hidden.
void ComQuenlarColorLUTCollectionsView::awakeFromNib() {
  textLayer_ = overlay("");
  textLayer_->hidden = true;
  setForegroundLayer(textLayer_);
}

ComQuenlarColorLUTCollectionsView::~ComQuenlarColorLUTCollectionsView() { setForegroundLayer(nullptr); }

std::shared_ptr<IKImageBrowserCell> ComQuenlarColorLUTCollectionsView::newCellForRepresentedItem(const IKImageBrowserItemRef&) {
  return std::make_shared<ComQuenlarColorLUTCollectionViewCell>();
}

// Draws the grip as two lines, 16 points wide and 2 apart, in the middle of the divider. The
// centre is set on half coordinates so that strokes one point wide fill whole pixels: a rect from
// 198 with a height of 9 gives cy = 202.5 and lines at 201.5 and 203.5.
void ComQuenlarColorLUTViewSplitView::drawDividerInRect(const NSRect& r) {
  const double cx = std::floor(r.minX() + r.width() * 0.5) + 0.5, cy = std::floor(r.minY() + r.height() * 0.5) + 0.5;
  auto path = NSBezierPath::bezierPath();
  path->moveToPoint({cx - 8, cy - 1});
  path->lineToPoint({cx + 8, cy - 1});
  path->moveToPoint({cx - 8, cy + 1});
  path->lineToPoint({cx + 8, cy + 1});
  path->closePath();
  NSColor::lightGrayColor()->setStroke();
  path->stroke();
}

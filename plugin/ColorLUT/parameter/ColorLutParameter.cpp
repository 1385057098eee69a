// The LUT parameter and its per-instance controller.
#include "colorlutparam/ColorLutParameter.h"

#include "composer/QCComposition.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"

namespace {

// The owner the view resource connects outlets and actions to, forwarding to the controller.
class Owner : public NSObject, public NSNibOwner {
 public:
  // The pointer is raw and owns nothing. The controller's destructor sets it to null, so a view
  // object that still holds this owner cannot reach a dead controller.
  explicit Owner(ComQuenlarFxColorLutParamController* c) : c_(c) {}
  bool setOutlet(const std::string& name, const id& object) override { return c_ && c_->setOutlet(name, object); }
  ComQuenlarFxColorLutParamController* c_;
};

// Stands in code for the view resource. The action strings must equal those given to
// setActionHandler in setUpView, and the outlet names those compared in setOutlet; a name changed
// on one side only leaves a dead button or a null member. The buttons get no target here because
// connectAction ties them to the owner.
bool buildParameterView(NSNibLoadContext& ctx) {
  auto view = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 52));
  auto open = NSButton::buttonWithTitle("LUT Browser...", nullptr, "");
  open->setFrame(NSMakeRect(4, 26, 110, 22));
  auto load = NSButton::buttonWithTitle("Load LUT...", nullptr, "");
  load->setFrame(NSMakeRect(118, 26, 100, 22));
  auto apply = NSButton::checkboxWithTitle("Apply", nullptr, "");
  apply->setFrame(NSMakeRect(226, 28, 70, 18));
  auto title = NSTextField::labelWithString("");
  title->setFrame(NSMakeRect(4, 4, 292, 18));
  for (auto v : std::initializer_list<NSView::Ref>{open, load, apply, title}) view->addSubview(v);
  ctx.connectAction(open.get(), "openLUTBrowserButtonPressed:");
  ctx.connectAction(load.get(), "loadLUTFromFileButtonPressed:");
  ctx.connectAction(apply.get(), "applyLUTCheckBoxAction:");
  ctx.connectOutlet("openLUTBrowserButton", open);
  ctx.connectOutlet("loadLUTFromFileButton", load);
  ctx.connectOutlet("applyLUTCheckBox", apply);
  ctx.connectOutlet("currentLUTitle", title);
  ctx.connectOutlet("view", view);
  ctx.addTopLevelObject(view);
  return true;
}
// setUpView loads the view by this same name, so the two strings must change together.
NSNibRegistration gParameterNib("ColorLutParameter", buildParameterView);

// The effect's input frame as a Core Image image: read from its texture in the render's (current)
// context, or from its pixels.
CIImageRef ciImageOf(const std::shared_ptr<qc::QCImage>& image) {
  // A missing or empty frame gives null, which newInputImage drops without posting anything.
  if (!image || image->width() <= 0 || image->height() <= 0) return nullptr;
  const CGSize size{double(image->width()), double(image->height())};
  if (image->isTexture())
    return CIImage::imageWithTexture(image->textureName(), size, false, CIWorkingColorSpace(), image->textureTarget());
  const auto& px = image->pixels();
  // A row is width * 16 bytes, four floats of 4 bytes per pixel: 1920 pixels give 30720 bytes.
  return CIImage::imageWithBitmapData(px.data(), px.size() * sizeof(float), size_t(image->width()) * 16, size,
                                      kCIFormatRGBAf, CIWorkingColorSpace());
}

// Returns a reference into the dictionary, or to the null value when the key is absent, so callers
// can chain stringValue("") or array() without a test. Do not keep the result beyond the
// dictionary's life; with a temporary such as currentValue() it lasts only for that expression.
const fnd::Value& entry(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value::null() : it->second;
}

// Registered with the parameter factory when the plug-in loads.
const bool gRegistered = [] {
  ComQuenlarFxBaseParameter::registerControlType(kControlType_ColorLut, [](const fnd::Dictionary& node) {
    return std::make_shared<ComQuenlarFxColorLutParameter>(node);
  });
  return true;
}();

}  // namespace

// --- controller ----------------------------------------------------------------------------------

ComQuenlarFxColorLutParamController::ComQuenlarFxColorLutParamController(fnd::Dictionary node,
                                                                         ComQuenlarFxEffectContext* effect)
    : ComQuenlarFxCustomParamController(std::move(node), effect) {}

// Order matters: the controller first leaves the LUT registries, then cuts the owner's pointer
// back to itself, and only then releases the view's top-level objects, so nothing called during
// the release comes back into a half-destroyed controller.
ComQuenlarFxColorLutParamController::~ComQuenlarFxColorLutParamController() {
  ComQuenlarColorLUTController::unregisterBrowserClient(this);
  // make() returns early when the view fails to load, before registering, so this runs only for
  // controllers that got that far.
  if (registered_) ComQuenlarColorLUTController::unregisterLUTClient(this);
  if (auto* o = dynamic_cast<Owner*>(owner_.get())) o->c_ = nullptr;
  if (owner_) NSNib::releaseTopLevelObjectsForOwner(owner_.get());
}

// Tags are a flat list in which a name is followed by its value: {"DefaultCollection",
// "Film_Looks"} gives "Film Looks". The key is looked up as "tags" first, then as "Tags".
std::string ComQuenlarFxColorLutParamController::defaultCollectionForNode(const fnd::Dictionary& node) {
  const fnd::Array* tags = entry(node, "tags").array();
  if (!tags) tags = entry(node, "Tags").array();
  if (!tags) return "";
  // Testing i + 1 keeps the read of the following entry in range. An empty list never enters the
  // loop, and a name in last place with no value after it is ignored.
  for (size_t i = 0; i + 1 < tags->size(); ++i)
    if ((*tags)[i].stringValue("") == "DefaultCollection") {
      std::string t = (*tags)[i + 1].stringValue("");
      std::replace(t.begin(), t.end(), '_', ' ');
      return t;
    }
  return "";
}

// Set-up happens here and not in the constructor because setUpView calls weak_from_this(), which
// yields a usable pointer only once a shared_ptr owns the controller.
std::shared_ptr<ComQuenlarFxColorLutParamController> ComQuenlarFxColorLutParamController::make(
    const fnd::Dictionary& node, ComQuenlarFxEffectContext* effect) {
  auto c = ComQuenlarFxCustomParamController::create<ComQuenlarFxColorLutParamController>(node, effect);
  if (!c->setUpView()) return nullptr;
  c->defaultCollection_ = defaultCollectionForNode(node);
  // The registry holds the client weakly, sharing the controller's lifetime.
  ComQuenlarColorLUTController::registerLUTClient(
      std::shared_ptr<ComQuenlarColorLUTClient>(c, static_cast<ComQuenlarColorLUTClient*>(c.get())));
  c->registered_ = true;
  if (auto* e = c->effect()) {
    // The observer is kept in the controller's own list, so a strong pointer in its block would
    // form a cycle and the controller would never be freed.
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = c;
    c->observers_.push_back(fnd::NotificationCenter::defaultCenter().addObserverForName(
        ComQuenlarFxEffectNewImage, e->notificationObject(), [weak](const fnd::Notification& n) {
          auto self = std::static_pointer_cast<ComQuenlarFxColorLutParamController>(weak.lock());
          if (!self) return;
          // The object under "inputCIImage" is a QCImage and is converted here, inside the
          // notification, before anything is passed to the main thread.
          self->newInputImage(ciImageOf(n["inputCIImage"].objectAs<qc::QCImage>()));
        }));
  }
  return c;
}

bool ComQuenlarFxColorLutParamController::setUpView() {
  owner_ = std::make_shared<Owner>(this);
  std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
  // Binds a selector to a member function through a weak pointer: the controller owns owner_, so a
  // strong capture would keep both alive, and a click after the controller has gone does nothing.
  auto on = [&](const SEL& sel, void (ComQuenlarFxColorLutParamController::*fn)()) {
    owner_->setActionHandler(sel, [weak, fn](NSObject*) {
      if (auto s = std::static_pointer_cast<ComQuenlarFxColorLutParamController>(weak.lock())) ((*s).*fn)();
    });
  };
  on("openLUTBrowserButtonPressed:", &ComQuenlarFxColorLutParamController::openLUTBrowserButtonPressed);
  on("loadLUTFromFileButtonPressed:", &ComQuenlarFxColorLutParamController::loadLUTFromFileButtonPressed);
  on("applyLUTCheckBoxAction:", &ComQuenlarFxColorLutParamController::applyLUTCheckBoxAction);
  // Loading calls setOutlet through the owner, so view_ is filled by the time it is tested. The
  // other outlets are optional, which is why later code tests title_ and apply_ before use.
  if (!NSNib::loadNibNamed("ColorLutParameter", owner_.get()) || !view_) {
    DXLOG("Could not load ColorLutParameter.xib file.");
    return false;
  }
  if (title_) title_->setStringValue("");
  if (apply_) {
    apply_->setTitle("Apply");
    apply_->setFont(NSFont::controlContentFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
  }
  return true;
}

// Returns false for an unknown name and for an object of the wrong type; in the latter case the
// member is left null.
bool ComQuenlarFxColorLutParamController::setOutlet(const std::string& name, const id& o) {
  if (name == "view") return (view_ = std::dynamic_pointer_cast<NSView>(o)) != nullptr;
  if (name == "openLUTBrowserButton") return (openBrowser_ = std::dynamic_pointer_cast<NSButton>(o)) != nullptr;
  if (name == "loadLUTFromFileButton") return (loadFromFile_ = std::dynamic_pointer_cast<NSButton>(o)) != nullptr;
  if (name == "applyLUTCheckBox") return (apply_ = std::dynamic_pointer_cast<NSButton>(o)) != nullptr;
  if (name == "currentLUTitle") return (title_ = std::dynamic_pointer_cast<NSTextField>(o)) != nullptr;
  return false;
}

// A value that is absent or not a dictionary reads as an empty one, so callers can add keys and
// write it back without a special case.
fnd::Dictionary ComQuenlarFxColorLutParamController::currentValue() {
  fnd::Value v = getParamObjectAtCurrentTime();
  return v.isDictionary() ? *v.dictionary() : fnd::Dictionary{};
}

std::string ComQuenlarFxColorLutParamController::lutUUID() { return entry(currentValue(), "lutUUID").stringValue(""); }

bool ComQuenlarFxColorLutParamController::writeValue(const fnd::Dictionary& value) {
  return setParamObjectAtCurrentTime(fnd::Value(value));
}

fnd::Dictionary ComQuenlarFxColorLutParamController::valueByApplying(const fnd::Dictionary& value,
                                                                     const ComQuenlarColorLUT& lut) {
  fnd::Dictionary v = value;
  if (!lut.uuid().empty()) v["lutUUID"] = lut.uuid();
  v["lutTitle"] = lut.title();
  // The archive travels with the value so that infoStructForValue can still resolve the LUT where
  // the library has none under this identifier.
  if (auto data = lut.archiveData()) v["archivedLut"] = fnd::Value(*data);
  return v;
}

// Resolves the LUT in three steps: the cache if its identifier matches, then the library, then the
// archive inside the value. The result is empty when the LUT is switched off or none of the three
// yields it, so callers must expect "lutData" to be absent.
fnd::Dictionary ComQuenlarFxColorLutParamController::infoStructForValue(const fnd::Dictionary& value,
                                                                        std::shared_ptr<ComQuenlarColorLUT>& cache,
                                                                        bool* cacheDropped) {
  fnd::Dictionary result;
  const fnd::Value& apply = entry(value, "applyLut");
  // A missing "applyLut" counts as on; updateCustomUI uses the same default, so the check box
  // agrees with the render.
  if (!apply.isNull() && !apply.boolValue(true)) return result;
  const std::string id = entry(value, "lutUUID").stringValue("");
  if (!cache || cache->uuid() != id) {
    // Only replacing a LUT counts as a drop. With cache A and a value naming B the flag is set;
    // filling an empty cache leaves it alone, so a first render asks for no UI refresh.
    if (cache && cacheDropped) *cacheDropped = true;
    cache = ComQuenlarColorLUTController::findLutByUUID(id);
    if (!cache)
      if (const fnd::Data* archived = entry(value, "archivedLut").data()) {
        // An archive from a project or preset: only LUT classes, sizes checked by decoding; it
        // enters the library under the identity of what it holds.
        if (auto lut = ComQuenlarColorLUT::colorLutWithArchiveData(*archived)) {
          // An archive is added only when the identifier computed from its contents equals the one
          // it states, or when it states none. One that claims another LUT's identity is ignored.
          if (lut->computedUUID() == lut->uuid() || lut->uuid().empty()) {
            ComQuenlarColorLUTController::addVolatileLUT(lut);
            // Compared again with the value's identifier: an archive of a different LUT may enter
            // the library, but it is not rendered in place of the one named.
            if (lut->uuid() == id) cache = lut;
          }
        }
      }
  }
  if (cache) {
    auto data = fnd::PropertyListSerialization::dataWithPropertyList(fnd::Value(cache->pluginInfo()),
                                                                    fnd::PropertyListFormat::Binary);
    if (data) result["lutData"] = fnd::Value(*data);
  }
  return result;
}

fnd::Dictionary ComQuenlarFxColorLutParamController::infoStructWithOptions(const fnd::Dictionary& value) {
  // Guards curr_, which the render replaces through the cache reference while the UI methods read
  // and set it.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  bool dropped = false;
  auto out = infoStructForValue(value, curr_, &dropped);
  if (dropped) {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    // Views are updated on the main thread, while this method runs as part of a render. The weak
    // pointer lets the controller go away before the block runs.
    fnd::performOnMainThread([weak] {
      if (auto s = weak.lock()) s->updateCustomUI();
    }, false);
  }
  return out;
}

void ComQuenlarFxColorLutParamController::openLUTBrowserButtonPressed() {
  fnd::Dictionary options;
  const std::string id = lutUUID();
  // The LUT in use decides what the browser opens on; the node's default collection counts only
  // while no LUT has been chosen.
  if (!id.empty()) options[optionDefaultLUTID] = id;
  else if (!defaultCollection_.empty()) options[optionDefaultCollectionTitel] = defaultCollection_;
  // The cast pointer made from self below shares the controller's reference count while pointing
  // at its browser client base, so no second owner is created.
  auto self = std::static_pointer_cast<ComQuenlarFxColorLutParamController>(shared_from_this());
  ComQuenlarColorLUTController::registerBrowserClient(
      std::shared_ptr<ComQuenlarColorLUTBrowserClient>(self, static_cast<ComQuenlarColorLUTBrowserClient*>(self.get())),
      options);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Set before the value is written, so that a render prompted by the write already finds the
    // request.
    requestNewImage_ = true;
  }
  fnd::Dictionary v = currentValue();
  // Counting up makes the written value differ from the previous one even though the LUT is
  // unchanged: absent becomes 1, 4 becomes 5.
  v["Update"] = entry(v, "Update").integerValue(0) + 1;
  writeValue(v);
}

void ComQuenlarFxColorLutParamController::loadLUTFromFileButtonPressed() {
  auto browser = ComQuenlarColorLUTController::controller();
  if (!browser) return;
  // When the import gives no LUT, the current one and the stored value stay as they are.
  if (auto lut = browser->importSingleLutFromFile()) applyLUT(lut);
}

void ComQuenlarFxColorLutParamController::applyLUTCheckBoxAction() {
  fnd::Dictionary v = currentValue();
  v["applyLut"] = apply_ && apply_->state() == NSControlStateValueOn;
  writeValue(v);
}

// curr_ is set before the value is written, so a render that sees the new identifier finds the LUT
// in the cache and needs neither the library nor the archive. The lock is released before the
// write.
void ComQuenlarFxColorLutParamController::applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) {
  if (!lut) return;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    curr_ = lut;
  }
  writeValue(valueByApplying(currentValue(), *lut));
}

bool ComQuenlarFxColorLutParamController::doesUseLUT(const std::string& identifier) {
  // With no LUT chosen lutUUID() is empty too, so without the first test an empty identifier would
  // count as in use.
  return !identifier.empty() && identifier == lutUUID();
}

void ComQuenlarFxColorLutParamController::checkLUTChanged() { scheduleUpdate(0); }

// Runs for every new-image notification of the effect but acts only after the browser was opened.
// The request is cleared at once, so one opening passes on at most one image and later frames cost
// just the lock and the test.
void ComQuenlarFxColorLutParamController::newInputImage(const CIImageRef& image) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!requestNewImage_) return;
  requestNewImage_ = false;
  if (!image) return;
  std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
  fnd::performOnMainThread([weak, image] {
    if (auto s = std::static_pointer_cast<ComQuenlarFxColorLutParamController>(weak.lock())) s->updateWithNewImage(image);
  }, false);
}

void ComQuenlarFxColorLutParamController::updateWithNewImage(const CIImageRef& image) {
  ComQuenlarColorLUTController::updateTestImage(image, this);
}

// The label has three states: no title at all, a LUT the library knows, and one it does not. A
// value titled "Teal" whose identifier the library lacks shows "Teal (not found)" in red.
void ComQuenlarFxColorLutParamController::updateCustomUI() {
  const fnd::Dictionary v = currentValue();
  if (apply_) apply_->setState(entry(v, "applyLut").boolValue(true) ? NSControlStateValueOn : NSControlStateValueOff);
  if (!title_) return;
  const std::string id = entry(v, "lutUUID").stringValue("");
  std::shared_ptr<ComQuenlarColorLUT> lut;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Copied under the lock because a render may replace curr_ at the same moment. A LUT under
    // another identifier is not used, so the label follows the value and not the cache.
    if (curr_ && curr_->uuid() == id) lut = curr_;
  }
  // The library is asked even when curr_ matches, since holding a LUT here does not prove that the
  // library has it.
  const bool known = !id.empty() && ComQuenlarColorLUTController::findLutByUUID(id);
  if (!lut && known) {
    lut = ComQuenlarColorLUTController::findLutByUUID(id);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Stored so that the next render finds it in the cache.
    curr_ = lut;
  }
  // The LUT's own title wins; the one saved in the value serves when the LUT cannot be found.
  std::string text = lut ? lut->title() : entry(v, "lutTitle").stringValue("");
  auto font = NSFont::controlContentFontOfSize(9);
  if (text.empty()) {
    title_->setStringValue("No LUT specified");
    title_->setTextColor(NSColor::redColor());
    title_->setFont(NSFontManager::sharedFontManager().convertFont(font, NSItalicFontMask));
    return;
  }
  // Sets the upright font again, as an earlier pass with no title may have left the label in
  // italics.
  title_->setFont(font);
  if (known) {
    title_->setStringValue(text);
    title_->setTextColor(NSColor::lightGrayColor());
  } else {
    title_->setStringValue(text + " (not found)");
    title_->setTextColor(NSColor::redColor());
  }
}

// --- parameter -----------------------------------------------------------------------------------

ComQuenlarFxColorLutParameter::~ComQuenlarFxColorLutParameter() {
  // The observer blocks capture this as a raw pointer, so they must be removed before the members
  // they use are destroyed.
  for (auto t : tokens_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
}

// Gives the one controller kept for an effect, building it on first use. Null means no effect was
// given or the view could not be loaded; a failure is not remembered, so the next call tries
// again.
std::shared_ptr<ComQuenlarFxColorLutParamController> ComQuenlarFxColorLutParameter::controllerForEffect(
    ComQuenlarFxEffectContext* effect) {
  if (!effect) return nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = controllers_.find(effect);
    if (it != controllers_.end()) return it->second;
  }
  fnd::Dictionary node;
  {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    node = node_;
  }
  // Built without holding lock_, so loading the view and registering cannot block on it or
  // deadlock. Two threads may therefore both build one.
  auto c = ComQuenlarFxColorLutParamController::make(node, effect);
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  // emplace keeps the controller that got in first. A thread that lost the race drops its own and
  // returns the stored one, and only the winner adds a release observer.
  auto [it, added] = controllers_.emplace(effect, c);
  if (added)
    tokens_.push_back(fnd::NotificationCenter::defaultCenter().addObserverForName(
        ComQuenlarFxEffectReleased, effect->notificationObject(), [this, effect](const fnd::Notification&) {
          std::lock_guard<std::mutex> l(lock_);
          // The map is keyed by address, so the entry must go when the effect is released; a later
          // effect at the same address would otherwise get the old controller.
          controllers_.erase(effect);
        }));
  return it->second;
}

bool ComQuenlarFxColorLutParameter::addParameterWithInfo(const AddParamInfo& info) {
  auto c = controllerForEffect(info.effect);
  // The initial value is an empty dictionary, which reads as applied but with no LUT, so the label
  // says "No LUT specified".
  return c && c->addCustomParameter(info, fnd::Value(fnd::Dictionary{}), 96);
}

fnd::Dictionary ComQuenlarFxColorLutParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  const std::string input = qcInput();
  if (input.empty()) return {};
  auto* get = info.apiManager ? info.apiManager->apiFor<FxParameterRetrievalAPI>() : nullptr;
  fnd::Value v;
  fnd::Dictionary value;
  // The stored object wraps the value under "data". If the interface is missing, the read fails or
  // the shape is wrong, value stays empty and no identifier is looked up but "".
  if (get && get->getCustomParameterValueAtTime(&v, paramID(), frameOf(info)) && v["data"].isDictionary())
    value = *v["data"].dictionary();
  auto c = controllerForEffect(info.effect);
  std::shared_ptr<ComQuenlarColorLUT> none;
  // Without a controller the static form is used with a throwaway cache, so the LUT is resolved
  // anew on each call. The input is present in either case, with an empty dictionary when there is
  // nothing to apply.
  return {{input, fnd::Value(c ? c->infoStructWithOptions(value) : ComQuenlarFxColorLutParamController::infoStructForValue(value, none))}};
}

// The preset holds the whole value, archive included, so it can bring its LUT to a library that
// lacks it.
fnd::Value ComQuenlarFxColorLutParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  if (!supportsPresets()) return {};
  auto c = controllerForEffect(info.effect);
  fnd::Value v = c ? c->getParamObjectAtCurrentTime() : fnd::Value();
  if (!v.isDictionary()) return {};
  return fnd::Value(fnd::Dictionary{{"presetData", v}});
}

bool ComQuenlarFxColorLutParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  // Accepts only the shape getPresetParamValuesWithInfo produces; anything else is refused before
  // the current value is touched.
  if (!supportsPresets() || !values["presetData"].isDictionary()) return false;
  auto c = controllerForEffect(info.effect);
  if (!c || !c->setParamObjectAtCurrentTime(values["presetData"])) return false;
  // Refreshes the check box and label, which still show the value from before the preset.
  c->updateCustomUI();
  return true;
}

std::shared_ptr<fnd::Object> ComQuenlarFxColorLutParameter::createViewForEffect(ComQuenlarFxEffectContext* effect) {
  auto c = controllerForEffect(effect);
  return c ? c->containerView() : nullptr;
}

void ComQuenlarFxColorLutParameter::setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) {
  // The base class records the state first, then the controller's view follows. The lookup builds
  // the controller if the effect has none yet.
  ComQuenlarFxBaseParameter::setEnabled(enabled, effect);
  if (auto c = controllerForEffect(effect)) c->setEnabled(enabled);
}

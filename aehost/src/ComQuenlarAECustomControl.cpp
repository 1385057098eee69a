/*
 * Lets parameters of an effect show nib-built views in the host's effect panel, with a shared base
 * for the host traffic and two concrete kinds, a clickable banner and a file chooser. Setup sizes
 * the parameter from the container view and registers it; later events arrive through
 * handleEventWithInfo. Drawing caches the view into a bitmap and hands it to the host as an image,
 * while mouse events are hit-tested and passed to the view under the pointer. The view tracked
 * since the press is kept between events. Values are dictionaries flattened into host handles.
 * Nibs load on the main thread only.
 */
#include "aehost/ComQuenlarAECustomControl.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "aehost/Log.h"
#include "appkit/NSAlert.h"
#include "appkit/NSButton.h"
#include "appkit/NSEvent.h"
#include "appkit/NSWindow.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWorkspace.h"
#include "foundation/files.h"
#include "foundation/run_loop.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Looks a key up without inserting it; an absent key gives a null Value, which callers test with
// isNull or turn into a default.
fnd::Value at(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}

const PF_EventExtra* eventOf(const ComQuenlarAEAEInfo& info) { return static_cast<const PF_EventExtra*>(info.extra()); }

}  // namespace

ComQuenlarAECustomControl::ComQuenlarAECustomControl(fnd::Dictionary nodeData)
    : ComQuenlarAEControl(std::move(nodeData)) {
  // A supervised parameter makes the host tell the effect when the user changes it, which is
  // wanted only if the node names parameters to supervise.
  if (!superVisionParamIDs().empty()) flags_ |= PF_ParamFlag_SUPERVISE;
}

// owner_ is created on first use, so a control that never asked for a nib has no top-level objects
// to release.
ComQuenlarAECustomControl::~ComQuenlarAECustomControl() {
  if (owner_) NSNib::releaseTopLevelObjectsForOwner(owner_.get());
}

aehost::NibOwner& ComQuenlarAECustomControl::owner() {
  if (!owner_) owner_ = std::make_shared<aehost::NibOwner>();
  return *owner_;
}

// Outlets of an earlier load are cleared first, so a lookup cannot return a view from the previous
// nib. A nib without a "_containerView" outlet counts as a failed load, which lets callers use
// that outlet unchecked. Off the main thread the result is null.
std::shared_ptr<aehost::NibOwner> ComQuenlarAECustomControl::loadNib(const std::string& name) {
  if (!isMain()) return nullptr;
  aehost::NibOwner& o = owner();
  o.outlets.clear();
  if (!NSNib::loadNibNamed(name, &o) || !o.outlet<NSView>("_containerView")) return nullptr;
  return owner_;
}

bool ComQuenlarAECustomControl::onMainThread() { return fnd::RunLoop::isMainThread(); }
void ComQuenlarAECustomControl::queueOnMainThread(std::function<void()> work) {
  fnd::RunLoop::main().dispatchAsync(std::move(work));
}

bool ComQuenlarAECustomControl::isMain() const {
  if (fnd::RunLoop::isMainThread()) return true;
  AELOG("Call only on main thread!");
  return false;
}

// Copies the host-facing state only. The nib owner, the tracked view and the pending dictionary
// stay behind, so a copy builds its own views and starts with no gesture under way. It also
// overwrites the flags the copy's constructor has just set.
void ComQuenlarAECustomControl::copyBaseInto(ComQuenlarAECustomControl& copy) const {
  copy.hostIndex_ = hostIndex_;
  copy.subParamIDs_ = subParamIDs_;
  copy.groupParamID_ = groupParamID_;
  copy.effect_ = effect_;
  copy.flags_ = flags_;
  copy.uiFlags_ = uiFlags_;
  copy.paramType_ = paramType_;
}

// Gives the screen point for a pop-up: the lower left corner of the control's frame, moved up by
// lift. With left 20, bottom 300 and lift 18, the point converted is (20, 282). In Premiere the
// mouse position is used instead, with no conversion. A missing event counts as a frame at zero.
fnd::Point ComQuenlarAECustomControl::menuAnchor(ComQuenlarAEAEInfo& info, A_long lift) const {
  if (ComQuenlarAEAEInfo::isPremiere()) return NSEvent::mouseLocation();
  const PF_EventExtra* e = eventOf(info);
  const PF_Point corner{e ? e->effect_win.current_frame.left : 0, (e ? e->effect_win.current_frame.bottom : 0) - lift};
  fnd::Point anchor{};
  info.convertLocalToGlobal(&corner, &anchor);
  return anchor;
}

// Uses the window only as a carrier for the pop-up: it is put at the anchor and ordered front, but
// made fully transparent so that just the menu is seen. The call blocks until the menu closes. A
// width of zero or less keeps the window's own width.
void ComQuenlarAECustomControl::runPopUpFromWindow(NSPopUpButton& popup, NSWindow& window, fnd::Point anchor, double width) {
  NSRect frame = window.frame();
  frame.origin = anchor;
  if (width > 0) frame.size.width = width;
  window.setFrame(frame, false);
  window.orderFrontRegardless();
  window.setAlphaValue(0);
  popup.popUp();  // runs until a choice or a dismissal
  window.orderOut();
}

std::string ComQuenlarAECustomControl::inputKey() const { return at(nodeData_, "QCInput").stringValue(); }
fnd::Value ComQuenlarAECustomControl::config(const char* key) const { return at(nodeData_, key); }

// Without a renderer in the context the value is dropped silently.
void ComQuenlarAECustomControl::setInput(ComQuenlarAERenderContext& ctx, const fnd::Value& value) const {
  if (ctx.renderer) ctx.renderer->setInputValue(value, inputKey());
}

// Reads through readParam and returns whatever the handle unflattens to, so the caller must still
// check that it is a dictionary. No parameter or an empty handle gives nullopt.
std::optional<fnd::Value> ComQuenlarAECustomControl::valueAtCurrentTime(ComQuenlarAEAEInfo& info) const {
  auto p = aehost::readParam(info, hostIndex_);
  if (!p || !p->u.arb_d.value) return std::nullopt;
  return info.handleToDict(p->u.arb_d.value);
}

// Unlike valueAtCurrentTime, this reads the parameter the host passed with the current call, the
// same one commitValue writes, and it accepts only a dictionary.
std::optional<fnd::Dictionary> ComQuenlarAECustomControl::currentValueDict(ComQuenlarAEAEInfo& info) const {
  PF_ParamDef* p = info.paramAtIndex(int(hostIndex_));
  if (!p || !p->u.arb_d.value) return std::nullopt;
  auto v = info.handleToDict(p->u.arb_d.value);
  if (!v || !v->isDictionary()) return std::nullopt;
  return *v->dictionary();
}

// Replaces the parameter's handle with a flattened copy of dict. The new handle is made before the
// old one is disposed, and the host is told of the change last, when the parameter already holds
// the new value.
bool ComQuenlarAECustomControl::commitValue(const fnd::Dictionary& dict, ComQuenlarAEAEInfo& info) {
  PF_ParamDef* p = info.paramAtIndex(int(hostIndex_));
  if (!p) return false;
  PF_Handle h = info.dictToHandle(dict);
  if (!h) return false;  // the old value stays: nothing is lost
  if (p->u.arb_d.value) info.disposeHandle(p->u.arb_d.value);
  p->u.arb_d.value = h;
  info.paramValueChanged(int(hostIndex_));
  return true;
}

// Registers the parameter with the host and remembers its index. The id check comes before
// anything is allocated; after that, each failure up to add_param must dispose the default handle
// itself.
PF_Err ComQuenlarAECustomControl::setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) {
  PF_InData* in = info.in_data();
  if (!in || !in->inter.add_param) return PF_Err_INVALID_CALLBACK;
  // The host keeps 16-bit ids for these parameters: a larger id would collide with another one.
  const int id = paramDiskID();
  // The id is narrowed to int16_t below: 40000, for instance, would turn into -25536.
  if (id < 0 || id > 32767) {
    AELOGF("'Parameter id out of range': %ld in %s line %ld", long(id), __func__, long(__LINE__));
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const fnd::Value name = at(nodeData_, "Name");
  const std::string hostName = fnd::utf8ToMacRoman(name.isNull() ? "Untitled" : name.stringValue());

  PF_Handle dephault = nullptr;
  // Only arbitrary data needs a default handle. A PF_Param_NO_DATA control such as the banner goes
  // on with a null one, hence the null checks before disposal.
  if (paramType_ == PF_Param_ARBITRARY_DATA) {
    fnd::Dictionary d;
    newArbData(d);
    dephault = info.dictToHandle(d);
    if (!dephault) return PF_Err_OUT_OF_MEMORY;
  }

  NSRect frame{};
  NSView* view = nullptr;
  // A nib can load only on the main thread. From another thread the block runs there
  // synchronously, builds the view and passes back its size.
  if (fnd::RunLoop::isMainThread()) {
    view = getContainerView();
    if (view) frame = view->frame();
  } else {
    fnd::Dictionary box;
    fnd::performOnMainThread(
        [&] {
          NSView* v = getContainerView();
          box["frame"] = fnd::dict({{"w", v ? v->frame().width() : 0.0}, {"h", v ? v->frame().height() : 0.0}});
        },
        true);
    const fnd::Value f = at(box, "frame");
    frame.size = {f["w"].doubleValue(), f["h"].doubleValue()};
    // This call is off the main thread, so it succeeds only if the block above left a cached view
    // for getContainerView to return.
    view = getContainerView();
  }
  if (!view) {
    if (dephault) info.disposeHandle(dephault);
    return PF_Err_GENERIC;
  }

  PF_ParamDef def{};
  def.param_type = paramType_;
  std::snprintf(def.name, sizeof def.name, "%s", hostName.c_str());
  def.ui_width = int16_t(frame.width());
  def.ui_height = int16_t(frame.height());
  def.ui_flags = uiFlags_;
  def.flags = flags_;
  def.uu.id = int16_t(id);
  if (paramType_ == PF_Param_ARBITRARY_DATA) {
    def.u.arb_d.id = int16_t(id);
    def.u.arb_d.dephault = dephault;
    def.u.arb_d.refconPV = this;  // arbitrary-data requests come back to the registering control
  }
  // A refused parameter takes no host index: the effect's count of parameters stays right.
  if (const PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) {
    if (dephault) info.disposeHandle(dephault);
    return err;
  }
  // Stored only after the host accepted the parameter; the later reads and commits address it
  // through this index. A failure of register_ui is still returned, with the index already set.
  hostIndex_ = index;
  if (!in->inter.register_ui) return PF_Err_NONE;
  PF_CustomUIInfo ui{};
  ui.events = PF_CustomEFlag_EFFECT;
  return in->inter.register_ui(in->effect_ref, &ui);
}

// Sends draw and mouse events to their handlers. Other event types return without the handled
// flag, so the host sees them as untouched.
PF_Err ComQuenlarAECustomControl::handleEventWithInfo(ComQuenlarAEAEInfo& info) {
  auto* e = static_cast<PF_EventExtra*>(info.extra());
  if (!e) return PF_Err_NONE;
  PF_Err result = PF_Err_NONE;
  switch (e->e_type) {
    case PF_Event_DRAW: result = drawEventWithInfo(info); break;
    case PF_Event_DRAG: result = clickEventWithInfo(info); break;
    case PF_Event_DO_CLICK:
      // clickEventWithInfo sets send_drag when it starts a gesture. A click that arrives with the
      // flag already set therefore belongs to a running gesture and is treated as a drag, so the
      // press is not handled twice.
      if (e->u.do_click.send_drag) e->e_type = PF_Event_DRAG;
      result = clickEventWithInfo(info);
      break;
    default: return PF_Err_NONE;
  }
  // Set for each draw or click that returned no error, even if the handler left early, for example
  // because the event was outside the control area.
  if (result == PF_Err_NONE) e->evt_out_flags = PF_EO_HANDLED_EVENT;
  return result;
}

// performClick makes the control send its own action, as a real click would; a plain NSView
// ignores the release.
void ComQuenlarAECustomControl::mouseUpInView(NSView* view, NSPoint, ComQuenlarAEAEInfo&) {
  if (auto* control = dynamic_cast<NSControl*>(view)) control->performClick(nullptr);
}

void ComQuenlarAECustomControl::mouseEntersView(NSView* view, NSPoint, ComQuenlarAEAEInfo&) {
  if (auto* control = dynamic_cast<NSControl*>(view)) control->setHighlighted(true);
}

void ComQuenlarAECustomControl::mouseLeavesView(NSView* view, NSPoint, ComQuenlarAEAEInfo&) {
  if (auto* control = dynamic_cast<NSControl*>(view)) control->setHighlighted(false);
}

// Runs one gesture over several host events: the press picks the view to track, drags go to that
// view, and the event marked last_time ends it. One event can be both first and last, in which
// case press and release run in the same call.
PF_Err ComQuenlarAECustomControl::clickEventWithInfo(ComQuenlarAEAEInfo& info) {
  auto* e = static_cast<PF_EventExtra*>(info.extra());
  if (!e || e->effect_win.area != PF_EA_CONTROL) return PF_Err_NONE;
  NSView* container = getContainerView();
  if (!container) return PF_Err_NONE;
  const PF_LRect& area = e->effect_win.current_frame;
  // Host coordinates grow downwards and view coordinates upwards, so y is flipped. With the area
  // at left 20, top 100 and a container 40 high, a click at h 50, v 110 becomes (30, 30).
  const NSPoint location{double(int16_t(e->u.do_click.screen_point.h - area.left)),
                         container->frame().height() - double(int16_t(e->u.do_click.screen_point.v - area.top))};
  // hitTest expects a point in the superview's coordinates, so the container's origin is added
  // back.
  NSView* hit = container->hitTest({location.x + container->frame().origin.x, location.y + container->frame().origin.y});
  if (hit == container) hit = nullptr;  // the background is no subview

  if (e->e_type == PF_Event_DO_CLICK && hit && !e->u.do_click.send_drag) {
    e->u.do_click.send_drag = true;
    trackingView_ = hit;
    // Drops any dictionary left from an earlier gesture, so the release cannot commit stale data.
    paramDict_.reset();
    mouseEntersView(hit, location, info);
    mouseDownInView(hit, location, info);
  }
  // The release goes to the view that took the press, not to the one now under the pointer. The
  // highlight is removed first, because the release may run a modal panel that would otherwise
  // leave the control lit.
  if (e->u.do_click.last_time) {
    if (NSView* v = trackingView_) {
      mouseLeavesView(v, location, info);
      mouseUpInView(v, location, info);
      trackingView_ = nullptr;
    }
    // Changes gathered in paramDict_ during the gesture are written once, after mouseUpInView has
    // had its chance to add to them.
    if (paramDict_) {
      commitValue(*paramDict_, info);
      paramDict_.reset();
    }
    if (ComQuenlarAEAEInfo::isPremiere()) info.refreshUI();
    return PF_Err_NONE;
  }
  if (e->e_type == PF_Event_DRAG && trackingView_) {
    mouseDragginInView(trackingView_, location, info);
    lastView_ = hit;
  }
  info.refreshUI();
  return PF_Err_NONE;
}

// Renders the container off screen and draws the result at the top left of the control's area.
// Missing views, bitmaps or suites mean nothing is drawn, but no error is reported; only a failing
// DrawImage is passed on.
PF_Err ComQuenlarAECustomControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  const PF_EventExtra* e = eventOf(info);
  if (!e || e->effect_win.area != PF_EA_CONTROL) return PF_Err_NONE;
  NSView* container = getContainerView();
  if (!container) return PF_Err_NONE;
  const PF_LRect& area = e->effect_win.current_frame;
  // The width follows the host's panel while the height stays as the view has it.
  container->setFrameSize({double(area.right - area.left), container->frame().height()});
  const NSRect bounds = container->bounds();
  NSBitmapImageRep::Ref bitmap = container->bitmapImageRepForCachingDisplayInRect(bounds);
  if (!bitmap) return PF_Err_NONE;
  // Premiere gets an opaque background in the application's colour; elsewhere the bitmap starts
  // transparent. This must come before the view is cached, or it would wipe out the view's pixels.
  if (ComQuenlarAEAEInfo::isPremiere()) {
    const auto c = ComQuenlarAEAEInfo::appBgColor();
    fillBitmapImageRep(bitmap, *NSColor::colorWithDeviceRed(c.red, c.green, c.blue, c.alpha));
  } else {
    clearBitmapImageRep(bitmap);
  }
  container->cacheDisplayInRect(bounds, bitmap);
  DRAWBOT_ImageRef image = imageFromBitMap(rescaleBitMap(bitmap), info);
  if (!image) return PF_Err_NONE;
  const PF_EffectCustomUISuite1* ui = info.effectCustomUISuite1();
  const DRAWBOT_DrawbotSuite1* draw = info.drawbotSuite1();
  const DRAWBOT_SurfaceSuite1* surfaces = info.surfaceSuite1();
  const DRAWBOT_SupplierSuite1* supplier = info.supplierSuite1();
  DRAWBOT_DrawRef ref = nullptr;
  DRAWBOT_SurfaceRef surface = nullptr;
  PF_Err result = PF_Err_NONE;
  if (ui && ui->PF_GetDrawingReference && !ui->PF_GetDrawingReference(e->contextH, &ref) && ref && draw &&
      draw->GetSurface && !draw->GetSurface(ref, &surface) && surface && surfaces && surfaces->DrawImage) {
    const DRAWBOT_PointF32 origin{float(area.left), float(area.top)};
    result = surfaces->DrawImage(surface, image, &origin, 1.0f);
  }
  // The image is released whether or not it could be drawn, since it was created for this one
  // draw.
  if (supplier && supplier->ReleaseObject) supplier->ReleaseObject(image);
  return result;
}

// Turns a bitmap of four samples and 32 bits per pixel into a host image, which the caller must
// release. Each missing piece is logged and gives null. The pixels are reordered in place, so the
// bitmap passed in is changed, and a second call on it would swap the channels back.
DRAWBOT_ImageRef ComQuenlarAECustomControl::imageFromBitMap(const NSBitmapImageRep::Ref& bitmap, ComQuenlarAEAEInfo& info) {
  const PF_EventExtra* e = eventOf(info);
  const PF_EffectCustomUISuite1* ui = info.effectCustomUISuite1();
  const DRAWBOT_DrawbotSuite1* draw = info.drawbotSuite1();
  const DRAWBOT_SupplierSuite1* supplier = info.supplierSuite1();
  DRAWBOT_DrawRef ref = nullptr;
  DRAWBOT_SupplierRef supplierRef = nullptr;
  if (!bitmap) return AELOG("bitMap == nil"), nullptr;
  if (!e) return AELOG("event_extraP == nil"), nullptr;
  if (!ui || !ui->PF_GetDrawingReference) return AELOG("effectCustomUISuite1 == nil"), nullptr;
  if (!draw || !draw->GetSupplier) return AELOG("drawbotSuite1 == nil"), nullptr;
  if (!supplier || !supplier->NewImageFromBuffer) return AELOG("supplierSuite1 == nil"), nullptr;
  if (ui->PF_GetDrawingReference(e->contextH, &ref) || !ref) return AELOG("drawing_ref == nil"), nullptr;
  if (draw->GetSupplier(ref, &supplierRef) || !supplierRef) return AELOG("supplier_ref == nil"), nullptr;
  if (bitmap->samplesPerPixel() != 4) return AELOG("unsupported samplesPerPixel"), nullptr;
  if (bitmap->bitsPerPixel() != 32) return AELOG("unsupported bitsPerPixel"), nullptr;
  swapRGBA2BGRA(bitmap);
  // The layout must tell the host whether colours are already multiplied by alpha, or translucent
  // edges would come out too dark or too bright.
  const bool straight = bitmap->bitmapFormat() & NSBitmapFormatAlphaNonpremultiplied;
  const A_long layout = (bitmap->bitmapFormat() & NSBitmapFormatAlphaFirst)
                            ? (straight ? kDRAWBOT_PixelLayout_32ARGB_Straight : kDRAWBOT_PixelLayout_32ARGB_Premul)
                            : (straight ? kDRAWBOT_PixelLayout_32BGRA_Straight : kDRAWBOT_PixelLayout_32BGRA_Premul);
  DRAWBOT_ImageRef image = nullptr;
  if (supplier->NewImageFromBuffer(supplierRef, int(bitmap->pixelsWide()), int(bitmap->pixelsHigh()),
                                   int(bitmap->bytesPerRow()), layout, bitmap->bitmapData(), &image))
    return nullptr;
  return image;
}

// Brings the bitmap to one pixel per point. On a display with a scale of 2, a 200 by 40 point view
// is cached as 400 by 80 pixels and redrawn here at 200 by 40. A bitmap that already matches is
// returned itself, not copied.
NSBitmapImageRep::Ref ComQuenlarAECustomControl::rescaleBitMap(const NSBitmapImageRep::Ref& src) {
  if (!src) return AELOG("srcBitMap must not be nil"), nullptr;
  const auto w = NSInteger(src->size().width), h = NSInteger(src->size().height);
  if (src->pixelsWide() == w && src->pixelsHigh() == h) return src;
  auto dst = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, src->bitsPerSample(), src->samplesPerPixel(),
                                                        src->hasAlpha(), src->isPlanar(), src->colorSpaceName(),
                                                        src->bitmapFormat(), 0, src->bitsPerPixel());
  if (!dst) return AELOG("Couldn't init dstBitMap"), nullptr;
  {
    auto ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(dst);
    if (!ctx) return AELOG("Couldn't create graphics context"), nullptr;
    // The current graphics context is shared state on the thread, so it is saved and put back
    // around the drawing.
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(ctx);
    src->drawInRect({{0, 0}, {double(w), double(h)}});
    NSGraphicsContext::restoreGraphicsState();
  }
  return dst;
}

void ComQuenlarAECustomControl::clearBitmapImageRep(const NSBitmapImageRep::Ref& rep) {
  // Bytes per row times height also covers any padding at the row ends.
  if (rep && rep->bitmapData()) std::memset(rep->bitmapData(), 0, size_t(rep->bytesPerRow() * rep->pixelsHigh()));
}

// Writes the colour in RGBA order, which swapRGBA2BGRA later reorders with the rest. Other pixel
// formats are left untouched. Components are cut, not rounded: 0.5 becomes 127.
void ComQuenlarAECustomControl::fillBitmapImageRep(const NSBitmapImageRep::Ref& rep, const NSColor& color) {
  if (!rep || !rep->bitmapData() || rep->samplesPerPixel() != 4 || rep->bitsPerSample() != 8) return;
  double r = 0, g = 0, b = 0, a = 1;
  color.getRed(&r, &g, &b, &a);
  const unsigned char px[4] = {static_cast<unsigned char>(r * 255), static_cast<unsigned char>(g * 255),
                               static_cast<unsigned char>(b * 255), static_cast<unsigned char>(a * 255)};
  for (NSInteger y = 0; y < rep->pixelsHigh(); ++y) {
    // Each row is found through bytesPerRow, because rows may be longer than four bytes per pixel.
    unsigned char* row = rep->bitmapData() + y * rep->bytesPerRow();
    for (NSInteger x = 0; x < rep->pixelsWide(); ++x) std::memcpy(row + 4 * x, px, 4);
  }
}

// Exchanges the first and third byte of each pixel: 10, 20, 30, 255 becomes 30, 20, 10, 255. The
// rows are walked as one run, which relies on bytesPerRow being a multiple of four; the length is
// rounded down so the last step stays inside the buffer.
void ComQuenlarAECustomControl::swapRGBA2BGRA(const NSBitmapImageRep::Ref& rep) {
  if (!rep || !rep->bitmapData()) return;
  unsigned char* p = rep->bitmapData();
  const size_t n = size_t(rep->bytesPerRow() * rep->pixelsHigh()) / 4 * 4;
  for (size_t i = 0; i < n; i += 4) std::swap(p[i], p[i + 2]);
}

// ---------------------------------------------------------------------------------------------
// Banner image

ComQuenlarAEBannerImageControl::ComQuenlarAEBannerImageControl(fnd::Dictionary nodeData, const std::string& assetsFolder)
    : ComQuenlarAECustomControl(std::move(nodeData)), assetsFolder_(assetsFolder) {
  flags_ |= PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_COLLAPSE_TWIRLY;
  uiFlags_ |= PF_PUI_TOPIC;
  paramType_ = PF_Param_NO_DATA;  // the interface comes from withInterface (see the makers)
}

// The copy loads its own nib through initUIWithAssetsFolder, because the views are not shared
// between controls.
std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEBannerImageControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  auto copy = std::make_shared<ComQuenlarAEBannerImageControl>(nodeData_, assetsFolder_);
  copyBaseInto(*copy);
  return withInterface<ComQuenlarAEBannerImageControl>(
      copy, [](ComQuenlarAEBannerImageControl& c) { c.initUIWithAssetsFolder(c.assetsFolder_); });
}

// Loads the nib, finds the image and fits the container to it. Must run on the main thread;
// otherwise nothing is set up.
void ComQuenlarAEBannerImageControl::initUIWithAssetsFolder(const std::string& assets) {
  if (!isMain()) return;
  auto o = loadNib("BannerImageParameter");
  if (!o) {
    AELOG("Couldn't instantiate banner image nib");
    return;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  buttonView_ = o->outlet<NSButton>("_buttonView");
  // The handler holds a bare this, so it must not be called after the control is gone. It is
  // stored in the nib owner that this control keeps.
  o->setActionHandler("imageClicked:", [this](NSObject*) { imageClicked(); });
  const std::string path = config("bannerImageImagePath").stringValue();
  if (!path.empty()) {
    // A path starting with a slash is used as it stands; any other is taken relative to the assets
    // folder.
    const std::string full = path.front() == '/' ? path : fnd::stringByAppendingPathComponent(assets, path);
    image_ = NSImage::imageWithContentsOfFile(full);
  }
  const fnd::Value bytes = config("bannerImageImageData");
  // Embedded image data is the fallback when no path is given or the file did not load.
  if (!image_ && bytes.data()) image_ = NSImage::imageWithData(*bytes.data());
  if (image_) {
    NSRect f = containerView_->frame();
    // The banner takes the image's height within limits: 300 becomes 128, 10 becomes 16. Without
    // an image the nib's height stays.
    f.size.height = std::clamp(image_->size().height, 16.0, 128.0);
    containerView_->setFrame(f);
  }
  if (buttonView_) {
    buttonView_->setBordered(false);
    buttonView_->setToolTip(config("bannerImageToolTip").stringValue());
    buttonView_->setImage(image_);
    buttonView_->setHidden(false);
  }
}

// Opens the configured target. A missing mode is reported to the user, while a missing URL just
// ends the click.
void ComQuenlarAEBannerImageControl::imageClicked() {
  auto alert = [](const std::string& title, const std::string& text) {
    auto a = NSAlert::alertWithMessageText(title, "Ok", "", "", text);
    a->runModal();
  };
  const fnd::Value mode = config("bannerImageMode");
  if (mode.isNull()) return alert("Error", "No mode specified");
  const fnd::Value url = config("bannerImageURL");
  if (url.isNull()) return;
  const std::string target = url.stringValue();
  NSWorkspace& ws = NSWorkspace::sharedWorkspace();
  auto format = [&](const char* text) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, text, target.c_str());
    return std::string(buffer);
  };
  // Each mode tries its likelier reading first and the other only if that fails, so a URL stored
  // under mode 0 still opens; the alert appears when both have failed.
  switch (mode.integerValue()) {
    case 0:
      if (!ws.openFile(target) && !ws.openURL(target))
        alert("Couldn't open File", format("The file at location '%s' could not be opened"));
      break;
    case 1:
      if (!ws.openURL(target) && !ws.openFile(target))
        alert("Couldn't open URL", format("The url at location '%s' could not be opened"));
      break;
    case 2:
      if (!ws.launchAppWithBundleIdentifier(target) && !ws.launchApplication(target))
        alert("Couldn't launch Application", format("The application '%s' could not be launched"));
      break;
    default:
      break;  // an unknown mode does nothing
  }
}

void ComQuenlarAEBannerImageControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  if (buttonView_) buttonView_->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------------
// File chooser

ComQuenlarAEFileChooserControl::ComQuenlarAEFileChooserControl(fnd::Dictionary nodeData)
    : ComQuenlarAECustomControl(std::move(nodeData)) {
  flags_ |= PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_CANNOT_INTERP;
  uiFlags_ |= PF_PUI_TOPIC;
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEFileChooserControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  auto copy = std::make_shared<ComQuenlarAEFileChooserControl>(nodeData_);
  copyBaseInto(*copy);
  return copy;
}

// Loads the nib on first use and then returns the cached view. Once loaded, it therefore works
// from any thread, but the first call must come from the main thread.
NSView* ComQuenlarAEFileChooserControl::getContainerView() {
  if (containerView_) return containerView_.get();
  auto o = loadNib("FileChooserParameter");
  if (!o) {
    // Off the main thread loadNib has already logged the reason.
    if (fnd::RunLoop::isMainThread()) AELOG("Couldn't instantiate file chooser nib");
    return nullptr;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  textField_ = o->outlet<NSTextField>("_textField");
  button_ = o->outlet<NSButton>("_button");
  return containerView_.get();
}

// Supplies the value that setupWithInfo flattens as the parameter's default: the configured path
// if it is a string, else an empty one.
void ComQuenlarAEFileChooserControl::newArbData(fnd::Dictionary& d) {
  d["filePath"] = config("fileChooserDefaultPath").isString() ? config("fileChooserDefaultPath").stringValue() : "";
}

void ComQuenlarAEFileChooserControl::interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r,
                                                        fnd::Dictionary& out, double t) {
  out = t < 1.0 ? l : r;
}

// Hands the chosen path to the composition before a render, checking that it exists and whether
// the file has changed on disk.
void ComQuenlarAEFileChooserControl::preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) {
  auto value = valueAtCurrentTime(info);
  if (!value) return;
  const fnd::Value path = value->isDictionary() ? (*value)["filePath"] : fnd::Value();
  std::string p = path.stringValue();
  // The existence check runs only when the path differs from the last one checked. The stored date
  // is reset with it, so the new file's date is not taken for a change to the old file.
  if (!checkedFilePath_ || *checkedFilePath_ != p) {
    checkedFilePath_ = p;
    lastModifyDate_.reset();
    if (!p.empty() && !fnd::FileManager::defaultManager().fileExistsAtPath(p)) {
      char text[2048];
      std::snprintf(text, sizeof text, "In parameter '%s' the file/folder '%s' was not found.",
                    config("Name").stringValue().c_str(), fnd::lastPathComponent(p).c_str());
      info.setErrMessage(std::string(text), 0);
      // A path just found missing reaches the composition as an empty string.
      p.clear();
    }
  }
  if (!p.empty()) {
    auto date = fnd::FileManager::defaultManager().modificationDateOfItemAtPath(p);
    // The first date seen for a path is only remembered. A different date later triggers one extra
    // render with an empty path, and the real path is set again below.
    if (date && !lastModifyDate_) {
      lastModifyDate_ = date;
    } else if (date && lastModifyDate_->sinceReferenceDate != date->sinceReferenceDate) {
      // The composition reloads a file only when its path changes: show it an empty path once.
      lastModifyDate_ = date;
      setInput(ctx, std::string());
      if (ctx.renderer) ctx.renderer->renderSingle();
    }
  }
  // A null input stands for a value without any path entry; an entry that is empty or was cleared
  // above is sent as an empty string.
  if (path.isNull() && p.empty())
    setInput(ctx, fnd::Value());
  else
    setInput(ctx, p);
}

PF_Err ComQuenlarAEFileChooserControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  // Makes sure the outlets are loaded, since the text must be in the field before the base class
  // caches the view.
  getContainerView();
  if (textField_) {
    auto v = currentValueDict(info);
    const std::string p = v ? at(*v, "filePath").stringValue() : std::string();
    textField_->setStringValue(p.empty() ? "Not specified" : p);
    textField_->setToolTip(p);
  }
  return ComQuenlarAECustomControl::drawEventWithInfo(info);
}

// Only a release on the enabled button opens the panel; one on the text field does not.
void ComQuenlarAEFileChooserControl::mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::mouseUpInView(view, location, info);
  if (isEnabledWithInfo(info) && view == button_.get()) chooseFileWithInfo(info);
}

void ComQuenlarAEFileChooserControl::chooseFileWithInfo(ComQuenlarAEAEInfo& info) {
  PF_ParamDef* param = info.paramAtIndex(int(hostIndex_));
  if (!param || !param->u.arb_d.value) {
    AELOG("no data");
    return;
  }
  // Starting from the current dictionary keeps its other entries; only filePath is replaced.
  fnd::Dictionary dict = currentValueDict(info).value_or(fnd::Dictionary{});
  auto panel = NSOpenPanel::openPanel();
  panel->setAllowsMultipleSelection(false);
  // Modes other than 0 and 1 leave the panel's own settings in place.
  const long mode = long(config("fileChooserMode").integerValue());
  if (mode == 1) {
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    panel->setTitle("Choose a Folder");
  } else if (mode == 0) {
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setTitle("Choose a File");
  }
  std::vector<std::string> types;
  const std::string typeText = config("fileChooserFileTypes").stringValue();
  // Splits the types at spaces and skips empty pieces: "png  jpg" gives "png", then an empty piece
  // between the two spaces, then "jpg".
  for (size_t start = 0; start <= typeText.size() && !typeText.empty();) {
    const size_t end = typeText.find(' ', start);
    const std::string t = typeText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!t.empty()) types.push_back(t);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  panel->setAllowedFileTypes(types);
  const std::string current = at(dict, "filePath").stringValue();
  if (!current.empty()) {
    // An unchanged default path opens the home folder. Otherwise the panel starts at the current
    // choice: "/a/b/c.png" gives folder "/a/b" and name "c.png".
    if (current == config("fileChooserDefaultPath").stringValue()) {
      panel->setDirectoryURL(fnd::homeDirectory());
    } else {
      panel->setDirectoryURL(fnd::stringByDeletingLastPathComponent(current));
      panel->setNameFieldStringValue(fnd::lastPathComponent(current));
    }
  }
  // Cancelling leaves the parameter as it was, with no change reported to the host.
  if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return;
  dict["filePath"] = panel->URLs().front();
  if (commitValue(dict, info)) info.refreshUI();
}

void ComQuenlarAEFileChooserControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  if (button_) button_->setEnabled(enabled);
  if (textField_) textField_->setEnabled(enabled);
}

/*
 * Builds the row of paint tool buttons, keeps the current tool and the single-frame mode, and
 * draws the brush preview over the canvas. A click reaches toolButtonAction() with the button's
 * tag, which is the tool's number, and changes either the tool or the mode. A tool change updates
 * the buttons, adapts the shared brush's size limit for Heal and posts a notification. Brush tools
 * have a default effect that serves as a prototype: new nodes are copied from it, and the settings
 * view comes from it too.
 */
#include "paint/DBXToolbar.h"

#include "appkit/NSImage.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXUtils.h"

namespace {

constexpr double kHealMaxSize = 20.0;

NSImage::Ref switchImage(bool singleFrame) {
    static const NSImage::Ref full = ComQuenlarFxDBXUtils::bundleImage("DBX_Tool_ApplyFullClipOption", "png");
    static const NSImage::Ref single = ComQuenlarFxDBXUtils::bundleImage("DBX_Tool_ApplySingleFrameOption", "png");
    return singleFrame ? single : full;
}

// Builds the views in code under the nib name that initWithController() loads.
const NSNibRegistration kToolbarNib("DBXToolbar", [](NSNibLoadContext& ctx) {
    const std::uint64_t tools[] = {kDBXToolSelect, kDBXToolPan,   kDBXToolColor, kDBXToolBlur,  kDBXToolSharpen,
                                   kDBXToolSmear,  kDBXToolWarp,  kDBXToolClone, kDBXToolNoise, kDBXToolHeal,
                                   kDBXToolColorChange, kDBXToolErase, kDBXToolShrinkExpand, kDBXToolSingleFrameSwitch};
    // The 14 is the number of entries in tools and the 30 is the step of x below, which makes 420.
    // A tool added to the list needs a higher factor here as well.
    auto container = std::make_shared<NSView>(NSMakeRect(0, 0, 14 * 30, 28));
    double x = 0;
    for (std::uint64_t t : tools) {
        auto b = std::make_shared<NSButton>(NSMakeRect(x, 2, 28, 24));
        b->setButtonType(t == kDBXToolSingleFrameSwitch ? NSButtonTypeToggle : NSButtonTypeOnOff);
        // The tag is the sole link between button and tool: _buttonForTool(), setCurrentTool() and
        // toolButtonAction() all go by it.
        b->setTag(NSInteger(t));
        // The single-frame switch has no title in titleForTool(), so it falls back to 1F and its
        // own tooltip. The others show their first two characters, so Blur reads Bl.
        const std::optional<std::string> title = ComQuenlarFxDBXToolbar::titleForTool(t);
        b->setTitle(title ? title->substr(0, 2) : std::string("1F"));
        b->setToolTip(title.value_or("Single Frame"));
        container->addSubview(b);
        ctx.connectAction(b.get(), "toolButtonAction:");
        x += 30;
    }
    ctx.connectOutlet("toolsContainerView", container);
    ctx.addTopLevelObject(container);
    return true;
});

}  // namespace

std::shared_ptr<ComQuenlarFxDBXToolbar> ComQuenlarFxDBXToolbar::initWithController(ComQuenlarFxDBXNodeControllerApi* controller) {
    if (!fnd::RunLoop::isMainThread()) DXLOG("call only on main thread!");
    auto t = std::make_shared<ComQuenlarFxDBXToolbar>();
    // The handler captures a raw pointer because a shared one, stored in the toolbar itself, would
    // form a cycle and the toolbar would never be destroyed.
    t->setActionHandler("toolButtonAction:", [raw = t.get()](NSObject* sender) { raw->toolButtonAction(sender); });
    if (!NSNib::loadNibNamed("DBXToolbar", t.get()) || !t->container_) {
        DXLOG("Couldn't load DBXToolbar.xib");
        return nullptr;
    }
    for (const NSView::Ref& v : t->container_->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    t->controller_ = controller;
    // This looks up the switch button in the container, so it has to come after the nib has
    // loaded.
    t->setSingleFrameMode(false);
    return t;
}

ComQuenlarFxDBXToolbar::~ComQuenlarFxDBXToolbar() { NSNib::releaseTopLevelObjectsForOwner(this); }

bool ComQuenlarFxDBXToolbar::setOutlet(const std::string& name, const id& object) {
    if (name != "toolsContainerView") return false;
    // An object that isn't a view leaves container_ null, which initWithController() treats as a
    // failed load.
    container_ = std::dynamic_pointer_cast<NSView>(object);
    return true;
}

// Null means that there is no container, no view with this tag, or one that isn't a button.
NSButton* ComQuenlarFxDBXToolbar::_buttonForTool(std::uint64_t tool) const {
    if (!container_) return nullptr;
    for (const NSView::Ref& v : container_->subviews())
        if (v->tag() == NSInteger(tool)) return dynamic_cast<NSButton*>(v.get());
    return nullptr;
}

// The range test relies on the numeric order of the tool constants: a new constant between
// kDBXToolColor and kDBXToolColorChange counts as a brush at once. Erase and Shrink / Expand are
// tested by name, so they needn't lie in that range.
bool ComQuenlarFxDBXToolbar::isBrushTool(std::uint64_t t) { return (t >= kDBXToolColor && t <= kDBXToolColorChange) || t == kDBXToolErase || t == kDBXToolShrinkExpand; }

std::optional<std::string> ComQuenlarFxDBXToolbar::titleForTool(std::uint64_t t) {
    switch (t) {
    case kDBXToolSelect: return "Select & Edit";
    case kDBXToolColor: return "Paint Color";
    case kDBXToolBlur: return "Blur";
    case kDBXToolSharpen: return "Sharpen";
    case kDBXToolSmear: return "Smear";
    case kDBXToolWarp: return "Warp";
    case kDBXToolClone: return "Clone";
    case kDBXToolNoise: return "Add Noise";
    case kDBXToolHeal: return "Heal";
    case kDBXToolColorChange: return "Change Color";
    case kDBXToolErase: return "Erase";
    case kDBXToolShrinkExpand: return "Shrink / Expand";
    case kDBXToolPan: return "Pan";
    default: return std::nullopt;
    }
}

std::shared_ptr<ComQuenlarFxDBXBrushEffect> ComQuenlarFxDBXToolbar::defaultForTool(std::uint64_t t) const {
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> p;
    switch (t) {
    case kDBXToolColor: p = ComQuenlarFxDBXColorEffect::getDefault(); break;
    case kDBXToolBlur: p = ComQuenlarFxDBXBlurEffect::getDefault(); break;
    case kDBXToolSharpen: p = ComQuenlarFxDBXSharpenEffect::getDefault(); break;
    case kDBXToolSmear: p = ComQuenlarFxDBXSmearEffect::getDefault(); break;
    case kDBXToolWarp: p = ComQuenlarFxDBXWarpEffect::getDefault(); break;
    case kDBXToolClone: p = ComQuenlarFxDBXCloneEffect::getDefault(); break;
    case kDBXToolNoise: p = ComQuenlarFxDBXNoiseEffect::getDefault(); break;
    case kDBXToolHeal: p = ComQuenlarFxDBXHealEffect::getDefault(); break;
    case kDBXToolColorChange: p = ComQuenlarFxDBXColorChangeEffect::getDefault(); break;
    case kDBXToolErase: p = ComQuenlarFxDBXEraseEffect::getDefault(); break;
    case kDBXToolShrinkExpand: p = ComQuenlarFxDBXShrinkExpandEffect::getDefault(); break;
    default: return nullptr;
    }
    // The controller is set on each lookup, before the effect is copied or asked for its settings
    // view. Tools without an effect, such as Select and Pan, have already returned null.
    if (p) p->setController(controller_);
    return p;
}

std::shared_ptr<ComQuenlarFxDBXBrushEffect> ComQuenlarFxDBXToolbar::getNewNodeForTool(std::uint64_t t) const {
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> proto = defaultForTool(t);
    if (!proto) return nullptr;
    // The static cast relies on copyNode() of a brush effect yielding a brush effect again;
    // nothing checks this at run time. The brush is set on the copy, so the default effect keeps
    // its own.
    auto node = std::static_pointer_cast<ComQuenlarFxDBXBrushEffect>(proto->copyNode());
    node->setBrush(ComQuenlarFxDBXBrushManager::sharedBrushManager().currentBrush());
    return node;
}

NSView* ComQuenlarFxDBXToolbar::settingsViewForTool(std::uint64_t t) const {
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> proto = defaultForTool(t);
    return proto ? proto->toolbarSettingsView() : nullptr;
}

// Choosing the active tool again isn't skipped: an on/off button flips itself when clicked, so its
// state has to be written back to on. The notification is posted then too, with equal old and new
// values.
void ComQuenlarFxDBXToolbar::setCurrentTool(std::uint64_t tool) {
    const std::uint64_t old = currentTool_;
    currentTool_ = tool;
    if (container_)
        for (const NSView::Ref& v : container_->subviews()) {
            // This button shows the frame mode, not a tool, so a tool change mustn't reset it.
            if (v->tag() == NSInteger(kDBXToolSingleFrameSwitch)) continue;
            const bool on = v->tag() == NSInteger(tool);
            if (auto* b = dynamic_cast<NSButton*>(v.get()))
                b->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
            else if (auto* c = dynamic_cast<NSControl*>(v.get()))
                c->setIntegerValue(on ? 1 : 0);
        }
    if (auto radial = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(ComQuenlarFxDBXBrushManager::sharedBrushManager().brush())) {
        if (tool == kDBXToolHeal) {
            // Stored once only. Choosing Heal twice in a row would otherwise replace the user's
            // size with the limited one.
            if (!sizeBeforeHeal_) sizeBeforeHeal_ = radial->size();
            radial->setMaxSize(kHealMaxSize);
        } else {
            // The limit rises first, so that setSize() below isn't held to Heal's 20. With 50
            // stored, a size still at min(50, 20) = 20 goes back to 50, whereas 12 must have been
            // picked during Heal and stays.
            radial->setMaxSize(ComQuenlarFxDBXRadialGradientBrush::defaultMaxSize());
            // Give back the size Heal limited, unless the user changed it meanwhile.
            if (sizeBeforeHeal_ && radial->size() == std::min(*sizeBeforeHeal_, kHealMaxSize)) radial->setSize(*sizeBeforeHeal_);
            sizeBeforeHeal_.reset();
        }
    }
    // Posted last, so an observer that looks at the buttons, the brush or the current tool finds
    // them already changed.
    fnd::NotificationCenter::defaultCenter().postNotificationName(
        kDBXToolChangedNotification, this,
        fnd::dict({{"newTool", fnd::Value(tool)}, {"oldTool", fnd::Value(old)}, {"wantsOSCRedraw", fnd::Value(true)}}));
}

void ComQuenlarFxDBXToolbar::setSingleFrameMode(bool on) {
    singleFrame_ = on;
    if (NSButton* b = _buttonForTool(kDBXToolSingleFrameSwitch)) {
        b->setState(on ? NSControlStateValueOn : NSControlStateValueOff);
        // Without an image the button keeps its short title, so the switch can still be
        // recognised.
        if (NSImage::Ref img = switchImage(on)) {
            b->setImage(img);
            b->setImagePosition(NSImageOnly);
        }
    }
}

// Senders that aren't views and unknown tags are ignored. For the switch, singleFrame_ decides and
// not the state the button gave itself; setSingleFrameMode() writes that state back, so the two
// can't drift apart.
void ComQuenlarFxDBXToolbar::toolButtonAction(NSObject* sender) {
    auto* v = dynamic_cast<NSView*>(sender);
    if (!v) return;
    const std::uint64_t tag = std::uint64_t(v->tag());
    if (isBrushTool(tag) || tag == kDBXToolSelect || tag == kDBXToolPan)
        setCurrentTool(tag);
    else if (tag == kDBXToolSingleFrameSwitch)
        setSingleFrameMode(!singleFrame_);
}

// Key events tell nothing about where the mouse is, so they leave the flag alone. Other events,
// apart from the exit, imply that it is over the canvas.
void ComQuenlarFxDBXToolbar::didPerformOSCEvent(const ComQuenlarFxDBXOSCEvent& event) {
    if (event.eventType() == kDBXOSCMouseExited) mouseInCanvas_ = false;
    else if (event.eventType() != kDBXOSCKeyDown && event.eventType() != kDBXOSCKeyUp) mouseInCanvas_ = true;
}

// The clone cross needs no mouse event, while the brush circles need one, the mouse inside the
// canvas and a radial brush. The cross is therefore drawn before the returns further down.
void ComQuenlarFxDBXToolbar::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const fnd::Dictionary& options) {
    if (!isBrushTool(currentTool_)) return;
    // Document units to image pixels through the root's scale.
    double scale = 1;
    if (auto it = options.find("rootNode"); it != options.end())
        if (auto root = it->second.objectAs<ComQuenlarFxDBXOutlineItem>()) {
            HGTransformPtr t = root->totalTransformAtTime(time);
            // The distance between two transformed points yields the scale free of translation and
            // rotation. If they land on (10, 5) and (10, 7), the scale is hypot(0, 2) = 2.
            const NSPoint a = t->transformPoint({0, 0}), b = t->transformPoint({1, 0});
            scale = std::hypot(b.x - a.x, b.y - a.y);
        }
    const NSAffineTransform toView = canvas.imageToViewTransform();
    auto stroke = [&](const NSBezierPath::Ref& path, double white) {
        // This changes the path itself, so a path may be passed to stroke() once; a second pass
        // would apply the view transform twice.
        path->transformUsingAffineTransform(toView);
        ComQuenlarFxDBXUtils::strokeOverlayPath(*path, *NSColor::colorWithCalibratedWhite(white, 1.0), 1);
    };
    if (currentTool_ == kDBXToolClone)
        if (std::optional<NSPoint> src = ComQuenlarFxDBXCloneEffect::cloneSourcePoint()) {
            // Dividing by the zoom keeps the cross the same size on screen: at 2 view units per
            // image pixel, an arm of 6 view units is 3 pixels long. The tiny minimum prevents a
            // division by zero.
            const double arm = 6 / std::max(1e-6, toView.transformSize({1, 0}).width);
            NSBezierPath::Ref cross = NSBezierPath::bezierPath();
            cross->moveToPoint({src->x - arm, src->y});
            cross->lineToPoint({src->x + arm, src->y});
            cross->moveToPoint({src->x, src->y - arm});
            cross->lineToPoint({src->x, src->y + arm});
            stroke(cross, 1);
        }
    auto ev = options.find("event");
    if (ev == options.end() || !mouseInCanvas_) return;
    auto event = ev->second.objectAs<ComQuenlarFxDBXOSCEvent>();
    auto brush = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(ComQuenlarFxDBXBrushManager::sharedBrushManager().brush());
    if (!event || !brush) return;
    const NSPoint c = event->locationInInputImage();
    // The outer edge in black under the inner one in white reads on any image.
    for (const auto& [radius, white] : {std::pair{brush->outerRadius(), 0.0}, std::pair{std::max(1.0, brush->innerRadius()), 1.0}}) {
        // The radii are in document units, scaled here to image pixels before stroke() takes them
        // on to the view. An inner radius under 1 has been raised to 1, so the white circle
        // doesn't vanish.
        const double r = radius * scale;
        stroke(NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(c.x - r, c.y - r, 2 * r, 2 * r)), white);
    }
}

/*
 * Lays out, draws and updates an inspector for animated parameters: titled panels stacked in a
 * container, sliders with keyframe buttons, and a few small helper views. Controls get their
 * subviews from builders registered by nib name, which hand each part to setOutlet, so
 * awakeFromNib or load has to run before the parts exist. Time comes down through updateAtTime,
 * which looks up the track for the control's key through the delegate and refreshes the buttons
 * and the value. User edits go the other way, from named actions to the delegate or to the
 * control's own action. A parameter control keeps the key and the target and passes both on to its
 * animation control.
 */
#include "paint/DBXInspector.h"

#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXUtils.h"

namespace {
// Used by both headerRect and contentRect, so the header and the content meet without a gap.
constexpr double kHeaderHeight = 24;
constexpr double kTitleOffset = 8;

// Grows r outward to whole coordinates, so nothing of r is cut off. An origin of 0.5 with a width
// of 10 spans 0 to 11 and gets a width of 11.
NSRect integral(const NSRect& r) {
    const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    const double x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
    return NSMakeRect(x0, y0, x1 - x0, y1 - y0);
}
// Each side moves in, so the size loses twice the inset and the centre stays put.
NSRect insetRect(const NSRect& r, double dx, double dy) {
    return NSMakeRect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy);
}
// The top part of r of the height, in a view of the flipping.
NSRect topSlice(const NSRect& r, double h, bool flipped) {
    // Flipped views count y from the top. For a height of 100 and h of 24 the slice starts at y 0
    // when flipped and at 76 when not.
    return flipped ? NSMakeRect(r.origin.x, r.origin.y, r.size.width, h)
                   : NSMakeRect(r.origin.x, r.origin.y + r.size.height - h, r.size.width, h);
}
// The counterpart of topSlice: given the same r, h and flipping, the two rectangles cover r
// without overlapping.
NSRect belowTopSlice(const NSRect& r, double h, bool flipped) {
    return flipped ? NSMakeRect(r.origin.x, r.origin.y + h, r.size.width, r.size.height - h)
                   : NSMakeRect(r.origin.x, r.origin.y, r.size.width, r.size.height - h);
}
}  // namespace

// ---- inspector panel --------------------------------------------------------------------------

ComQuenlarFxDBXInspectorPanel::ComQuenlarFxDBXInspectorPanel(NSRect frame) : NSView(frame) {}

ComQuenlarFxDBXInspectorPanel::Ref ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSRect frame) {
    // A panel made in code does not pass through nib loading, so the wake-up step is called by
    // hand. It creates the menu button and records the minimum height.
    auto p = std::make_shared<ComQuenlarFxDBXInspectorPanel>(frame);
    p->awakeFromNib();
    return p;
}

void ComQuenlarFxDBXInspectorPanel::awakeFromNib() {
    // The height at wake-up becomes the minimum that the container's layout uses. The cast drops
    // any fraction, so 120.7 gives 120.
    minResizeHeight_ = std::int64_t(frame().size.height);
    const NSRect b = bounds();
    // Keeps the 20-point button 2 points below the top edge. In an unflipped view 100 high that is
    // y 78.
    const double y = isFlipped() ? 2 : b.size.height - 2 - 20;
    menuButton_ = std::make_shared<NSPopUpButton>(NSMakeRect(b.size.width - 6 - 20, y, 20, 20), true);
    menuButton_->setBordered(false);
    // The left margin and the margin below the button stretch, which pins it to the top right
    // corner. Which mask means "below" depends on the flipping.
    menuButton_->setAutoresizingMask(NSViewMinXMargin | (isFlipped() ? NSViewMaxYMargin : NSViewMinYMargin));
    menuButton_->setAppearance(ComQuenlarFxDBXUtils::appearance());
    // Stays hidden until setDelegate finds a delegate that wants a menu. A delegate set before
    // this point would leave the button hidden, so set it after waking.
    menuButton_->setHidden(true);
    addSubview(menuButton_);
    // The menu is filled just before it opens, so it reflects the state at that moment. Passing
    // the button as the object keeps other pop-up buttons from triggering this.
    fnd::NotificationCenter::defaultCenter().addObserver(
        this,
        [this](const fnd::Notification&) {
            NSWindow* w = window();
            // The event is null when the panel is in no window or no event is current, and the
            // delegate receives that null.
            NSEvent::Ref e = w ? w->currentEvent() : nullptr;
            fillContextMenu(e.get());
        },
        NSPopUpButtonWillPopUpNotification, menuButton_.get());
}

void ComQuenlarFxDBXInspectorPanel::fillContextMenu(NSEvent* event) {
    if (!delegate_ || !menuButton_) return;
    std::shared_ptr<NSMenu> menu = delegate_->contextMenuWithEvent(event, *this);
    // A null menu from the delegate leaves the button's previous menu in place.
    if (!menu) return;
    menuButton_->setMenu(menu);
}

NSRect ComQuenlarFxDBXInspectorPanel::marginRect() const {
    // The margin is taken from the left side alone: the origin moves right and the width shrinks
    // by the same amount, so the right edge does not move.
    const NSRect b = bounds();
    return NSMakeRect(b.origin.x + verticalMargin(), b.origin.y, b.size.width - verticalMargin(), b.size.height);
}
NSRect ComQuenlarFxDBXInspectorPanel::headerRect() const {
    // One point narrower on each side than the content area, which uses the margin rectangle
    // directly.
    return topSlice(insetRect(marginRect(), 1, 0), kHeaderHeight, isFlipped());
}
NSRect ComQuenlarFxDBXInspectorPanel::contentRect() const {
    return belowTopSlice(marginRect(), kHeaderHeight, isFlipped());
}

void ComQuenlarFxDBXInspectorPanel::setTitle(const std::string& t) {
    title_ = t;
    setNeedsDisplay(true);
}
void ComQuenlarFxDBXInspectorPanel::setPlaceHolderTitle(const std::string& t) {
    placeHolderTitle_ = t;
    setNeedsDisplay(true);
}
void ComQuenlarFxDBXInspectorPanel::setBackgroundTitle(const std::string& t) {
    backgroundTitle_ = t;
    setNeedsDisplay(true);
}

void ComQuenlarFxDBXInspectorPanel::setParameterPanel(const NSView::Ref& panel) {
    // Setting the same panel again is a no-op, so it is neither detached nor given a new frame.
    if (panel == parameterPanel_) return;
    if (parameterPanel_) parameterPanel_->removeFromSuperview();
    parameterPanel_ = panel;
    if (panel) {
        const NSRect c = contentRect();
        // The panel keeps its own width and takes its position and height from the content area.
        // Passing null just removes the old panel.
        panel->setFrame(NSMakeRect(c.origin.x, c.origin.y, panel->frame().size.width, c.size.height));
        addSubview(panel);
    }
    setNeedsDisplay(true);
}

void ComQuenlarFxDBXInspectorPanel::setDelegate(ComQuenlarFxDBXInspectorPanelDelegate* d) {
    delegate_ = d;
    // The delegate is asked here, at assignment, so a later change of its answer needs another
    // call. A null delegate hides the button.
    if (menuButton_) menuButton_->setHidden(!(d && d->wantsContextMenuForPanel(*this)));
}

void ComQuenlarFxDBXInspectorPanel::drawRect(const NSRect&) { drawBodySelected(false, true); }

void ComQuenlarFxDBXInspectorPanel::drawBodySelected(bool selected, bool enabled) {
    // The rounded clip is meant for the header fill alone. Without the restore it would also cut
    // the background title and the outline drawn afterwards.
    NSGraphicsContext::saveGraphicsState();
    NSBezierPath::bezierPathWithRoundedRect(insetRect(integral(marginRect()), 1.5, 1.5), 6, 6)->addClip();
    drawHeaderSelected(selected, enabled);
    NSGraphicsContext::restoreGraphicsState();
    // The large faint title fills the empty content area, so it gives way once a parameter panel
    // is set.
    if (!backgroundTitle_.empty() && !parameterPanel_) {
        NSStringAttributes a;
        a.font = NSFont::fontWithName("Geneva", 16);
        // The named font may not be installed, in which case the lookup gives null and the system
        // font takes over.
        if (!a.font) a.font = NSFont::systemFontOfSize(16);
        a.foregroundColor = NSColor::colorWithCalibratedWhite(1.0, 0.2);
        const NSRect c = contentRect();
        const NSSize s = NSStringSize(backgroundTitle_, a);
        NSStringDrawAtPoint(backgroundTitle_, {c.origin.x + (c.size.width - s.width) / 2, c.origin.y + (c.size.height - s.height) / 2}, a);
    }
    // A stroke is centred on its path, so the inset goes with the line width. At inset 1 a 2-point
    // line covers 0 to 2; at 1.5 a 1-point line covers 1 to 2. The inner edge is the same in both
    // states.
    const double inset = selected ? 1 : 1.5;
    NSBezierPath::Ref outline = NSBezierPath::bezierPathWithRoundedRect(insetRect(integral(marginRect()), inset, inset), 6, 6);
    outline->setLineWidth(selected ? 2 : 1);
    NSColor::colorWithCalibratedWhite(1.0, 0.2)->setStroke();
    outline->stroke();
}

void ComQuenlarFxDBXInspectorPanel::drawTitleHeader(const NSRect& r) {
    NSColor::colorWithCalibratedWhite(0.24, 1.0)->setFill();
    NSRectFill(r);
}

void ComQuenlarFxDBXInspectorPanel::drawHeaderSelected(bool, bool) {
    const NSRect h = headerRect();
    drawTitleHeader(h);
    NSStringAttributes a;
    a.font = NSFont::labelFontOfSize(12);
    // An empty title switches both the text and the grey level: the placeholder is drawn at 0.4, a
    // real title at 0.8.
    const bool placeholder = title_.empty();
    a.foregroundColor = NSColor::colorWithCalibratedWhite(placeholder ? 0.4 : 0.8, 1.0);
    // Leaves 4 points free above the text. Unflipped, the shorter height already does this because
    // the origin is at the bottom; flipped, the origin must also move down by 4.
    NSRect t = NSMakeRect(h.origin.x + kTitleOffset, h.origin.y, h.size.width - kTitleOffset, h.size.height - 4);
    if (isFlipped()) t.origin.y += 4;
    NSStringDrawInRect(placeholder ? placeHolderTitle_ : title_, t, a);
}

// ---- inspector container ----------------------------------------------------------------------

void ComQuenlarFxDBXInspectorContainerView::resizeSubviewsWithOldSize(NSSize old) {
    // Collects the panels in subview order, which is also their order from top to bottom. Other
    // subviews are not laid out here.
    std::vector<ComQuenlarFxDBXInspectorPanel*> panels;
    for (const NSView::Ref& v : subviews())
        if (auto* p = dynamic_cast<ComQuenlarFxDBXInspectorPanel*>(v.get())) panels.push_back(p);
    const NSRect b = bounds();
    // Widths go first because the height pass below reads each panel's width back from its frame.
    if (b.size.width != old.width)
        for (auto* p : panels) p->setFrameSize({b.size.width, p->frame().size.height});
    // A change of width alone does not restack the panels.
    if (b.size.height == old.height) return;
    double sum = 0;
    int flexible = 0;
    for (auto* p : panels) {
        // Each panel brings its minimum height and one gap, so a gap is also reserved below the
        // last one.
        sum += double(p->minResizeHeight()) + ComQuenlarFxDBXInspectorPanel::verticalMargin();
        flexible += p->flexResizeHeight() ? 1 : 0;
    }
    // Spare height is split evenly among the flexible panels in whole points. With a height of
    // 500, a sum of 331 and two flexible panels, each gets floor(169 / 2) = 84 and one point stays
    // free at the bottom. The test avoids dividing by zero.
    double share = flexible ? std::floor((b.size.height - sum) / flexible) : 0;
    // In a container that is too small the panels keep their minimum heights and run past the
    // bottom edge.
    if (share < 0) share = 0;
    // From the top down, whichever way the container is flipped.
    double top = isFlipped() ? b.origin.y : b.origin.y + b.size.height;
    for (auto* p : panels) {
        const double h = double(p->minResizeHeight()) + (p->flexResizeHeight() ? share : 0);
        const NSRect f = p->frame();
        // A frame's origin is its top edge when flipped and its bottom edge when not, hence the
        // subtraction of h.
        p->setFrame(NSMakeRect(f.origin.x, isFlipped() ? top : top - h, f.size.width, h));
        top = isFlipped() ? top + h + ComQuenlarFxDBXInspectorPanel::verticalMargin()
                          : top - h - ComQuenlarFxDBXInspectorPanel::verticalMargin();
    }
}

// ---- animation control ------------------------------------------------------------------------

namespace {
NSImage::Ref signImage(bool plus) {
    // Draws a white minus sign on a 16-point square; the plus adds the vertical stroke. The
    // drawing lands in the image because it happens between lockFocus and unlockFocus.
    NSImage::Ref img = NSImage::imageWithSize({16, 16});
    img->lockFocus();
    NSColor::whiteColor()->setStroke();
    // The default line width is shared by all later paths, so it is set back to 1 once the strokes
    // are done.
    NSBezierPath::setDefaultLineWidth(2);
    NSBezierPath::strokeLineFromPoint({0, 8}, {16, 8});
    if (plus) NSBezierPath::strokeLineFromPoint({8, 0}, {8, 16});
    NSBezierPath::setDefaultLineWidth(1);
    img->unlockFocus();
    return img;
}

std::shared_ptr<NSButton> smallButton(NSRect frame, const std::string& title) {
    auto b = std::make_shared<NSButton>(frame);
    b->setTitle(title);
    b->setBordered(false);
    return b;
}

// Registers the builder under the name that load passes to loadNibNamed. Five 16-point buttons in
// steps of 18 start at 0, 18, 36, 54 and 72, so the last ends at 88 of the 90 points.
const NSNibRegistration kAnimationControlNib("DBXAnimationControl", [](NSNibLoadContext& ctx) {
    auto view = std::make_shared<NSView>(NSMakeRect(0, 0, 90, 18));
    // Must stay in the same order as the actions array, since one index picks the outlet, the
    // title and the action. Add and delete have no title because load gives them images.
    const std::pair<const char*, const char*> buttons[] = {
        {"prevButton", "<"}, {"addButton", ""}, {"deleteButton", ""}, {"nextButton", ">"}, {"resetButton", "R"}};
    const char* actions[] = {"prevAction:", "addAction:", "deleteAction:", "nextAction:", "resetAction:"};
    double x = 0;
    for (int i = 0; i < 5; ++i, x += 18) {
        auto b = smallButton(NSMakeRect(x, 1, 16, 16), buttons[i].second);
        view->addSubview(b);
        ctx.connectAction(b.get(), actions[i]);
        ctx.connectOutlet(buttons[i].first, b);
    }
    ctx.connectOutlet("view", view);
    ctx.addTopLevelObject(view);
    return true;
});
}  // namespace

NSImage::Ref ComQuenlarFxDBXAnimationControl::addKeyframeImage() {
    // Built on the first call and then shared by all the controls.
    static const NSImage::Ref img = signImage(true);
    return img;
}
NSImage::Ref ComQuenlarFxDBXAnimationControl::deleteKeyframeImage() {
    static const NSImage::Ref img = signImage(false);
    return img;
}

ComQuenlarFxDBXAnimationControl::ComQuenlarFxDBXAnimationControl(NSRect frame) : NSView(frame) {
    // The handler names must match the action names in the nib builder. They are registered in the
    // constructor, before load can connect any button to them.
    setActionHandler("addAction:", [this](NSObject*) { addAction(); });
    setActionHandler("deleteAction:", [this](NSObject*) { deleteAction(); });
    setActionHandler("prevAction:", [this](NSObject*) { prevAction(); });
    setActionHandler("nextAction:", [this](NSObject*) { nextAction(); });
    setActionHandler("resetAction:", [this](NSObject*) { resetAction(); });
}

void ComQuenlarFxDBXAnimationControl::load() {
    // Makes repeated calls harmless: once a view is loaded it is not added a second time.
    if (view_) return;
    // Success also requires that setOutlet has stored the view. If loading fails the button
    // pointers may be null, which is why later code tests each one.
    if (!NSNib::loadNibNamed("DBXAnimationControl", this) || !view_) {
        DXLOG("Couldn't load animation control xib");
        return;
    }
    // The control adopts the size of the loaded view, and the parameter control later uses it to
    // align the buttons to the right.
    setFrameSize(view_->frame().size);
    view_->setFrameOrigin({0, 0});
    addSubview(view_);
    view_->setAppearance(ComQuenlarFxDBXUtils::appearance());
    setAppearance(ComQuenlarFxDBXUtils::appearance());
    if (delete_) delete_->setImage(deleteKeyframeImage());
    if (add_) add_->setImage(addKeyframeImage());
}

bool ComQuenlarFxDBXAnimationControl::setOutlet(const std::string& name, const id& object) {
    // Gives null for an object that is not a button. The results are plain pointers; the buttons
    // are kept alive as subviews of the loaded view.
    auto button = [&] { return dynamic_cast<NSButton*>(object.get()); };
    if (name == "view") view_ = std::dynamic_pointer_cast<NSView>(object);
    else if (name == "addButton") add_ = button();
    else if (name == "deleteButton") delete_ = button();
    else if (name == "prevButton") prev_ = button();
    else if (name == "nextButton") next_ = button();
    else if (name == "resetButton") reset_ = button();
    else return false;
    return true;
}

void ComQuenlarFxDBXAnimationControl::updateAtTime(CMTime time, const fnd::Dictionary& options) {
    // With no delegate or no track, the neighbouring times below become invalid and the time does
    // not count as a keyframe. The previous, next and delete buttons then hide.
    DBXAnimationPtr track = delegate_ ? delegate_->animationForKey(&key_, false) : nullptr;
    const bool atKeyframe = track && track->hasKeyframeAtTime(time);
    const CMTime next = track ? track->nextKeyframeAfter(time) : kCMTimeInvalid;
    const CMTime prev = track ? track->prevKeyframeBefore(time) : kCMTimeInvalid;
    const fnd::Value def = delegate_ ? delegate_->defaultValueForKey(key_) : fnd::Value();
    const fnd::Value current = delegate_ ? delegate_->valueForKeyAtTime(key_, time) : fnd::Value();
    DBXUpdateSubviewsAtTime(this, time, options);
    if (reset_) {
        reset_->setHidden(def.isNull());
        // There is something to reset when the track has keyframes or when the current value
        // differs from the default.
        reset_->setEnabled((track && track->keyframesCount() > 0) || !(current == def));
    }
    // Add and delete are never both visible. With keyframes at 1 s and 3 s and the time at 2 s,
    // previous, next and, if the delegate allows it, add are shown; moving to 3 s replaces add
    // with delete.
    if (add_) add_->setHidden(atKeyframe || !(delegate_ && delegate_->allowCreateAnimationForKey(key_)));
    if (delete_) delete_->setHidden(!atKeyframe);
    if (prev_) prev_->setHidden(!CMTIME_IS_VALID(prev));
    if (next_) next_->setHidden(!CMTIME_IS_VALID(next));
}

void ComQuenlarFxDBXAnimationControl::addAction() {
    // Uses the delegate's time at the click, not the time last passed to updateAtTime.
    if (delegate_) delegate_->addKeyFrameAtTime(delegate_->currentTime(), key_);
}
void ComQuenlarFxDBXAnimationControl::deleteAction() {
    if (delegate_) delegate_->deleteKeyFrameAtTime(delegate_->currentTime(), key_);
}
void ComQuenlarFxDBXAnimationControl::prevAction() {
    if (!delegate_) return;
    if (DBXAnimationPtr t = delegate_->animationForKey(&key_, false)) {
        const CMTime p = t->prevKeyframeBefore(delegate_->currentTime());
        // An invalid time means there is no earlier keyframe, so the current time is left alone.
        if (CMTIME_IS_VALID(p)) delegate_->gotoTime(p);
    }
}
void ComQuenlarFxDBXAnimationControl::nextAction() {
    if (!delegate_) return;
    if (DBXAnimationPtr t = delegate_->animationForKey(&key_, false)) {
        const CMTime n = t->nextKeyframeAfter(delegate_->currentTime());
        if (CMTIME_IS_VALID(n)) delegate_->gotoTime(n);
    }
}
void ComQuenlarFxDBXAnimationControl::resetAction() {
    // Resetting removes the whole animation for the key, not just the keyframe at the current
    // time.
    if (delegate_) delegate_->deleteAnimationForKey(&key_);
}

// ---- parameter control and slider -------------------------------------------------------------

ComQuenlarFxDBXParamControl::ComQuenlarFxDBXParamControl(NSRect frame) : NSControl(frame) {}

void ComQuenlarFxDBXParamControl::awakeFromNib() {
    // Keeps a second wake-up from replacing an animation control that is already in place,
    // including one set by hand.
    if (animationControl_) return;
    auto c = std::make_shared<ComQuenlarFxDBXAnimationControl>();
    c->load();
    const NSRect b = bounds();
    const NSSize s = c->frame().size;
    // Right-aligned in the bounds, so load must have set the size first.
    c->setFrameOrigin({b.origin.x + b.size.width - s.width, b.origin.y});
    setAnimationControl(c);
}

void ComQuenlarFxDBXParamControl::setAnimationControl(std::shared_ptr<ComQuenlarFxDBXAnimationControl> c) {
    if (animationControl_) animationControl_->removeFromSuperview();
    animationControl_ = std::move(c);
    if (!animationControl_) return;
    addSubview(animationControl_);
    // The key and target may have been set before this control existed, so they are passed on now.
    // Later changes reach it through setParamKey and setParamTarget.
    animationControl_->setKey(paramKey_);
    animationControl_->setDelegate(animationDelegate());
}

void ComQuenlarFxDBXParamControl::setParamKey(const std::string& k) {
    paramKey_ = k;
    if (animationControl_) animationControl_->setKey(k);
}

void ComQuenlarFxDBXParamControl::setParamTarget(fnd::Object* target) {
    // Held as a plain pointer, so the target has to outlive its use here or be replaced first.
    target_ = target;
    if (animationControl_) animationControl_->setDelegate(animationDelegate());
}

ComQuenlarFxDBXAnimationControlDelegate* ComQuenlarFxDBXParamControl::animationDelegate() const {
    // A cast from the object to an interface it may also implement. It gives null for a null
    // target or one without the interface, and the callers then work without a delegate.
    return dynamic_cast<ComQuenlarFxDBXAnimationControlDelegate*>(target_);
}

void ComQuenlarFxDBXParamControl::sendParamAction() {
    if (paramAction_) paramAction_(*this);
}

namespace {
const NSNibRegistration kParamSliderNib("DBXParamSlider", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSMakeRect(0, 0, 260, 22));
    // The animation control takes the right 90 points.
    auto title = std::make_shared<NSTextField>(NSMakeRect(0, 2, 60, 18));
    title->setEditable(false);
    title->setBordered(false);
    title->setDrawsBackground(false);
    auto slider = std::make_shared<NSSlider>(NSMakeRect(62, 2, 90, 18));
    // Continuous sliders send their action during the drag, not just when the mouse is released,
    // so sliderAction runs many times per gesture.
    slider->setContinuous(true);
    title->setTextColor(NSColor::colorWithCalibratedWhite(0.8, 1.0));
    auto value = std::make_shared<NSTextField>(NSMakeRect(154, 2, 34, 18));
    value->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.1, 1.0));
    value->setDrawsBackground(true);
    for (const NSView::Ref& v : std::vector<NSView::Ref>{title, slider, value}) container->addSubview(v);
    ctx.connectAction(slider.get(), "sliderAction:");
    ctx.connectOutlet("containerView", container);
    ctx.connectOutlet("titleField", title);
    ctx.connectOutlet("slider", slider);
    ctx.connectOutlet("valueField", value);
    ctx.addTopLevelObject(container);
    return true;
});
}  // namespace

ComQuenlarFxDBXParamSlider::ComQuenlarFxDBXParamSlider(NSRect frame) : ComQuenlarFxDBXParamControl(frame) {
    // Must match the action name that the nib builder connects to the slider.
    setActionHandler("sliderAction:", [this](NSObject*) { sliderAction(); });
}

std::shared_ptr<ComQuenlarFxDBXParamSlider> ComQuenlarFxDBXParamSlider::sliderWithFrame(NSRect frame) {
    auto s = std::make_shared<ComQuenlarFxDBXParamSlider>(frame);
    s->awakeFromNib();
    return s;
}

void ComQuenlarFxDBXParamSlider::awakeFromNib() {
    // Loading is skipped if a container is already there. The call to the base class stays outside
    // this block, so the animation control is added even when loading fails, and after the
    // container so that it lies on top.
    if (!container_) {
        if (!NSNib::loadNibNamed("DBXParamSlider", this) || !container_) {
            DXLOG("Couldn't load settings xib");
        } else {
            container_->setFrame(bounds());
            addSubview(container_);
            auto f = std::make_shared<NSNumberFormatter>();
            f->setNumberStyle(NSNumberFormatterDecimalStyle);
            f->setAllowsFloats(true);
            // With two fixed decimals and at least one integer digit, a half is shown as 0.50
            // rather than .5.
            f->setMinimumIntegerDigits(1);
            f->setMinimumFractionDigits(2);
            f->setMaximumFractionDigits(2);
            if (valueField_) valueField_->setFormatter(f);
            // The range is set before the value, because a slider clamps its value to the range in
            // force.
            setMinSliderValue(0);
            setMaxSliderValue(1);
            setDoubleValue(0);
        }
    }
    ComQuenlarFxDBXParamControl::awakeFromNib();
}

bool ComQuenlarFxDBXParamSlider::setOutlet(const std::string& name, const id& object) {
    if (name == "containerView") container_ = std::dynamic_pointer_cast<NSView>(object);
    else if (name == "titleField") titleField_ = dynamic_cast<NSTextField*>(object.get());
    else if (name == "slider") slider_ = dynamic_cast<NSSlider*>(object.get());
    else if (name == "valueField") valueField_ = dynamic_cast<NSTextField*>(object.get());
    else return false;
    return true;
}

void ComQuenlarFxDBXParamSlider::setTitle(const std::string& t) {
    ComQuenlarFxDBXParamControl::setTitle(t);
    // "Size" is shown as "Size:", while an empty title stays empty instead of leaving a lone
    // colon. The field exists after loading, so a title set earlier does not reach it.
    if (titleField_) titleField_->setStringValue(t.empty() ? std::string() : t + ":");
}
void ComQuenlarFxDBXParamSlider::setDoubleValue(double v) {
    // Slider and field are set together and no parameter action is sent, so updates from code are
    // not taken for user edits.
    if (slider_) slider_->setDoubleValue(v);
    if (valueField_) valueField_->setDoubleValue(v);
}
// The slider holds the value; the field just mirrors it.
double ComQuenlarFxDBXParamSlider::doubleValue() const { return slider_ ? slider_->doubleValue() : 0; }
void ComQuenlarFxDBXParamSlider::setMinSliderValue(double v) {
    if (slider_) slider_->setMinValue(v);
}
void ComQuenlarFxDBXParamSlider::setMaxSliderValue(double v) {
    if (slider_) slider_->setMaxValue(v);
}
void ComQuenlarFxDBXParamSlider::setFormatter(const std::shared_ptr<NSFormatter>& f) {
    NSControl::setFormatter(f);
    // Before loading there is no field to receive the formatter, and loading then installs the
    // two-decimal default. Set a custom one after awakeFromNib.
    if (valueField_) valueField_->setFormatter(f);
}

void ComQuenlarFxDBXParamSlider::updateAtTime(CMTime time, const fnd::Dictionary& options) {
    ComQuenlarFxDBXAnimationControlDelegate* d = animationDelegate();
    // A local copy, because animationForKey takes the key by address.
    const std::string key = paramKey();
    DBXAnimationPtr track = d ? d->animationForKey(&key, false) : nullptr;
    DBXUpdateSubviewsAtTime(this, time, options);
    if (track) {
        const fnd::Value v = track->valueAtTime(time);
        // Non-numeric values are ignored, and an unchanged number is not written again. Without a
        // track the slider keeps what it has.
        if (v.isNumber() && v.doubleValue() != doubleValue()) setDoubleValue(v.doubleValue());
    }
    // Orange marks a value that can vary over time, which takes at least two keyframes; with none
    // or one the text is white.
    if (valueField_)
        valueField_->setTextColor(track && track->keyframesCount() >= 2 ? NSColor::orangeColor() : NSColor::whiteColor());
}

void ComQuenlarFxDBXParamSlider::sliderAction() {
    const double value = doubleValue();
    const std::string key = paramKey();
    if (ComQuenlarFxDBXAnimationControlDelegate* d = animationDelegate()) {
        const CMTime now = d->currentTime();
        // On a track that already has keyframes, moving the slider stores a keyframe at the
        // current time. The first keyframe is not created here; that is left to the add button.
        if (d->allowCreateAnimationForKey(key)) {
            DBXAnimationPtr track = d->animationForKey(&key, false);
            if (track && track->keyframesCount() > 0 && track->addKeyframeAtTime(now, fnd::Value(value))) return;
        }
    }
    // Reached when the parameter is not animated or the keyframe was not accepted, so the edit
    // still gets out through the parameter action.
    if (valueField_) valueField_->setDoubleValue(value);
    sendParamAction();
}

// ---- settings view, box, line -----------------------------------------------------------------

void ComQuenlarFxDBXSettingsView::viewWillMoveToWindow(NSWindow* w) {
    // Runs before the move, so window() is still the old window. The notice is posted only on
    // leaving for no window at all; a direct move to another window posts nothing.
    if (!w && window()) {
        fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXSettingsViewOffDutyNotification, this);
        wasInWindow_ = false;
    }
}
void ComQuenlarFxDBXSettingsView::viewDidMoveToWindow() {
    // The flag pairs the notices: after one "on duty" post, another needs the view to have left
    // its window in between.
    if (window() && !wasInWindow_) {
        wasInWindow_ = true;
        fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXSettingsViewOnDutyNotification, this);
    }
}

void ComQuenlarFxDBXUIBoxView::drawRect(const NSRect&) {
    const NSRect b = integral(bounds());
    ComQuenlarFxDBXUtils::panelBoundsLineColor()->setStroke();
    // The half-point inset centres a 1-point stroke inside the edge pixels. For a width of 100 the
    // path runs from 0.5 to 99.5 and the line fills 0 to 1 and 99 to 100.
    NSBezierPath::strokeRect(NSMakeRect(b.origin.x + 0.5, b.origin.y + 0.5, b.size.width - 1, b.size.height - 1));
}

void ComQuenlarFxDBXLine::drawRect(const NSRect& dirty) {
    const NSRect b = bounds();
    NSColor::grayColor()->setStroke();
    // The longer side gives the direction; a square view gets a horizontal line.
    if (b.size.width < b.size.height) {
        // Puts the line on the middle of a pixel column to keep it sharp: a width of 5 gives 2.5,
        // covering 2 to 3. The position comes from the bounds and the length from the dirty area,
        // so partial redraws join up.
        const double x = std::floor(b.size.width / 2 + b.origin.x) + 0.5;
        NSBezierPath::strokeLineFromPoint({x, dirty.origin.y}, {x, dirty.origin.y + dirty.size.height});
    } else {
        const double y = std::floor(b.size.height / 2 + b.origin.y) + 0.5;
        NSBezierPath::strokeLineFromPoint({dirty.origin.x, y}, {dirty.origin.x + dirty.size.width, y});
    }
}

// ---- colour well, colour picker, menu button --------------------------------------------------

void ComQuenlarFxDBXColorWell::setActive(bool on) {
    if (on)
        activate(true);
    else
        deactivate();
    // The colour panel is shared by the whole application, so its level is raised while this well
    // is active and lowered again afterwards.
    NSColorPanel::sharedColorPanel()->setLevel(on ? NSWindowLevel(8) : NSWindowLevel(3));
}

void ComQuenlarFxDBXColorWell::mouseDown(NSEvent& e) {
    // The base class decides whether a click toggles the well. Comparing the state before and
    // after means the panel's level is changed only on a real switch.
    const bool was = isActive();
    NSColorWell::mouseDown(e);
    if (isActive() != was) NSColorPanel::sharedColorPanel()->setLevel(isActive() ? NSWindowLevel(8) : NSWindowLevel(3));
}

std::shared_ptr<NSCursor> ComQuenlarFxDBXColorPicker::colorPickerCursor() {
    // Created once, and a failed image lookup is remembered too, so callers must be ready for
    // null.
    static const std::shared_ptr<NSCursor> cursor = []() -> std::shared_ptr<NSCursor> {
        NSImage::Ref img = ComQuenlarFxDBXUtils::bundleImage("DBX_Cursor_EyeDropper", "png");
        return img ? std::make_shared<NSCursor>(img, NSPoint{5, 26}) : nullptr;
    }();
    return cursor;
}

void ComQuenlarFxDBXMenuButton::mouseDown(NSEvent& e) {
    if (!isEnabled()) return;
    std::shared_ptr<NSMenu> menu = delegate_ ? delegate_->menuForEvent(&e, *this) : nullptr;
    // Popping up the menu blocks until it closes, so the button stays highlighted for as long as
    // the menu is open. The base mouseDown is not called, so no ordinary click action follows.
    highlight(true);
    if (menu) NSMenu::popUpContextMenu(menu, e, this);
    highlight(false);
}

bool ComQuenlarFxDBXMenuButton::performKeyEquivalent(NSEvent& e) {
    std::shared_ptr<NSMenu> menu = delegate_ ? delegate_->menuForEvent(&e, *this) : nullptr;
    // The key is tried on a menu fetched for this event. Returning false lets the event go on to
    // other views.
    if (!menu || !menu->performKeyEquivalent(e)) return false;
    highlight(true);
    // The delayed block holds a weak reference, so it does nothing if the button is gone by then.
    // shared_from_this requires that the button is owned by a shared_ptr.
    std::weak_ptr<NSView> self = std::static_pointer_cast<NSView>(shared_from_this());
    // Shows the highlight for 0.2 seconds as feedback, since no menu opens for a key press.
    fnd::performAfterDelay(this, "unhighlight", [self] {
        if (auto v = self.lock()) static_cast<ComQuenlarFxDBXMenuButton*>(v.get())->highlight(false);
    }, 0.2);
    return true;
}

void ComQuenlarFxDBXMenuButton::drawRect(const NSRect& dirty) {
    NSButton::drawRect(dirty);
    const NSRect r = bounds();
    // The cell draws inside a rectangle inset from the bounds; the arrow sits 1 point right of it.
    const double m = r.origin.x + r.size.width - 8 + 1, b = isFlipped() ? r.origin.y + r.size.height : r.origin.y;
    // Flipped: the triangle points down towards larger y; unflipped the same shape mirrored.
    const double s = isFlipped() ? 1 : -1;
    // Drawn after the base class so that it lies on top. In a flipped button 40 wide and 20 high,
    // m is 33 and the base runs from 30 to 36 at y 12, with the tip at 15.75. Unflipped, the base
    // is at y 8 and the tip at 4.25, so it points down as well.
    NSBezierPath::Ref tri = NSBezierPath::bezierPath();
    tri->moveToPoint({m - 3, b - s * 8});
    tri->lineToPoint({m + 3, b - s * 8});
    tri->lineToPoint({m, b - s * 4.25});
    tri->closePath();
    NSColor::colorWithCalibratedWhite(1.0, isEnabled() ? 1.0 : 0.4)->setFill();
    tri->fill();
}

// ---- main window ------------------------------------------------------------------------------

void ComQuenlarFxDBXMainWindow::sendEvent(NSEvent& e) {
    if (e.type() == NSEventTypeFlagsChanged) {
        // Observers get the event as the notification's object, and the event still goes through
        // the normal dispatch below.
        fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXKeyModifiersChangedNotification, &e);
    } else if (e.type() == NSEventTypeKeyDown && (e.keyCode() == 123 || e.keyCode() == 124)) {
        // For these two keys the content view has first refusal, ahead of the focused control. If
        // there is no content view or it declines, dispatch goes on as usual.
        if (NSView* content = contentView(); content && content->performKeyEquivalent(e)) return;
    }
    NSPanel::sendEvent(e);
}

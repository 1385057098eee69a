// Settings forms, their interface files and the bindings that connect them to nodes.
#include "paint/DBXSettings.h"

#include <cmath>
#include <mutex>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/undo.h"
#include "misc/Log.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXOutlineItem.h"
#include "paint/DBXUtils.h"

namespace {
// Layout measures used by build(), which adds another 2 units below each row.
constexpr double kRowHeight = 24, kMargin = 6, kTitleWidth = 104, kFieldWidth = 56;

// Created on first use, so a form defined at namespace scope in another source file can register
// before this file's own globals are set up. The map holds plain pointers and does not own the
// forms.
std::map<std::string, const ComQuenlarFxDBXSettingsForm*>& forms() {
    static std::map<std::string, const ComQuenlarFxDBXSettingsForm*> all;
    return all;
}
std::mutex& formsMutex() {
    static std::mutex m;
    return m;
}

// build() calls this once to add up the height and again to place the rows, so both passes must
// get the same answer. Three kinds bring their own height and the rest share the standard one.
double rowHeight(const DBXSettingRow& row) {
    switch (row.kind) {
        case DBXSettingRow::Container:
        case DBXSettingRow::BrushPreview:
        case DBXSettingRow::ColorChangePreview: return row.height;
        default: return kRowHeight;
    }
}

std::shared_ptr<NSTextField> titleLabel(const std::string& title, double y) {
    auto label = NSTextField::labelWithString(title.empty() ? std::string() : title + ":");
    label->setFrame(NSMakeRect(kMargin, y + 3, kTitleWidth, 18));
    label->setTextColor(NSColor::colorWithCalibratedWhite(0.8, 1.0));
    return label;
}

// Shows its decimals but takes only whole numbers typed in.
class WholeTypedFormatter : public NSNumberFormatter {
public:
    // The base class parses first and its refusals stand. After that a number with a fraction is
    // turned down, so 12 passes and 12.5 does not.
    bool getObjectValue(fnd::Value* out, const std::string& s, std::string* error) const override {
        if (!NSNumberFormatter::getObjectValue(out, s, error)) return false;
        if (out->isNumber() && out->doubleValue() != std::floor(out->doubleValue())) {
            if (error) *error = "Whole numbers only";
            return false;
        }
        return true;
    }
};

// The read-out's formatter: the row's range (in read-out units), its decimals, whole numbers typed.
std::shared_ptr<NSNumberFormatter> readoutFormatter(const DBXSettingRow& row) {
    // The special formatter is needed only when decimals are shown but may not be typed: with two
    // decimals the field shows 3.00 yet refuses 3.5. With no decimals, switching off floats below
    // is enough.
    std::shared_ptr<NSNumberFormatter> f =
        row.wholeTyped && row.decimals > 0 ? std::make_shared<WholeTypedFormatter>() : std::make_shared<NSNumberFormatter>();
    if (row.percent) {
        f->setNumberStyle(NSNumberFormatterPercentStyle);
        f->setMaximumFractionDigits(0);
    } else {
        f->setNumberStyle(NSNumberFormatterDecimalStyle);
        f->setMinimumFractionDigits(row.decimals);
        f->setMaximumFractionDigits(row.decimals);
    }
    f->setMinimumIntegerDigits(1);
    f->setAllowsFloats(!row.wholeTyped || row.decimals > 0);
    // The formatter checks what is typed, so the limits must be in read-out units. A stored range
    // of 0 to 1 becomes 0 to 100 under Times100, and -1 to 2 becomes 0.1 to 100 under Pow10.
    double lo = row.min, hi = row.max;
    if (row.show == DBXSettingRow::Times100) lo *= 100, hi *= 100;
    if (row.show == DBXSettingRow::Pow10) lo = std::pow(10.0, lo), hi = std::pow(10.0, hi);
    f->setMinimum(lo);
    f->setMaximum(hi);
    return f;
}

// Converts a stored number to the one displayed: 0.25 reads 25 under Times100, and 2 reads 100
// under Pow10. valueOfReadout() is the inverse, and the two must change together.
double readoutOf(const DBXSettingRow& row, double v) {
    if (row.show == DBXSettingRow::Times100) return v * 100;
    if (row.show == DBXSettingRow::Pow10) return std::pow(10.0, v);
    return v;
}
double valueOfReadout(const DBXSettingRow& row, double r) {
    if (row.show == DBXSettingRow::Times100) return r / 100;
    // A logarithm exists only above zero, so zero or a negative entry falls back to the row's
    // minimum.
    if (row.show == DBXSettingRow::Pow10) return r > 0 ? std::log10(r) : row.min;
    return r;
}

// The number a row shows for a stored value: a point shows one negated component.
std::optional<double> shownNumber(const DBXSettingRow& row, const fnd::Value& value) {
    // For a stored point (-30, 12), NegX shows 30 and NegY shows -12. Anything but an array of at
    // least two entries gives no number, and show() then leaves the controls as they are.
    if (row.show == DBXSettingRow::NegX || row.show == DBXSettingRow::NegY) {
        if (!value.isArray() || value.count() < 2) return std::nullopt;
        return -value.at(row.show == DBXSettingRow::NegX ? 0 : 1).doubleValue();
    }
    if (!value.isNumber()) return std::nullopt;
    return value.doubleValue();
}
}  // namespace

// ---- forms --------------------------------------------------------------------------------------

ComQuenlarFxDBXSettingsForm::ComQuenlarFxDBXSettingsForm(std::string nibName, std::vector<DBXSettingRow> rows, double width)
    : nibName_(std::move(nibName)), rows_(std::move(rows)), width_(width) {
    {
        // The lock covers only the map and is released before the builder is registered. A later
        // form with the same name takes the place of the earlier one.
        std::lock_guard lock(formsMutex());
        forms()[nibName_] = this;
    }
    // The builder captures this, so the form must stay alive and at the same address as long as
    // its interface can be loaded.
    NSNib::registerBuilder(nibName_, [this](NSNibLoadContext& ctx) { return build(ctx); });
}

const ComQuenlarFxDBXSettingsForm* ComQuenlarFxDBXSettingsForm::formNamed(const std::string& nibName) {
    std::lock_guard lock(formsMutex());
    auto it = forms().find(nibName);
    return it == forms().end() ? nullptr : it->second;
}

// Lays out the rows in code: one pass sums the heights, and a second places rows from the top
// down, because y grows upwards. Two standard rows give a height of 12 + 2 * 26 = 64; y starts at
// 58 and the rows land at 32 and 6.
bool ComQuenlarFxDBXSettingsForm::build(NSNibLoadContext& ctx) const {
    double height = 2 * kMargin;
    for (const DBXSettingRow& row : rows_) height += rowHeight(row) + 2;
    auto view = std::make_shared<ComQuenlarFxDBXSettingsView>(NSMakeRect(0, 0, width_, height));
    double y = height - kMargin;
    // Controls start at 6 + 104 + 4 = 114. In a form 300 wide the number field starts at 238,
    // which leaves the slider 238 - 114 - 6 = 118 units.
    const double controlX = kMargin + kTitleWidth + 4;
    const double fieldX = width_ - kMargin - kFieldWidth;
    for (const DBXSettingRow& row : rows_) {
        y -= rowHeight(row) + 2;
        // load() registers its handlers under this same name, and show() and read() look controls
        // up by the outlet name plus the suffixes used below. A change to either pattern must be
        // made in both places.
        const SEL action = row.outlet + "Action:";
        switch (row.kind) {
            // Slider and field send the same action, and read() tells them apart by the sender.
            // The slider works in stored units, while the field works in read-out units.
            case DBXSettingRow::Number: {
                view->addSubview(titleLabel(row.title, y));
                auto slider = std::make_shared<NSSlider>(NSMakeRect(controlX, y + 3, fieldX - controlX - 6, 18));
                slider->setMinValue(row.min);
                slider->setMaxValue(row.max);
                slider->setContinuous(true);
                auto field = std::make_shared<NSTextField>(NSMakeRect(fieldX, y + 3, kFieldWidth, 18));
                field->setFormatter(readoutFormatter(row));
                field->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.85, 1.0));
                field->setDrawsBackground(true);
                view->addSubview(slider);
                view->addSubview(field);
                ctx.connectAction(slider.get(), action);
                ctx.connectAction(field.get(), action);
                ctx.connectOutlet(row.outlet + "Slider", slider);
                ctx.connectOutlet(row.outlet + "Field", field);
                break;
            }
            case DBXSettingRow::Param: {
                auto param = ComQuenlarFxDBXParamSlider::sliderWithFrame(NSMakeRect(kMargin, y + 1, width_ - 2 * kMargin, 22));
                param->setParamKey(row.key);
                param->setTitle(row.title);
                param->setMinSliderValue(row.min);
                param->setMaxSliderValue(row.max);
                param->setFormatter(readoutFormatter(row));
                // The callback runs long after this call, so it captures the owner's pointer and a
                // copy of the action name instead of the loading context. The owner must therefore
                // outlive the control.
                NSObject* owner = ctx.owner();
                param->setParamAction([owner, action](ComQuenlarFxDBXParamControl& c) {
                    if (owner) owner->tryToPerform(action, &c);
                });
                view->addSubview(param);
                ctx.connectOutlet(row.outlet + "Param", param);
                break;
            }
            case DBXSettingRow::PopUp: {
                view->addSubview(titleLabel(row.title, y));
                auto popUp = std::make_shared<NSPopUpButton>(NSMakeRect(controlX, y + 1, width_ - controlX - kMargin, 22));
                // The tag carries the stored value. Reading and showing go by tag, so items can be
                // reordered or renamed without changing what is saved.
                for (const auto& [title, tag] : row.items) {
                    popUp->addItemWithTitle(title);
                    popUp->lastItem()->setTag(tag);
                }
                view->addSubview(popUp);
                ctx.connectAction(popUp.get(), action);
                ctx.connectOutlet(row.outlet + "PopUp", popUp);
                break;
            }
            case DBXSettingRow::Check: {
                auto box = NSButton::checkboxWithTitle(row.title, nullptr, "");
                box->setFrame(NSMakeRect(controlX, y + 2, width_ - controlX - kMargin, 20));
                view->addSubview(box);
                ctx.connectAction(box.get(), action);
                ctx.connectOutlet(row.outlet + "CheckBox", box);
                break;
            }
            // The Pick button stays down until pressed again and sends a separate action, so
            // pressing it does not go through the row's perform().
            case DBXSettingRow::Color: {
                view->addSubview(titleLabel(row.title, y));
                auto well = std::make_shared<ComQuenlarFxDBXColorWell>(NSMakeRect(controlX, y + 2, 44, 20));
                auto picker = std::make_shared<NSButton>(NSMakeRect(controlX + 52, y + 2, 60, 20));
                picker->setTitle("Pick");
                picker->setButtonType(NSButtonTypePushOnPushOff);
                view->addSubview(well);
                view->addSubview(picker);
                ctx.connectAction(well.get(), action);
                ctx.connectAction(picker.get(), row.outlet + "PickAction:");
                ctx.connectOutlet(row.outlet + "Well", well);
                ctx.connectOutlet(row.outlet + "PickButton", picker);
                break;
            }
            // An empty view across the full width, reachable through its outlet so that other code
            // can fill it.
            case DBXSettingRow::Container: {
                auto box = std::make_shared<NSView>(NSMakeRect(0, y, width_, row.height));
                view->addSubview(box);
                ctx.connectOutlet(row.outlet + "Container", box);
                break;
            }
            case DBXSettingRow::BrushPreview: {
                auto preview = std::make_shared<ComQuenlarFxDBXBrushPreview>(NSMakeRect(kMargin, y, width_ - 2 * kMargin, row.height));
                // This view is made in code and not unpacked from an interface file, so its
                // wake-up call is made by hand.
                preview->awakeFromNib();
                view->addSubview(preview);
                ctx.connectOutlet(row.outlet + "Preview", preview);
                break;
            }
            case DBXSettingRow::ColorChangePreview: {
                // Lines the label up with the top of a tall swatch: at a row height of 60 it sits
                // 36 units above the row's bottom.
                view->addSubview(titleLabel(row.title, y + row.height - kRowHeight));
                auto swatch = std::make_shared<ComQuenlarFxDBXColorChangePreview>(
                    NSMakeRect(controlX, y, width_ - controlX - kMargin, row.height));
                swatch->setEnabled(true);
                view->addSubview(swatch);
                ctx.connectOutlet(row.outlet + "Preview", swatch);
                break;
            }
        }
    }
    // Rows keep to the top when a panel gives the view another height.
    for (const NSView::Ref& v : view->subviews()) v->setAutoresizingMask(NSViewMinYMargin);
    // setOutlet() watches for this name to fill view_. Without it load() would report failure even
    // though the controls had been built.
    ctx.connectOutlet("compoundSettingsView", view);
    ctx.addTopLevelObject(view);
    return true;
}

// ---- bindings -----------------------------------------------------------------------------------

ComQuenlarFxDBXSettingsBinding::ComQuenlarFxDBXSettingsBinding(ComQuenlarFxDBXNode& node) : node_(node) {}

// Clears the previews' delegate before letting go of the views, so a preview still held elsewhere
// does not keep a pointer to this binding.
ComQuenlarFxDBXSettingsBinding::~ComQuenlarFxDBXSettingsBinding() {
    for (auto& [name, object] : outlets_)
        if (auto* p = dynamic_cast<ComQuenlarFxDBXBrushPreview*>(object.get())) p->setBrushManagerDelegate(nullptr);
    NSNib::releaseTopLevelObjectsForOwner(this);
}

// Order matters here: the handlers are registered first, loading then fills the outlets through
// setOutlet(), and only after that can the param controls be found and given their node. A second
// call after success does nothing.
bool ComQuenlarFxDBXSettingsBinding::load(const std::string& nibName) {
    if (view_) return true;
    form_ = ComQuenlarFxDBXSettingsForm::formNamed(nibName);
    if (form_) {
        // Each handler keeps a reference to its row, so the form and its list of rows must stay in
        // place for the life of the binding.
        for (const DBXSettingRow& row : form_->rows())
            setActionHandler(row.outlet + "Action:", [this, &row](NSObject* sender) { perform(row, sender); });
    }
    // An unknown form name does not stop the load by itself, but show() and showAll() then have
    // nothing to work from. Success also requires that a main view was connected.
    if (!NSNib::loadNibNamed(nibName, this) || !view_) return false;
    for (auto& [name, object] : outlets_)
        if (auto* p = dynamic_cast<ComQuenlarFxDBXParamControl*>(object.get())) p->setParamTarget(&node_);
    return true;
}

// A later object with the same name replaces the earlier one. view_ becomes null if the object
// under the main view's name is of another type.
bool ComQuenlarFxDBXSettingsBinding::setOutlet(const std::string& name, const id& object) {
    if (name == "compoundSettingsView") view_ = std::dynamic_pointer_cast<ComQuenlarFxDBXSettingsView>(object);
    outlets_[name] = object;
    return true;
}

NSObject* ComQuenlarFxDBXSettingsBinding::outlet(const std::string& name) const {
    auto it = outlets_.find(name);
    return it == outlets_.end() ? nullptr : it->second.get();
}

// Carries a node's value to the controls and never writes to the node. The loop goes on after a
// match because several rows may share a key, such as two rows that show the two parts of one
// point.
void ComQuenlarFxDBXSettingsBinding::show(const std::string& key, const fnd::Value& value) {
    if (!form_) return;
    for (const DBXSettingRow& row : form_->rows()) {
        if (row.key.empty() || row.key != key) continue;
        switch (row.kind) {
            case DBXSettingRow::Number: {
                // The slider takes the stored number and the field the converted one: under Pow10
                // a value of 2 puts the slider at 2 and the field at 100. A value of the wrong
                // kind changes neither.
                const std::optional<double> v = shownNumber(row, value);
                if (!v) break;
                if (auto* s = outletAs<NSSlider>(row.outlet + "Slider")) s->setDoubleValue(*v);
                if (auto* f = outletAs<NSTextField>(row.outlet + "Field")) f->setDoubleValue(readoutOf(row, *v));
                break;
            }
            case DBXSettingRow::Param:
                if (auto* p = outletAs<ComQuenlarFxDBXParamSlider>(row.outlet + "Param"))
                    if (const std::optional<double> v = shownNumber(row, value)) p->setDoubleValue(*v);
                break;
            case DBXSettingRow::PopUp:
                if (auto* p = outletAs<NSPopUpButton>(row.outlet + "PopUp"))
                    if (value.isNumber()) p->selectItemWithTag(NSInteger(value.integerValue()));
                break;
            case DBXSettingRow::Check:
                if (auto* b = outletAs<NSButton>(row.outlet + "CheckBox"))
                    b->setState(value.boolValue() ? NSControlStateValueOn : NSControlStateValueOff);
                break;
            case DBXSettingRow::Color:
                if (auto* w = outletAs<NSColorWell>(row.outlet + "Well"))
                    if (NSColor::Ref c = value.objectAs<NSColor>()) w->setColor(c);
                break;
            default: break;
        }
    }
}

void ComQuenlarFxDBXSettingsBinding::showAll() {
    if (!form_) return;
    for (const DBXSettingRow& row : form_->rows())
        if (!row.key.empty()) show(row.key, node_.valueForKey(row.key));
}

// Fetches the new value from the control, in stored units. A null result means the control is
// missing or has nothing selected, and perform() then leaves the node alone.
fnd::Value ComQuenlarFxDBXSettingsBinding::read(const DBXSettingRow& row, NSObject* sender) const {
    switch (row.kind) {
        case DBXSettingRow::Number: {
            auto* field = outletAs<NSTextField>(row.outlet + "Field");
            // Only the field needs converting back: 25 typed under Times100 is returned as 0.25.
            // Any other sender is answered from the slider, which already holds stored units.
            if (field && sender == field) return valueOfReadout(row, field->doubleValue());
            auto* slider = outletAs<NSSlider>(row.outlet + "Slider");
            return slider ? fnd::Value(slider->doubleValue()) : fnd::Value();
        }
        case DBXSettingRow::Param: {
            auto* p = outletAs<ComQuenlarFxDBXParamSlider>(row.outlet + "Param");
            return p ? fnd::Value(p->doubleValue()) : fnd::Value();
        }
        case DBXSettingRow::PopUp: {
            auto* p = outletAs<NSPopUpButton>(row.outlet + "PopUp");
            return p && p->selectedItem() ? fnd::Value(std::int64_t(p->selectedTag())) : fnd::Value();
        }
        case DBXSettingRow::Check: {
            auto* b = outletAs<NSButton>(row.outlet + "CheckBox");
            return b ? fnd::Value(b->state() == NSControlStateValueOn) : fnd::Value();
        }
        case DBXSettingRow::Color: {
            auto* w = outletAs<NSColorWell>(row.outlet + "Well");
            return w && w->color() ? fnd::Value(std::static_pointer_cast<fnd::Object>(w->color())) : fnd::Value();
        }
        default: return {};
    }
}

// Takes a user's change from control to node. It first brings slider and field into agreement,
// then either hands the value to the row's own apply function or stores it under the row's key.
void ComQuenlarFxDBXSettingsBinding::perform(const DBXSettingRow& row, NSObject* sender) {
    fnd::Value v = read(row, sender);
    if (v.isNull()) return;
    // A typed read-out is shown again in the slider (and a slider's value in the read-out).
    if (row.kind == DBXSettingRow::Number && v.isNumber()) {
        if (auto* s = outletAs<NSSlider>(row.outlet + "Slider")) s->setDoubleValue(v.doubleValue());
        if (auto* f = outletAs<NSTextField>(row.outlet + "Field")) f->setDoubleValue(readoutOf(row, v.doubleValue()));
    }
    // An apply function takes over completely, including the naming of the undo step. A NegX or
    // NegY row needs one, because read() gives the single number shown and not the point it came
    // from.
    if (row.apply) {
        row.apply(node_, v);
        return;
    }
    node_.setValueForKey(v, row.key);
    if (fnd::UndoManager* u = node_.undoManager(); u && !row.undoName.empty()) u->setActionName(row.undoName);
}

// ---- colour-change swatch -----------------------------------------------------------------------

void ComQuenlarFxDBXColorChangePreview::mouseDown(NSEvent&) {
    // A click is passed on only when the swatch is enabled and has both a target and an action;
    // otherwise nothing happens.
    if (enabled_ && target_ && !action_.empty()) target_->tryToPerform(action_, this);
}

// Paints in layers, so the order counts: a black ground that remains as a 2 unit frame, the old
// colour on the left, the new one on the right, then the highlight and the dimming. A missing
// colour leaves its half black.
void ComQuenlarFxDBXColorChangePreview::drawRect(const NSRect&) {
    const NSRect b = bounds();
    NSColor::blackColor()->setFill();
    NSRectFill(b);
    const NSRect inner = NSInsetRect(b, 2, 2);
    const NSRect left = NSMakeRect(inner.origin.x, inner.origin.y, inner.size.width / 2, inner.size.height);
    const NSRect right = NSMakeRect(inner.origin.x + inner.size.width / 2, inner.origin.y, inner.size.width / 2, inner.size.height);
    if (source_) {
        source_->setFill();
        NSRectFill(left);
    }
    if (dest_) {
        dest_->setFill();
        NSRectFill(right);
    }
    if (highlighted_) {
        NSColor::whiteColor()->setStroke();
        // Inset by half a unit so that a line one unit wide falls wholly inside the bounds.
        NSBezierPath::strokeRect(NSInsetRect(b, 0.5, 0.5));
    }
    // Comes last so that the half-transparent black dims the colours and the highlight alike.
    if (!enabled_) {
        NSColor::colorWithCalibratedWhite(0, 0.5)->setFill();
        NSRectFill(b);
    }
}

// ---- nodes --------------------------------------------------------------------------------------

ComQuenlarFxDBXSettingsBinding* ComQuenlarFxDBXNode::loadSettings(const std::string& nibName, const char* failureMessage) {
    // Loads at most once successfully. settings_ is assigned only after load() succeeds, so a
    // failed attempt leaves no half-built binding behind and the next call tries again.
    if (settings_) return settings_.get();
    if (nibName.empty()) return nullptr;
    auto binding = std::make_shared<ComQuenlarFxDBXSettingsBinding>(*this);
    if (!binding->load(nibName)) {
        DBX_LOG(failureMessage);
        return nullptr;
    }
    settings_ = binding;
    NSView* view = binding->view().get();
    view->setAppearance(ComQuenlarFxDBXUtils::appearance());
    for (const NSView::Ref& v : view->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    return settings_.get();
}

void ComQuenlarFxDBXNode::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    // Before the form is loaded there is nothing to update; loadUI() catches up later through
    // showAll().
    if (settings_) settings_->show(keyPath, value);
}

// ---- outline items ------------------------------------------------------------------------------

namespace {
// Looks only at direct children and returns the first of the wanted type. A null view is accepted,
// so callers can pass a cell that has not been set yet.
template <class T>
T* firstSubview(NSView* v) {
    if (!v) return nullptr;
    for (const NSView::Ref& s : v->subviews())
        if (auto* t = dynamic_cast<T*>(s.get())) return t;
    return nullptr;
}
}  // namespace

// Builds the settings view once and ties it to this item. settingsDidLoad() runs before showAll(),
// so whatever it sets up is in place when the values arrive.
void ComQuenlarFxDBXOutlineItem::loadUI() {
    if (settingsBinding()) return;
    ComQuenlarFxDBXSettingsBinding* binding = loadSettings(settingsNibName(), "Couldn't load settings xib");
    if (!binding) return;
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // Passed as the sender to listen for, so that only this item's own view switches onDuty_. The
    // observers capture this and must not outlive the item.
    const void* view = binding->view().get();
    nc.addObserver(this, [this](const fnd::Notification&) {
        // Time-dependent controls are not kept up to date while the view is off duty, so they are
        // refreshed as soon as it comes back.
        onDuty_ = true;
        updateSettingsAtCurrentTime();
    }, kDBXSettingsViewOnDutyNotification, view);
    nc.addObserver(this, [this](const fnd::Notification&) { onDuty_ = false; }, kDBXSettingsViewOffDutyNotification, view);
    settingsDidLoad(*binding);
    binding->showAll();
}

// Loads the form on demand; the result is null if it could not be loaded.
NSView* ComQuenlarFxDBXOutlineItem::compoundSettingsView() {
    loadUI();
    return settingsBinding() ? settingsBinding()->view().get() : nullptr;
}

void ComQuenlarFxDBXOutlineItem::willPresentSettingsView() {
    if (NSView* v = compoundSettingsView()) {
        ComQuenlarFxDBXNodeOwner* o = owner();
        // The controls are live only when both the item and its owner are enabled. An item without
        // an owner counts as having an enabled one.
        DBXSetEnabled(v, isEnabled() && (!o || o->isOverallEnabled()));
    }
}

void ComQuenlarFxDBXOutlineItem::updateSettingsAtCurrentTime() {
    if (settingsBinding()) DBXUpdateAtTime(settingsBinding()->view().get(), currentTime(), {});
}

// The base class updates the form first, then the outline cells follow. The mix read-out is
// refreshed for "animations" too, because its colour depends on the number of keyframes.
void ComQuenlarFxDBXOutlineItem::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxDBXNode::updateUIWithValue(value, keyPath);
    if (keyPath == "enabled") refreshEnabledLook(value.boolValue());
    if (keyPath == "title")
        if (auto* f = firstSubview<NSTextField>(titleCell_.get())) f->setStringValue(value.stringValue());
    if (keyPath == "mix" || keyPath == "animations") refreshMix();
    if (onDuty_) updateSettingsAtCurrentTime();
}

void ComQuenlarFxDBXOutlineItem::playerTimeChanged(CMTime time) {
    const std::string mix = "mix";
    // Without an enabled track that has keyframes the mix does not vary with time, so the cell is
    // left alone on each tick of the player.
    if (DBXAnimationPtr t = animationForKey(&mix, false); t && t->isEnabled() && t->keyframesCount() > 0) refreshMix();
    if (onDuty_ && settingsBinding()) DBXUpdateAtTime(settingsBinding()->view().get(), time, {});
}

// ---- outline-row cells --------------------------------------------------------------------------


NSObject* ComQuenlarFxDBXOutlineItem::cellTarget() {
    // One helper object serves the title, mix and enable cells and is created on first use. The
    // action names must match those the cell setters pass to setAction(), and a sender of an
    // unexpected type is ignored.
    if (!cellTarget_) {
        cellTarget_ = std::make_shared<NSObject>();
        cellTarget_->setActionHandler("outlineTitleAction:", [this](NSObject* s) {
            if (auto* f = dynamic_cast<NSTextField*>(s)) outlineTitleAction(*f);
        });
        cellTarget_->setActionHandler("outlineMixAction:", [this](NSObject* s) {
            if (auto* c = dynamic_cast<NSControl*>(s)) outlineMixAction(c->doubleValue());
        });
        cellTarget_->setActionHandler("outlineEnableAction:", [this](NSObject* s) {
            if (auto* b = dynamic_cast<NSButton*>(s)) outlineEnableAction(b->state() == NSControlStateValueOn);
        });
    }
    return cellTarget_.get();
}

std::shared_ptr<ComQuenlarFxDBXOutlineTableRowView> ComQuenlarFxDBXOutlineItem::outlineTableRowView() {
    if (!rowView_) rowView_ = std::make_shared<ComQuenlarFxDBXOutlineTableRowView>(NSMakeRect(0, 0, 100, 100));
    return rowView_;
}

// Passing null detaches the cell. Otherwise the text field is filled and wired up before its
// colour and editability are set from the enabled state.
void ComQuenlarFxDBXOutlineItem::setOutlineTitleCellView(NSView::Ref cell) {
    titleCell_ = std::move(cell);
    if (!titleCell_) return;
    titleCell_->setAppearance(ComQuenlarFxDBXUtils::appearance());
    if (auto* f = firstSubview<NSTextField>(titleCell_.get())) {
        f->setStringValue(title());
        f->setTarget(cellTarget());
        f->setAction("outlineTitleAction:");
    }
    refreshEnabledLook(isEnabled());
}

void ComQuenlarFxDBXOutlineItem::setOutlineMixCellView(NSView::Ref cell) {
    mixCell_ = std::move(cell);
    auto* popUp = firstSubview<NSPopUpButton>(mixCell_.get());
    if (!popUp) return;
    popUp->removeAllItems();
    // The single item serves as the pop-up's visible label, which refreshMix() writes, and as the
    // holder of the slider that opens with the menu.
    popUp->addItemWithTitle("");
    auto slider = std::make_shared<NSSlider>(NSMakeRect(0, 0, 140, 20));
    // refreshMix() finds the slider by this tag, whether it is the item's view itself or sits
    // inside the box below.
    slider->setTag(1);
    slider->setMinValue(0);
    slider->setMaxValue(1);
    slider->setDoubleValue(mixAtTime(currentTime()));
    slider->setTarget(cellTarget());
    slider->setAction("outlineMixAction:");
    NSView::Ref view = slider;
    if (allowCreateAnimationForKey("mix")) {
        auto keys = std::make_shared<ComQuenlarFxDBXAnimationControl>();
        keys->load();
        keys->setKey("mix");
        keys->setDelegate(this);
        const NSSize k = keys->frame().size;
        // Room for the slider (140), a gap of 4 and the keyframe control, which therefore starts
        // at x = 144. The height is at least that of the slider.
        auto box = std::make_shared<NSView>(NSMakeRect(0, 0, 140 + 4 + k.width, std::max(20.0, k.height)));
        box->addSubview(slider);
        keys->setFrameOrigin({144, 0});
        box->addSubview(keys);
        keys->updateAtTime(currentTime(), {});
        view = box;
    }
    popUp->itemAtIndex(0)->setView(view);
    // Must follow setView(), so that the slider as well as the label gets the current mix.
    refreshMix();
}

void ComQuenlarFxDBXOutlineItem::setOutlineEnabledCellView(NSView::Ref cell) {
    enabledCell_ = std::move(cell);
    if (!enabledCell_) return;
    enabledCell_->setAppearance(ComQuenlarFxDBXUtils::appearance());
    if (auto* b = firstSubview<NSButton>(enabledCell_.get())) {
        b->setAppearance(ComQuenlarFxDBXUtils::appearance());
        b->setTarget(cellTarget());
        b->setAction("outlineEnableAction:");
    }
    refreshEnabledLook(isEnabled());
}

void ComQuenlarFxDBXOutlineItem::outlineTitleAction(NSTextField& field) {
    // An edit to a title that may not be changed is dropped without touching the node.
    if (!isTitleEditable()) return;
    setValueForKey(fnd::Value(field.stringValue()), "title");
    if (fnd::UndoManager* u = undoManager()) u->setActionName("change Title");
}

// Once the mix has keyframes, moving the slider sets a keyframe at the current time and leaves the
// plain value alone. Without keyframes, or if the keyframe is not accepted, the plain value is
// stored instead.
void ComQuenlarFxDBXOutlineItem::outlineMixAction(double value) {
    const std::string key = "mix";
    if (allowCreateAnimationForKey(key)) {
        DBXAnimationPtr track = animationForKey(&key, false);
        if (track && track->keyframesCount() > 0 && track->addKeyframeAtTime(currentTime(), fnd::Value(value))) return;
    }
    setValueForKey(fnd::Value(float(value)), key);
    if (fnd::UndoManager* u = undoManager()) u->setActionName("change Blend Level");
}

void ComQuenlarFxDBXOutlineItem::outlineEnableAction(bool on) {
    setValueForKey(fnd::Value(on), "enabled");
    if (fnd::UndoManager* u = undoManager()) u->setActionName((on ? "enable '" : "disable '") + title() + "'");
}

// The new state is passed in as an argument, so updateUIWithValue() can use the value it was just
// given.
void ComQuenlarFxDBXOutlineItem::refreshEnabledLook(bool e) {
    ComQuenlarFxDBXNodeOwner* o = owner();
    const bool overall = !o || o->isOverallEnabled();
    const bool both = e && overall;
    if (auto* f = firstSubview<NSTextField>(titleCell_.get())) {
        f->setTextColor(both ? ComQuenlarFxDBXUtils::normalControlColor() : ComQuenlarFxDBXUtils::disabledControlColor());
        f->setEditable(both && isTitleEditable());
    }
    if (auto* p = firstSubview<NSPopUpButton>(mixCell_.get())) p->setEnabled(both);
    if (auto* b = firstSubview<NSButton>(enabledCell_.get())) {
        // Follows the owner alone: if it also followed the item, a disabled item could not be
        // switched on again from its own checkbox. With the owner off, the box is greyed but still
        // shows the item's own state.
        b->setEnabled(overall);
        b->setState(e ? NSControlStateValueOn : NSControlStateValueOff);
    }
    if (settingsBinding()) DBXSetEnabled(settingsBinding()->view().get(), both);
}

void ComQuenlarFxDBXOutlineItem::refreshMix() {
    auto* popUp = firstSubview<NSPopUpButton>(mixCell_.get());
    // The cell may be missing or its menu still empty, and itemAtIndex(0) needs an item to exist.
    if (!popUp || popUp->numberOfItems() == 0) return;
    const float m = mixAtTime(currentTime());
    NSMenuItem::Ref item = popUp->itemAtIndex(0);
    // Orange once the mix changes over time, else the pop-up's own text colour (white in the editor's
    // dark look).
    const std::string key = "mix";
    const DBXAnimationPtr track = animationForKey(&key, false);
    NSStringAttributes look;
    look.alignment = NSTextAlignmentCenter;
    // A single keyframe holds the mix at one value, so it takes at least two to count as changing.
    if (track && track->keyframesCount() > 1) look.foregroundColor = NSColor::orangeColor();
    // The percentage is cut off and not rounded: a mix of 0.456 shows as 45 %.
    item->setAttributedTitle(std::to_string(int(m * 100)) + " %", look);
    // The closed pop-up draws its own copy of the title, which must be synchronised for the new
    // text to appear.
    popUp->synchronizeTitleAndSelectedItem();
    if (NSView* v = item->view().get()) {
        NSView* s = v->viewWithTag(1);
        if (auto* slider = dynamic_cast<NSSlider*>(s ? s : v)) slider->setDoubleValue(m);
    }
}

// Settings views of document nodes. Each settings interface file is a form: a column of rows, one per
// property (slider and read-out, parameter slider with keyframe buttons, pop-up, check box, colour
// well), plus places for previews and for a brush's own settings. A binding, one per node, receives the
// file's outlets and actions on the node's behalf (nodes are document objects, not interface objects),
// shows property values in their controls and turns a control's action into one undo step.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "paint/DBXInspector.h"
#include "paint/DBXNode.h"

class ComQuenlarFxDBXBrushManagerDelegate;

struct DBXSettingRow {
    enum Kind { Number, Param, PopUp, Check, Color, Container, BrushPreview, ColorChangePreview };
    // How a stored value appears: as it is, a negated point component, or (read-out only) × 100 or 10^v.
    enum Show { Plain, NegX, NegY, Times100, Pow10 };
    Kind kind = Number;
    // Names the row's controls (<outlet>Slider, <outlet>Field, <outlet>PopUp, <outlet>CheckBox,
    // <outlet>Well, <outlet>Param, <outlet>Container, <outlet>Preview) and its action <outlet>Action:.
    std::string outlet;
    std::string key;
    std::string title;
    double min = 0, max = 1;
    int decimals = 2;
    bool wholeTyped = false;  // the read-out refuses fractions typed in; the slider still sets them
    bool percent = false;     // the read-out shows the value × 100 with "%", no decimals
    Show show = Plain;
    std::string undoName;
    // Replaces the plain undoable store of the value (clamping setters, linked values).
    std::function<void(ComQuenlarFxDBXNode&, const fnd::Value&)> apply;
    std::vector<std::pair<std::string, NSInteger>> items;  // pop-up titles and tags
    double height = 0;                                      // containers and previews
};

class ComQuenlarFxDBXSettingsForm {
public:
    // Registers the interface file under its name; forms live for the process.
    ComQuenlarFxDBXSettingsForm(std::string nibName, std::vector<DBXSettingRow> rows, double width = 360);
    static const ComQuenlarFxDBXSettingsForm* formNamed(const std::string& nibName);
    const std::string& nibName() const { return nibName_; }
    const std::vector<DBXSettingRow>& rows() const { return rows_; }
    double width() const { return width_; }

private:
    bool build(NSNibLoadContext& ctx) const;
    std::string nibName_;
    std::vector<DBXSettingRow> rows_;
    double width_;
};

class ComQuenlarFxDBXSettingsBinding : public NSObject, public NSNibOwner {
public:
    explicit ComQuenlarFxDBXSettingsBinding(ComQuenlarFxDBXNode& node);
    ~ComQuenlarFxDBXSettingsBinding() override;
    std::string className() const override { return "ComQuenlarFxDBXSettingsBinding"; }
    // Loads the interface file; false (with the loader's message) when it cannot be loaded.
    bool load(const std::string& nibName);
    const std::shared_ptr<ComQuenlarFxDBXSettingsView>& view() const { return view_; }
    bool setOutlet(const std::string& name, const id& object) override;
    NSObject* outlet(const std::string& name) const;
    template <class T>
    T* outletAs(const std::string& name) const { return dynamic_cast<T*>(outlet(name)); }
    // Shows the value in every control of the key.
    void show(const std::string& key, const fnd::Value& value);
    // Shows every row's property with the node's current value.
    void showAll();
    // Reads a row's control (the sender, or its slider) as the stored value.
    fnd::Value read(const DBXSettingRow& row, NSObject* sender) const;
    void perform(const DBXSettingRow& row, NSObject* sender);
    const ComQuenlarFxDBXSettingsForm* form() const { return form_; }
    // The brush previews of the view report to this delegate (brush effects: their own brush).
    void setBrushManagerDelegate(std::shared_ptr<ComQuenlarFxDBXBrushManagerDelegate> d) { brushDelegate_ = std::move(d); }
    ComQuenlarFxDBXBrushManagerDelegate* brushManagerDelegate() const { return brushDelegate_.get(); }

private:
    ComQuenlarFxDBXNode& node_;
    const ComQuenlarFxDBXSettingsForm* form_ = nullptr;
    std::shared_ptr<ComQuenlarFxDBXSettingsView> view_;
    std::map<std::string, id> outlets_;
    std::shared_ptr<ComQuenlarFxDBXBrushManagerDelegate> brushDelegate_;
};

// The colour-change brush's swatch: the sampled colour on the left, the changed colour on the right.
class ComQuenlarFxDBXColorChangePreview : public NSView {
public:
    explicit ComQuenlarFxDBXColorChangePreview(NSRect frame = {}) : NSView(frame) {}
    std::string className() const override { return "ComQuenlarFxDBXColorChangePreview"; }
    bool isOpaque() const override { return true; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; setNeedsDisplay(true); }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on) { highlighted_ = on; setNeedsDisplay(true); }
    const NSColor::Ref& sourceColor() const { return source_; }
    void setSourceColor(NSColor::Ref c) { source_ = std::move(c); setNeedsDisplay(true); }
    const NSColor::Ref& destColor() const { return dest_; }
    void setDestColor(NSColor::Ref c) { dest_ = std::move(c); setNeedsDisplay(true); }
    NSObject* target() const { return target_; }
    void setTarget(NSObject* t) { target_ = t; }
    const SEL& action() const { return action_; }
    void setAction(const SEL& a) { action_ = a; }
    void mouseDown(NSEvent& e) override;
    void drawRect(const NSRect& dirty) override;

private:
    bool enabled_ = true, highlighted_ = false;
    NSColor::Ref source_, dest_;
    NSObject* target_ = nullptr;
    SEL action_;
};

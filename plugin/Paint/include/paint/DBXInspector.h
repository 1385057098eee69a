// The editor's inspector panels and parameter controls: a column of titled panels, each showing a
// settings view; parameter sliders that know whether their value is animated and carry a row of
// keyframe buttons; and the small window, split view, box, line, colour and menu classes of the editor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/NSBox.h"
#include "appkit/NSMenu.h"
#include "appkit/NSButton.h"
#include "appkit/NSColorPanel.h"
#include "appkit/NSCursor.h"
#include "appkit/NSNib.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "paint/DBXAnimation.h"
#include "paint/DBXUtils.h"

inline constexpr const char* kDBXSettingsViewOnDutyNotification = "com.quenlar.daubly.DBXSettingsView.OnDuty";
inline constexpr const char* kDBXSettingsViewOffDutyNotification = "com.quenlar.daubly.DBXSettingsView.OffDuty";
inline constexpr const char* kDBXKeyModifiersChangedNotification = "com.quenlar.DBXWindow.keyModifiers.Changed";

class ComQuenlarFxDBXInspectorPanel;

class ComQuenlarFxDBXInspectorPanelDelegate {
public:
    virtual ~ComQuenlarFxDBXInspectorPanelDelegate() = default;
    virtual bool wantsContextMenuForPanel(ComQuenlarFxDBXInspectorPanel& panel) { return false; }
    virtual std::shared_ptr<NSMenu> contextMenuWithEvent(NSEvent* event, ComQuenlarFxDBXInspectorPanel& panel) {
        return nullptr;
    }
};

class ComQuenlarFxDBXInspectorPanel : public NSView {
public:
    using Ref = std::shared_ptr<ComQuenlarFxDBXInspectorPanel>;
    // A panel as its interface file gives it: the frame sets the minimum height, the context-menu
    // button is made.
    static Ref panelWithFrame(NSRect frame);
    explicit ComQuenlarFxDBXInspectorPanel(NSRect frame = {});
    void awakeFromNib();
    std::string className() const override { return "ComQuenlarFxDBXInspectorPanel"; }

    static double verticalMargin() { return 4; }
    NSRect marginRect() const;
    NSRect headerRect() const;
    NSRect contentRect() const;

    const std::string& title() const { return title_; }
    void setTitle(const std::string& t);
    const std::string& placeHolderTitle() const { return placeHolderTitle_; }
    void setPlaceHolderTitle(const std::string& t);
    const std::string& backgroundTitle() const { return backgroundTitle_; }
    void setBackgroundTitle(const std::string& t);
    const std::shared_ptr<fnd::Object>& representedObject() const { return representedObject_; }
    void setRepresentedObject(std::shared_ptr<fnd::Object> o) { representedObject_ = std::move(o); }
    const NSView::Ref& parameterPanel() const { return parameterPanel_; }
    void setParameterPanel(const NSView::Ref& panel);
    ComQuenlarFxDBXInspectorPanelDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxDBXInspectorPanelDelegate* d);
    bool flexResizeHeight() const { return flexResizeHeight_; }
    void setFlexResizeHeight(bool on) { flexResizeHeight_ = on; }
    std::int64_t minResizeHeight() const { return minResizeHeight_; }
    void setMinResizeHeight(std::int64_t h) { minResizeHeight_ = h; }
    NSPopUpButton* contextMenuButton() const { return menuButton_.get(); }
    // Fills the context-menu button's menu from the delegate (the button is about to pop up).
    void fillContextMenu(NSEvent* event);

    void drawRect(const NSRect& dirty) override;
    virtual void drawBodySelected(bool selected, bool enabled);
    virtual void drawHeaderSelected(bool selected, bool enabled);
    static void drawTitleHeader(const NSRect& r);

private:
    std::shared_ptr<NSPopUpButton> menuButton_;
    bool flexResizeHeight_ = false;
    std::string title_, placeHolderTitle_, backgroundTitle_;
    std::shared_ptr<fnd::Object> representedObject_;
    NSView::Ref parameterPanel_;
    ComQuenlarFxDBXInspectorPanelDelegate* delegate_ = nullptr;
    std::int64_t minResizeHeight_ = 0;
};

// Lays its panels out top to bottom, flexible ones sharing the spare height.
class ComQuenlarFxDBXInspectorContainerView : public NSView {
public:
    using NSView::NSView;
    void resizeSubviewsWithOldSize(NSSize old) override;
    std::string className() const override { return "ComQuenlarFxDBXInspectorContainerView"; }
};

// The row of keyframe buttons beside a parameter: add, delete, previous, next and reset.
class ComQuenlarFxDBXAnimationControl : public NSView, public NSNibOwner, public ComQuenlarFxDBXTimeUpdating {
public:
    explicit ComQuenlarFxDBXAnimationControl(NSRect frame = {});
    // Loads "DBXAnimationControl" (logs "Couldn't load animation control xib" without it).
    void load();
    std::string className() const override { return "ComQuenlarFxDBXAnimationControl"; }
    bool setOutlet(const std::string& name, const id& object) override;
    static NSImage::Ref addKeyframeImage();
    static NSImage::Ref deleteKeyframeImage();

    const std::string& key() const { return key_; }
    void setKey(const std::string& k) { key_ = k; }
    ComQuenlarFxDBXAnimationControlDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxDBXAnimationControlDelegate* d) { delegate_ = d; }
    void updateAtTime(CMTime time, const fnd::Dictionary& options) override;

    void addAction();
    void deleteAction();
    void prevAction();
    void nextAction();
    void resetAction();

    NSButton* addButton() const { return add_; }
    NSButton* deleteButton() const { return delete_; }
    NSButton* prevButton() const { return prev_; }
    NSButton* nextButton() const { return next_; }
    NSButton* resetButton() const { return reset_; }

private:
    NSView::Ref view_;
    NSButton *add_ = nullptr, *delete_ = nullptr, *prev_ = nullptr, *next_ = nullptr, *reset_ = nullptr;
    std::string key_;
    ComQuenlarFxDBXAnimationControlDelegate* delegate_ = nullptr;
};

// A control that edits one parameter of a node.
class ComQuenlarFxDBXParamControl : public NSControl {
public:
    explicit ComQuenlarFxDBXParamControl(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxDBXParamControl"; }
    // Makes the animation control when the interface file gave none: at its own size, right-aligned.
    virtual void awakeFromNib();

    const std::string& paramKey() const { return paramKey_; }
    void setParamKey(const std::string& k);
    const std::string& title() const { return title_; }
    virtual void setTitle(const std::string& t) { title_ = t; }
    // The node edited; it becomes the animation control's delegate when it answers keyframe requests.
    fnd::Object* paramTarget() const { return target_; }
    void setParamTarget(fnd::Object* target);
    ComQuenlarFxDBXAnimationControlDelegate* animationDelegate() const;
    // What the control's action does with the target (the node sets its parameter without animation).
    void setParamAction(std::function<void(ComQuenlarFxDBXParamControl&)> a) { paramAction_ = std::move(a); }
    void sendParamAction();
    const std::shared_ptr<ComQuenlarFxDBXAnimationControl>& animationControl() const { return animationControl_; }
    void setAnimationControl(std::shared_ptr<ComQuenlarFxDBXAnimationControl> c);

private:
    std::string paramKey_, title_;
    fnd::Object* target_ = nullptr;
    std::function<void(ComQuenlarFxDBXParamControl&)> paramAction_;
    std::shared_ptr<ComQuenlarFxDBXAnimationControl> animationControl_;
};

// Title, slider and value field from "DBXParamSlider".
class ComQuenlarFxDBXParamSlider : public ComQuenlarFxDBXParamControl, public NSNibOwner, public ComQuenlarFxDBXTimeUpdating {
public:
    explicit ComQuenlarFxDBXParamSlider(NSRect frame = {});
    static std::shared_ptr<ComQuenlarFxDBXParamSlider> sliderWithFrame(NSRect frame);
    std::string className() const override { return "ComQuenlarFxDBXParamSlider"; }
    bool setOutlet(const std::string& name, const id& object) override;
    void awakeFromNib() override;

    void setTitle(const std::string& t) override;
    void setDoubleValue(double v);
    double doubleValue() const;
    void setMinSliderValue(double v);
    void setMaxSliderValue(double v);
    void setFormatter(const std::shared_ptr<NSFormatter>& f);
    void updateAtTime(CMTime time, const fnd::Dictionary& options) override;
    void sliderAction();

    NSSlider* slider() const { return slider_; }
    NSTextField* valueField() const { return valueField_; }
    NSTextField* titleField() const { return titleField_; }

private:
    NSView::Ref container_;
    NSTextField *titleField_ = nullptr, *valueField_ = nullptr;
    NSSlider* slider_ = nullptr;
};

// Posts OnDuty when it moves into a window and OffDuty when it leaves it.
class ComQuenlarFxDBXSettingsView : public NSView {
public:
    using NSView::NSView;
    std::string className() const override { return "ComQuenlarFxDBXSettingsView"; }
    void viewWillMoveToWindow(NSWindow* w) override;
    void viewDidMoveToWindow() override;

private:
    bool wasInWindow_ = false;
};

// The editor's split view: no divider drawn, no cursor, presses ignored, so the panes never move.
class ComQuenlarFxDBXMainSplitView : public NSSplitView {
public:
    using NSSplitView::NSSplitView;
    std::string className() const override { return "ComQuenlarFxDBXMainSplitView"; }
    void drawDividerInRect(const NSRect&) override {}
    void resetCursorRects() override {}
    void mouseDown(NSEvent&) override {}
};

class ComQuenlarFxDBXUIBoxView : public NSView {
public:
    using NSView::NSView;
    std::string className() const override { return "ComQuenlarFxDBXUIBoxView"; }
    void drawRect(const NSRect& dirty) override;
};

class ComQuenlarFxDBXLine : public NSBox {
public:
    using NSBox::NSBox;
    std::string className() const override { return "ComQuenlarFxDBXLine"; }
    void drawRect(const NSRect& dirty) override;
};

// Raises the shared colour panel above the floating editor while active.
class ComQuenlarFxDBXColorWell : public NSColorWell {
public:
    using NSColorWell::NSColorWell;
    std::string className() const override { return "ComQuenlarFxDBXColorWell"; }
    void mouseDown(NSEvent& e) override;
    // Activates or deactivates and moves the colour panel to its level.
    void setActive(bool on);
};

class ComQuenlarFxDBXColorPicker : public fnd::Object {
public:
    std::string className() const override { return "ComQuenlarFxDBXColorPicker"; }
    // The eyedropper from "DBX_Cursor_EyeDropper" (png), hot spot (5, 26); none when missing.
    static std::shared_ptr<NSCursor> colorPickerCursor();
    NSColor::Ref color() const { return color_; }
    void setColor(NSColor::Ref c) { color_ = std::move(c); }

private:
    NSColor::Ref color_;
};

class ComQuenlarFxDBXMenuButtonDelegate {
public:
    virtual ~ComQuenlarFxDBXMenuButtonDelegate() = default;
    virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent* event, NSButton& sender) = 0;
};

class ComQuenlarFxDBXMenuButton : public NSButton {
public:
    using NSButton::NSButton;
    std::string className() const override { return "ComQuenlarFxDBXMenuButton"; }
    ComQuenlarFxDBXMenuButtonDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxDBXMenuButtonDelegate* d) { delegate_ = d; }
    void mouseDown(NSEvent& e) override;
    bool performKeyEquivalent(NSEvent& e) override;
    void drawRect(const NSRect& dirty) override;

private:
    ComQuenlarFxDBXMenuButtonDelegate* delegate_ = nullptr;
};

// The editor's floating window: mouse moves, modifier changes as a notification, and arrow keys
// offered to its views as key equivalents first.
class ComQuenlarFxDBXMainWindow : public NSPanel {
public:
    using NSPanel::NSPanel;
    std::string className() const override { return "ComQuenlarFxDBXMainWindow"; }
    void sendEvent(NSEvent& e) override;
};

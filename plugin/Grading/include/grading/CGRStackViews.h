// The small views the grading window is built from: the panel, the stack table with its mix cell, the
// menu buttons, the parameter pane, a framed box and a text cell without highlight.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTableView.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "grading/CGREffect.h"
#include "grading/CGRHoverCursor.h"

inline constexpr const char* kCGRResetResponderNotification = "com.quenlar.cgr.resetResponder";

class ComQuenlarFxCGREffectsTableView;
class ComQuenlarFxCGRMenuButton;

class ComQuenlarFxCGREffectsTableViewDelegate {
public:
    virtual ~ComQuenlarFxCGREffectsTableViewDelegate() = default;
    virtual std::shared_ptr<NSMenu> contextMenuForEvent(NSEvent& e, ComQuenlarFxCGREffectsTableView* table,
                                                        NSTableColumn* column, NSInteger row) = 0;
    virtual bool keyDown(NSEvent& e, ComQuenlarFxCGREffectsTableView* table) = 0;
};

class ComQuenlarFxCGRMenuButtonDelegate {
public:
    virtual ~ComQuenlarFxCGRMenuButtonDelegate() = default;
    virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent* e, ComQuenlarFxCGRMenuButton* sender) = 0;
};

// The grading panel: the space bar goes on to the host's main window; after a field editor ends the
// stack table takes the keyboard back.
class ComQuenlarFxCGRWindow : public NSPanel {
public:
    using NSPanel::NSPanel;
    std::string className() const override { return "ComQuenlarFxCGRWindow"; }
    NSTableView* effectsTable() const { return effectsTable_; }
    void setEffectsTable(NSTableView* t) { effectsTable_ = t; }
    void keyDown(NSEvent& e) override;
    // The normal end of editing, then the table back as first responder 0.1 s later.
    void endEditingFor(NSObject* object);
    void tryResetFirstResponder(NSObject* object);

private:
    NSTableView* effectsTable_ = nullptr;
};

class ComQuenlarFxCGREffectsTableView : public NSTableView {
public:
    using NSTableView::NSTableView;
    std::string className() const override { return "ComQuenlarFxCGREffectsTableView"; }
    void awakeFromNib() { setSelectionHighlightStyle(NSTableViewSelectionHighlightStyleRegular); }
    ComQuenlarFxCGREffectsTableViewDelegate* tableDelegate() const { return tableDelegate_; }
    void setTableDelegate(ComQuenlarFxCGREffectsTableViewDelegate* d) { tableDelegate_ = d; }
    bool acceptsFirstMouse(NSEvent*) override { return true; }
    bool shouldDelayWindowOrderingForEvent(NSEvent&) override { return false; }
    void highlightSelectionInClipRect(const NSRect& clip) override;
    bool canDragRowsWithIndexes(const NSIndexSet& rows, NSPoint p) override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;
    void keyDown(NSEvent& e) override;

private:
    ComQuenlarFxCGREffectsTableViewDelegate* tableDelegate_ = nullptr;
};

// The mix column's cell: a vertical drag changes the bound adjustment's mix in whole percents, one
// undo step per drag.
class ComQuenlarFxCGREffectMixCell : public NSTextFieldCell {
public:
    std::string className() const override { return "ComQuenlarFxCGREffectMixCell"; }
    // Whether the current event is the mouse-up that ended a drag which changed a mix.
    static bool wasTracking();
    static NSCursor::Ref cursorForValue(double mix);
    bool prefersTrackingUntilMouseUp() const override { return true; }
    ComQuenlarFxCGREffect* effect() const { return effect_; }
    void setEffect(ComQuenlarFxCGREffect* e) { effect_ = e; }
    std::shared_ptr<NSColor> highlightColorWithFrame(const NSRect&, NSView*) override { return nullptr; }
    void drawWithFrame(const NSRect& frame, NSView* view) override;
    bool trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool untilMouseUp) override;
    bool startTrackingAt(NSPoint p, NSView* view) override;
    bool continueTracking(NSPoint last, NSPoint current, NSView* view) override;
    void stopTracking(NSPoint last, NSPoint stop, NSView* view, bool mouseIsUp) override;
    NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarFxCGREffectMixCell>(*this); }
    static std::string mixText(double mix);

private:
    bool didChangeValue_ = false;
    cgr::HoverCursor hover_;
    ComQuenlarFxCGREffect* effect_ = nullptr;
};

// A button that opens its delegate's menu and answers the menu's key equivalents.
class ComQuenlarFxCGRMenuButton : public NSButton {
public:
    using NSButton::NSButton;
    std::string className() const override { return "ComQuenlarFxCGRMenuButton"; }
    ComQuenlarFxCGRMenuButtonDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRMenuButtonDelegate* d) { delegate_ = d; }
    void mouseDown(NSEvent& e) override;
    bool performKeyEquivalent(NSEvent& e) override;
    void drawRect(const NSRect& r) override;

private:
    ComQuenlarFxCGRMenuButtonDelegate* delegate_ = nullptr;
};

// The pane that shows the selected adjustment's parameters, or a text while it shows none.
class ComQuenlarFxCGRParameterContainerView : public NSView {
public:
    using NSView::NSView;
    std::string className() const override { return "ComQuenlarFxCGRParameterContainerView"; }
    void awakeFromNib() { setWantsLayer(true); }
    const std::string& backString() const { return backString_; }
    void setBackString(const std::string& s);
    void drawRect(const NSRect& r) override;
    void didAddSubview(NSView*) override { setBackString(""); }
    NSView* hitTest(NSPoint p) override;
    void mouseDown(NSEvent& e) override;
    bool acceptsFirstMouse(NSEvent*) override { return true; }
    bool mouseDownCanMoveWindow() const override { return false; }
    bool allowsVibrancy() const override { return false; }

private:
    std::string backString_;
};

// A crisp one-point frame in the panels' line colour.
class ComQuenlarFxCGRUIBoxView : public NSView {
public:
    using NSView::NSView;
    std::string className() const override { return "ComQuenlarFxCGRUIBoxView"; }
    void drawRect(const NSRect& r) override;
};

// A text cell that draws no highlight over the table's own selection colour.
class ComQuenlarFxCGRTextFieldCell : public NSTextFieldCell {
public:
    std::string className() const override { return "ComQuenlarFxCGRTextFieldCell"; }
    std::shared_ptr<NSColor> highlightColorWithFrame(const NSRect&, NSView*) override { return nullptr; }
    NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarFxCGRTextFieldCell>(*this); }
};

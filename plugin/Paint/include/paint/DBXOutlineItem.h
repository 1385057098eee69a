// A node shown as a row of the editor's outline and on the canvas: title, enabled switch, mix with
// keyframes, placement transform and anchor. Layers, effects, stroke paths and tracker nodes are items.
#pragma once

#include <limits>

#include "appkit/NSBezierPath.h"
#include "foundation/geometry.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTextField.h"
#include "appkit/NSView.h"
#include "paint/DBXNode.h"
#include "paint/DBXOSCEvent.h"

// The anchor of a new item: not yet placed (the largest single-precision value in both coordinates).
inline constexpr double kDBXAnchorUnset = double(std::numeric_limits<float>::max());

// Handle part numbers of outline items.
enum : int {
    kDBXPartBody = 1,
    kDBXPartMinXMinY = 2,
    kDBXPartMaxXMinY = 3,
    kDBXPartMinXMaxY = 4,
    kDBXPartMaxXMaxY = 5,
    kDBXPartAnchor = 6,
    kDBXPartRotation = 7,
};
// The rotation handle's distance from the anchor, in document units.
inline constexpr double kDBXRotationHandleDistance = 64;

class ComQuenlarFxDBXOutlineTableRowView;

class ComQuenlarFxDBXOutlineItem : public ComQuenlarFxDBXNode {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXOutlineItem, "ComQuenlarFxDBXNode", "NSObject")
    // For the archive registry and copying; items are otherwise made with initWithTitle.
    ComQuenlarFxDBXOutlineItem();

    // None without a title ("title = nil").
    template <class T = ComQuenlarFxDBXOutlineItem>
    static std::shared_ptr<T> initWithTitle(const std::string* title) {
        if (title == nullptr) {
            logNoTitle();
            return nullptr;
        }
        auto item = std::make_shared<T>();
        item->title_ = *title;
        return item;
    }

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    const std::string& title() const { return title_; }
    bool isEnabled() const { return enabled_; }
    float mix() const { return mix_; }
    void setMix(float m) { mix_ = m; }
    fnd::Point anchor() const;
    void setAnchor(fnd::Point p);
    bool hasAnchor() const;
    HGTransformPtr transform() const;
    void setTransform(HGTransformPtr t);
    bool underConstruction() const { return underConstruction_; }
    void setUnderConstruction(bool on) { underConstruction_ = on; }

    // Outline row.
    virtual bool isExpandable() const { return false; }
    virtual bool isExpanded() const { return false; }
    virtual void setExpanded(bool on);
    virtual std::size_t childrenCount() const { return 0; }
    virtual DBXNodePtr childAtIndex(long index) const { return nullptr; }
    virtual DBXNodeArray selectedChildren() const { return {}; }
    ComQuenlarFxDBXNodeOwner* parent() const { return owner(); }

    virtual bool isOverallEnabled() const;
    float mixAtTime(CMTime time) const;
    // The item's mix times the overall mix of the layer that holds it (not the containers between).
    float overallMixAtTime(CMTime time);
    virtual HGTransformPtr transformAtTime(CMTime time) const;
    virtual HGTransformPtr parentTransformAtTime(CMTime time);
    // The item's own transform first, then its owner's total, down to the root's scale to pixels.
    virtual HGTransformPtr totalTransformAtTime(CMTime time);

    // Outline of the item in image coordinates (none in the base), and of its bounds.
    virtual NSBezierPath::Ref outlinePathAtTime(CMTime time) { return nullptr; }
    virtual NSBezierPath::Ref outlinePathBoundsAtTime(CMTime time) { return nullptr; }
    // The anchor in image coordinates; an unset anchor becomes the centre of the outline's local
    // bounds (stored without undo), or stays the unset marker when there is no outline.
    fnd::Point anchorAtTime(CMTime time);
    // Handle points in image coordinates under their part numbers 2 … 7, plus "outlineBounds" (the
    // local bounds, a boxed rectangle) and "overallTransform"; empty without an outline.
    fnd::Dictionary handlesAtTime(CMTime time);
    // The parts of the item under a press: its handles within a few view points of the event, then
    // its body when the event lies inside its outline bounds; none while disabled or without outline.
    virtual std::vector<DBXHitPartInfoPtr> hitPartsWithEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time);
    // Items whose outline bounds meet the rectangle (none in the base).
    virtual DBXNodeArray intersectingNodesWithBounds(const NSRect& bounds, CMTime time) { return {}; }

    // Transform editing on the canvas: a press stores the drag state in the hit part, a drag changes
    // the transform (or anchor) live without undo, the release makes the drag one undo step. Part 1
    // moves, 2 to 5 scale about the anchor (with Shift at the press: move that corner alone), 6 moves
    // the anchor, 7 rotates about it.
    virtual bool handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time, ComQuenlarFxDBXHitPartInfo* part);
    // Draws on the canvas: the outline pass (options "drawHandles" false) strokes the outline bounds,
    // dashed unless the item is selected, and with the select tool the anchor-to-rotation line; the
    // handle pass draws the handles of a selected item while the select tool is on, the one under the
    // mouse (options "partInfo") 1.4 times larger.
    virtual void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                         const fnd::Dictionary& options);
    virtual NSColor::Ref outlineColor() const;
    virtual double outlineLineWidth() const { return 1; }
    // Appends "Reset Transform"; answers yes.
    virtual bool populateContextMenu(NSMenu& menu, const ComQuenlarFxDBXOSCEvent* event, CMTime time);
    // One undo step ("reset Transform") back to the identity.
    void resetTransformAction();

    // Settings view, from the file the class names (settingsNibName), loaded on first request.
    void loadUI() override;
    NSView* compoundSettingsView();
    // The part the inspector shows (the whole view unless a class keeps a part of it).
    virtual NSView* settingsView() { return compoundSettingsView(); }
    NSView* toolbarSettingsView() { return compoundSettingsView(); }
    // Enables the controls when the item and its owner are enabled.
    virtual void willPresentSettingsView();
    bool settingsViewOnDuty() const { return onDuty_; }
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    void playerTimeChanged(CMTime time) override;

    // The outline row's cells, made by the outline and kept by the item. The title cell's first text
    // field edits the title (when editable); the mix cell's first subview is a pop-up whose one item
    // shows the mix and carries a slider (with keyframe buttons when the mix may be animated); the
    // enabled cell's first subview is a check box.
    NSView* outlineTitleCellView() const { return titleCell_.get(); }
    NSView* outlineMixCellView() const { return mixCell_.get(); }
    NSView* outlineEnabledCellView() const { return enabledCell_.get(); }
    void setOutlineTitleCellView(NSView::Ref cell);
    void setOutlineMixCellView(NSView::Ref cell);
    void setOutlineEnabledCellView(NSView::Ref cell);
    // The row's view, made on first request.
    std::shared_ptr<ComQuenlarFxDBXOutlineTableRowView> outlineTableRowView();
    void setOutlineTableRowView(std::shared_ptr<ComQuenlarFxDBXOutlineTableRowView> v) { rowView_ = std::move(v); }
    void outlineTitleAction(NSTextField& field);
    // With mix keyframes a keyframe at the current time; otherwise one undo step "change Blend Level".
    void outlineMixAction(double value);
    void outlineEnableAction(bool on);

    fnd::Value defaultValueForKey(const std::string& key) override;
    std::optional<std::string> titleForKey(const std::string& key) override;
    DBXAnimationPtr getNewAnimationForKey(const std::string& key) override;
    void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath) override;
    void paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath,
                                  ComQuenlarFxDBXNode& parent) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

    // The settings file is loaded; kinds add their own set-up here.
    virtual void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {}
    void updateSettingsAtCurrentTime();

private:
    static void logNoTitle();
    bool onDuty_ = false;
    NSObject* cellTarget();
    void refreshEnabledLook(bool enabled);
    void refreshMix();
    std::shared_ptr<NSObject> cellTarget_;
    NSView::Ref titleCell_, mixCell_, enabledCell_;
    std::shared_ptr<ComQuenlarFxDBXOutlineTableRowView> rowView_;
    std::string title_;
    bool enabled_ = true;
    bool underConstruction_ = false;
    float mix_ = 1;
    HGTransformPtr transform_;
    fnd::Point anchor_{kDBXAnchorUnset, kDBXAnchorUnset};
};
using DBXOutlineItemPtr = std::shared_ptr<ComQuenlarFxDBXOutlineItem>;

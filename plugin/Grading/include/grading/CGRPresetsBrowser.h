// The stack presets browser: a floating panel with the user's stack-preset categories on the left
// and, on the right, one thumbnail per preset of the chosen category, each the preview frame graded
// by that preset. Categories and presets are added, renamed and deleted with undo; the store is the
// grading preferences file (ComQuenlarFxCGRStackPresets).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ImageKit.h"
#include "appkit/NSBox.h"
#include "appkit/NSNib.h"
#include "appkit/NSTableView.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "coreimage/CoreImage.h"
#include "foundation/notification.h"
#include "foundation/undo.h"
#include "foundation/value.h"

class NSButton;
class NSSlider;
class ComQuenlarFxCGRGroupEffect;
class ComQuenlarFxCGRPresetsBrowserItemsView;

class ComQuenlarFxCGRPresetsBrowserControllerDelegate {
public:
    virtual ~ComQuenlarFxCGRPresetsBrowserControllerDelegate() = default;
    // The frame every thumbnail is graded from, or none.
    virtual CIImageRef getPreviewSourceImage() = 0;
    // Loads a preset's root adjustment as the shown stack (the grading window does this).
    virtual void loadRootEffect(const std::shared_ptr<ComQuenlarFxCGRGroupEffect>& root, const std::string& name) {}
};

// One preset of the shown category.
class ComQuenlarFxCGRPresetsBrowserItem : public IKImageBrowserItem, public NSObject {
public:
    // None for a missing record or name, or an archive that is no root adjustment (logged).
    static std::shared_ptr<ComQuenlarFxCGRPresetsBrowserItem> initWithPresetDict(
        const fnd::Value* preset, const std::string* title, ComQuenlarFxCGRPresetsBrowserItemsView* view);

    // 32 upper-case hexadecimal digits of MD5(archive bytes ‖ UTF-8 name); empty for no archive.
    static std::string hashFromData(const fnd::Data& data, const std::string& title);
    static fnd::Value effectFromArchive(const fnd::Data* data);

    const std::string& uuid() const { return uuid_; }
    const std::string& title() const { return title_; }
    const std::optional<fnd::Data>& colorCubeData() const { return colorCubeData_; }
    float transition() const { return transition_; }
    void setTransition(float t);

    // --- the image browser's item ---
    std::string imageUID() const override;
    fnd::Value imageRepresentation() const override;
    std::string imageTitle() const override { return title_; }

    void applyStackPreset();
    void wasDoubleClicked() { applyStackPreset(); }
    // The preset's menu ("Apply Preset '%@'"), as shown for a right click.
    std::shared_ptr<NSMenu> contextMenu();
    void mouseEntered(NSPoint windowLocation) { mouseMoved(windowLocation); }
    void mouseMoved(NSPoint windowLocation);
    void mouseExited() { setTransition(1); }

private:
    void refresh();

    std::string title_, uuid_;
    fnd::Data archiveData_;
    std::optional<fnd::Data> colorCubeData_;
    float transition_ = 1;
    int changeCount_ = 0;
    ComQuenlarFxCGRPresetsBrowserItemsView* view_ = nullptr;
};

class ComQuenlarFxCGRPresetsBrowserItemCell : public IKImageBrowserCell {
public:
    double opacity() const override { return 1.0; }
    NSRect selectionFrame() const override;
};

class ComQuenlarFxCGRPresetsBrowserItemsView : public IKImageBrowserView {
public:
    explicit ComQuenlarFxCGRPresetsBrowserItemsView(NSRect frame = {});
    double imageAspectRatio() const { return imageAspectRatio_; }
    void setImageAspectRatio(double ratio);
    void setZoomValue(double z);
    const std::shared_ptr<CATextLayer>& noPresetsLabel() const { return label_; }
    std::shared_ptr<IKImageBrowserCell> newCellForRepresentedItem(const IKImageBrowserItemRef& item) override;
    void drawRect(const NSRect& r) override;
    void keyDown(NSEvent& e) override;
    void mouseEntered(NSEvent& e) override { handleMouseEvent(e); }
    void mouseMoved(NSEvent& e) override { handleMouseEvent(e); }
    void mouseExited(NSEvent& e) override { handleMouseEvent(e); }

private:
    void adjustSpacing();
    void handleMouseEvent(NSEvent& e);
    NSInteger currentIdx_;
    double imageAspectRatio_ = 1.0;
    std::shared_ptr<CATextLayer> label_;
};

// The divider between the categories and the thumbnails; held in place by the controller.
class ComQuenlarFxCGRPresetsBrowserSplitView : public NSSplitView {
public:
    using NSSplitView::NSSplitView;
    std::string className() const override { return "ComQuenlarFxCGRPresetsBrowserSplitView"; }
};

// The categories: a click in an inactive panel acts at once; selected rows in the grading blue while
// the table has the keyboard in the key window, grey otherwise.
class ComQuenlarFxCGRPresetsBrowserCategoriesTableView : public NSTableView {
public:
    using NSTableView::NSTableView;
    bool acceptsFirstMouse(NSEvent*) override { return true; }
    bool shouldDelayWindowOrderingForEvent(NSEvent&) override { return false; }
    void highlightSelectionInClipRect(const NSRect& clip) override;
    std::string className() const override { return "ComQuenlarFxCGRPresetsBrowserCategoriesTableView"; }
};

// The category names' cell: the table's own fill marks the selection, the cell adds none.
class ComQuenlarFxCGRPresetsBrowserTextFieldCell : public NSTextFieldCell {
public:
    using NSTextFieldCell::NSTextFieldCell;
    std::shared_ptr<NSColor> highlightColorWithFrame(const NSRect&, NSView*) override { return nullptr; }
    NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarFxCGRPresetsBrowserTextFieldCell>(*this); }
    std::string className() const override { return "ComQuenlarFxCGRPresetsBrowserTextFieldCell"; }
};

class ComQuenlarFxCGRPresetsBrowserController : public NSObject,
                                                public NSNibOwner,
                                                public NSSplitViewDelegate,
                                                public NSTableViewDataSource,
                                                public NSTableViewDelegate,
                                                public IKImageBrowserDataSource,
                                                public IKImageBrowserDelegate,
                                                public NSWindowDelegate {
public:
    static ComQuenlarFxCGRPresetsBrowserController& sharedPresetsBrowserController();
    static std::shared_ptr<ComQuenlarFxCGRPresetsBrowserController> init();  // refused: "Not allowed"

    void show(bool updatePreview);
    void hide();
    bool isVisible() const;
    void setDelegate(ComQuenlarFxCGRPresetsBrowserControllerDelegate* d) { delegate_ = d; }
    ComQuenlarFxCGRPresetsBrowserControllerDelegate* delegate() const { return delegate_; }

    std::vector<std::string> categories() const;
    std::optional<std::string> selectedCategory() const;
    void selectCategory(const std::string& name);
    bool isAcceptablePresetName(const std::string* name, const std::string* category) const;
    bool addPresetWithEffect(const std::shared_ptr<ComQuenlarFxCGRGroupEffect>& root, const std::string* name,
                             const std::string* category);
    std::vector<std::string> presetNamesAtIndexSet(const NSIndexSet& indexes) const;
    NSIndexSet indicesOfPresetNames(const std::vector<std::string>& names) const;

    CIImageRef previewSourceImage() const { return previewSourceImage_; }
    // An identity of the current preview frame (changes with every new frame).
    std::uint64_t previewSourceSerial() const { return previewSerial_; }
    void updatePreviews();
    fnd::UndoManager* undoManager() { return window_ ? window_->undoManager() : nullptr; }

    // --- interface actions ---
    void addNewCategory();
    void deleteCategory();
    void deleteSelectedPresets();
    void browserItemScaleSliderAction();
    void browserKeyDown(NSEvent& e);

    // --- undoable primitives ---
    void doAddPresets(const fnd::Dictionary& change);
    void doDeletePresets(const fnd::Dictionary& change);
    void doCreateNewCategory(const std::string* name, const fnd::Dictionary* presets = nullptr);
    void doDeleteCategory(const std::string* name);
    void doChangeCategoryName(const fnd::Dictionary& rename);

    // --- outlets ---
    NSWindow* window() const { return window_.get(); }
    ComQuenlarFxCGRPresetsBrowserSplitView* splitView() const { return splitView_; }
    ComQuenlarFxCGRPresetsBrowserCategoriesTableView* categoryTable() const { return categoryTable_; }
    ComQuenlarFxCGRPresetsBrowserItemsView* browserView() const { return browserView_; }
    NSSlider* browserItemScaleSlider() const { return slider_; }
    NSButton* addCategoryButton() const { return addCategoryButton_; }
    NSButton* deleteCategoryButton() const { return deleteCategoryButton_; }
    NSButton* deletePresetsButton() const { return deletePresetsButton_; }
    NSButton* reloadPreviewSourceImageButton() const { return reloadButton_; }
    bool setOutlet(const std::string& name, const id& object) override;

    // --- split view: the divider stays at 200 points ---
    double constrainMinCoordinate(NSSplitView* s, double proposed, NSInteger divider) override { return 200; }
    double constrainMaxCoordinate(NSSplitView* s, double proposed, NSInteger divider) override { return 200; }
    bool resizeSubviewsWithOldSize(NSSplitView* s, NSSize old) override;

    // --- table and browser sources ---
    NSInteger numberOfRowsInTableView(NSTableView* t) override;
    fnd::Value objectValueForTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) override;
    void setObjectValue(NSTableView* t, const fnd::Value& v, NSTableColumn* c, NSInteger row) override;
    void tableViewSelectionDidChange(NSTableView* t) override;
    NSUInteger numberOfItemsInImageBrowser(IKImageBrowserView* b) override;
    IKImageBrowserItemRef itemAtIndex(IKImageBrowserView* b, NSUInteger index) override;
    void imageBrowserSelectionDidChange(IKImageBrowserView* b) override;
    void cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) override;
    void windowWillClose(NSWindow* w) override { latentlyVisible_ = false; }

    // Builds the panel afresh over the current store (tests; the store's folder moves between them).
    void reloadForTesting();

private:
    ComQuenlarFxCGRPresetsBrowserController();
    void build();
    void categoryChanged();
    std::vector<std::string> presetNames() const;
    void sheet(const std::string& message, const std::string& informative);

    std::shared_ptr<NSWindow> window_;
    ComQuenlarFxCGRPresetsBrowserSplitView* splitView_ = nullptr;
    ComQuenlarFxCGRPresetsBrowserCategoriesTableView* categoryTable_ = nullptr;
    ComQuenlarFxCGRPresetsBrowserItemsView* browserView_ = nullptr;
    NSSlider* slider_ = nullptr;
    NSButton *addCategoryButton_ = nullptr, *deleteCategoryButton_ = nullptr, *deletePresetsButton_ = nullptr,
             *reloadButton_ = nullptr;
    bool latentlyVisible_ = false;
    CIImageRef previewSourceImage_;
    std::uint64_t previewSerial_ = 0;
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRPresetsBrowserItem>> cachedPresets_;
    ComQuenlarFxCGRPresetsBrowserControllerDelegate* delegate_ = nullptr;
    std::vector<fnd::ObserverToken> observers_;
};

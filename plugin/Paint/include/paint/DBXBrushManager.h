// The brush library: named brushes in categories kept in the editor's preferences from one run to the
// next, the editor's current brush, and a thumbnail browser (inside a pop-up menu) to apply, store and
// delete brushes. Additions and deletions are undoable on the library's own undo manager.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appkit/ImageKit.h"
#include "appkit/NSButton.h"
#include "appkit/NSMenu.h"
#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"
#include "foundation/notification.h"
#include "foundation/undo.h"
#include "paint/DBXBrush.h"

inline constexpr const char* kDBXBrushManagerDefaultsKey = "ComQuenlarFxDBXBrushManager";
inline constexpr const char* kDBXDefaultBrushCategory = "Default Category";
inline constexpr const char* kDBXViewAddedToWindowNotification = "com.quenlar.dbx.viewAddedToWindow";
inline constexpr const char* kDBXViewRemovedFromWindowNotification = "com.quenlar.dbx.viewRemovedFromWindow";

// Who opened the library: receives applied brushes and gives the brush to store.
class ComQuenlarFxDBXBrushManagerDelegate {
public:
    virtual ~ComQuenlarFxDBXBrushManagerDelegate() = default;
    virtual void applyBrush(const DBXBrushPtr& brush) = 0;
    virtual DBXBrushPtr currentBrush() = 0;
};

// One stored brush.
class ComQuenlarFxDBXBrushBrowserItem : public fnd::Object, public IKImageBrowserItem {
public:
    ComQuenlarFxDBXBrushBrowserItem() = default;
    // A copy of the brush under the title, with a new UUID.
    static std::shared_ptr<ComQuenlarFxDBXBrushBrowserItem> initWithBrush(const DBXBrushPtr& brush, const std::string& title);
    std::string className() const override { return "ComQuenlarFxDBXBrushBrowserItem"; }
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    DBXBrushPtr brush() const { return brush_; }
    const std::string& title() const { return title_; }
    const std::string& uuid() const { return uuid_; }
    void setCell(IKImageBrowserCell* cell) { cell_ = cell; }

    std::string imageUID() const override { return uuid_; }
    std::string imageTitle() const override { return title_; }
    std::string imageSubtitle() const override { return "Hello"; }
    // The dab at half scale around its centre on black, at the cell's image size.
    fnd::Value imageRepresentation() const override;

private:
    DBXBrushPtr brush_;
    std::string title_, uuid_;
    IKImageBrowserCell* cell_ = nullptr;
};
using DBXBrushBrowserItemPtr = std::shared_ptr<ComQuenlarFxDBXBrushBrowserItem>;
using DBXBrushList = std::vector<DBXBrushBrowserItemPtr>;

class ComQuenlarFxDBXBrushManager;

class ComQuenlarFxDBXBrushBrowserView : public IKImageBrowserView {
public:
    using IKImageBrowserView::IKImageBrowserView;
    std::string className() const override { return "ComQuenlarFxDBXBrushBrowserView"; }
    void awakeFromNib();
    ComQuenlarFxDBXBrushManager* brushManager() const { return manager_; }
    void setBrushManager(ComQuenlarFxDBXBrushManager* m) { manager_ = m; }
    fnd::UndoManager* undoManager() override;
    std::shared_ptr<IKImageBrowserCell> newCellForRepresentedItem(const IKImageBrowserItemRef& item) override;
    // Command-z / Z undo and redo, Command-a selects all, Return applies (and with Command closes),
    // Delete deletes.
    void keyDown(NSEvent& e) override;

private:
    ComQuenlarFxDBXBrushManager* manager_ = nullptr;
};

// The dab of a brush in a brush's settings, with a small button that opens the brush library for the
// preview's brush-manager delegate (also on a right click).
class ComQuenlarFxDBXBrushPreview : public NSView {
public:
    explicit ComQuenlarFxDBXBrushPreview(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxDBXBrushPreview"; }
    void awakeFromNib();
    bool isOpaque() const override { return true; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    const CIImageRef& brushImage() const { return brushImage_; }
    void setBrushImage(CIImageRef image);
    ComQuenlarFxDBXBrushManagerDelegate* brushManagerDelegate() const { return delegate_; }
    void setBrushManagerDelegate(ComQuenlarFxDBXBrushManagerDelegate* d) { delegate_ = d; }
    NSButton* button() const { return button_.get(); }
    void clickButton();
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;
    void drawRect(const NSRect& dirty) override;

private:
    bool enabled_ = true;
    CIImageRef brushImage_;
    ComQuenlarFxDBXBrushManagerDelegate* delegate_ = nullptr;
    std::shared_ptr<NSButton> button_;
};

// Posts added / removed when it moves into or out of a window; a press ends text editing.
class ComQuenlarFxDBXBrushManagerView : public NSView {
public:
    using NSView::NSView;
    std::string className() const override { return "ComQuenlarFxDBXBrushManagerView"; }
    void viewDidMoveToWindow() override;
    void viewWillMoveToWindow(NSWindow* w) override;
    void mouseDown(NSEvent& e) override;
};

class ComQuenlarFxDBXBrushManager : public NSObject,
                                    public NSNibOwner,
                                    public IKImageBrowserDataSource,
                                    public IKImageBrowserDelegate,
                                    public ComQuenlarFxDBXBrushManagerDelegate {
public:
    static ComQuenlarFxDBXBrushManager& sharedBrushManager();
    // A library loaded from the preferences (or the default resource); the singleton is one of these.
    static std::unique_ptr<ComQuenlarFxDBXBrushManager> makeLoaded();
    ComQuenlarFxDBXBrushManager();
    ~ComQuenlarFxDBXBrushManager() override;
    std::string className() const override { return "ComQuenlarFxDBXBrushManager"; }
    bool setOutlet(const std::string& name, const id& object) override;

    DBXBrushPtr brush() const { return currentBrush_; }
    DBXBrushPtr currentBrush() override;
    void setCurrentBrush(const DBXBrushPtr& brush);
    void applyBrush(const DBXBrushPtr& brush) override { setCurrentBrush(brush); }
    NSView* currentBrushSettingsPanel() const { return settingsPanel_.get(); }

    std::shared_ptr<NSMenu> contextMenuWithEvent(NSEvent* event, ComQuenlarFxDBXBrushManagerDelegate* delegate);
    bool performKeyEquivalent(NSEvent& e);
    // By characters, for callers without an event.
    bool performKeyEquivalentCharacters(const std::string& characters);
    void userApplyBrush();
    void userDeleteBrushes();
    void cancelMenu();
    void setBrushes(const DBXBrushList* list, const std::string& category);
    const DBXBrushList& brushesInCategory(const std::string& category) const;
    std::vector<std::string> categories() const;

    const std::string& selectedCategory() const { return selectedCategory_; }
    void setSelectedCategory(const std::string& c) { selectedCategory_ = c; }
    fnd::UndoManager* undoManager() { return undo_.get(); }
    ComQuenlarFxDBXBrushManagerDelegate* delegate() const { return delegate_; }

    // Button actions and the title field.
    void applyBrushAction();
    void addBrushAction();
    void deleteBrushAction(NSObject* sender);
    void resetBrushAction();
    // Return in the title field; false when the title was refused and the field stays.
    bool commitTitle();
    void cancelAdding();
    void didShow();
    void didHide();

    // Stores the library in the preferences (also before every write of the preferences file).
    void writeDefaults();

    // Image browser.
    NSUInteger numberOfItemsInImageBrowser(IKImageBrowserView* b) override;
    IKImageBrowserItemRef itemAtIndex(IKImageBrowserView* b, NSUInteger index) override;
    void imageBrowserSelectionDidChange(IKImageBrowserView* b) override;
    void cellWasDoubleClickedAtIndex(IKImageBrowserView* b, NSUInteger index) override;

    ComQuenlarFxDBXBrushBrowserView* browserView() const { return browser_; }
    NSView* containerView() const { return container_.get(); }
    NSButton* applyButton() const { return apply_; }
    NSButton* addButton() const { return add_; }
    NSButton* deleteButton() const { return delete_; }
    NSButton* resetButton() const { return reset_; }
    NSTextField* titleField() const { return titleField_; }
    NSTextField* messageField() const { return message_; }

private:
    void load();
    void initUI();
    void adjustBrushSettingsView();
    void changeBrushes(const std::string& category, DBXBrushList oldList, DBXBrushList newList);
    void endAdding();

    std::shared_ptr<ComQuenlarFxDBXBrushManagerView> container_;
    ComQuenlarFxDBXBrushBrowserView* browser_ = nullptr;
    NSButton *apply_ = nullptr, *add_ = nullptr, *delete_ = nullptr, *reset_ = nullptr;
    NSTextField *titleField_ = nullptr, *message_ = nullptr;
    DBXBrushPtr currentBrush_;
    std::shared_ptr<NSMenu> menu_;
    NSView::Ref settingsPanel_;
    std::map<std::string, DBXBrushList> categories_;
    std::string selectedCategory_ = kDBXDefaultBrushCategory;
    std::unique_ptr<fnd::UndoManager> undo_;
    ComQuenlarFxDBXBrushManagerDelegate* delegate_ = nullptr;
    fnd::ObserverToken writeObserver_ = 0;
};

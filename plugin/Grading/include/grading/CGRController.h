// The grading window: one floating panel that edits the adjustment stacks of one client (the grading
// parameter controller of the effect the user works on) at a time. It shows one stack in the stack
// table, the selected adjustment's parameters in the parameter pane, edits the stack (new-adjustment
// menu, clipboard, drag and drop, table cells), writes and reads the stack (CUBE and kvg files),
// offers the process menu with the adjustment presets, keeps the two compare snapshots the render
// hook reads, and routes on-screen-control and control-surface events to the shown adjustment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSNib.h"
#include "appkit/NSTableView.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"
#include "foundation/undo.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRHoverCursor.h"
#include "grading/CGRPresetsBrowser.h"
#include "grading/CGRStackViews.h"

class ComQuenlarFxCGRController;
using CGRRootEffectPtr = std::shared_ptr<ComQuenlarFxCGRGroupEffect>;

// What the window needs of the grading parameter controller it is attached to.
class ComQuenlarFxCGRControllerClient {
public:
    virtual ~ComQuenlarFxCGRControllerClient() = default;
    virtual void attachedToController(ComQuenlarFxCGRController* controller) = 0;
    virtual void detachedFromController() = 0;
    virtual void controllerSwitchedToStack(const std::string& stack) = 0;
    virtual void select() {}
    virtual std::string title() = 0;
    virtual std::vector<std::string> stacks() = 0;
    virtual std::string defaultStack() = 0;
    virtual CGRRootEffectPtr rootEffectForStack(const std::string& stack) = 0;
    // Installs root for the stack (the client owns it) and reloads the window when it is the shown one.
    virtual void setRootEffect(const CGRRootEffectPtr& root, const std::string& stack) = 0;
    virtual fnd::UndoManager* undoManagerForStack(const std::string& stack) = 0;
    virtual std::shared_ptr<NSImage> iconForStack(const std::string& stack) { return nullptr; }
    virtual std::optional<std::string> titleForStack(const std::string& stack) { return std::nullopt; }
    virtual fnd::Value getInputImage() { return {}; }
    virtual fnd::Value getOutputImage() { return {}; }
    virtual NSUInteger compareBuffersMode() = 0;
    virtual void setCompareBuffersMode(NSUInteger mode) = 0;
};

// A whole-stack replacement: new root, the root it replaces, the stack, the undo manager that records
// the step and its name.
struct CGRRootChange {
    CGRRootEffectPtr newRoot, oldRoot;
    std::string stack;
    fnd::UndoManager* undoManager = nullptr;
    std::string actionName;
};

// One adjustment kind of the new-adjustment menu.
struct CGREffectClassInfo {
    std::string className;
    std::string defaultTitle;
    std::function<CGREffectPtr()> newDefaultEffect;  // empty: the class has no default constructor
    std::function<std::shared_ptr<NSImage>()> icon;  // the class's icon, none while missing
};

inline constexpr const char* kCGREffectPasteBoardType = "ComQuenlarFxCGREffectPasteBoardType";
inline constexpr const char* kCGREffectDragDropType = "ComQuenlarFxCGREffectDragDropType";
inline constexpr const char* kCGRClientAttached = "com.quenlar.cgr.controller.clientAttached";
inline constexpr const char* kCGRClientDetached = "com.quenlar.cgr.controller.clientDetached";
inline constexpr const char* kCGRWindowDidShow = "com.quenlar.cgr.window.didShow";
inline constexpr const char* kCGRWindowWillClose = "com.quenlar.cgr.window.willClose";
inline constexpr const char* kCGREventModifiersChanged = "com.quenlar.eventModifierFlags.changed";
inline constexpr const char* kCGRIOHIDInputValueChanged = "com.quenlar.com.IOHIDDEVICE.inputValueChanged";
inline constexpr const char* kCGRIOHIDDeviceAdded = "com.quenlar.com.IOHIDDEVICE.deviceAdded";
inline constexpr const char* kCGRIOHIDDeviceRemoved = "com.quenlar.com.IOHIDDEVICE.deviceRemoved";

class ComQuenlarFxCGRController : public NSObject,
                                  public NSNibOwner,
                                  public ComQuenlarFxCGREffectController,
                                  public ComQuenlarFxCGREffectsTableViewDelegate,
                                  public ComQuenlarFxCGRMenuButtonDelegate,
                                  public NSWindowDelegate,
                                  public ComQuenlarFxCGRPresetsBrowserControllerDelegate,
                                  public NSTableViewDataSource,
                                  public NSTableViewDelegate,
                                  public NSUserInterfaceValidations {
public:
    std::string className() const override { return "ComQuenlarFxCGRController"; }
    // The one controller, made on first use (its interface loads on the main thread).
    static std::shared_ptr<ComQuenlarFxCGRController> sharedController();
    // Refused: logs "not allowed".
    static std::shared_ptr<ComQuenlarFxCGRController> init();
    ~ComQuenlarFxCGRController() override;

    // The adjustment kinds in the order of the new-adjustment menu.
    static const std::vector<CGREffectClassInfo>& cgrEffectClasses();

    // Visibility.
    void show();
    void hide();
    bool isVisible() const;
    bool latentlyVisible() const { return latentlyVisible_; }

    // Client.
    bool attachClient(ComQuenlarFxCGRControllerClient* client);
    void detachClient(ComQuenlarFxCGRControllerClient* client);
    ComQuenlarFxCGRControllerClient* client() const;

    // Stacks.
    void switchToStack(const std::string& name) { setCurrentStack(name); }
    void setCurrentStack(const std::optional<std::string>& name);
    const std::optional<std::string>& currentStack() const { return currentStack_; }
    void reloadCurrentStack();
    CGRRootEffectPtr currentRootEffect() const;
    std::shared_ptr<NSMenu> stacksMenu();
    std::shared_ptr<NSMenu> menuForEvent(NSEvent* e, ComQuenlarFxCGRMenuButton* sender) override;

    // Parameter pane and on-screen controls.
    void showEffect(const CGREffectPtr& effect);
    const CGREffectPtr& currentEffect() const { return currentEffect_; }
    bool containsOSCPart(NSInteger part, NSUInteger modifiers) const { return part == 11234; }
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event);
    // The shown adjustment draws over the canvas when it is enabled and uses the canvas.
    void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options);
    const NSCursor::Ref& currentCursor() const { return hover_.cursor(); }

    // Compare buffers (read by the render hook on render threads).
    fnd::Dictionary compareBuffers() const;
    void takeSnapShotA(NSObject* sender);
    void takeSnapShotB(NSObject* sender);

    // Control surface.
    void iohidInputValueChanged(const fnd::Notification& n);
    bool handleIOHIDEvent(const fnd::Dictionary& event);

    // Editing commands.
    std::shared_ptr<NSMenu> addNewEffectMenu();
    void addEffectMenuAction(NSMenuItem* item);
    void addCGREffect(const CGREffectPtr& effect);
    void copy(NSObject* sender);
    void cut(NSObject* sender);
    void paste(NSObject* sender);
    void deleteEffects(NSObject* sender);  // the "delete:" action
    void selectAll(NSObject* sender);
    void selectEffects(const std::vector<CGREffectPtr>& effects);
    bool validateUserInterfaceItem(NSObject* item) override;

    // Exports and imports.
    void exportToCubeFormat(NSObject* sender);
    bool doExportAsCUBEtoFileURL(const std::string& path);
    void exportStacks();
    bool doExportStackFromFileURL(const std::string& path);
    void importStacks();
    bool doImportStacksFromFileURL(const std::string& path);
    void _changeRootEffect(const CGRRootChange& change);
    void loadRootEffect(const fnd::Value& root, const std::string& presetName);

    // Process menu and presets.
    std::shared_ptr<NSMenu> processMenuForEffect(const CGREffectPtr& effect, NSEvent* e);
    void resetEffect(NSMenuItem* item);
    void loadEffectPreset(NSMenuItem* item);
    void saveEffectPreset(NSObject* sender);
    void deleteEffectPreset(NSMenuItem* item);
    void deleteAllEffectPresets(NSMenuItem* item);
    void createStackPresetDialog(NSObject* sender);
    void doSavePresetForEffect(const CGREffectPtr& effect, const std::optional<std::string>& name);
    void runExistingPresetNameAlertWithEffect(const CGREffectPtr& effect);
    void runExistingStackPresetNameAlert(const std::string& name);
    const std::optional<std::string>& currentPresetName() const { return currentPresetName_; }
    // The stack presets browser: opened for this window, its thumbnails graded from the client's source
    // frame, its presets loaded as the shown stack.
    void openPresetsBrowser(NSObject* sender);
    CIImageRef getPreviewSourceImage() override;
    void loadRootEffect(const std::shared_ptr<ComQuenlarFxCGRGroupEffect>& root, const std::string& name) override {
        loadRootEffect(fnd::Value(std::static_pointer_cast<fnd::Object>(root)), name);
    }
    // The control surfaces listed at the end of the process menu (title and options menu of each).
    using DeviceLister = std::function<std::vector<std::pair<std::string, std::shared_ptr<NSMenu>>>()>;
    void setDeviceLister(DeviceLister l) { deviceLister_ = std::move(l); }

    // Adjustments' reports (through their owner's controller).
    void effectsLayoutChanged() override;
    void updateRowsForEffects(const std::vector<CGREffectPtr>& effects) override;

    // Table data source and delegate.
    NSInteger numberOfRowsInTableView(NSTableView* t) override;
    fnd::Value objectValueForTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) override;
    void setObjectValue(NSTableView* t, const fnd::Value& v, NSTableColumn* c, NSInteger row) override;
    bool writeRowsWithIndexes(NSTableView* t, const NSIndexSet& rows, NSPasteboard& pb) override;
    NSDragOperation validateDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) override;
    bool acceptDrop(NSTableView* t, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) override;
    NSCell::Ref dataCellForTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) override;
    void willDisplayCell(NSTableView* t, NSCell* cell, NSTableColumn* c, NSInteger row) override;
    bool shouldTrackCell(NSTableView* t, NSCell* cell, NSTableColumn* c, NSInteger row) override;
    bool shouldEditTableColumn(NSTableView* t, NSTableColumn* c, NSInteger row) override;
    void tableViewSelectionDidChange(NSTableView* t) override;
    std::shared_ptr<NSMenu> contextMenuForEvent(NSEvent& e, ComQuenlarFxCGREffectsTableView* table, NSTableColumn* c,
                                                NSInteger row) override {
        return nullptr;
    }
    bool keyDown(NSEvent& e, ComQuenlarFxCGREffectsTableView* table) override;

    // Window delegate.
    void windowWillClose(NSWindow* w) override;
    void windowDidBecomeKey(NSWindow* w) override;
    fnd::UndoManager* windowWillReturnUndoManager(NSWindow* w) override;

    bool setOutlet(const std::string& name, const id& object) override;

    // Outlets.
    ComQuenlarFxCGRWindow* window() const { return window_.get(); }
    NSPanel* compareBuffersWarningPanel() const { return warningPanel_.get(); }
    ComQuenlarFxCGREffectsTableView* effectsTable() const { return effectsTable_; }
    ComQuenlarFxCGRParameterContainerView* paramContainerView() const { return paramContainerView_; }
    ComQuenlarFxCGRMenuButton* chooseStackButton() const { return chooseStackButton_; }
    ComQuenlarFxCGRMenuButton* addEffectButton() const { return addEffectButton_; }
    NSButton* deleteEffectButton() const { return deleteEffectButton_; }
    ComQuenlarFxCGRMenuButton* effectProcessButton() const { return effectProcessButton_; }
    NSButton* getCompareBufferAButton() const { return compareAButton_; }
    NSButton* getCompareBufferBButton() const { return compareBButton_; }
    NSPopUpButton* compareBuffersOptionsButton() const { return compareOptionsButton_; }
    NSTextField* infoText() const { return infoText_; }
    NSView* createStackPresetView() const { return createStackPresetView_.get(); }

private:
    ComQuenlarFxCGRController() = default;
    void _loadUI();
    void _takeSnapShot(const char* key, int buffer);
    void eventModifiersChanged(const fnd::Notification& n);
    void resetResponder(const fnd::Notification& n);
    void setActionName(const std::string& name);
    std::vector<CGREffectPtr> selectedEffects() const;
    void writeToPasteboard(const std::vector<CGREffectPtr>& effects);
    void removeSelected(const char* verb);
    void animateInsertEffects(const std::vector<CGREffectPtr>& effects, const CGREffectPtr& after);
    void animateRemoveEffects(const std::vector<CGREffectPtr>& effects);
    void animateMoveEffects(const std::vector<CGREffectPtr>& effects, const CGREffectPtr& after);
    void replaceShownEffect(const CGREffectPtr& old, const CGREffectPtr& replacement);
    void registerActions();

    std::shared_ptr<ComQuenlarFxCGRWindow> window_;
    std::shared_ptr<NSPanel> warningPanel_;
    ComQuenlarFxCGREffectsTableView* effectsTable_ = nullptr;
    ComQuenlarFxCGRParameterContainerView* paramContainerView_ = nullptr;
    ComQuenlarFxCGRMenuButton* chooseStackButton_ = nullptr;
    ComQuenlarFxCGRMenuButton* addEffectButton_ = nullptr;
    NSButton* deleteEffectButton_ = nullptr;
    ComQuenlarFxCGRMenuButton* effectProcessButton_ = nullptr;
    NSButton* compareAButton_ = nullptr;
    NSButton* compareBButton_ = nullptr;
    NSPopUpButton* compareOptionsButton_ = nullptr;
    NSTextField* infoText_ = nullptr;
    std::shared_ptr<NSView> createStackPresetView_;
    ComQuenlarFxCGRControllerClient* client_ = nullptr;
    bool suspendEffectLayoutUpdate_ = false;
    CGREffectPtr currentEffect_;
    bool latentlyVisible_ = false;
    fnd::Dictionary compareBuffers_;
    mutable std::recursive_mutex compareLock_;
    std::optional<std::string> currentPresetName_;
    std::optional<std::string> currentStack_;
    cgr::HoverCursor hover_;
    mutable std::recursive_mutex lock_;
    std::shared_ptr<NSMenu> addNewEffectMenu_;
    DeviceLister deviceLister_;
    bool openedPresetsBrowser_ = false;
    std::vector<fnd::ObserverToken> observers_;
};

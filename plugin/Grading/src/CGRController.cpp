/*
 * Runs the grading window: a table of the adjustments in one stack, a parameter pane for the
 * selected one, and commands to edit, compare, export and store them. A client supplies the stacks
 * and their root effects; with no client or no current stack most commands do nothing. Edits go to
 * the root effect, whose selection is kept in step with the table, and the selection decides which
 * effect the pane and the on-screen controls use. Interface work is passed to the main thread, and
 * deferred blocks check a weak pointer to the controller before they use it.
 */
#include "grading/CGRController.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSPasteboard.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSWorkspace.h"
#include "composer/QCComposition.h"
#include "foundation/archive.h"
#include "foundation/files.h"
#include "foundation/run_loop.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRIOHIDDevice.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "grading/CGRPreferences.h"
#include "grading/CGRPresetStores.h"
#include "grading/CGRRenderer.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRUtils.h"
#include "osc/CGRController.h"
#include "CGRGradingAlert.h"

namespace {

constexpr const char* kRippleClass = "ComQuenlarFxTangentRippleIOHIDDevice";
// AppKit's modifier bits, bit 19 for Option and bit 16 for Caps Lock. They are tested against both
// live modifier flags and the flags carried by events.
constexpr NSUInteger kOptionKey = 0x80000;
constexpr NSUInteger kCapsLock = 0x10000;
// The product page opened by the icon button: a setting of the build (CGR_PRODUCT_PAGE).
#ifndef CGR_PRODUCT_PAGE
#define CGR_PRODUCT_PAGE "https://www.quenlar.com/kolvane"
#endif
constexpr const char* kProductPage = CGR_PRODUCT_PAGE;

// A null effect and an effect without a title both give an empty string, so the result can go
// straight into undo names and menu titles.
std::string titleOf(const CGREffectPtr& e) { return e ? e->title().value_or("") : std::string(); }

// Builds one row of the effect class table. The factory's result is converted to the common effect
// pointer, so factories with different return types fit in the same list, and the icon is stored
// as a function to be called when a menu needs it.
template <class Class, class F>
CGREffectClassInfo kind(const char* name, const char* title, F make) {
    return {name, title, [make] { return CGREffectPtr(make()); }, &Class::icon};
}

std::shared_ptr<NSMenu> plainMenu(const std::string& title) {
    auto m = std::make_shared<NSMenu>(title);
    // With automatic enabling on, the menu would override the setEnabled calls that the menu
    // builders below make by hand.
    m->setAutoenablesItems(false);
    m->setFont(NSFont::menuFontOfSize(12));
    return m;
}

// The effects of a decoded pasteboard or drag payload; only grading adjustments are taken.
std::vector<CGREffectPtr> effectsFromValue(const fnd::Value& v) {
    std::vector<CGREffectPtr> out;
    // A value that is no array gives an empty list, and items that are not adjustments are dropped
    // one by one rather than failing the whole payload.
    if (const fnd::Array* a = v.array())
        for (const fnd::Value& item : *a)
            if (auto e = item.objectAs<ComQuenlarFxCGREffect>()) out.push_back(e);
    return out;
}

// The interface file "CGRController": the panel, the stack table and the controls around it.
bool buildControllerInterface(NSNibLoadContext& ctx) {
    auto window = std::make_shared<ComQuenlarFxCGRWindow>(NSMakeRect(200, 200, 560, 440),
                                                          NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    window->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.12, 1));
    ctx.addTopLevelObject(window);
    NSView* content = window->contentView();
    // Controls with an outlet name are handed to the controller through setOutlet. The names used
    // here must match the ones compared there, or the controller's pointer stays null. The content
    // view holds the controls, so the controller needs no ownership of them.
    auto add = [&](const std::shared_ptr<NSView>& v, const char* outlet) {
        content->addSubview(v);
        if (outlet) ctx.connectOutlet(outlet, v);
    };
    auto menuButton = [&](double x, const char* title, const char* outlet) {
        auto b = std::make_shared<ComQuenlarFxCGRMenuButton>(NSMakeRect(x, 404, 44, 28));
        b->setTitle(title);
        b->setBezelStyle(NSBezelStyleTexturedSquare);
        add(b, outlet);
    };
    menuButton(8, "Stack", "_chooseStackButton");
    menuButton(56, "+", "_addEffectButton");
    auto del = std::make_shared<NSButton>(NSMakeRect(104, 404, 44, 28));
    del->setTitle("\u2212");
    del->setBezelStyle(NSBezelStyleTexturedSquare);
    // The selector strings must match those of registerActions, which is where each command gets
    // its code.
    ctx.connectAction(del.get(), "delete:");
    add(del, "_deleteEffectButton");
    menuButton(152, "\u2699", "_effectProcessButton");
    auto presets = std::make_shared<NSButton>(NSMakeRect(200, 404, 64, 28));
    presets->setTitle("Presets");
    presets->setBezelStyle(NSBezelStyleTexturedSquare);
    ctx.connectAction(presets.get(), "openPresetsBrowser:");
    add(presets, nullptr);
    auto a = std::make_shared<NSButton>(NSMakeRect(300, 410, 26, 16));
    ctx.connectAction(a.get(), "takeSnapShotA:");
    add(a, "_getCompareBufferAButton");
    auto b = std::make_shared<NSButton>(NSMakeRect(330, 410, 26, 16));
    ctx.connectAction(b.get(), "takeSnapShotB:");
    add(b, "_getCompareBufferBButton");
    auto compare = std::make_shared<NSPopUpButton>(NSMakeRect(364, 406, 150, 24));
    // The position in this list is the item's tag, the client's compare mode and the number that
    // validateUserInterfaceItem switches on. A mode inserted in the middle would shift all three,
    // so "A | B" has to stay at 5.
    const char* modes[] = {"Compare Off", "A | Output", "Output | A", "B | Output", "Output | B", "A | B"};
    for (int i = 0; i < 6; ++i) {
        compare->addItemWithTitle(modes[i]);
        compare->itemAtIndex(i)->setTag(i);
    }
    ctx.connectAction(compare.get(), "compareBuffersOptionsButton:");
    add(compare, "_compareBuffersOptionsButton");
    // The product icon: the product page, or with Option the grading preferences.
    auto product = std::make_shared<NSButton>(NSMakeRect(524, 404, 28, 28));
    product->setBordered(false);
    product->setImage(ComQuenlarFxCGRUtils::alertIcon());
    product->setImageScaling(NSImageScaleProportionallyUpOrDown);
    ctx.connectAction(product.get(), "kolvaneIconAction:");
    add(product, nullptr);

    auto table = std::make_shared<ComQuenlarFxCGREffectsTableView>(NSMakeRect(8, 220, 544, 178));
    table->setAllowsMultipleSelection(true);
    table->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.08, 1));
    // Column identifiers double as property keys: "enabled" and "title" are read and written on
    // the effect by that name, while "mix" gets its own text conversion. Renaming a column
    // therefore changes which property it shows.
    auto enabled = std::make_shared<NSTableColumn>("enabled");
    enabled->setWidth(20);
    auto check = std::make_shared<NSButtonCell>();
    check->setButtonType(NSButtonTypeSwitch);
    enabled->setDataCell(check);
    auto title = std::make_shared<NSTableColumn>("title");
    title->setWidth(440);
    auto titleCell = std::make_shared<ComQuenlarFxCGRTextFieldCell>();
    titleCell->setTextColor(NSColor::whiteColor());
    title->setDataCell(titleCell);
    auto mix = std::make_shared<NSTableColumn>("mix");
    mix->setWidth(72);
    // This cell is the pattern for the mix column. dataCellForTableColumn copies it once for each
    // effect, so that its colour and alignment carry over.
    auto mixCell = std::make_shared<ComQuenlarFxCGREffectMixCell>();
    mixCell->setTextColor(NSColor::whiteColor());
    mixCell->setAlignment(NSTextAlignmentRight);
    mix->setDataCell(mixCell);
    for (const auto& c : {enabled, title, mix}) table->addTableColumn(c);
    table->awakeFromNib();
    add(table, "_effectsTable");
    window->setEffectsTable(table.get());

    auto pane = std::make_shared<ComQuenlarFxCGRParameterContainerView>(NSMakeRect(0, 24, 560, 190));
    pane->awakeFromNib();
    add(pane, "_paramContainerView");
    auto info = NSTextField::labelWithString("");
    info->setFrame(NSMakeRect(8, 3, 544, 18));
    info->setTextColor(NSColor::lightGrayColor());
    add(info, "_infoText");
    ctx.connectOutlet("_window", window);

    auto warning = std::make_shared<NSPanel>(NSMakeRect(0, 0, 260, 40), NSWindowStyleMaskBorderless);
    auto label = NSTextField::labelWithString("Caps Lock: compare buffers active");
    label->setFrame(NSMakeRect(10, 10, 240, 20));
    label->setTextColor(NSColor::whiteColor());
    warning->contentView()->addSubview(label);
    ctx.addTopLevelObject(warning);
    ctx.connectOutlet("_compareBuffersWarningPanel", warning);

    auto presetView = std::make_shared<NSView>(NSMakeRect(0, 0, 240, 56));
    auto category = std::make_shared<NSPopUpButton>(NSMakeRect(0, 30, 240, 24));
    // createStackPresetDialog finds the popup by tag 1 and the text field by tag 2, since these
    // two controls have no outlets.
    category->setTag(1);
    auto name = std::make_shared<NSTextField>(NSMakeRect(0, 2, 240, 22));
    name->setTag(2);
    name->setEditable(true);
    presetView->addSubview(category);
    presetView->addSubview(name);
    ctx.addTopLevelObject(presetView);
    ctx.connectOutlet("_createStackPresetView", presetView);
    return true;
}

// Registers the builder during static initialisation, under the name that _loadUI asks for.
NSNibRegistration gControllerInterface("CGRController", buildControllerInterface);

}  // namespace

// ---- creation -----------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxCGRController> ComQuenlarFxCGRController::sharedController() {
    // Guards the first creation when several threads ask at once. It is not recursive and is still
    // held while _loadUI runs on the main thread, so nothing reached from there may call
    // sharedController again.
    static std::mutex classLock;
    static std::shared_ptr<ComQuenlarFxCGRController> shared;
    std::lock_guard<std::mutex> lock(classLock);
    if (!shared) {
        shared.reset(new ComQuenlarFxCGRController());
        // Actions are registered before the interface is loaded, so every control finds its
        // handler from the first click.
        shared->registerActions();
        std::weak_ptr<ComQuenlarFxCGRController> weak = shared;
        if (fnd::RunLoop::isMainThread())
            shared->_loadUI();
        else
            fnd::performOnMainThread([weak] {
                if (auto c = weak.lock()) c->_loadUI();
            }, false);
    }
    return shared;
}

// Refuses to make a second controller: the result is null, and sharedController is the way to get
// the one instance.
std::shared_ptr<ComQuenlarFxCGRController> ComQuenlarFxCGRController::init() {
    CGR_LOG("not allowed");
    return nullptr;
}

ComQuenlarFxCGRController::~ComQuenlarFxCGRController() {
    // The observer blocks capture this as a plain pointer, so they have to be removed before the
    // object goes. Requests still waiting on the run loop are cancelled for the same reason.
    for (auto t : observers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
    // Only a browser this window opened knows it (making one here, at exit, would build a panel).
    if (openedPresetsBrowser_) {
        auto& browser = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
        // Another object may have become the browser's delegate since then, and its registration
        // must stay.
        if (browser.delegate() == this) browser.setDelegate(nullptr);
    }
}

// Ties each selector string used by menus and buttons to a method. Handlers that need the chosen
// menu item cast the sender, and a sender of another kind arrives as null, which those methods
// test for.
void ComQuenlarFxCGRController::registerActions() {
    auto on = [this](const char* sel, std::function<void(NSObject*)> f) { setActionHandler(sel, std::move(f)); };
    auto item = [](NSObject* s) { return dynamic_cast<NSMenuItem*>(s); };
    on("takeSnapShotA:", [this](NSObject* s) { takeSnapShotA(s); });
    on("takeSnapShotB:", [this](NSObject* s) { takeSnapShotB(s); });
    on("compareBuffersOptionsButton:", [this](NSObject* s) {
        auto* pop = dynamic_cast<NSPopUpButton*>(s);
        // A negative tag, as a popup without a selection reports, is raised to 0 before the
        // conversion to unsigned; -1 would otherwise turn into a huge mode number.
        if (pop && client_) client_->setCompareBuffersMode(NSUInteger(std::max<NSInteger>(0, pop->selectedTag())));
    });
    on("chooseStackAction:", [item, this](NSObject* s) {
        // The item carries the stack's own name, not its title, because the title shown to the
        // user can differ.
        if (auto* i = item(s)) setCurrentStack(i->representedObject().stringValue());
    });
    on("addEffectMenuAction:", [item, this](NSObject* s) { addEffectMenuAction(item(s)); });
    on("delete:", [this](NSObject* s) { deleteEffects(s); });
    on("copy:", [this](NSObject* s) { copy(s); });
    on("cut:", [this](NSObject* s) { cut(s); });
    on("paste:", [this](NSObject* s) { paste(s); });
    on("selectAll:", [this](NSObject* s) { selectAll(s); });
    on("resetEffect:", [item, this](NSObject* s) { resetEffect(item(s)); });
    on("loadEffectPreset:", [item, this](NSObject* s) { loadEffectPreset(item(s)); });
    on("saveEffectPreset:", [this](NSObject* s) { saveEffectPreset(s); });
    on("deleteEffectPreset:", [item, this](NSObject* s) { deleteEffectPreset(item(s)); });
    on("deleteAllEffectPresets:", [item, this](NSObject* s) { deleteAllEffectPresets(item(s)); });
    on("createStackPresetDialog:", [this](NSObject* s) { createStackPresetDialog(s); });
    on("openPresetsBrowser:", [this](NSObject* s) { openPresetsBrowser(s); });
    on("exportToCubeFormat:", [this](NSObject* s) { exportToCubeFormat(s); });
    // These two selectors have no colon, and the process menu spells them the same way. Adding one
    // on either side alone would break the link.
    on("exportStacks", [this](NSObject*) { exportStacks(); });
    on("importStacks", [this](NSObject*) { importStacks(); });
    on("kolvaneIconAction:", [](NSObject*) {
        if (NSEvent::currentModifierFlags() & kOptionKey)
            ComQuenlarFxCGRPreferences::sharedPreferencesController().show();
        else
            NSWorkspace::sharedWorkspace().openURL(kProductPage);
    });
}

// Receives the objects named by the interface builder and answers whether the name is known and
// the object has the expected type. The window, the warning panel and the preset view are
// top-level objects and are kept by shared pointer; the other fields are plain pointers to views
// inside the window.
bool ComQuenlarFxCGRController::setOutlet(const std::string& name, const id& object) {
    // Works out the target type from the field itself, so a mismatch stores null and reports
    // false.
    auto as = [&](auto*& field) {
        field = dynamic_cast<std::remove_reference_t<decltype(*field)>*>(object.get());
        return field != nullptr;
    };
    if (name == "_window") return (window_ = std::dynamic_pointer_cast<ComQuenlarFxCGRWindow>(object)) != nullptr;
    if (name == "_compareBuffersWarningPanel") return (warningPanel_ = std::dynamic_pointer_cast<NSPanel>(object)) != nullptr;
    if (name == "_createStackPresetView") return (createStackPresetView_ = std::dynamic_pointer_cast<NSView>(object)) != nullptr;
    if (name == "_effectsTable") return as(effectsTable_);
    if (name == "_paramContainerView") return as(paramContainerView_);
    if (name == "_chooseStackButton") return as(chooseStackButton_);
    if (name == "_addEffectButton") return as(addEffectButton_);
    if (name == "_deleteEffectButton") return as(deleteEffectButton_);
    if (name == "_effectProcessButton") return as(effectProcessButton_);
    if (name == "_getCompareBufferAButton") return as(compareAButton_);
    if (name == "_getCompareBufferBButton") return as(compareBButton_);
    if (name == "_compareBuffersOptionsButton") return as(compareOptionsButton_);
    if (name == "_infoText") return as(infoText_);
    return false;
}

// Finishes the window once its outlets are set: delegates, drag types, icons and notification
// observers. When loading fails or gives no window it returns before anything is registered, and
// the controller goes on without an interface.
void ComQuenlarFxCGRController::_loadUI() {
    if (!NSNib::loadNibNamed("CGRController", this)) {
        CGR_LOG(NSNib::lastError());
        return;
    }
    if (!window_) return;
    window_->setDelegate(this);
    window_->setLevel(3);
    cgrDarken(window_.get());
    for (ComQuenlarFxCGRMenuButton* b : {chooseStackButton_, addEffectButton_, effectProcessButton_})
        if (b) b->setDelegate(this);
    if (effectProcessButton_) effectProcessButton_->setEnabled(true);
    if (deleteEffectButton_) deleteEffectButton_->setEnabled(false);
    if (effectsTable_) {
        effectsTable_->setTableDelegate(this);
        effectsTable_->setDelegate(this);
        effectsTable_->setDataSource(this);
        effectsTable_->setVerticalMotionCanBeginDrag(true);
        effectsTable_->registerForDraggedTypes({kCGREffectDragDropType});
        // Drags inside the application get an operation mask that acceptDrop examines further;
        // drags to other applications get none, because the payload is nothing but row numbers.
        effectsTable_->setDraggingSourceOperationMask(NSDragOperation(17), true);
        effectsTable_->setDraggingSourceOperationMask(NSDragOperationNone, false);
    }
    if (paramContainerView_) paramContainerView_->setBackString("No Adjustment Selected");
    if (createStackPresetView_)
        for (const auto& v : createStackPresetView_->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    // Both buttons start with the icon of an empty buffer. _takeSnapShot switches to the filled
    // one once an image has been stored.
    for (auto [button, buffer] : {std::pair{compareAButton_, 0}, std::pair{compareBButton_, 1}})
        if (button) {
            button->setImage(ComQuenlarFxCGRUtils::compareBufferIcon(buffer, false));
            button->setBordered(false);
        }
    if (compareOptionsButton_) compareOptionsButton_->selectItemWithTag(0);
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // The returned tokens are kept because the destructor needs them to remove the observers
    // again.
    observers_.push_back(nc.addObserverForName(kCGRResetResponderNotification, nullptr,
                                               [this](const fnd::Notification& n) { resetResponder(n); }));
    // Device support is started before the observer is added, as the observer names that class
    // object as the sender it listens to.
    ComQuenlarFxIOHIDDevice::init();
    observers_.push_back(nc.addObserverForName(kCGRIOHIDInputValueChanged, ComQuenlarFxIOHIDDevice::classObject(),
                                               [this](const fnd::Notification& n) { iohidInputValueChanged(n); }));
    if (warningPanel_) {
        auto screen = warningPanel_->screen();
        warningPanel_->setFrameOrigin(screen ? screen->visibleFrame().origin : NSPoint{0, 0});
        warningPanel_->setLevel(25);
        warningPanel_->setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0.5));
        // The modifier notification reports changes alone, so a Caps Lock that is already on when
        // the window loads has to be looked up here.
        if (NSEvent::currentModifierFlags() & kCapsLock) warningPanel_->orderFront();
    }
    observers_.push_back(nc.addObserverForName(kCGREventModifiersChanged, nullptr,
                                               [this](const fnd::Notification& n) { eventModifiersChanged(n); }));
    observers_.push_back(nc.addObserverForName(kCGRIOHIDDeviceAdded, nullptr, [](const fnd::Notification&) {}));
    observers_.push_back(nc.addObserverForName(kCGRIOHIDDeviceRemoved, nullptr, [](const fnd::Notification&) {}));
}

// ---- visibility and client ----------------------------------------------------------------------

void ComQuenlarFxCGRController::show() {
    // detachClient leaves a delayed hide behind. Without this cancel, a window shown again within
    // 0.2 seconds would vanish shortly afterwards.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
    if (window_) window_->orderFront();
    // Records that the window is wanted, even at times when no client keeps it on screen.
    // attachClient reads this to decide whether it may bring the window back.
    latentlyVisible_ = true;
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRWindowDidShow, this);
}

// Takes the window off screen but leaves latentlyVisible_ as it was, so the next client to attach
// shows it again. windowWillClose is the place that clears the flag.
void ComQuenlarFxCGRController::hide() {
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRWindowWillClose, this);
    if (window_) window_->orderOut();
}

bool ComQuenlarFxCGRController::isVisible() const { return window_ && window_->isVisible(); }

bool ComQuenlarFxCGRController::attachClient(ComQuenlarFxCGRControllerClient* client) {
    // Once the user has closed the window both conditions are false, and clients are turned away
    // until show() is called. After a hide caused by a detached client the flag is still true, so
    // the next client is accepted.
    if (!isVisible() && !latentlyVisible_) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (client == client_) return true;
        // The old client is released first and client_ is set before the new one is told, so a
        // call back into the controller during attachedToController already meets the new client.
        detachClient(client_);
        client_ = client;
        if (client_) client_->attachedToController(this);
        // This also reloads the table and reports the stack to the client. A null client clears
        // the stack name, which empties the window.
        setCurrentStack(client_ ? std::optional<std::string>(client_->defaultStack()) : std::nullopt);
        if (compareOptionsButton_) {
            compareOptionsButton_->menu()->update();
            compareOptionsButton_->selectItemWithTag(client_ ? NSInteger(client_->compareBuffersMode()) : 0);
        }
        // Besides ordering the window front, this cancels the hide that detaching the previous
        // client has just queued.
        if (latentlyVisible_) show();
    }
    // Posted after the lock is released, so observers do not run while this thread holds it.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRClientAttached, this);
    return true;
}

void ComQuenlarFxCGRController::detachClient(ComQuenlarFxCGRControllerClient* client) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A client that has already been replaced may still call this. It is ignored, so it cannot
    // take the window away from its successor.
    if (!client || client != client_) return;
    // Done while client_ is still set, because currentRootEffect reaches the root through the
    // client. The redraw lets the picture lose the controls of the effect that is going away.
    if (CGRRootEffectPtr root = currentRootEffect())
        if (auto* owner = root->owner(); owner && currentEffect_) owner->wantsOSCRedraw(*currentEffect_);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performNextTurn([weak, this] {
        if (weak.lock()) showEffect(nullptr);
    });
    client_->detachedFromController();
    client_ = nullptr;
    if (window_) window_->setTitle("Davor Irizudu");
    if (compareOptionsButton_) {
        compareOptionsButton_->menu()->update();
        compareOptionsButton_->selectItemWithTag(0);
    }
    if (effectsTable_) effectsTable_->reloadData();
    // The short delay gives another client time to attach without the window flickering. The
    // request is named "hide" because show() cancels it by that name.
    fnd::RunLoop::main().performSelector(this, "hide", [weak, this] {
        if (weak.lock()) hide();
    }, 0.2);
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRClientDetached, this);
}

ComQuenlarFxCGRControllerClient* ComQuenlarFxCGRController::client() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return client_;
}

// ---- stacks -------------------------------------------------------------------------------------

void ComQuenlarFxCGRController::setCurrentStack(const std::optional<std::string>& name) {
    // The name is stored first because the reload finds its root through it. The client is told
    // after the table and the pane have been refreshed.
    currentStack_ = name;
    reloadCurrentStack();
    if (client_ && name) client_->controllerSwitchedToStack(*name);
    if (!window_) return;
    // The title joins the client's title and the stack's title with a colon. A stack without a
    // title is shown by its own name.
    if (client_ && name)
        window_->setTitle(cgr::format("%s: %s", client_->title().c_str(),
                                      client_->titleForStack(*name).value_or(*name).c_str()));
    else
        window_->setTitle("Kolvane");
}

void ComQuenlarFxCGRController::reloadCurrentStack() {
    // Dropped at once, so that the on-screen controls stop using an effect from the previous stack
    // before the selection of the new one has been worked out.
    currentEffect_.reset();
    if (chooseStackButton_ && client_ && currentStack_) {
        chooseStackButton_->setImage(client_->iconForStack(*currentStack_));
        chooseStackButton_->setToolTip(cgr::format(
            "Current Stack: '%s'", client_->titleForStack(*currentStack_).value_or(*currentStack_).c_str()));
    }
    if (!effectsTable_) return;
    effectsTable_->reloadData();
    effectsTable_->deselectAll();
    if (CGRRootEffectPtr root = currentRootEffect()) {
        NSIndexSet rows;
        for (std::size_t i : root->selectedEffectsIndexes()) rows.addIndex(i);
        effectsTable_->selectRowIndexes(rows, false);
    }
    // Called directly so that the pane and the delete button follow the new stack whether or not
    // the table reports a change of selection.
    tableViewSelectionDidChange(effectsTable_);
}

// The way most methods reach the effects being edited. It gives null without a client, without a
// current stack or when the client has no root for that stack; the last two are logged. Callers
// have to test the result each time, since a client can detach between two commands.
CGRRootEffectPtr ComQuenlarFxCGRController::currentRootEffect() const {
    if (!client_) return nullptr;
    if (!currentStack_) {
        CGR_LOG("currentStack = nil");
        return nullptr;
    }
    CGRRootEffectPtr root = client_->rootEffectForStack(*currentStack_);
    if (!root) CGR_LOG(cgr::format("No root effect for stack: %s", currentStack_->c_str()));
    return root;
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRController::stacksMenu() {
    auto menu = plainMenu("Stacks");
    if (!client_) return menu;
    for (const std::string& name : client_->stacks()) {
        // This stack starts a new group in the menu and so gets a separator before it.
        if (name == "groupPostStack") menu->addItem(NSMenuItem::separatorItem());
        auto item = std::make_shared<NSMenuItem>(client_->titleForStack(name).value_or(name), "chooseStackAction:", "");
        item->setTarget(this);
        item->setRepresentedObject(name);
        item->setImage(client_->iconForStack(name));
        item->setState(currentStack_ && *currentStack_ == name ? NSControlStateValueOn : NSControlStateValueOff);
        menu->addItem(item);
    }
    return menu;
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRController::menuForEvent(NSEvent* e, ComQuenlarFxCGRMenuButton* sender) {
    // The sender is tested first because a button that was not loaded is null too, and a null
    // sender would then compare equal to it.
    if (sender && sender == chooseStackButton_) return stacksMenu();
    if (sender && sender == addEffectButton_) return addNewEffectMenu();
    if (sender && sender == effectProcessButton_) return processMenuForEffect(currentEffect_, e);
    return nullptr;
}

// ---- parameter pane and on-screen controls ------------------------------------------------------

void ComQuenlarFxCGRController::showEffect(const CGREffectPtr& effect) {
    CGRRootEffectPtr root = currentRootEffect();
    ComQuenlarFxCGREffectOwner* owner = root ? root->owner() : nullptr;
    // A redraw is asked for before and after the switch: the first for the effect whose controls
    // go away, the second for the one whose controls appear. drawOSC draws for currentEffect_
    // alone, so the assignment between them matters.
    if (owner && currentEffect_) owner->wantsOSCRedraw(*currentEffect_);
    currentEffect_ = effect;
    if (paramContainerView_) {
        // The subviews are copied into a new vector because removing a view changes the very list
        // being walked.
        for (const auto& v : std::vector<NSView::Ref>(paramContainerView_->subviews())) v->removeFromSuperview();
        if (effect)
            if (auto view = effect->parameterView().objectAs<NSView>()) {
                view->setAutoresizingMask(NSViewMaxXMargin | NSViewMinYMargin);
                view->setFrame(paramContainerView_->bounds());
                paramContainerView_->addSubview(view);
            }
    }
    if (owner && currentEffect_) owner->wantsOSCRedraw(*currentEffect_);
}

void ComQuenlarFxCGRController::drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) {
    // Controls are drawn for the one effect in the pane, and just while it is enabled and says
    // that it uses them.
    if (currentEffect_ && currentEffect_->isEnabled() && currentEffect_->usesOSC()) currentEffect_->drawOSC(drawing, options);
}

void ComQuenlarFxCGRController::handleOSCEvent(const ComQuenlarFxOSCEvent& event) {
    const bool live = currentEffect_ && currentEffect_->isEnabled();
    if (live) currentEffect_->handleOSCEvent(event);
    // The exit is handled before the test for a live effect, so the cursor is cleared even when
    // the effect has been disabled or deselected while the pointer was over the picture.
    if (event.eventType == kOSCEventMouseExited) {
        hover_.clear();
        return;
    }
    if (!live) return;
    NSCursor::Ref cursor = currentEffect_->cursorForEvent(event).objectAs<NSCursor>();
    // An effect with no wish of its own gets the plain arrow, so a special cursor does not linger
    // after the pointer has left a handle.
    if (!cursor) cursor = NSCursor::arrowCursor();
    hover_.show(cursor);
}

// ---- compare buffers ----------------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxCGRController::compareBuffers() const {
    // Returns a copy made under the lock, so a caller on another thread can read it while a new
    // snapshot is being stored.
    std::lock_guard<std::recursive_mutex> lock(compareLock_);
    return compareBuffers_;
}

void ComQuenlarFxCGRController::takeSnapShotA(NSObject*) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::performOnMainThread([weak, this] {
        if (weak.lock()) _takeSnapShot("compareBufferA", 0);
    }, false);
}

void ComQuenlarFxCGRController::takeSnapShotB(NSObject*) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::performOnMainThread([weak, this] {
        if (weak.lock()) _takeSnapShot("compareBufferB", 1);
    }, false);
}

// Stores the client's current output under the given key, replacing an earlier snapshot. The image
// is fetched before compareLock_ is taken, so a slow client does not hold up readers of the
// buffers. With no image the old snapshot stays, and a hint is shown for two seconds.
void ComQuenlarFxCGRController::_takeSnapShot(const char* key, int buffer) {
    fnd::Value image = client_ ? client_->getOutputImage() : fnd::Value();
    if (!image.isNull()) {
        {
            std::lock_guard<std::recursive_mutex> lock(compareLock_);
            compareBuffers_[key] = image;
        }
        if (NSButton* b = buffer == 0 ? compareAButton_ : compareBButton_)
            b->setImage(ComQuenlarFxCGRUtils::compareBufferIcon(buffer, true));
        return;
    }
    if (!infoText_) return;
    infoText_->setStringValue("Please select Clip");
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(this, "clearInfoText", [weak, this] {
        if (weak.lock() && infoText_) infoText_->setStringValue("");
    }, 2.0);
}

void ComQuenlarFxCGRController::eventModifiersChanged(const fnd::Notification& n) {
    const NSUInteger now = n["newModifiers"].unsignedIntegerValue(), old = n["oldModifiers"].unsignedIntegerValue();
    // The exclusive or leaves the bits that changed. Going from 0x10000 to 0x90000 changes Option
    // alone, so the Caps Lock test gives 0 and the panel stays as it is.
    if (((now ^ old) & kCapsLock) == 0 || !warningPanel_) return;
    if (now & kCapsLock)
        warningPanel_->orderFront();
    else
        warningPanel_->orderOut();
}

void ComQuenlarFxCGRController::resetResponder(const fnd::Notification& n) {
    auto* view = static_cast<const NSView*>(n.object);
    if (!view || !window_ || !effectsTable_) return;
    // Views of other windows post the same notification, so focus returns to the table just when
    // the view belongs to this window.
    if (view->window() == window_.get()) window_->makeFirstResponder(effectsTable_);
}

// ---- control surface ----------------------------------------------------------------------------

void ComQuenlarFxCGRController::iohidInputValueChanged(const fnd::Notification& n) {
    // The controller gets the first look at the event. What it does not claim goes to the effect
    // in the pane, as long as that is enabled.
    if (handleIOHIDEvent(n.userInfo)) return;
    if (currentEffect_ && currentEffect_->isEnabled()) currentEffect_->handleIOHIDEvent(n.userInfo);
}

bool ComQuenlarFxCGRController::handleIOHIDEvent(const fnd::Dictionary& event) {
    auto get = [&](const char* k) {
        auto it = event.find(k);
        return it == event.end() ? fnd::Value() : it->second;
    };
    // Events of other devices and other kinds of events on this device are declined, which leaves
    // them to the effect.
    if (get("iohidDeviceClassName").stringValue() != kRippleClass || get("eventType").stringValue() != "eventButtonPressed")
        return false;
    const auto button = get("buttonNo").integerValue();
    NSButton* target = button == 3 ? compareAButton_ : button == 4 ? compareBButton_ : nullptr;
    if (button != 3 && button != 4) return false;
    // A simulated click runs the same action as the mouse would. Buttons 3 and 4 count as handled
    // even when the interface has not been loaded, so the effect does not receive them by
    // accident.
    if (target) target->performClick(nullptr);
    return true;
}

// ---- editing commands ---------------------------------------------------------------------------

const std::vector<CGREffectClassInfo>& ComQuenlarFxCGRController::cgrEffectClasses() {
    // The order here is the order of the menu and of its function keys, and menu items refer to a
    // class by its position. The first string of each row is compared with an effect's className()
    // when it is reset, so it has to stay identical to that name.
    static const std::vector<CGREffectClassInfo> classes = {
        kind<ComQuenlarFxCGRLiftGammaGainEffect>("ComQuenlarFxCGRLiftGammaGainEffect", "Lift Gamma Gain", [] { return ComQuenlarFxCGRLiftGammaGainEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRLowsMidsHighsEffect>("ComQuenlarFxCGRLowsMidsHighsEffect", "Lows Mids Highs", [] { return ComQuenlarFxCGRLowsMidsHighsEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRAutoWhiteBalanceEffect>("ComQuenlarFxCGRAutoWhiteBalanceEffect", "Auto White Balance", [] { return ComQuenlarFxCGRAutoWhiteBalanceEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRReplaceColorEffect>("ComQuenlarFxCGRReplaceColorEffect", "Replace Color", [] { return ComQuenlarFxCGRReplaceColorEffect::init(); }),
        kind<ComQuenlarFxCGRColorBalanceEVEffect>("ComQuenlarFxCGRColorBalanceEVEffect", "Color Balance / EV", [] { return ComQuenlarFxCGRColorBalanceEVEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRRGBCurvesEffect>("ComQuenlarFxCGRRGBCurvesEffect", "RGB Curves", [] { return ComQuenlarFxCGRRGBCurvesEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRHSLCurvesEffect>("ComQuenlarFxCGRHSLCurvesEffect", "HSL Curves", [] { return ComQuenlarFxCGRHSLCurvesEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRLabCurvesEffect>("ComQuenlarFxCGRLabCurvesEffect", "Lab Curves", [] { return ComQuenlarFxCGRLabCurvesEffect::newDefaultEffect(); }),
        kind<ComQuenlarFxCGRColorLUTEffect>("ComQuenlarFxCGRColorLUTEffect", "Color LUT", [] { return ComQuenlarFxCGRColorLUTEffect::newDefaultEffect(); }),
    };
    return classes;
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRController::addNewEffectMenu() {
    // Built once and kept. The list of classes is constant, so the menu does not go out of date.
    if (addNewEffectMenu_) return addNewEffectMenu_;
    addNewEffectMenu_ = plainMenu("New CGR Adjustment");
    const auto& classes = cgrEffectClasses();
    for (std::size_t i = 0; i < classes.size(); ++i) {
        // The key follows the position: "Lift Gamma Gain" at 0 gets F1 and "HSL Curves" at 6 gets
        // F7. The empty modifier mask below makes the bare key work without Command.
        auto item = std::make_shared<NSMenuItem>(classes[i].defaultTitle, "addEffectMenuAction:",
                                                 NSStringFromCharacter(unsigned(NSF1FunctionKey + i)));
        item->setKeyEquivalentModifierMask(0);
        item->setTarget(this);
        item->setRepresentedObject(fnd::Value(std::int64_t(i)));
        if (auto icon = classes[i].icon ? classes[i].icon() : nullptr) {
            // The icon is drawn into a fresh image of 32 by 32, so the shared original keeps its
            // own size.
            auto image = NSImage::imageWithSize({32, 32});
            image->lockFocus();
            icon->drawInRect(NSMakeRect(0, 0, 32, 32));
            image->unlockFocus();
            item->setImage(image);
        }
        addNewEffectMenu_->addItem(item);
    }
    return addNewEffectMenu_;
}

void ComQuenlarFxCGRController::addEffectMenuAction(NSMenuItem* item) {
    if (!item) return;
    const auto& classes = cgrEffectClasses();
    const auto i = std::size_t(item->representedObject().integerValue());
    // The position comes back from the menu item as a number, so it is checked against the list. A
    // negative one turns into a very large value in the conversion and fails the same test.
    if (i >= classes.size()) return;
    CGREffectPtr effect;
    if (classes[i].newDefaultEffect)
        effect = classes[i].newDefaultEffect();
    else
        CGR_LOG(cgr::format("Class '%s' does not respond to 'newDefaultEffect'.", classes[i].className.c_str()));
    addCGREffect(effect);
}

// Names the undo step of the edit just made. Callers use it after the change, and it does nothing
// when there is no root or the root has no undo manager.
void ComQuenlarFxCGRController::setActionName(const std::string& name) {
    if (CGRRootEffectPtr root = currentRootEffect())
        if (fnd::UndoManager* um = root->undoManager()) um->setActionName(name);
}

void ComQuenlarFxCGRController::addCGREffect(const CGREffectPtr& effect) {
    if (!client_) return;
    if (!effect) {
        CGR_LOG("Could not create new default effect.");
        return;
    }
    CGRRootEffectPtr root = currentRootEffect();
    if (!root) return;
    // The old selection is cleared and the new effect marked before the insertion, so that it ends
    // up as the single selected row and opens in the pane.
    root->setSelectedEffectsIndexes(nullptr);
    effect->setSelected(true);
    const auto effects = root->effects();
    // The last effect is the anchor, so the new one goes to the end. In an empty stack the anchor
    // is null, which animateInsertEffects takes as the first row.
    CGREffectPtr anchor = effects.empty() ? nullptr : effects.back();
    const std::vector<CGREffectPtr> list{effect};
    // While this is set, effectsLayoutChanged leaves the rows alone. Otherwise the table could
    // already be reloaded with the new effect when the animation below inserts a row for it.
    suspendEffectLayoutUpdate_ = true;
    root->insertEffects(&list, anchor);
    suspendEffectLayoutUpdate_ = false;
    animateInsertEffects(list, anchor);
    setActionName(cgr::format("Add Adjustment '%s'", titleOf(effect).c_str()));
}

std::vector<CGREffectPtr> ComQuenlarFxCGRController::selectedEffects() const {
    CGRRootEffectPtr root = currentRootEffect();
    return root ? root->selectedEffects() : std::vector<CGREffectPtr>{};
}

// Archives the effects as one array. The archive is made before the pasteboard is claimed, so a
// failure leaves whatever the user had copied earlier in place.
void ComQuenlarFxCGRController::writeToPasteboard(const std::vector<CGREffectPtr>& effects) {
    try {
        fnd::Array array;
        for (const auto& e : effects) array.push_back(fnd::Value(e));
        fnd::Error error;
        std::optional<fnd::Data> data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(array), &error);
        if (!data) return;
        auto pb = NSPasteboard::generalPasteboard();
        pb->declareTypes({kCGREffectPasteBoardType}, this);
        pb->setData(*data, kCGREffectPasteBoardType);
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
}

void ComQuenlarFxCGRController::copy(NSObject*) {
    // Ends an open cell editor first, so that the command applies to the selected adjustments and
    // not to text being typed.
    if (effectsTable_) effectsTable_->abortEditing();
    const auto selected = selectedEffects();
    if (selected.empty()) return;
    writeToPasteboard(selected);
}

// Shared by Cut and Delete. The verb selects the extra copy to the pasteboard and also appears in
// the undo name, so its spelling matters in both places.
void ComQuenlarFxCGRController::removeSelected(const char* verb) {
    CGRRootEffectPtr root = currentRootEffect();
    const auto selected = selectedEffects();
    if (!root || selected.empty()) return;
    if (effectsTable_) effectsTable_->abortEditing();
    if (std::string(verb) == "Cut") writeToPasteboard(selected);
    // The rows have to go before the effects do, because animateRemoveEffects finds the row
    // numbers in the root's current list. The local copy of the selection keeps the removed
    // effects alive for the undo name below.
    animateRemoveEffects(selected);
    suspendEffectLayoutUpdate_ = true;
    root->removeEffects(&selected);
    suspendEffectLayoutUpdate_ = false;
    if (effectsTable_) effectsTable_->reloadData();
    if (selected.size() == 1)
        setActionName(cgr::format("%s Adjustment '%s'", verb, titleOf(selected[0]).c_str()));
    else
        setActionName(cgr::format("%s Adjustments '%s, ...'", verb, titleOf(selected[0]).c_str()));
}

void ComQuenlarFxCGRController::cut(NSObject*) { removeSelected("Cut"); }
void ComQuenlarFxCGRController::deleteEffects(NSObject*) { removeSelected("Delete"); }

// Only grading classes are decoded from the pasteboard, and only adjustments are pasted.
void ComQuenlarFxCGRController::paste(NSObject*) {
    auto pb = NSPasteboard::generalPasteboard();
    // Asks for the one type this window writes. Anything else on the pasteboard is left alone
    // without a message.
    if (pb->availableTypeFromArray({kCGREffectPasteBoardType}) != std::optional<NSPasteboardType>(kCGREffectPasteBoardType))
        return;
    std::vector<CGREffectPtr> pasted;
    try {
        auto data = pb->dataForType(kCGREffectPasteBoardType);
        // An archive with NUL characters inside its strings is refused before any decoding starts.
        if (!data || cgr::binaryPlistHasNulInStrings(*data)) return;
        // The decoder finds classes by name, so they have to be registered before it runs.
        cgr::ensureGradingClassesRegistered();
        fnd::Error error;
        pasted = effectsFromValue(fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data, &error));
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        return;
    }
    CGRRootEffectPtr root = currentRootEffect();
    if (pasted.empty() || !root) return;
    if (effectsTable_) effectsTable_->abortEditing();
    const auto effects = root->effects();
    // Read before the selection is cleared two lines further on, since it decides where the pasted
    // effects go.
    const auto selected = root->selectedEffectsIndexes();
    // With a selection, the paste goes after the last index listed. With none it goes to the end:
    // three effects give index 2. In an empty stack 0 - 1 wraps to the largest value, which the
    // range test below turns into a null anchor, so the paste begins at the first row.
    const std::size_t anchorIndex = selected.empty() ? effects.size() - 1 : selected.back();
    root->setSelectedEffectsIndexes(nullptr);
    CGREffectPtr anchor = anchorIndex < effects.size() ? effects[anchorIndex] : nullptr;
    suspendEffectLayoutUpdate_ = true;
    root->insertEffects(&pasted, anchor);
    suspendEffectLayoutUpdate_ = false;
    animateInsertEffects(pasted, anchor);
    if (pasted.size() == 1)
        setActionName(cgr::format("Paste Adjustment '%s'", titleOf(pasted[0]).c_str()));
    else
        setActionName(cgr::format("Paste %ld Adjustments", long(pasted.size())));
}

void ComQuenlarFxCGRController::selectAll(NSObject*) {
    if (effectsTable_) effectsTable_->abortEditing();
    CGRRootEffectPtr root = currentRootEffect();
    if (!root) return;
    // Fills the list with 0, 1, 2 and so on up to the last effect, as the root takes its selection
    // as positions. An empty stack gives an empty list.
    std::vector<std::size_t> all(root->effects().size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    root->setSelectedEffectsIndexes(&all);
}

// Selects rows in the table, replacing the current selection. The root learns of it through
// tableViewSelectionDidChange.
void ComQuenlarFxCGRController::selectEffects(const std::vector<CGREffectPtr>& effects) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!root || !effectsTable_) return;
    NSIndexSet rows;
    for (std::size_t i : ComQuenlarFxCGRUtils::indexesOfObjects(root->effects(), effects)) rows.addIndex(i);
    effectsTable_->selectRowIndexes(rows, false);
}

// Decides whether a menu item or control may be used right now. An item of any other kind leaves
// the action empty, and an action not listed here is reported as unavailable.
bool ComQuenlarFxCGRController::validateUserInterfaceItem(NSObject* item) {
    SEL action;
    NSInteger tag = 0;
    if (auto* m = dynamic_cast<NSMenuItem*>(item)) {
        action = m->action();
        tag = m->tag();
    } else if (auto* c = dynamic_cast<NSControl*>(item)) {
        action = c->action();
        tag = c->tag();
    }
    CGRRootEffectPtr root = currentRootEffect();
    if (action == "selectAll:") return root && !root->effects().empty();
    if (action == "copy:" || action == "cut:" || action == "delete:") return root && !root->selectedEffects().empty();
    if (action == "paste:")
        return client_ && NSPasteboard::generalPasteboard()->availableTypeFromArray({kCGREffectPasteBoardType});
    if (action == "compareBuffersOptionsButton:") {
        // One copy is used for both tests, so a snapshot taken meanwhile cannot change the answer
        // halfway.
        const fnd::Dictionary b = compareBuffers();
        const bool a = b.count("compareBufferA") != 0, bb = b.count("compareBufferB") != 0;
        switch (tag) {
            case 0: return true;
            // Modes 1 and 2 need snapshot A, 3 and 4 need B, and 5 needs both. Mode 0 turns
            // comparing off and is available at any time.
            case 1: case 2: return a;
            case 3: case 4: return bb;
            case 5: return a && bb;
            default: return false;
        }
    }
    return false;
}

// Adds table rows for effects that are already in the root, so it has to be called after the
// insertion. The new rows start right behind the anchor: with the anchor at index 2 and two new
// effects they are rows 3 and 4. A null anchor, or one that is not found, means row 0.
void ComQuenlarFxCGRController::animateInsertEffects(const std::vector<CGREffectPtr>& effects, const CGREffectPtr& after) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!effectsTable_ || !root) return;
    const auto list = root->effects();
    std::size_t first = 0;
    if (after)
        if (auto it = std::find(list.begin(), list.end(), after); it != list.end()) first = std::size_t(it - list.begin()) + 1;
    effectsTable_->beginUpdates();
    effectsTable_->insertRowsAtIndexes(NSIndexSet::indexSetWithIndexesInRange(first, effects.size()),
                                       NSTableViewAnimationSlideDown);
    effectsTable_->endUpdates();
    // The insertion shifts the rows below it, so the selection is set again from the root's own
    // indexes.
    NSIndexSet rows;
    for (std::size_t i : root->selectedEffectsIndexes()) rows.addIndex(i);
    effectsTable_->selectRowIndexes(rows, false);
}

// The counterpart for removal, which has to run while the effects are still in the root;
// afterwards their rows could no longer be looked up.
void ComQuenlarFxCGRController::animateRemoveEffects(const std::vector<CGREffectPtr>& effects) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!effectsTable_ || !root) return;
    NSIndexSet rows;
    for (std::size_t i : ComQuenlarFxCGRUtils::indexesOfObjects(root->effects(), effects)) rows.addIndex(i);
    effectsTable_->beginUpdates();
    effectsTable_->removeRowsAtIndexes(rows, NSTableViewAnimationOptions(NSTableViewAnimationEffectFade |
                                                                         NSTableViewAnimationSlideUp));
    effectsTable_->endUpdates();
}

void ComQuenlarFxCGRController::animateMoveEffects(const std::vector<CGREffectPtr>& effects, const CGREffectPtr& after) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!effectsTable_ || !root) return;
    try {
        effectsTable_->beginUpdates();
        // A working copy follows the table, because every single move shifts the rows that later
        // moves refer to. Moving A and B behind C in A B C D gives row 0 to 2, leaving B C A D,
        // and then row 0 to 2 again, leaving C A B D.
        auto work = root->effects();
        CGREffectPtr target = after;
        std::size_t p = 0;
        for (const auto& m : effects) {
            // The anchor itself is among the moved effects, so nothing can be placed behind it and
            // the pass ends here. acceptDrop has the same rule in its trial run.
            if (m == target) break;
            auto it = std::find(work.begin(), work.end(), m);
            if (it == work.end()) continue;
            const std::size_t f = std::size_t(it - work.begin());
            work.erase(it);
            // Looked up after the erase, as removing a row above the anchor moves the anchor up by
            // one. Without an anchor p stays 0, the top of the table.
            if (target) p = std::size_t(std::find(work.begin(), work.end(), target) - work.begin()) + 1;
            work.insert(work.begin() + std::ptrdiff_t(std::min(p, work.size())), m);
            effectsTable_->moveRowAtIndex(NSInteger(f), NSInteger(p));
            // The next effect goes behind the one just placed, which keeps the moved effects in
            // their given order.
            target = m;
        }
        effectsTable_->endUpdates();
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
}

void ComQuenlarFxCGRController::effectsLayoutChanged() {
    // An open editor is closed even while updates are suspended, because its row may be about to
    // move or disappear.
    if (effectsTable_) effectsTable_->abortEditing();
    if (suspendEffectLayoutUpdate_ || !effectsTable_) return;
    CGRRootEffectPtr root = currentRootEffect();
    // Collected before deselectAll, since a selection change in the table is written back to the
    // root and could empty the very indexes needed here.
    NSIndexSet rows;
    if (root)
        for (std::size_t i : root->selectedEffectsIndexes()) rows.addIndex(i);
    effectsTable_->reloadData();
    effectsTable_->deselectAll();
    effectsTable_->selectRowIndexes(rows, false);
}

// Redraws the given effects across all columns and leaves the other rows, the selection and the
// scroll position to the table.
void ComQuenlarFxCGRController::updateRowsForEffects(const std::vector<CGREffectPtr>& effects) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!root || !effectsTable_) return;
    NSIndexSet rows, cols = NSIndexSet::indexSetWithIndexesInRange(0, NSUInteger(effectsTable_->numberOfColumns()));
    for (std::size_t i : ComQuenlarFxCGRUtils::indexesOfObjects(root->effects(), effects)) rows.addIndex(i);
    effectsTable_->reloadDataForRowIndexes(rows, cols);
}

// ---- table data source and delegate -------------------------------------------------------------

NSInteger ComQuenlarFxCGRController::numberOfRowsInTableView(NSTableView*) {
    // Asks the client directly instead of through currentRootEffect, which would log a message
    // each time the table is counted without a stack.
    CGRRootEffectPtr root = client_ && currentStack_ ? client_->rootEffectForStack(*currentStack_) : nullptr;
    return root ? NSInteger(root->effects().size()) : 0;
}

fnd::Value ComQuenlarFxCGRController::objectValueForTableColumn(NSTableView*, NSTableColumn* c, NSInteger row) {
    CGRRootEffectPtr root = currentRootEffect();
    // A negative row is ruled out before the conversion to an unsigned index, where it would
    // become a very large one.
    CGREffectPtr e = root && row >= 0 ? root->effectAtIndex(std::size_t(row)) : nullptr;
    if (!e || !c) return {};
    // The mix is stored as a fraction but shown as text, so it takes its own path. The other
    // columns read the property that carries the column's name.
    if (c->identifier() == "mix") return ComQuenlarFxCGREffectMixCell::mixText(e->mix());
    return e->valueForKey(c->identifier());
}

// Writes an edited cell back to its effect. Each column first turns the cell's value into the
// property's form and prepares a name for the undo step; an unknown column passes its value
// through with its identifier as the name.
void ComQuenlarFxCGRController::setObjectValue(NSTableView*, const fnd::Value& v, NSTableColumn* c, NSInteger row) {
    CGRRootEffectPtr root = currentRootEffect();
    CGREffectPtr e = root && row >= 0 ? root->effectAtIndex(std::size_t(row)) : nullptr;
    if (!e || !c) return;
    const std::string& key = c->identifier();
    fnd::Value value = v;
    std::string action = key;
    if (key == "enabled") {
        value = fnd::Value(v.boolValue());
        action = cgr::format(v.boolValue() ? "Enable '%s'" : "Disable '%s'", titleOf(e).c_str());
        // Clicking the check box should also select its row, but this runs inside the table's own
        // handling of the click, so the selection is queued for later. The weak pointers let it
        // lapse when the effect or the controller has gone by then.
        std::weak_ptr<ComQuenlarFxCGREffect> weak = e;
        std::weak_ptr<fnd::Object> self = weak_from_this();
        fnd::performOnMainThread([weak, self, this] {
            auto effect = weak.lock();
            if (effect && self.lock()) selectEffects({effect});
        }, false);
    } else if (key == "title") {
        action = cgr::format("Change Title '%s'", v.stringValue().c_str());
    } else if (key == "mix") {
        double fraction = 0;
        if (v.isString()) {
            try {
                // The text is a percentage. "45" and "45%" both give 0.45, since stod stops at the
                // first character that is not part of the number. Text without a leading number
                // throws and counts as 0.
                fraction = std::stod(v.stringValue()) * 0.01;
            } catch (const std::exception&) {
                fraction = 0;
            }
        }
        action = cgr::format("Change Mix for '%s' to %d%%", titleOf(e).c_str(), int(100 * fraction));
        // Brought into the range 0 to 1, so "150" is stored as 1.
        value = fnd::Value(std::clamp(fraction, 0.0, 1.0));
    }
    // An unchanged value returns here, so leaving a cell without editing it adds no undo step.
    if (e->valueForKey(key) == value) return;
    e->setValueForKey(value, key);
    if (fnd::UndoManager* um = e->undoManager()) um->setActionName(action);
}

bool ComQuenlarFxCGRController::writeRowsWithIndexes(NSTableView*, const NSIndexSet& rows, NSPasteboard& pb) {
    fnd::Array indexes;
    // The payload is row numbers, not effects. acceptDrop looks them up in the root that is shown
    // when the drop arrives, which suits a drag within this table.
    for (NSUInteger i : rows) indexes.push_back(fnd::Value(std::int64_t(i)));
    pb.declareTypes({kCGREffectDragDropType}, this);
    pb.setPropertyList(fnd::Value(indexes), kCGREffectDragDropType);
    return true;
}

NSDragOperation ComQuenlarFxCGRController::validateDrop(NSTableView*, NSDraggingInfo& info, NSInteger,
                                                        NSTableViewDropOperation op) {
    // Dropping on top of a row has no meaning for a list; drops count between rows alone.
    if (op == NSTableViewDropOn) return NSDragOperationNone;
    // A move is proposed whenever the source allows one, and otherwise a copy.
    return (info.draggingSourceOperationMask() & NSDragOperationMove) ? NSDragOperationMove : NSDragOperationCopy;
}

// Reorders or duplicates the dragged effects. It rejects a wrong payload before anything changes,
// works out the anchor, and then either moves the effects or inserts copies. The return value says
// whether the drop was accepted, which includes a drop that leaves the order as it was.
bool ComQuenlarFxCGRController::acceptDrop(NSTableView*, NSDraggingInfo& info, NSInteger row, NSTableViewDropOperation op) {
    CGRRootEffectPtr root = currentRootEffect();
    if (op != NSTableViewDropAbove || !root || !info.draggingPasteboard()) return false;
    const fnd::Value payload = info.draggingPasteboard()->propertyListForType(kCGREffectDragDropType);
    const fnd::Array* indexes = payload.array();
    if (!indexes) return false;
    const auto before = root->effects();
    std::vector<CGREffectPtr> dragged;
    for (const fnd::Value& i : *indexes) {
        // An entry that is not a number becomes -1, and one bad index refuses the whole drop
        // instead of moving part of it.
        const auto k = i.integerValue(-1);
        if (k < 0 || std::size_t(k) >= before.size()) return false;
        dragged.push_back(before[std::size_t(k)]);
    }
    if (dragged.empty()) return false;
    // The drop lies above the given row, so the anchor is the effect before it: row 3 gives index
    // 2, and row 0 gives none, meaning the front.
    CGREffectPtr anchor = row > 0 && std::size_t(row) <= before.size() ? before[std::size_t(row - 1)] : nullptr;
    // Option held while dragging takes the move out of the source's operations.
    NSEvent::Ref current = NSApp()->currentEvent();
    const bool option = current && (NSUInteger(current->modifierFlags()) & kOptionKey);
    const bool move = (info.draggingSourceOperationMask() & NSDragOperationMove) && !option;
    if (move) {
        // A drop where the rows already are changes nothing and records no step.
        auto order = before;
        // A trial on a copied list with the same steps as animateMoveEffects. Dropping B in A B C
        // onto the gap above C makes B its own anchor, so the loop ends at once and the order is
        // unchanged.
        CGREffectPtr target = anchor;
        std::size_t p = 0;
        for (const auto& m : dragged) {
            if (m == target) break;
            order.erase(std::find(order.begin(), order.end(), m));
            if (target) p = std::size_t(std::find(order.begin(), order.end(), target) - order.begin()) + 1;
            order.insert(order.begin() + std::ptrdiff_t(std::min(p, order.size())), m);
            target = m;
        }
        if (order == before) return true;
        // The rows are animated first because the row numbers are worked out from the root's order
        // before the move.
        animateMoveEffects(dragged, anchor);
        suspendEffectLayoutUpdate_ = true;
        root->moveEffects(&dragged, anchor);
        suspendEffectLayoutUpdate_ = false;
    } else {
        std::vector<CGREffectPtr> copies;
        for (const auto& d : dragged) {
            // The copy is taken while the original is still selected, and the original is
            // deselected afterwards.
            copies.push_back(d->copyEffect());
            d->setSelected(false);
        }
        suspendEffectLayoutUpdate_ = true;
        root->insertEffects(&copies, anchor);
        suspendEffectLayoutUpdate_ = false;
        // In contrast to a move, the animation follows the change, since it looks for the anchor
        // in the list with the copies in it and reads the selection from there.
        animateInsertEffects(copies, anchor);
    }
    if (effectsTable_) effectsTable_->reloadData();
    // An undo name is given just when the order or the content really differs; otherwise it could
    // rename an earlier step.
    if (root->effects() == before) return true;
    const char* verb = move ? "Move" : "Copy";
    if (dragged.size() == 1)
        setActionName(cgr::format("%s Adjustment '%s'", verb, titleOf(dragged[0]).c_str()));
    else
        setActionName(cgr::format("%s Adjustments", verb));
    return true;
}

// Gives each effect a mix cell of its own, so that state kept in a cell during a drag belongs to
// one row. Null for the other columns leaves the table with the column's own cell. The cell is
// made on first use and stored on the effect.
NSCell::Ref ComQuenlarFxCGRController::dataCellForTableColumn(NSTableView*, NSTableColumn* c, NSInteger row) {
    if (!c || c->identifier() != "mix") return nullptr;
    CGRRootEffectPtr root = currentRootEffect();
    CGREffectPtr e = root && row >= 0 ? root->effectAtIndex(std::size_t(row)) : nullptr;
    if (!e) return nullptr;
    if (auto cell = e->mixCell().objectAs<ComQuenlarFxCGREffectMixCell>()) return cell;
    auto cell = std::dynamic_pointer_cast<ComQuenlarFxCGREffectMixCell>(c->dataCell() ? c->dataCell()->copyCell() : nullptr);
    if (!cell) cell = std::make_shared<ComQuenlarFxCGREffectMixCell>();
    // The cell gets a plain pointer back. The effect holds the cell, so a shared pointer in the
    // other direction would keep both alive for good.
    cell->setEffect(e.get());
    e->setMixCell(fnd::Value(std::static_pointer_cast<fnd::Object>(cell)));
    return cell;
}

// The stand-in table selects a row only when its cell is not tracked, so only the cells that act on a
// press (the check box and the mix) are tracked; a press on the title selects the row.
bool ComQuenlarFxCGRController::shouldTrackCell(NSTableView*, NSCell*, NSTableColumn* c, NSInteger) {
    return c && (c->identifier() == "enabled" || c->identifier() == "mix");
}

void ComQuenlarFxCGRController::willDisplayCell(NSTableView*, NSCell* cell, NSTableColumn* c, NSInteger) {
    // The check box shows the adjustment's enabled flag as its state.
    if (c && c->identifier() == "enabled")
        if (auto* button = dynamic_cast<NSButtonCell*>(cell))
            button->setState(cell->objectValue().boolValue() ? NSControlStateValueOn : NSControlStateValueOff);
}

bool ComQuenlarFxCGRController::shouldEditTableColumn(NSTableView*, NSTableColumn* c, NSInteger) {
    // The mix cell also takes drags, and the end of a drag must not open the text editor. Other
    // columns can be edited at any time.
    return !(c && c->identifier() == "mix" && ComQuenlarFxCGREffectMixCell::wasTracking());
}

// Carries the table's selection to the root and from there to the pane. One selected effect is
// shown with its parameters; none or several clear the pane and put a line of text in its place.
// The delete button is enabled as soon as anything is selected.
void ComQuenlarFxCGRController::tableViewSelectionDidChange(NSTableView*) {
    CGRRootEffectPtr root = currentRootEffect();
    if (root && effectsTable_) {
        std::vector<std::size_t> rows(effectsTable_->selectedRowIndexes().begin(), effectsTable_->selectedRowIndexes().end());
        root->setSelectedEffectsIndexes(&rows);
    }
    const auto selected = root ? root->selectedEffects() : std::vector<CGREffectPtr>{};
    if (selected.size() == 1) {
        CGREffectPtr e = selected[0];
        std::weak_ptr<fnd::Object> self = weak_from_this();
        // The pane is rebuilt on the next turn of the run loop, after the table has finished with
        // the event that changed the selection. The block holds the effect by shared pointer, so
        // it stays alive until then.
        fnd::RunLoop::main().performNextTurn([self, e, this] {
            if (self.lock()) showEffect(e);
        });
        if (paramContainerView_) paramContainerView_->setBackString("");
    } else {
        showEffect(nullptr);
        if (paramContainerView_)
            paramContainerView_->setBackString(selected.empty() ? "No Adjustment Selected" : "Multiple Adjustments Selected");
    }
    if (deleteEffectButton_) deleteEffectButton_->setEnabled(!selected.empty());
}

bool ComQuenlarFxCGRController::keyDown(NSEvent& e, ComQuenlarFxCGREffectsTableView* table) {
    const std::string& c = e.charactersIgnoringModifiers();
    // 127 is the delete character, which the Mac's backspace key sends. Any other key returns
    // false, so the table can handle it.
    if (c.empty() || c[0] != 127 || table != effectsTable_) return false;
    deleteEffects(nullptr);
    return true;
}

// ---- window delegate ----------------------------------------------------------------------------

void ComQuenlarFxCGRController::windowWillClose(NSWindow*) {
    // Detaching also queues a hide, which does no harm to a window that is closing. Clearing the
    // flag afterwards records the user's wish, so attachClient refuses clients until show() is
    // called.
    detachClient(client_);
    latentlyVisible_ = false;
    fnd::NotificationCenter::defaultCenter().postNotificationName(kCGRWindowWillClose, this);
}

void ComQuenlarFxCGRController::windowDidBecomeKey(NSWindow*) {
    // Brings the client's selection in line with the window the user has just activated.
    if (client_) client_->select();
}

// The window uses the undo manager of the stack on show, so Undo from the keyboard and the steps
// named by setActionName meet in the same place.
fnd::UndoManager* ComQuenlarFxCGRController::windowWillReturnUndoManager(NSWindow*) {
    CGRRootEffectPtr root = currentRootEffect();
    return root ? root->undoManager() : nullptr;
}

// ---- exports and imports ------------------------------------------------------------------------

void ComQuenlarFxCGRController::exportToCubeFormat(NSObject*) {
    auto panel = NSSavePanel::savePanel();
    panel->setTitle("Export Stack in CUBE Format");
    panel->setNameFieldLabel("Save as");
    panel->setNameFieldStringValue(cgr::format("Untitled.%s", "cube"));
    panel->setExtensionHidden(false);
    if (panel->runModal() != NSModalResponseOK) return;
    // Replaces whatever extension was typed: "grade.txt" becomes "grade.cube", and a name without
    // one gets it added.
    const std::string path = std::filesystem::path(panel->URL()).replace_extension("cube").string();
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // The export is queued on the main thread instead of running inside this action, and the path
    // is captured by value because the panel will be gone.
    fnd::performOnMainThread([self, this, path] {
        if (self.lock()) doExportAsCUBEtoFileURL(path);
    }, false);
}

// Writes the current stack as a CUBE table and tells the user when that fails. No root, no text
// from the root and a failed write all end in the same alert and a false result.
bool ComQuenlarFxCGRController::doExportAsCUBEtoFileURL(const std::string& path) {
    CGRRootEffectPtr root = currentRootEffect();
    std::optional<std::string> text;
    if (root) {
        fnd::Dictionary options{
            {"colorTransfer", fnd::Value(std::static_pointer_cast<fnd::Object>(
                                  ComQuenlarFxCGRGammaColorTransfer::initWithGamma(2.4f)))}};
        const std::string key = "extendedColorRange";
        // The table has 32 steps on each axis. The input range asked for here and the export below
        // have to use the same count, as the range is worked out for that size.
        if (ComQuenlarFxCGRPreferences::sharedPreferencesController().valueForKey(&key).boolValue()) {
            // The extended range above 1, stated as the file's domain. The export's transfer clips
            // negative input to 0, so the lattice starts at 0 rather than below it: nothing is lost, and
            // readers that take only the domain's upper end (FFmpeg's lut3d) apply the file correctly.
            const CGRRange r = ComQuenlarFxCGRRenderer::extendedInputRangeForCubeSize(32);
            options["inputRangeLow"] = std::max(0.0, r.low);
            options["inputRangeHigh"] = r.high;
        }
        text = root->exportToCubeFormatWithSize(32, &options);
    }
    bool written = false;
    if (text) {
        // Written beside the target and renamed over it, so an existing file is never half replaced.
        const std::string temp = path + ".part";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << *text;
            // The flush pushes buffered bytes out before the result is read, so a full disk shows
            // up here and not after the rename.
            written = bool(out.flush());
        }
        std::error_code ec;
        if (written) std::filesystem::rename(temp, path, ec);
        // Reached by a failed write or a failed rename. Either way the partial file is removed and
        // the target keeps its previous content.
        if (!written || ec) {
            std::filesystem::remove(temp, ec);
            written = false;
        }
    }
    if (!written) {
        auto alert = cgrGradingAlert("Export Failed", "Couldn't export adjustment stack, please try again.", {"Ok"});
        alert->runModal();
    }
    return written;
}

void ComQuenlarFxCGRController::exportStacks() {
    auto panel = NSSavePanel::savePanel();
    panel->setTitle("Export Kolvane Adjustments");
    panel->setNameFieldLabel("Save as");
    panel->setNameFieldStringValue("Untitled");
    if (panel->runModal() != NSModalResponseOK) return;
    // One "kvg" extension: a name that already carries it does not get it twice.
    std::string path = panel->URL();
    // The extension is added, not replaced: "look.v2" becomes "look.v2.kvg". This differs from the
    // CUBE export, where the part after the dot would be lost.
    if (std::filesystem::path(path).extension() != ".kvg") path += ".kvg";
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // A failed write is told, as the CUBE export tells it, rather than passing in silence.
    fnd::performOnMainThread([self, this, path] {
        if (self.lock() && !doExportStackFromFileURL(path))
            cgrGradingAlert("Export Failed", "Couldn't export adjustment stack, please try again.", {"Ok"})->runModal();
    }, false);
}

// Archives a dictionary with a version number and the stacks by name. Here that is the current
// stack alone, filed under its own name or, failing that, the name the window uses for it. Without
// a root the file is still written, with no stacks in it, and the import then finds nothing to
// load.
bool ComQuenlarFxCGRController::doExportStackFromFileURL(const std::string& path) {
    if (path.empty()) {
        CGR_LOG("No file path");
        return false;
    }
    try {
        fnd::Dictionary stacks;
        if (CGRRootEffectPtr root = currentRootEffect())
            stacks[root->stack().value_or(currentStack_.value_or(""))] = fnd::Value(std::static_pointer_cast<fnd::Object>(root));
        const fnd::Dictionary file{{"version", fnd::Value(std::int64_t(1))}, {"stacks", fnd::Value(stacks)}};
        fnd::Error error;
        return fnd::KeyedArchiver::archiveRootObject(fnd::Value(file), path, &error);
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        return false;
    }
}

void ComQuenlarFxCGRController::importStacks() {
    auto panel = NSOpenPanel::openPanel();
    panel->setMessage("Choose Kolvane Adjustments File");
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setResolvesAliases(false);
    panel->setAllowsMultipleSelection(false);
    panel->setCanCreateDirectories(false);
    panel->setPrompt("Import");
    panel->setAllowedFileTypes({"kvg"});
    if (panel->runModal() != NSModalResponseOK || panel->URLs().empty()) return;
    // The panel is taken off screen before the file is read and decoded.
    panel->orderOut();
    doImportStacksFromFileURL(panel->URLs().back());
}

// Only grading classes are decoded from the file; a file that gives no root adjustment changes
// nothing and answers NO.
bool ComQuenlarFxCGRController::doImportStacksFromFileURL(const std::string& path) {
    if (path.empty()) {
        CGR_LOG("No file path");
        return false;
    }
    std::shared_ptr<ComQuenlarFxCGRRootEffect> imported;
    try {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file into memory. A file that cannot be opened gives no bytes and is
        // stopped by the test for empty data below.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const fnd::Data data(bytes.begin(), bytes.end());
        if (!data.empty() && !cgr::binaryPlistHasNulInStrings(data)) {
            cgr::ensureGradingClassesRegistered();
            fnd::Error error;
            const fnd::Value file = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), data, &error);
            if (const fnd::Dictionary* top = file.dictionary())
                if (auto it = top->find("stacks"); it != top->end())
                    if (const fnd::Dictionary* stacks = it->second.dictionary()) {
                        // The entry named like the current stack is preferred; otherwise the first
                        // one is used, so a grade exported from one stack can be loaded into
                        // another. With an empty dictionary begin() equals end() and nothing is
                        // imported.
                        auto named = currentStack_ ? stacks->find(*currentStack_) : stacks->end();
                        if (named == stacks->end()) named = stacks->begin();
                        if (named != stacks->end()) imported = named->second.objectAs<ComQuenlarFxCGRRootEffect>();
                    }
        }
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
    CGRRootEffectPtr shown = currentRootEffect();
    // All failures above meet here with imported still null, so the shown stack has not been
    // touched.
    if (!imported || !currentStack_) return false;
    _changeRootEffect({imported, shown, *currentStack_, shown ? shown->undoManager() : nullptr,
                       cgr::format("Import Stacks '%s'", std::filesystem::path(path).stem().string().c_str())});
    return true;
}

// Swaps the root of a stack and records the way back. The undo block calls this method with the
// two roots exchanged, which registers the opposite change in turn, so undo and redo need no code
// of their own. Without an undo manager the swap still happens but cannot be undone.
void ComQuenlarFxCGRController::_changeRootEffect(const CGRRootChange& change) {
    if (client_) client_->setRootEffect(change.newRoot, change.stack);
    if (!change.undoManager) return;
    CGRRootChange reverse = change;
    std::swap(reverse.newRoot, reverse.oldRoot);
    std::weak_ptr<fnd::Object> self = weak_from_this();
    change.undoManager->registerUndoWithTarget(this, [self, this, reverse] {
        if (self.lock()) _changeRootEffect(reverse);
    });
    change.undoManager->setActionName(change.actionName);
}

// Puts a stored stack in place of the current one. Null and objects of another class are logged
// and leave everything as it was, and so does a missing current stack. The undo manager is taken
// from the root on show, because that is where the user's history lies.
void ComQuenlarFxCGRController::loadRootEffect(const fnd::Value& root, const std::string& presetName) {
    if (root.isNull()) {
        CGR_LOG("newRootEffect = nil");
        return;
    }
    auto preset = root.objectAs<ComQuenlarFxCGRRootEffect>();
    if (!preset) {
        CGR_LOG("not kind of root effect class = nil");
        return;
    }
    CGRRootEffectPtr shown = currentRootEffect();
    if (!currentStack_) return;
    _changeRootEffect({preset, shown, *currentStack_, shown ? shown->undoManager() : nullptr,
                       cgr::format("Load Stack Preset '%s'", presetName.c_str())});
}

// ---- process menu and presets -------------------------------------------------------------------

std::shared_ptr<NSMenu> ComQuenlarFxCGRController::processMenuForEffect(const CGREffectPtr& a, NSEvent* e) {
    auto menu = plainMenu("Process Menu");
    std::vector<std::pair<std::string, fnd::Value>> presets;
    if (a) {
        const std::string cls = a->className();
        if (auto stored = ComQuenlarFxCGREffectPresets::presetsForEffectClass(&cls))
            for (const auto& [name, record] : *stored) presets.emplace_back(name.string(), record);
        // Sorted by name for a steady order. The comparison is by character code, so "Zoom" comes
        // before "amber".
        std::sort(presets.begin(), presets.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    // Items without an action string act as parents of a submenu or as plain notes. The created
    // item is returned so that the caller can add an object, a tooltip or a submenu to it.
    auto add = [&](const std::shared_ptr<NSMenu>& m, const std::string& title, const SEL& action) {
        auto item = std::make_shared<NSMenuItem>(title, action, "");
        item->setTarget(this);
        m->addItem(item);
        return item;
    };
    auto reset = add(menu, a ? cgr::format("Reset '%s'", titleOf(a).c_str()) : "Reset Adjustment", "resetEffect:");
    reset->setKeyEquivalent("r");
    reset->setKeyEquivalentModifierMask(NSEventModifierFlagCommand);
    reset->setToolTip("Reset Adjustment to Default");
    // The item carries the effect itself, so the command acts on the one the menu was built for.
    if (a) reset->setRepresentedObject(fnd::Value(std::static_pointer_cast<fnd::Object>(a)));
    reset->setEnabled(bool(a));
    menu->addItem(NSMenuItem::separatorItem());

    auto load = add(menu, "Load Adjustment Preset", "");
    auto stored = plainMenu("Stored Presets");
    // Load items carry the stored record, while the delete items further down carry the name,
    // because that is what each command needs to do its work.
    for (const auto& [name, record] : presets) add(stored, name, "loadEffectPreset:")->setRepresentedObject(record);
    load->setSubmenu(stored);
    load->setEnabled(!presets.empty());
    auto save = add(menu, "Save Adjustment...", "saveEffectPreset:");
    if (a) save->setRepresentedObject(fnd::Value(std::static_pointer_cast<fnd::Object>(a)));
    save->setEnabled(bool(a));
    auto del = add(menu, "Delete Adjustment Preset", "");
    del->setToolTip("Delete Selected Preset for the Selected Adjustment. This cannot be undone.");
    auto deletable = plainMenu("Stored Presets");
    for (const auto& [name, record] : presets) add(deletable, name, "deleteEffectPreset:")->setRepresentedObject(name);
    deletable->addItem(NSMenuItem::separatorItem());
    auto all = add(deletable, "All Presets", "deleteAllEffectPresets:");
    all->setToolTip(cgr::format("Delete All Presets for '%s'. This cannot be undone.", titleOf(a).c_str()));
    if (a) all->setRepresentedObject(fnd::Value(std::static_pointer_cast<fnd::Object>(a)));
    // With a single preset the entry for that preset does the same job, so this one is available
    // from two upwards.
    all->setEnabled(presets.size() >= 2);
    del->setSubmenu(deletable);
    del->setEnabled(!presets.empty());

    menu->addItem(NSMenuItem::separatorItem());
    // Opening the menu forgets a name left from an earlier dialog. The next save then proposes
    // "Untitled" again.
    currentPresetName_ = "Untitled";
    add(menu, "Save Stack ...", "createStackPresetDialog:");
    add(menu, "Export to CUBE Format...", "exportToCubeFormat:");
    // Whole-stack export and import appear when Option is held while the menu opens. Without an
    // event they are left out.
    if (e && (NSUInteger(e->modifierFlags()) & kOptionKey)) {
        menu->addItem(NSMenuItem::separatorItem());
        add(menu, "Export Stack...", "exportStacks")->setToolTip("Export Stack to File");
        add(menu, "Import Stack...", "importStacks")->setToolTip("Import Stack from File");
    }
    menu->addItem(NSMenuItem::separatorItem());
    std::vector<std::pair<std::string, std::shared_ptr<NSMenu>>> devices;
    // A lister that has been set replaces the query of the connected devices, so the menu can be
    // built from another source.
    if (deviceLister_)
        devices = deviceLister_();
    else
        for (const auto& d : ComQuenlarFxIOHIDDevice::devices()) devices.emplace_back(d->title(), d->optionsMenu());
    if (devices.empty()) {
        add(menu, "No Control Surface Found", "")->setEnabled(false);
    } else {
        for (const auto& [title, options] : devices) {
            auto item = add(menu, title, "");
            item->setTarget(nullptr);
            // A menu can be the submenu of one item at a time. The device keeps its own menu and
            // this one receives a copy, so the process menu can be built again and again.
            if (options) item->setSubmenu(options->copyMenu());
        }
    }
    return menu;
}

// Exchanges one effect for another and puts the row selection back. The rows are read before the
// exchange, since a table reload during it could lose them. The new effect takes the old one's
// position, so the same row numbers still apply.
void ComQuenlarFxCGRController::replaceShownEffect(const CGREffectPtr& old, const CGREffectPtr& replacement) {
    CGRRootEffectPtr root = currentRootEffect();
    if (!root || !old || !replacement) return;
    const NSIndexSet rows = effectsTable_ ? effectsTable_->selectedRowIndexes() : NSIndexSet{};
    root->replaceEffect(old, replacement);
    if (effectsTable_) effectsTable_->selectRowIndexes(rows, false);
}

// Resets by making a new default effect of the same class and exchanging it for the old one,
// instead of changing values in place. That makes the reset a single replacement in the stack. A
// class that is not in the list cannot be reset and is logged.
void ComQuenlarFxCGRController::resetEffect(NSMenuItem* item) {
    CGREffectPtr a = item ? item->representedObject().objectAs<ComQuenlarFxCGREffect>() : nullptr;
    if (!a) return;
    const auto& classes = cgrEffectClasses();
    auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.className == a->className(); });
    if (it == classes.end() || !it->newDefaultEffect) {
        CGR_LOG(cgr::format("Class '%s' does not respond to 'newDefaultEffect'.", a->className().c_str()));
        return;
    }
    CGREffectPtr fresh = it->newDefaultEffect();
    if (!fresh) return;
    // Marked before the exchange, so that the replacement counts as selected in the root as the
    // old effect did.
    fresh->setSelected(true);
    replaceShownEffect(a, fresh);
    setActionName(cgr::format("Reset Adjustment '%s'", titleOf(fresh).c_str()));
}

void ComQuenlarFxCGRController::loadEffectPreset(NSMenuItem* item) {
    if (!item) return;
    // The item holds just the preset, so the effect to replace is the one in the pane. A record
    // that gives no effect changes nothing.
    CGREffectPtr fresh = ComQuenlarFxCGREffect::effectFromPreset(item->representedObject());
    if (!fresh || !currentEffect_) return;
    fresh->setSelected(true);
    replaceShownEffect(currentEffect_, fresh);
    setActionName(cgr::format("Load Preset '%s' for '%s'", item->title().c_str(), titleOf(fresh).c_str()));
}

// Stores the effect's values under a name within its class. An existing preset of that name is not
// asked about here; callers settle that first. A missing effect, a missing name or an effect
// without a record leaves the store as it is.
void ComQuenlarFxCGRController::doSavePresetForEffect(const CGREffectPtr& effect, const std::optional<std::string>& name) {
    if (!effect) {
        CGR_LOG("No Effect specified");
        return;
    }
    if (!name) {
        CGR_LOG("No Preset Name specified");
        return;
    }
    const fnd::Value record = effect->getPreset();
    if (record.isNull()) return;
    const std::string cls = effect->className();
    ComQuenlarFxCGREffectPresets::setPreset(record, &*name, &cls);
    // Clears the remembered name after a save, so that the next dialog looks for a free "Untitled"
    // name instead of offering the one just used.
    currentPresetName_.reset();
}

void ComQuenlarFxCGRController::saveEffectPreset(NSObject*) {
    // Held in a local pointer and captured by the sheet below, so the preset is made from this
    // effect even if the selection changes while the dialog is open.
    CGREffectPtr a = currentEffect_;
    if (!a || !window_) return;
    const std::string cls = a->className();
    const auto stored = ComQuenlarFxCGREffectPresets::presetsForEffectClass(&cls).value_or(fnd::Dictionary{});
    // Captures the stored presets by value, because the check runs again when the dialog closes,
    // long after this method has returned.
    auto taken = [stored](const std::string& n) { return stored.count(n) != 0; };
    std::string proposal;
    // A remembered name is offered as it is, even if taken, because the user may want to correct
    // it after a clash. Otherwise the first free one is used: with "Untitled" and "Untitled 1"
    // stored, the proposal is "Untitled 2".
    if (currentPresetName_) {
        proposal = *currentPresetName_;
    } else if (!taken("Untitled")) {
        proposal = "Untitled";
    } else {
        for (int i = 1;; ++i)
            if (!taken(proposal = cgr::format("Untitled %d", i))) break;
    }
    auto alert = cgrGradingAlert(cgr::format("Save Adjustment '%s'", titleOf(a).c_str()), "", {"Ok", "Cancel"});
    auto field = std::make_shared<NSTextField>(NSMakeRect(0, 0, 240, 22));
    field->setControlSize(NSControlSizeSmall);
    field->setEditable(true);
    field->setFocusRingType(NSFocusRingTypeNone);
    field->setStringValue(proposal);
    field->setFrameSize({240, field->fittingSize().height});
    alert->setAccessoryView(field);
    std::weak_ptr<fnd::Object> self = weak_from_this();
    alert->beginSheetModalForWindow(window_.get(), [self, this, a, field, taken](NSModalResponse r) {
        if (!self.lock() || r != NSAlertFirstButtonReturn) return;
        const std::string name = field->stringValue();
        if (!taken(name)) {
            doSavePresetForEffect(a, name);
        } else {
            // Remembered for both ways out of the next alert: an update saves under it, and a
            // return to this dialog offers it again for editing.
            currentPresetName_ = name;
            runExistingPresetNameAlertWithEffect(a);
        }
    });
}

void ComQuenlarFxCGRController::runExistingPresetNameAlertWithEffect(const CGREffectPtr& effect) {
    if (!window_) return;
    auto alert = cgrGradingAlert("Preset Exists Already",
                              cgr::format("A preset with name '%s' exists already. You can update the existing preset "
                                          "or change the name of the new preset.",
                                          currentPresetName_.value_or("").c_str()),
                              {"Change Preset Name...", "Update Preset", "Cancel"});
    std::weak_ptr<fnd::Object> self = weak_from_this();
    alert->beginSheetModalForWindow(window_.get(), [self, this, effect](NSModalResponse r) {
        if (!self.lock()) return;
        if (r == NSAlertFirstButtonReturn) {
            // The dialog is opened again on a later turn, because this sheet is still closing and
            // the window shows one sheet at a time. saveEffectPreset then proposes the remembered
            // name.
            fnd::performOnMainThread([self, this] {
                if (self.lock()) saveEffectPreset(nullptr);
            }, false);
        } else if (r == NSAlertFirstButtonReturn + 1) {
            // The user agreed to replace the preset, so it is saved without a further check of the
            // name.
            doSavePresetForEffect(effect, currentPresetName_);
        } else {
            currentPresetName_.reset();
        }
    });
}

// The name comes from the menu item and the class from the effect in the pane, as presets are
// stored per class and two classes can use the same name.
void ComQuenlarFxCGRController::deleteEffectPreset(NSMenuItem* item) {
    if (!item || !currentEffect_) return;
    const std::string name = item->representedObject().stringValue(), cls = currentEffect_->className();
    ComQuenlarFxCGREffectPresets::deletePresetWithName(&name, &cls);
}

// Takes the class from the effect in the menu item and deletes every preset stored for it. Other
// classes keep theirs.
void ComQuenlarFxCGRController::deleteAllEffectPresets(NSMenuItem* item) {
    CGREffectPtr a = item ? item->representedObject().objectAs<ComQuenlarFxCGREffect>() : nullptr;
    if (!a) return;
    const std::string cls = a->className();
    ComQuenlarFxCGREffectPresets::deletePresetsForEffectClass(&cls);
}

void ComQuenlarFxCGRController::createStackPresetDialog(NSObject* sender) {
    CGRRootEffectPtr root = currentRootEffect();
    // A sender means that the command came from the menu and starts afresh. A call with null comes
    // from the name clash alert and keeps the name typed before.
    if (sender) currentPresetName_ = "Untitled";
    if (!root) {
        CGR_LOG("rootEffect = nil");
        return;
    }
    if (!window_ || !createStackPresetView_) return;
    auto* popup = dynamic_cast<NSPopUpButton*>(createStackPresetView_->viewWithTag(1));
    auto* field = dynamic_cast<NSTextField*>(createStackPresetView_->viewWithTag(2));
    if (!popup || !field) return;
    // The same view serves each run of the dialog, so entries from the last run have to go before
    // the current categories are added.
    popup->removeAllItems();
    auto& browser = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
    popup->addItemsWithTitles(browser.categories());
    if (auto selected = browser.selectedCategory()) popup->selectItemWithTitle(*selected);
    field->setStringValue(currentPresetName_.value_or(""));
    auto alert = cgrGradingAlert("Save Adjustments Stack", "", {"Ok", "Cancel"});
    alert->setAccessoryView(createStackPresetView_);
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // The root is captured so that the stack on show when the dialog opened is the one saved. The
    // popup and the field are plain pointers into the preset view, which the controller owns; the
    // check of self comes first for that reason.
    alert->beginSheetModalForWindow(window_.get(), [self, this, root, popup, field](NSModalResponse r) {
        if (!self.lock() || r != NSAlertFirstButtonReturn) return;
        const std::string name = field->stringValue(), category = popup->titleOfSelectedItem();
        // Stored before the name is checked, so that a rejected name can be offered for
        // correction.
        currentPresetName_ = name;
        auto& browser = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
        if (browser.isAcceptablePresetName(&name, &category))
            browser.addPresetWithEffect(root, &name, &category);
        else
            runExistingStackPresetNameAlert(name);
    });
}

void ComQuenlarFxCGRController::openPresetsBrowser(NSObject*) {
    auto& browser = ComQuenlarFxCGRPresetsBrowserController::sharedPresetsBrowserController();
    // The delegate is set before the browser is shown, so it can reach this window from the start.
    // The flag tells the destructor that there is a registration to undo.
    browser.setDelegate(this);
    openedPresetsBrowser_ = true;
    browser.show(true);
}

// Turns the client's input frame into an image for previews. It returns null without a client,
// without a frame or when the frame is of another type.
CIImageRef ComQuenlarFxCGRController::getPreviewSourceImage() {
    const fnd::Value frame = client_ ? client_->getInputImage() : fnd::Value();
    auto image = frame.objectAs<qc::QCImage>();
    if (!image) return nullptr;
    // The client's frames are float RGBA rows bottom first, as the bitmap source reads them.
    const auto& px = image->pixels();
    // Four floats per pixel are expected, so a frame of 1920 by 1080 needs 8294400 values. A
    // texture or a buffer of another size is refused, since the image below reads rows by the
    // computed stride of 1920 * 4 * 4 = 30720 bytes.
    if (image->isTexture() || px.size() != size_t(image->width()) * size_t(image->height()) * 4) {
        CGR_LOG("no pixels in the source frame");
        return nullptr;
    }
    return CIImage::imageWithBitmapData(px.data(), px.size() * sizeof(float), size_t(image->width()) * 4 * sizeof(float),
                                        CGSize{double(image->width()), double(image->height())}, kCIFormatRGBAf, nullptr);
}

// Tells the user that the name was not accepted for a stack preset. There is no choice to
// overwrite here, unlike with the presets of single adjustments.
void ComQuenlarFxCGRController::runExistingStackPresetNameAlert(const std::string& name) {
    if (!window_) return;
    auto alert = cgrGradingAlert("Preset Exists Already",
                              cgr::format("A preset with name '%s' exists already. Please try again and choose a "
                                          "different name.",
                                          name.c_str()),
                              {"Try again...", "Cancel"});
    std::weak_ptr<fnd::Object> self = weak_from_this();
    alert->beginSheetModalForWindow(window_.get(), [self, this](NSModalResponse r) {
        if (!self.lock() || r != NSAlertFirstButtonReturn) return;
        // Queued so that this sheet can close before the dialog opens again. The null sender keeps
        // the typed name.
        fnd::performOnMainThread([self, this] {
            if (self.lock()) createStackPresetDialog(nullptr);
        }, false);
    });
}

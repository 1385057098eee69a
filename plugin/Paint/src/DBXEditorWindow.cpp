// The editor window and its attachment to one paint parameter at a time: open on a client's
// document, save or cancel, close (asking first while a track runs), and the viewer held still for
// the length of a track.
#include <mutex>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSWorkspace.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXUtils.h"
#include "paint/DBXViewer.h"

namespace {
// Shared by the first layout, the panels and the two split view methods that pin the divider, so a
// change here keeps them in step.
constexpr double kInspectorWidth = 374;
// The product's web page, unless the preferences name another ("productWebPage").
constexpr const char* kDBXProductPage = "https://www.quenlar.com/daubly";
}  // namespace

// The initialiser runs once even if several threads ask at the same time. When the first call
// comes from another thread, buildWindow() passes itself to the main thread, so the controller may
// be returned before window_ exists; the methods below test their members for that reason.
ComQuenlarFxDBXController& ComQuenlarFxDBXController::sharedController() {
    static ComQuenlarFxDBXController* shared = [] {
        auto* c = new ComQuenlarFxDBXController();  // lives for the process
        c->buildWindow();
        return c;
    }();
    return *shared;
}

void ComQuenlarFxDBXController::buildWindow() {
    // window_ is assigned only near the end of this method, so it marks a finished build; a call
    // passed over from another thread after that does nothing. Until then isVisible() is false and
    // attachClient() refuses.
    if (window_) return;
    if (!fnd::RunLoop::isMainThread()) {
        fnd::performOnMainThread([this] { buildWindow(); }, false);
        return;
    }
    const double w = 1100, h = 760;
    auto window = std::make_shared<ComQuenlarFxDBXMainWindow>(NSMakeRect(0, 0, w, h), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable);
    window->setTitle("Daubly");
    window->setLevel(3);
    window->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.15, 1.0));
    window->setAcceptsMouseMovedEvents(true);
    window->setHidesOnDeactivate(true);

    // Pane 0 holds the inspector column at its fixed width, pane 1 the image editor: the tool buttons
    // on top, the viewer below them, the transport at the bottom.
    auto split = std::make_shared<ComQuenlarFxDBXMainSplitView>(NSMakeRect(0, 0, w, h));
    split->setVertical(true);
    split->setDividerStyle(NSSplitViewDividerStyleThin);
    split->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    auto inspector = std::make_shared<ComQuenlarFxDBXInspectorContainerView>(NSMakeRect(0, 0, kInspectorWidth, h));
    // The extra point leaves room for the thin divider: of 1100 points the editor gets 1100 - 374
    // - 1 = 725.
    auto editor = std::make_shared<NSView>(NSMakeRect(kInspectorWidth + 1, 0, w - kInspectorWidth - 1, h));
    split->addSubview(inspector);
    split->addSubview(editor);
    // The pane with the higher priority resists resizing more, so a change of the window's width
    // goes to the editor first.
    split->setHoldingPriority(750, 0);
    split->setHoldingPriority(250, 1);
    split->setDelegate(this);
    window->contentView()->addSubview(split);
    split->setPosition(kInspectorWidth, 0);

    const double ew = editor->frame().size.width;
    toolbarContainer_ = std::make_shared<NSView>(NSMakeRect(0, h - 44, ew, 44));
    toolbarContainer_->setAutoresizingMask(NSViewWidthSizable | NSViewMinYMargin);
    editorToolsContainer_ = std::make_shared<NSView>(NSMakeRect(0, 0, ew, 64));
    editorToolsContainer_->setAutoresizingMask(NSViewWidthSizable | NSViewMaxYMargin);
    // Takes what the 44 point tool strip and the 64 point transport leave, 652 of the 760 at
    // first. It alone stretches in height; the flexible margins of the other two keep them at the
    // top and the bottom.
    editorContainer_ = std::make_shared<NSView>(NSMakeRect(0, 64, ew, h - 64 - 44));
    editorContainer_->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    for (const NSView::Ref& v : {toolbarContainer_, editorContainer_, editorToolsContainer_}) editor->addSubview(v);
    iconButton_ = std::make_shared<NSButton>(NSMakeRect(6, 6, 32, 32));
    iconButton_->setBordered(false);
    iconButton_->setTitle("");
    if (NSImage::Ref icon = ComQuenlarFxDBXUtils::daublyIcon()) iconButton_->setImage(icon);
    iconButton_->setTarget(this);
    iconButton_->setAction("daublyIconAction:");
    // Handlers are found by action name. The import and export ones serve the menu that
    // daublyIconAction() builds, so the names must match there.
    setActionHandler("daublyIconAction:", [this](NSObject*) { daublyIconAction(); });
    setActionHandler("_importRootNode", [this](NSObject*) { _importRootNode(); });
    setActionHandler("_exportRootNode", [this](NSObject*) { _exportRootNode(); });
    toolbarContainer_->addSubview(iconButton_);

    window->contentView()->setAppearance(ComQuenlarFxDBXUtils::appearance());
    window->setAppearance(ComQuenlarFxDBXUtils::appearance());

    // The five panels, top to bottom; the outline's panel takes the spare height.
    auto panel = [&](double height) {
        auto p = ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, kInspectorWidth, height));
        inspector->addSubview(p);
        return p;
    };
    toolPanel_ = panel(150);
    brushPanel_ = panel(236);
    nodesPanel_ = panel(120);
    layerPanel_ = panel(130);
    strokePanel_ = panel(150);
    nodesPanel_->setFlexResizeHeight(true);
    auto holder = std::make_shared<NSView>(NSMakeRect(0, 0, kInspectorWidth - 10, 200));
    // Starting at 28 leaves a strip for the 24 point buttons placed at 2, and 28 + 172 fills the
    // holder's 200.
    outline()->setFrame(NSMakeRect(0, 28, holder->frame().size.width, 172));
    outline()->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    holder->addSubview(outlineRef());
    auto add = std::make_shared<NSButton>(NSMakeRect(0, 2, 24, 24));
    add->setTitle("+");
    add->setTarget(this);
    add->setAction("addNewLayerAction:");
    deleteItemButton()->setFrame(NSMakeRect(28, 2, 24, 24));
    deleteItemButton()->setTitle("-");
    holder->addSubview(add);
    holder->addSubview(deleteButton_);
    nodesPanel_->setParameterPanel(holder);
    deleteButton_->setEnabled(false);
    allowSelectionUpdate_ = true;

    auto toolbar = ComQuenlarFxDBXToolbar::initWithController(this);
    if (!toolbar) return;
    setToolbar(toolbar);
    toolbarContainer_->addSubview(toolbar->toolsContainerView()->shared());
    fnd::NotificationCenter& nc = fnd::NotificationCenter::defaultCenter();
    // Registered before setCurrentTool() below, so that a change it posts can fill the tool panel.
    // The null sender means notifications from any object arrive, and each handler checks the
    // sender itself.
    nc.addObserver(this, [this](const fnd::Notification& n) { toolChanged(n); }, "com.quenlar.skt.tool.changed", nullptr);
    nc.addObserver(this, [this](const fnd::Notification& n) { nodeParamChanged(n); }, kDBXNodeParameterChangedNotification, nullptr);

    auto viewer = ComQuenlarFxDBXViewer::initWithController(this);
    if (!viewer || !viewer->containerView()) return;
    // The controller's setViewer() is given a bare pointer, so this shared pointer is what keeps
    // the viewer alive here.
    ownViewer_ = viewer;
    setViewer(viewer.get());
    viewer->containerView()->setFrame(editorContainer_->bounds());
    viewer->containerView()->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    viewer->canvas()->setFrame(viewer->containerView()->bounds());
    editorContainer_->addSubview(viewer->containerView()->shared());
    viewer->toolbarView()->setFrame(editorToolsContainer_->bounds());
    editorToolsContainer_->addSubview(viewer->toolbarView()->shared());

    toolPanel_->setPlaceHolderTitle("Current Tool");
    toolPanel_->setBackgroundTitle("No Tool Selected");
    toolPanel_->setDelegate(this);
    ComQuenlarFxDBXBrushManager& brushes = ComQuenlarFxDBXBrushManager::sharedBrushManager();
    brushPanel_->setParameterPanel(brushes.currentBrushSettingsPanel() ? brushes.currentBrushSettingsPanel()->shared() : nullptr);
    brushPanel_->setTitle("Brush");
    brushPanel_->setPlaceHolderTitle("No Brush Chosen");
    nodesPanel_->setTitle("Layers & Strokes");
    nodesPanel_->setDelegate(this);
    layerPanel_->setPlaceHolderTitle("Current Layer");
    layerPanel_->setBackgroundTitle("No Layer Selected");
    layerPanel_->setDelegate(this);
    strokePanel_->setPlaceHolderTitle("Current Stroke");
    strokePanel_->setBackgroundTitle("No Stroke Selected");
    strokePanel_->setDelegate(this);
    for (const NSView::Ref& v : window->contentView()->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    inspector->resizeSubviewsWithOldSize({0, 0});
    inspector_ = inspector;
    splitView_ = split;
    window->setDelegate(this);
    window_ = window;
    toolbar->setCurrentTool(kDBXToolSelect);
    // Places the tool buttons for the first time, without waiting for a resize to be reported.
    windowDidResize(window.get());
    // With no screen, or one without visible area, the window stays at 1100 by 760.
    if (std::shared_ptr<NSScreen> screen = NSScreen::mainScreen(); screen && !NSIsEmptyRect(screen->visibleFrame()))
        window->setFrame(screen->visibleFrame(), true);
}

void ComQuenlarFxDBXController::show() {
    // A hide still waiting from a detach, or a close asked for during a track, would otherwise
    // take the window away again after it is shown.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
    closeAfterTracking_ = false;
    if (window_) window_->makeKeyAndOrderFront();
}

void ComQuenlarFxDBXController::hide() {
    if (window_) window_->orderOut();
}

bool ComQuenlarFxDBXController::isVisible() const { return window_ && window_->isVisible(); }

// Moves the window to another client's document. The window must already be visible, so show()
// comes first; attaching the current client again succeeds and changes nothing. A previous client
// is detached with its changes saved before the new video source and root go in, and the viewer
// stays suspended meanwhile so that it does not render a half-switched state.
bool ComQuenlarFxDBXController::attachClient(ComQuenlarFxDBXControllerClient* client) {
    if (!isVisible() || !client) return false;
    if (client == client_) return true;
    if (viewer_) viewer_->setSuspendRender(true);
    if (client_) detachClient(client_, true);
    // Detaching the previous client has queued a hide 0.2 seconds ahead; left in place, it would
    // take the window from the new client.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
    // _showNode() skips the node it showed last, so that node is forgotten and the panels are sure
    // to be filled for the new document.
    panelNode_.reset();
    setClient(client);
    if (viewer_) viewer_->setVideoSource(client->videoSource());
    setRootNode(client->rootNode());
    if (viewer_) viewer_->setRootNode(root_);
    client->attachedToController(this);
    // The first render waits until the window has settled on the new document.
    fnd::RunLoop::main().performSelector(this, "_finishAttachingClient", [this] {
        if (viewer_) viewer_->setSuspendRender(false);
    }, 0.2);
    // Posted while rendering is still suspended, so observers cannot count on a fresh image yet.
    fnd::NotificationCenter::defaultCenter().postNotificationName("com.quenlar.dbx.controller.clientAttached", this);
    return true;
}

// Ignores any client but the attached one. The panels are emptied and the root's link to the
// controller is cut first; the client is told next, while client_ and root_ are still set, and
// only then are those references dropped.
void ComQuenlarFxDBXController::detachClient(ComQuenlarFxDBXControllerClient* client, bool saveChanges) {
    if (!client_ || client != client_) return;
    currentNode_.reset();
    // The panels let go of the document at once, so a delayed hide stays in place.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "_showNode:");
    // The queued display was cancelled just above, so no node of the old document can return to
    // the panels after this.
    _showNode(nullptr);
    // The client may go on holding the tree after root_ is released, so the tree must not keep
    // pointing at this controller.
    if (root_) root_->setController(nullptr);
    client_->detachedFromController(saveChanges);
    client_ = nullptr;
    root_.reset();
    nodesLayoutChanged(nullptr);
    if (viewer_) {
        viewer_->setVideoSource(nullptr);
        viewer_->setRootNode(nullptr);
    }
    if (window_) window_->setTitle("Daubly");
    oldSelectedNodes_.clear();
    // The delay gives an attach or show() within 0.2 seconds the chance to cancel the hide, so
    // moving from one client to the next does not make the window blink.
    fnd::RunLoop::main().performSelector(this, "hide", [this] { hide(); }, 0.2);
    fnd::NotificationCenter::defaultCenter().postNotificationName("com.quenlar.dbx.controller.clientDetached", this);
    updateOSC();
}

void ComQuenlarFxDBXController::userFinishesSession(bool save) {
    if (client_) detachClient(client_, save);
    // Hides at once instead of waiting for the hide that detachClient() queues; without a client
    // this is all that happens.
    hide();
}

void ComQuenlarFxDBXController::trackingDidStart(std::shared_ptr<NSObject> tracker) {
    // A non-null tracker_ is the sign that a track runs: windowShouldClose() tests it, and a
    // cancel is sent to it. The viewer stays disabled until trackingDidFinish().
    tracker_ = std::move(tracker);
    if (viewer_) viewer_->setEnabled(false);
}

void ComQuenlarFxDBXController::trackingDidFinish(const NSObject* tracker) {
    // A different tracker is only logged; the busy state ends all the same, so the viewer does not
    // stay disabled.
    if (tracker != tracker_.get()) DXLOG("Unexpected tracker");
    tracker_.reset();
    if (viewer_) viewer_->setEnabled(true);
    if (closeAfterTracking_) {
        closeAfterTracking_ = false;
        // The window was asked to close: keep the edits as the close button does, rather than
        // leaving the client attached to a hidden window where a later detach would drop them.
        if (client_) detachClient(client_, true);
        // The detach has queued a hide at 0.2 seconds; it is replaced, so a single hide is left,
        // at 0.1.
        fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
        fnd::RunLoop::main().performSelector(this, "hide", [this] { hide(); }, 0.1);
    }
}

// While a track runs the answer is false whichever button is pressed. 'Cancel' only notes the wish
// and asks the tracker to stop; trackingDidFinish() then detaches the client and hides the window.
bool ComQuenlarFxDBXController::windowShouldClose(NSWindow*) {
    if (!tracker_) return true;
    NSAlert alert;
    alert.setMessageText("Daubly is Busy with Tracking");
    alert.setInformativeText("Press 'Continue' to continue tracking or press 'Cancel' to cancel tracking and close the window.");
    alert.addButtonWithTitle("Continue");
    alert.addButtonWithTitle("Cancel");
    if (ComQuenlarFxDBXUtils::runModalAlert(alert) == NSAlertSecondButtonReturn) {
        // The flag goes up before the request, since the tracker may finish within the call and
        // trackingDidFinish() must see it. That method also resets tracker_, so the local copy
        // keeps the tracker alive until the call returns.
        closeAfterTracking_ = true;
        std::shared_ptr<NSObject> t = tracker_;
        t->tryToPerform("cancelTrackingAction:", this);
    }
    return false;
}

void ComQuenlarFxDBXController::windowWillClose(NSWindow*) {
    // Closing the window counts as saving: the client is detached with its changes kept.
    if (client_) detachClient(client_, true);
    hide();
}

void ComQuenlarFxDBXController::startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) {
    if (viewer_) viewer_->startColorPickingWithClient(std::move(client));
}

void ComQuenlarFxDBXController::windowDidBecomeKey(NSWindow*) {
    if (client_) client_->select();
}

void ComQuenlarFxDBXController::windowDidResize(NSWindow* w) {
    NSView* tools = toolbar_ ? toolbar_->toolsContainerView() : nullptr;
    if (!tools || !toolbarContainer_ || !w) return;
    const NSRect b = toolbarContainer_->bounds();
    const NSSize s = tools->frame().size;
    // Vertically the buttons sit in the middle of the strip: tools 30 high in a strip of 44 start
    // at 7.
    tools->setFrameOrigin({b.origin.x + w->frame().size.width / 2 - s.width / 2, b.origin.y + (b.size.height - s.height) / 2});
}

// Gives the same answer whatever position is proposed, so the divider cannot be dragged.
double ComQuenlarFxDBXController::constrainSplitPosition(NSSplitView*, double, NSInteger) { return kInspectorWidth; }

bool ComQuenlarFxDBXController::resizeSubviewsWithOldSize(NSSplitView* s, NSSize) {
    s->adjustSubviews();
    // Comes after adjustSubviews(), which may spread a new width over both panes; in the other
    // order the inspector could lose its fixed width.
    s->setPosition(kInspectorWidth, 0);
    return true;
}

bool ComQuenlarFxDBXController::wantsContextMenuForPanel(ComQuenlarFxDBXInspectorPanel& panel) {
    return &panel == brushPanel_.get();
}

// ---- inspector panels ---------------------------------------------------------------------------

void ComQuenlarFxDBXController::emptyPanel(ComQuenlarFxDBXInspectorPanel* panel) {
    // The panels do not exist until the window is built, so null is accepted.
    if (!panel) return;
    panel->setRepresentedObject(nullptr);
    panel->setTitle("");
    panel->setParameterPanel(nullptr);
}

void ComQuenlarFxDBXController::showNode(const DBXNodePtr& node) {
    fnd::RunLoop& loop = fnd::RunLoop::main();
    // A pending hide goes too (a detach followed at once by an attach keeps the window), but not the
    // end of an attach's render suspension, which would otherwise never come.
    loop.cancelPreviousPerformRequestsWithTarget(this, "hide");
    loop.cancelPreviousPerformRequestsWithTarget(this, "_showNode:");
    // Each call replaces the one still waiting, so a quick run through nodes A, B and C fills the
    // panels for C alone, 0.1 seconds after the last call. The block holds its own pointer to the
    // node, which keeps the node alive until then.
    loop.performSelector(this, "_showNode:", [this, node] { _showNode(node); }, 0.1);
}

void ComQuenlarFxDBXController::_showNode(const DBXNodePtr& node) {
    // Repeating the node already shown costs nothing, but null always goes through, so a detach is
    // sure to empty both panels.
    if (node && node == panelNode_) return;
    panelNode_ = node;
    auto present = [](const DBXNodePtr& n) -> NSView* {
        auto* item = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(n.get());
        if (!item) return nullptr;
        NSView* v = item->compoundSettingsView();
        item->willPresentSettingsView();
        return v;
    };
    // A null layer is allowed: present() then returns null, and the panel ends up with no object,
    // an empty title and no view.
    auto showLayer = [&](const DBXLayerPtr& layer) {
        if (!layerPanel_) return;
        NSView* v = present(layer);
        layerPanel_->setRepresentedObject(layer);
        layerPanel_->setTitle(layer ? "Layer / Tracking: " + layer->title() : "");
        layerPanel_->setParameterPanel(v ? v->shared() : nullptr);
    };
    if (!node) {
        emptyPanel(layerPanel_.get());
        emptyPanel(strokePanel_.get());
    } else if (auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(node)) {
        // A layer has no stroke of its own to show, so the stroke panel is emptied; any other node
        // fills both panels, the upper one with the layer it belongs to.
        showLayer(layer);
        emptyPanel(strokePanel_.get());
    } else {
        NSView* v = present(node);
        showLayer(node->layer());
        if (strokePanel_) {
            auto* item = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(node.get());
            strokePanel_->setRepresentedObject(node);
            strokePanel_->setTitle(item ? item->title() : "");
            strokePanel_->setParameterPanel(v ? v->shared() : nullptr);
        }
    }
    updateOSC();
}

void ComQuenlarFxDBXController::toolChanged(const fnd::Notification& n) {
    // The observer was registered for any sender, so notifications from objects other than this
    // toolbar are dropped here.
    if (n.object != toolbar_.get() || !toolPanel_) return;
    // Acted on before the panel is touched, so the redraw happens whether or not the tool has
    // settings to show.
    if (auto it = n.userInfo.find("wantsOSCRedraw"); it != n.userInfo.end() && it->second.boolValue()) updateOSC();
    const std::uint64_t t = toolbar_->currentTool();
    NSView* v = toolbar_->settingsViewForTool(t);
    if (v) {
        if (auto proto = toolbar_->defaultForTool(t)) proto->willPresentSettingsView();
        toolPanel_->setParameterPanel(v->shared());
    } else {
        toolPanel_->setParameterPanel(nullptr);
        toolPanel_->setBackgroundTitle("No Tool Options");
    }
    toolPanel_->setTitle(ComQuenlarFxDBXToolbar::titleForTool(t).value_or(""));
}

void ComQuenlarFxDBXController::nodeParamChanged(const fnd::Notification& n) {
    const std::string key = n["paramKey"].stringValue();
    // Whoever posts this notification must pass a node as its object: the static cast checks
    // nothing, and the dynamic cast below relies on it.
    const auto* node = static_cast<const ComQuenlarFxDBXNode*>(n.object);
    if (!node) return;
    // The panel's heading contains the layer's title and so has to be rebuilt when that changes.
    // Other changes of the layer need nothing here and fall through to the brush test.
    if (layerPanel_ && n.object == static_cast<const void*>(layerPanel_->representedObject().get()) && key == "title") {
        if (const auto* layer = dynamic_cast<const ComQuenlarFxDBXOutlineItem*>(node))
            layerPanel_->setTitle("Layer / Tracking: " + layer->title());
        return;
    }
    // The brush outline on the canvas follows size changes of the library's brush.
    const DBXBrushPtr live = ComQuenlarFxDBXBrushManager::sharedBrushManager().brush();
    // The brush is converted to its node base before the addresses are compared, because an object
    // with several bases can have a different address for each. The redraw is skipped while the
    // mouse is outside the viewer, where no brush outline follows it.
    if (live && n.object == static_cast<const void*>(static_cast<const ComQuenlarFxDBXNode*>(live.get())) && viewer_ &&
        viewer_->mouseInsideViewer())
        updateOSC();
}

void ComQuenlarFxDBXController::daublyIconAction() {
    NSEvent::Ref e = NSApp()->currentEvent();
    // A click with Control held opens the import and export menu in place of the web page; the
    // return keeps the page from opening as well.
    if (e && (e->modifierFlags() & NSEventModifierFlagControl)) {
        auto menu = std::make_shared<NSMenu>("Diagnostic Menu");
        menu->addItemWithTitle("Import ...", "_importRootNode", "")->setTarget(this);
        menu->addItemWithTitle("Export ...", "_exportRootNode", "")->setTarget(this);
        NSMenu::popUpContextMenu(menu, *e, iconButton_.get());
        return;
    }
    // The preference counts only if it holds a string; a missing value or one of another type
    // falls back to the built-in page.
    fnd::Value page = ComQuenlarFxDBXUserDefaults::defaultsForKey("productWebPage");
    NSWorkspace::sharedWorkspace().openURL(page.isString() ? page.stringValue() : std::string(kDBXProductPage));
}

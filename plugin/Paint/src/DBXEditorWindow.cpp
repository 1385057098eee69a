// The editor window and its attachment to one paint parameter at a time: open on a client's
// document, save or cancel, close (asking first while a track runs), and the viewer held still for
// the length of a track.
#include <mutex>

#include "appkit/NSAlert.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXUtils.h"
#include "paint/DBXViewer.h"

namespace {
constexpr double kInspectorWidth = 374;
}  // namespace

ComQuenlarFxDBXController& ComQuenlarFxDBXController::sharedController() {
    static ComQuenlarFxDBXController* shared = [] {
        auto* c = new ComQuenlarFxDBXController();  // lives for the process
        c->buildWindow();
        return c;
    }();
    return *shared;
}

void ComQuenlarFxDBXController::buildWindow() {
    if (window_) return;
    if (!fnd::RunLoop::isMainThread()) {
        fnd::performOnMainThread([this] { buildWindow(); }, false);
        return;
    }
    const double w = 1100, h = 640;
    auto window = std::make_shared<ComQuenlarFxDBXMainWindow>(NSMakeRect(0, 0, w, h), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    window->setTitle("Daubly");
    window->setLevel(3);
    window->setAppearance(ComQuenlarFxDBXUtils::appearance());
    window->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.15, 1.0));
    window->contentView()->setAppearance(ComQuenlarFxDBXUtils::appearance());
    window->setAcceptsMouseMovedEvents(true);
    auto toolbar = ComQuenlarFxDBXToolbar::initWithController(this);
    if (!toolbar) return;
    auto viewer = ComQuenlarFxDBXViewer::initWithController(this);
    if (!viewer || !viewer->containerView()) return;
    window->setDelegate(this);
    setToolbar(toolbar);
    ownViewer_ = viewer;
    setViewer(viewer.get());

    // Inspector column on the left at its fixed width; the image editor fills the rest.
    const double editorX = kInspectorWidth + 8, editorW = w - editorX - 8;
    NSView* tools = toolbar->toolsContainerView();
    tools->setFrameOrigin({editorX + (editorW - tools->frame().size.width) / 2, h - tools->frame().size.height - 6});
    window->contentView()->addSubview(tools->shared());
    viewer->toolbarView()->setFrame(NSMakeRect(editorX, 8, editorW, 56));
    window->contentView()->addSubview(viewer->toolbarView()->shared());
    viewer->containerView()->setFrame(NSMakeRect(editorX, 72, editorW, h - 72 - 40));
    viewer->canvas()->setFrame(viewer->containerView()->bounds());
    window->contentView()->addSubview(viewer->containerView()->shared());

    auto inspector = std::make_shared<ComQuenlarFxDBXInspectorContainerView>(NSMakeRect(0, 0, kInspectorWidth, h));
    auto nodesPanel = ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, kInspectorWidth, 300));
    nodesPanel->setTitle("Layers & Strokes");
    nodesPanel->setFlexResizeHeight(true);
    auto holder = std::make_shared<NSView>(NSMakeRect(0, 0, kInspectorWidth - 10, 280));
    outline()->setFrame(holder->bounds());
    holder->addSubview(outlineRef());
    nodesPanel->setParameterPanel(holder);
    inspector->addSubview(nodesPanel);
    window->contentView()->addSubview(inspector);
    inspector->resizeSubviewsWithOldSize({0, 0});
    window_ = window;
    toolbar->setCurrentTool(kDBXToolSelect);
}

void ComQuenlarFxDBXController::show() {
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
    closeAfterTracking_ = false;
    if (window_) window_->makeKeyAndOrderFront();
}

void ComQuenlarFxDBXController::hide() {
    if (window_) window_->orderOut();
}

bool ComQuenlarFxDBXController::isVisible() const { return window_ && window_->isVisible(); }

bool ComQuenlarFxDBXController::attachClient(ComQuenlarFxDBXControllerClient* client) {
    if (!isVisible() || !client) return false;
    if (client == client_) return true;
    if (viewer_) viewer_->setSuspendRender(true);
    if (client_) detachClient(client_, true);
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
    setClient(client);
    if (viewer_) viewer_->setVideoSource(client->videoSource());
    setRootNode(client->rootNode());
    if (viewer_) viewer_->setRootNode(root_);
    client->attachedToController(this);
    // The first render waits until the window has settled on the new document.
    fnd::RunLoop::main().performSelector(this, "_finishAttachingClient", [this] {
        if (viewer_) viewer_->setSuspendRender(false);
    }, 0.2);
    fnd::NotificationCenter::defaultCenter().postNotificationName("com.quenlar.dbx.controller.clientAttached", this);
    return true;
}

void ComQuenlarFxDBXController::detachClient(ComQuenlarFxDBXControllerClient* client, bool saveChanges) {
    if (!client_ || client != client_) return;
    currentNode_.reset();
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
    fnd::RunLoop::main().performSelector(this, "hide", [this] { hide(); }, 0.2);
    fnd::NotificationCenter::defaultCenter().postNotificationName("com.quenlar.dbx.controller.clientDetached", this);
    updateOSC();
}

void ComQuenlarFxDBXController::userFinishesSession(bool save) {
    if (client_) detachClient(client_, save);
    hide();
}

void ComQuenlarFxDBXController::trackingDidStart(std::shared_ptr<NSObject> tracker) {
    tracker_ = std::move(tracker);
    if (viewer_) viewer_->setEnabled(false);
}

void ComQuenlarFxDBXController::trackingDidFinish(const NSObject* tracker) {
    if (tracker != tracker_.get()) DXLOG("Unexpected tracker");
    tracker_.reset();
    if (viewer_) viewer_->setEnabled(true);
    if (closeAfterTracking_) {
        closeAfterTracking_ = false;
        // The window was asked to close: keep the edits as the close button does, rather than
        // leaving the client attached to a hidden window where a later detach would drop them.
        if (client_) detachClient(client_, true);
        fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "hide");
        fnd::RunLoop::main().performSelector(this, "hide", [this] { hide(); }, 0.1);
    }
}

bool ComQuenlarFxDBXController::windowShouldClose(NSWindow*) {
    if (!tracker_) return true;
    NSAlert alert;
    alert.setMessageText("Daubly is Busy with Tracking");
    alert.setInformativeText("Press 'Continue' to continue tracking or press 'Cancel' to cancel tracking and close the window.");
    alert.addButtonWithTitle("Continue");
    alert.addButtonWithTitle("Cancel");
    if (ComQuenlarFxDBXUtils::runModalAlert(alert) == NSAlertSecondButtonReturn) {
        closeAfterTracking_ = true;
        std::shared_ptr<NSObject> t = tracker_;
        t->tryToPerform("cancelTrackingAction:", this);
    }
    return false;
}

void ComQuenlarFxDBXController::windowWillClose(NSWindow*) {
    if (client_) detachClient(client_, true);
    hide();
}

void ComQuenlarFxDBXController::startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) {
    if (viewer_) viewer_->startColorPickingWithClient(std::move(client));
}

void ComQuenlarFxDBXController::windowDidBecomeKey(NSWindow*) {
    if (client_) client_->select();
}

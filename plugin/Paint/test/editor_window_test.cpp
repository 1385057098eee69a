// The editor window with paint parameters attached in turn: save, cancel and the close button, a
// second client taking over, the refusal while hidden, and closing while a track runs (which keeps
// the edits once the cancelled track has ended).
#include "appkit/AppKitScript.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXViewer.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// A paint parameter as the editor sees it: its document, and what it was told on the way out.
struct Param : ComQuenlarFxDBXControllerClient {
    explicit Param(DBXRootPtr r, fnd::UndoManager* u) : root(std::move(r)), undo(u) {}
    fnd::UndoManager* undoManager() override { return undo; }
    DBXRootPtr rootNode() override { return root; }
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> videoSource() override { return frames; }
    void attachedToController(ComQuenlarFxDBXController*) override { ++attached; }
    void detachedFromController(bool save) override { detached.push_back(save); }
    DBXRootPtr root;
    fnd::UndoManager* undo;
    std::shared_ptr<GreyClip> frames = std::make_shared<GreyClip>(320, 180);
    int attached = 0;
    std::vector<bool> detached;
};

struct Tracker : NSObject {
    Tracker() {
        setActionHandler("cancelTrackingAction:", [this](NSObject*) { ++cancels; });
    }
    int cancels = 0;
};

class EditorWindowTest : public PaintTest {
protected:
    void SetUp() override {
        usePrivateHome();
        PaintTest::SetUp();
        registerBrushDocumentClasses();
        appkit::script::reset();
        editor.buildWindow();
        ASSERT_NE(editor.window(), nullptr);
        editor.show();
    }
    void TearDown() override {
        appkit::script::reset();
        PaintTest::TearDown();
    }
    DBXRootPtr newRoot() {
        const std::string t = "Root";
        auto r = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&t);
        r->setParamController(&host);
        return r;
    }
    ComQuenlarFxDBXController editor;
};

TEST_F(EditorWindowTest, SaveCancelAndCloseTellTheClientWhetherToKeepTheEdits) {
    struct Case {
        const char* how;
        bool kept;
    } cases[] = {{"save", true}, {"cancel", false}, {"close", true}};
    for (const Case& c : cases) {
        editor.show();
        Param param(newRoot(), &host.undo);
        ASSERT_TRUE(editor.attachClient(&param)) << c.how;
        EXPECT_TRUE(editor.attachClient(&param));
        EXPECT_EQ(param.attached, 1);
        EXPECT_EQ(editor.rootNode(), param.root);
        EXPECT_EQ(param.root->controller(), &editor);
        // The first render waits 0.2 s.
        EXPECT_TRUE(editor.viewer()->suspendRender());
        fnd::RunLoop::main().advance(0.25);
        EXPECT_FALSE(editor.viewer()->suspendRender());
        if (std::string(c.how) == "close") {
            editor.window()->performClose();
        } else {
            NSButton* b = std::string(c.how) == "save" ? editor.viewer()->saveButton() : editor.viewer()->cancelButton();
            appkit::script::click(b, {10, 10});
            appkit::script::run();
        }
        EXPECT_EQ(param.detached, std::vector<bool>{c.kept}) << c.how;
        EXPECT_EQ(editor.client(), nullptr);
        EXPECT_EQ(editor.rootNode(), nullptr);
        EXPECT_EQ(param.root->controller(), nullptr);
        EXPECT_FALSE(editor.isVisible());
        EXPECT_EQ(editor.window()->title(), "Daubly");
    }
    // Hidden, the editor refuses a client.
    Param late(newRoot(), &host.undo);
    EXPECT_FALSE(editor.attachClient(&late));
}

TEST_F(EditorWindowTest, ASecondClientKeepsTheFirstOnesEditsAndTheWindow) {
    Param one(newRoot(), &host.undo), two(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&one));
    fnd::RunLoop::main().advance(0.25);
    // A stroke painted through the window's own canvas lands in the first document.
    editor.toolbar()->setCurrentTool(kDBXToolColor);
    appkit::script::drag(editor.viewer()->canvas(), {200, 200}, {400, 220}, 4);
    appkit::script::run();
    ASSERT_EQ(one.root->childrenCount(), 1u);
    ASSERT_TRUE(editor.attachClient(&two));
    EXPECT_EQ(one.detached, std::vector<bool>{true});
    EXPECT_EQ(editor.rootNode(), two.root);
    fnd::RunLoop::main().advance(1.0);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.viewer()->rootNode(), two.root);
}

TEST_F(EditorWindowTest, ClosingWhileTrackingAsksAndKeepsTheEditsOfACancelledTrack) {
    Param param(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&param));
    fnd::RunLoop::main().advance(0.25);
    auto tracker = std::make_shared<Tracker>();
    ASSERT_TRUE(editor.allowTrackingWithTracker(tracker.get()));
    editor.trackingDidStart(tracker);
    EXPECT_FALSE(editor.allowTrackingWithTracker(tracker.get()));
    EXPECT_FALSE(editor.viewer()->isEnabled());

    // Continue: the track and the window go on.
    appkit::script::answerAlertsWith(NSAlertFirstButtonReturn);
    editor.window()->performClose();
    ASSERT_EQ(appkit::script::alertLog().size(), 1u);
    EXPECT_EQ(appkit::script::alertLog()[0].message, "Daubly is Busy with Tracking");
    EXPECT_EQ(appkit::script::alertLog()[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(tracker->cancels, 0);
    EXPECT_TRUE(editor.isVisible());

    // Cancel: the track is cancelled; when it ends the edits are kept and the window goes.
    appkit::script::answerAlertsWith(NSAlertSecondButtonReturn);
    editor.window()->performClose();
    EXPECT_EQ(tracker->cancels, 1);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.client(), &param);
    EXPECT_FALSE(editor.viewer()->saveButton()->isEnabled());
    editor.trackingDidFinish(tracker.get());
    EXPECT_TRUE(editor.viewer()->saveButton()->isEnabled());
    EXPECT_EQ(param.detached, std::vector<bool>{true});
    fnd::RunLoop::main().advance(0.15);
    EXPECT_FALSE(editor.isVisible());
}

TEST_F(EditorWindowTest, WindowPictureShowsTheDocumentOverTheClip) {
    Param param(newRoot(), &host.undo);
    ASSERT_TRUE(editor.attachClient(&param));
    fnd::RunLoop::main().advance(0.25);
    ComQuenlarFxDBXViewerImageView* canvas = editor.viewer()->canvas();
    const double y = canvas->bounds().size.height / 2;
    const auto grey = appkit::script::pixelAt(canvas, {350, y});
    EXPECT_GT(grey[0], 60);
    editor.toolbar()->setCurrentTool(kDBXToolColor);
    appkit::script::drag(canvas, {200, y}, {500, y}, 6);
    appkit::script::run();
    const auto painted = appkit::script::pixelAt(canvas, {350, y});
    EXPECT_NE(painted, grey);
}

}  // namespace

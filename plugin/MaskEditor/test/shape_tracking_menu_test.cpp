// The tracking controls: the menu's items, tips and commands, the progress image, the options
// dialog run as a modal session with queued events, the debug listing, and track data copied and
// pasted so that the pasted track continues from the shape's placement at the playhead.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSBox.h"
#include "appkit/NSButton.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "foundation/run_loop.h"
#include "maskeditor/ShapeClipboard.h"
#include "maskeditor/ShapeTrackingController.h"
#include "testsupport/TempDir.h"
#include "misc/Log.h"
#include "osc/Pasteboard.h"
#include "ProductDocument.h"

namespace {

namespace script = appkit::script;
using Controller = ComQuenlarFxShapeTrackingController;

// Called with no scale this is a pure shift, and moved(0, 0) is the identity.
HGTransformPtr moved(double dx, double dy, double scale = 1) {
  auto t = ComQuenlarFxHGTransform::transform();
  t->scaleBy(scale);
  t->translateXBy(dx, dy);
  return t;
}

// Builds the record form that readTrackingData takes, with the store keyed by float sample number.
// The mapper's frame duration of 1/25 s puts sample k at k/25 s, the same times the fixture's host
// frame mapping and the playhead in the paste test use, so frame, sample and time stay in step.
fnd::Value trackRecord(const TrackTransformMap& m) {
  fnd::Dictionary store;
  for (const auto& [k, t] : m) store[fnd::Key(k)] = fnd::Value(t);
  return fnd::Value(fnd::dict(
      {{"trackTransformations", fnd::Value(store)},
       {"trackProperties", fnd::dict({{"fieldOrder", 0}, {"displayBounds", "{{0, 0}, {160, 120}}"}})},
       {"sampleTimeMapper", fnd::Value(std::static_pointer_cast<fnd::Object>(
                                ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 25)))}}));
}

// Views of a class inside a view, in the order they were added.
template <class T>
std::vector<T*> viewsOf(NSView* root) {
  std::vector<T*> out;
  for (const auto& v : root->subviews()) {
    // A view goes in before its own subviews, and the root itself is left out. The cast also
    // accepts subclasses, so a search for NSButton returns the pop-up buttons too.
    if (auto* t = dynamic_cast<T*>(v.get())) out.push_back(t);
    for (T* inner : viewsOf<T>(v.get())) out.push_back(inner);
  }
  return out;
}

// Pop-ups are skipped because they count as NSButton here and could carry the same title as a push
// button. Returns null when no title matches.
NSButton* buttonTitled(NSView* root, const std::string& title) {
  for (NSButton* b : viewsOf<NSButton>(root))
    if (!dynamic_cast<NSPopUpButton*>(b) && b->title() == title) return b;
  return nullptr;
}

NSPoint centreOf(NSView* v) { return {v->bounds().width() / 2, v->bounds().height() / 2}; }

// Gives each test a fresh document with an empty track and a controller attached to it, and drives
// the controller by part numbers as the on-screen control would.
class TrackingMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted events, the pasteboard, the recent log and the main run loop are shared by the
    // whole process. Clearing them before the document loads keeps one test's leftovers from
    // satisfying another's checks, above all the searches in the log.
    script::reset();
    ComQuenlarFxPasteboard::clear();
    dorvix::clearRecentLogLines();
    fnd::RunLoop::main().useManualClock();
    doc_ = loadedDocument(host_, "HJOZ");
    track_ = attach(doc_);
  }
  void TearDown() override {
    // The controller was built on the document's raw pointer, so the fixture lets go of it before
    // the document.
    track_.reset();
    doc_.reset();
    fnd::RunLoop::main().useRealClock();
    script::reset();
  }
  static std::shared_ptr<Controller> attach(const std::shared_ptr<ComQuenlarFxShapeManager>& d) {
    auto c = std::make_shared<Controller>(d.get());
    // Host frame n shows sample n: the fraction is cut off, so 3.7 gives 3/25 s. A negative frame
    // gives -1/25 s, a time before the media.
    c->setMediaTimeForHostFrame([](double f) { return f < 0 ? CMTimeMake(-1, 25) : CMTimeMake(std::int64_t(f), 25); });
    d->setShapeTrackingController(c);
    return c;
  }
  // Separators are written as 0, so one comparison checks both the order of the items and where
  // the separators stand. This needs every real item to have a tag other than 0.
  std::vector<NSInteger> tags() const {
    std::vector<NSInteger> out;
    for (const auto& item : track_->menuItems()) out.push_back(item->isSeparatorItem() ? 0 : item->tag());
    return out;
  }
  // The inverse of menuItemForPart, found by trying twenty parts from kFirstPart on. 0 means that
  // no item has the tag.
  std::int32_t partOf(NSInteger tag) const {
    for (std::int32_t p = Controller::kFirstPart; p < Controller::kFirstPart + 20; ++p)
      if (auto item = track_->menuItemForPart(p); item && !item->isSeparatorItem() && item->tag() == tag) return p;
    return 0;
  }
  // A press and release on an item, as the on-screen-control object passes them on.
  void click(NSInteger tag, std::uint32_t modifiers = 0) {
    const std::int32_t part = partOf(tag);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on without the
    // click.
    ASSERT_NE(part, 0) << tag;
    bool force = false;
    // Press and release share one point, so the menu sees no drag and runs the item's command.
    track_->mouseDown({0, 0}, part, modifiers, &force, FxTimeWithFrame(0));
    track_->mouseUp({0, 0}, part, modifiers, &force, FxTimeWithFrame(0));
  }

  ArchivingHost host_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
  std::shared_ptr<Controller> track_;
};

TEST_F(TrackingMenu, ItemsTipsPlacementAndVisibility) {
  EXPECT_EQ(tags(), (std::vector<NSInteger>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}));
  std::map<NSInteger, std::string> tips;
  // Parts without a tip are skipped before their item is looked up, so the item is dereferenced
  // only for parts that have one.
  for (std::int32_t p = Controller::kFirstPart; p < Controller::kFirstPart + 20; ++p)
    if (auto tip = track_->infoForActivePart(p); !tip.empty()) tips[track_->menuItemForPart(p)->tag()] = tip;
  EXPECT_EQ(tips[1], "No Tracking Data at this Frame\nClick to Delete Tracking Data ...");
  EXPECT_EQ(tips[2], "Track in Backward Direction");
  EXPECT_EQ(tips[3], "Stop Tracking");
  EXPECT_EQ(tips[5], "Tracking Options");
  EXPECT_EQ(tips[7], "Help");
  EXPECT_EQ(track_->menuItemForPart(Controller::kFirstPart + 13)->tag(), 1) << "the first item has the highest part";
  EXPECT_EQ(track_->position().x, 80);
  EXPECT_EQ(track_->position().y, 24);

  // The checks below mean something only if there is a trackable shape to begin with: its removal
  // at the end must be what hides the controls.
  ASSERT_FALSE(doc_->shapesWithFeature("featureTrackFennick", doc_->currentShapeMode()).empty());
  EXPECT_TRUE(track_->isVisible());
  doc_->setShapeTrackingEnabled(false);
  EXPECT_FALSE(track_->isVisible()) << "the tracker switched off hides the controls";
  doc_->setShapeTrackingEnabled(true);
  doc_->removeShapesInArray(doc_->shapesWithFeature("featureTrackFennick", doc_->currentShapeMode()));
  EXPECT_FALSE(track_->isVisible()) << "nothing to track";
}

TEST_F(TrackingMenu, CommandsByTagAndModifiers) {
  // Two neighbouring samples form the single range {0, 1}, which the listing prints after the
  // current frame.
  track_->readTrackingData(trackRecord({{0.0f, moved(0, 0)}, {1.0f, moved(2, 0)}}));
  // Option on the indicator lists the store instead of opening the deletions.
  click(Controller::kIndicator, kFxModifierKey_OPTION);
  EXPECT_TRUE(dorvix::recentLogContains("current frame: 0.0, {0, 1}"));
  EXPECT_TRUE(dorvix::recentLogContains("frame: 1.0, "));
  // This must come before the plain click, because the log is not cleared in between and that
  // click writes the very line that is ruled out here.
  EXPECT_FALSE(dorvix::recentLogContains("no current osc in place"));
  click(Controller::kIndicator);
  EXPECT_TRUE(dorvix::recentLogContains("no current osc in place")) << "the deletions open as the viewer's menu";

  // Applying starts switched on, so the first click must turn it off and the second must bring it
  // back.
  ASSERT_TRUE(track_->applyTransformation());
  click(Controller::kApplyTransform);
  EXPECT_FALSE(track_->applyTransformation());
  EXPECT_EQ(track_->itemWithTag(Controller::kApplyTransform)->state(), NSControlStateValueOff);
  EXPECT_TRUE(doc_->isDirty());
  click(Controller::kApplyTransform);
  EXPECT_TRUE(track_->applyTransformation());

  // A press that drags the menu moves it and runs nothing.
  const NSPoint at = track_->position();
  bool force = false;
  const std::int32_t part = partOf(Controller::kApplyTransform);
  track_->mouseDown({at.x + 1, at.y + 1}, part, 0, &force, FxTimeWithFrame(0));
  // The menu follows the distance dragged, not the pointer's place: from x + 1 to x + 31 is 30,
  // the shift expected below. Once the drag has dropped the highlight, the release has no command
  // to run. A plain click would have switched applying off.
  track_->mouseDragged({at.x + 31, at.y + 11}, part, 0, &force, FxTimeWithFrame(0));
  EXPECT_FALSE(track_->highlightedItem());
  track_->mouseUp({at.x + 31, at.y + 11}, part, 0, &force, FxTimeWithFrame(0));
  EXPECT_TRUE(track_->applyTransformation());
  EXPECT_EQ(track_->position().x, at.x + 30);

  click(Controller::kHelp);
  EXPECT_TRUE(dorvix::recentLogContains("File not found: STFennickTrackerHelp"));

  // The track buttons start runs in their directions (here without a clip to read).
  std::vector<bool> runs;
  // The factory notes the direction asked for and hands back no reader, so a run ends as it
  // starts. That matters for the second click, since a track command given during a run cancels it
  // instead of starting another.
  track_->setReaderFactory([&](CMTime, bool backward, std::string*) {
    runs.push_back(backward);
    return VideoReaderRef();
  });
  click(Controller::kTrackForward);
  click(Controller::kTrackBackward);
  EXPECT_EQ(runs, (std::vector<bool>{false, true}));
  EXPECT_FALSE(track_->itemWithTag(Controller::kStop)->isEnabled()) << "stop only while a run goes on";
}

TEST_F(TrackingMenu, TheProgressImageShowsThePercentageOnlyWhileEnabled) {
  // Sorts the 27 x 18 = 486 pixels into near-white and mid-grey and returns the counts in that
  // order. Asking for alpha above 0.9 leaves out the half-transparent pixels at the rounded
  // corners.
  auto count = [](const std::shared_ptr<NSImage>& image) {
    auto rep = image->bitmapRepresentation();
    int grey = 0, white = 0;
    for (int y = 0; y < 18; ++y)
      for (int x = 0; x < 27; ++x) {
        const auto c = rep->colorAtX(x, y);
        double r, g, b, a;
        c->getRed(&r, &g, &b, &a);
        white += a > 0.9 && r > 0.95 && g > 0.95;
        grey += a > 0.9 && r < 0.8 && r > 0.2;
      }
    return std::pair{white, grey};
  };
  const auto [white, noText] = count(Controller::imageForProgress(0.42, false));
  // 250 is just over half of the 486 pixels, which leaves room for the corners without fixing
  // their exact shape.
  EXPECT_GT(white, 250) << "the rounded white box";
  EXPECT_EQ(noText, 0);
  EXPECT_GT(count(Controller::imageForProgress(0.42, true)).second, 10) << "\"42%\" in grey";
  EXPECT_EQ(Controller::imageForProgress(0, true)->size().width, 27);
}

TEST_F(TrackingMenu, TheOptionsDialogStoresItsSettingsOnlyWithOk) {
  // Events run out before anyone answers: the dialog counts as cancelled.
  EXPECT_FALSE(track_->runTrackingOptionsDialog());
  EXPECT_TRUE(dorvix::recentLogContains("no more events"));
  // The window stays after the run. The control pointers taken from it below are used again in the
  // later runs, so the dialog has to reuse this window rather than build a new one.
  NSWindow* w = track_->optionsWindow();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->isVisible()) << "ordered out";
  EXPECT_EQ(w->title(), "Tracking Options");
  NSView* content = w->contentView();
  const auto popups = viewsOf<NSPopUpButton>(content);
  // The pop-ups are picked by position, so a control added or moved in the dialog shifts these
  // indexes. The ASSERT stops the test before a wrong one is used.
  ASSERT_EQ(popups.size(), 5u);  // model, quality, drift, device, motion blur
  NSPopUpButton *model = popups[0], *drift = popups[2], *device = popups[3], *blur = popups[4];
  EXPECT_TRUE(device->isHidden());
  // The 2 stands for "None" and the separator; each device adds one item, so a machine without
  // devices still shows two.
  EXPECT_EQ(device->numberOfItems(), NSInteger(2 + ComQuenlarFxHGFennickTracker::devices().size()));
  EXPECT_EQ(device->itemAtIndex(0)->title(), "None");
  EXPECT_TRUE(device->itemAtIndex(1)->isSeparatorItem());
  const auto sliders = viewsOf<NSSlider>(content);
  ASSERT_EQ(sliders.size(), 3u);  // scale, smooth, shutter angle
  NSSlider* scale = sliders[0];
  // Taken before the OK run, since the scale in it is what trackTransformScaleOld must hold
  // afterwards.
  const auto options = track_->processingOptions();

  // A person picks a model and a drift step, sets the scale and motion blur, and presses OK.
  const std::int32_t modelBefore = track_->trackModel();
  // The dialog call blocks until its session ends, so the answers have to be queued before it is
  // made.
  script::queueAction([&] {
    script::click(model, centreOf(model));
    script::mouseAtScreen(NSEventTypeLeftMouseDown, script::popUpItemLocation(model, 3));
    script::mouseAtScreen(NSEventTypeLeftMouseUp, script::popUpItemLocation(model, 3));
    // Queued from inside the first action, so that it comes after the mouse events which pick the
    // model.
    script::queueAction([&] {
      drift->selectItemWithTag(10);
      scale->setDoubleValue(1.237);
      // Setting a control's value in code does not send its action, so it is sent by hand for the
      // dialog to react as it would to a person. The drift pop-up gets none, and its choice is
      // still stored.
      scale->sendAction(scale->action(), scale->target());
      blur->selectItemWithTag(2);
      blur->sendAction(blur->action(), blur->target());
      script::click(buttonTitled(content, "OK"), {45, 14});
    });
  });
  ASSERT_TRUE(track_->runTrackingOptionsDialog());
  EXPECT_NE(modelBefore, 3);
  EXPECT_EQ(track_->trackModel(), 3);
  EXPECT_EQ(track_->driftCompensation(), 10);
  const auto stored = track_->processingOptions();
  // The slider's 1.237 is stored rounded to two decimals, and the label shows the same 1.24.
  EXPECT_DOUBLE_EQ(stored.at("trackTransformScale").doubleValue(), 1.24);
  EXPECT_DOUBLE_EQ(stored.at("trackTransformScaleOld").doubleValue(), options.at("trackTransformScale").doubleValue());
  EXPECT_DOUBLE_EQ(stored.at("trackMotionBlur").doubleValue(), 2);
  EXPECT_EQ(viewsOf<NSTextField>(content).size() > 0, true);
  bool labelled = false;
  for (NSTextField* f : viewsOf<NSTextField>(content)) labelled = labelled || f->stringValue() == "1.24";
  EXPECT_TRUE(labelled) << "the scale label";
  EXPECT_EQ(track_->trackDevice().count(), 0u) << "\"None\": the empty device dictionary";
  // Only the pop-up returns to 0; the controller keeps the 10 checked above.
  EXPECT_EQ(drift->selectedTag(), 0) << "the drift popup goes back after every run";
  EXPECT_TRUE(doc_->isDirty());

  // Reset and Cancel: the dialog's controls go back, the options stay.
  script::queueAction([&] {
    script::click(buttonTitled(content, "Reset"), {50, 14});
    // The checks wait in a second action so that the click on Reset has been handled before the
    // controls are read.
    script::queueAction([&] {
      EXPECT_DOUBLE_EQ(scale->doubleValue(), 1.0);
      EXPECT_FALSE(sliders[2]->isEnabled()) << "motion blur off disables the shutter angle";
      script::click(buttonTitled(content, "Cancel"), {45, 14});
    });
  });
  EXPECT_FALSE(track_->runTrackingOptionsDialog());
  // The slider stood at 1.0 when Cancel was pressed, so 1.24 shows that the dialog's values were
  // not written.
  EXPECT_DOUBLE_EQ(track_->processingOptions().at("trackTransformScale").doubleValue(), 1.24);
}

TEST_F(TrackingMenu, PastedTrackContinuesFromThePlacementAtThePlayhead) {
  EXPECT_FALSE(track_->copyTrackDataToPasteBoard()) << "an empty store copies nothing";
  EXPECT_FALSE(ComQuenlarFxPasteboard::hasItemForType("pbTypeFennickTrackingData"));

  // The source track moves and scales; the target has its own placement at the playhead (sample 3).
  TrackTransformMap source;
  // Sample 3, for example, is scaled by 1.15 and shifted by (15, -6). A scale that changes along
  // with the shift makes a wrong order of composition show up in the matrices.
  for (int k = 0; k <= 6; ++k) source[float(k)] = moved(5.0 * k, -2.0 * k, 1 + 0.05 * k);
  track_->readTrackingData(trackRecord(source));
  ASSERT_TRUE(track_->copyTrackDataToPasteBoard());

  // A second host and document, so that the track can reach the target only through the
  // pasteboard.
  ArchivingHost otherHost;
  auto other = loadedDocument(otherHost, "HJOZ");
  auto target = attach(other);
  TrackTransformMap own;
  for (int k = 0; k <= 6; ++k) own[float(k)] = moved(40 + k, 7, 0.9);
  target->readTrackingData(trackRecord(own));
  const CMTime playhead = CMTimeMake(3, 25);
  target->setReferenceTime([=] { return playhead; });
  // Read before the paste replaces the store. At sample 3 this is the target's own scale of 0.9
  // with a shift of (43, 7).
  const auto before = target->trackTransformAtMediaTime(playhead, false);
  ASSERT_TRUE(before);

  ASSERT_TRUE(target->pasteTrackDataFromPasteBoard());
  const auto after = target->trackTransformAtMediaTime(playhead, false);
  ASSERT_TRUE(after);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(after->matrix()[size_t(i)], before->matrix()[size_t(i)], 1e-9) << i;
  // Elsewhere the pasted motion carries on from there: one sample later, one source step more.
  auto step = source[3.0f]->copyTransform();
  step->invert();
  step->appendTransform(source[4.0f].get());
  step->appendTransform(before.get());
  const auto next = target->trackTransformAtMediaTime(CMTimeMake(4, 25), false);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(next->matrix()[size_t(i)], step->matrix()[size_t(i)], 1e-9) << i;
  EXPECT_EQ(track_->trackTransforms().at(4.0f)->matrix(), source[4.0f]->matrix()) << "the copied store is untouched";

  // A track-data file of the store loads back into another document the same way.
  dorvixtest::TempDir dir;
  ComQuenlarFxShapeClipboard files(*doc_);
  // The name is given without an extension; saving adds the .trck that the load below asks for.
  ASSERT_TRUE(files.saveTrackDataToFile(dir / "track"));
  ArchivingHost thirdHost;
  auto third = loadedDocument(thirdHost, "HJOZ");
  auto loaded = attach(third);
  ComQuenlarFxShapeClipboard thirdFiles(*third);
  ASSERT_TRUE(thirdFiles.loadTrackDataFromFile(dir / "track.trck"));
  // Samples 0 to 6. The third document had no track, so the entries must arrive unchanged and are
  // compared exactly, not within a tolerance.
  ASSERT_EQ(loaded->trackTransforms().size(), 7u);
  EXPECT_EQ(loaded->trackTransforms().at(5.0f)->matrix(), source[5.0f]->matrix()) << "no placement to continue from";
  EXPECT_TRUE(loaded->sampleTimeMapper()) << "the mapping comes with the file";

  // Nothing readable on the pasteboard changes nothing.
  ComQuenlarFxPasteboard::setData(fnd::Data{1, 2, 3}, "pbTypeFennickTrackingData");
  EXPECT_FALSE(target->pasteTrackDataFromPasteBoard());
  EXPECT_EQ(target->trackTransforms().size(), 7u);
}

}  // namespace

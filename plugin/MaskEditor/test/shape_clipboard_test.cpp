// Copy and paste of shapes and track data, track-data files (and the files they must refuse), and
// the default-shape library read from hand-written property lists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "appkit/AppKitScript.h"
#include "foundation/archive.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeClipboard.h"
#include "misc/Log.h"
#include "osc/Pasteboard.h"
#include "testsupport/TempDir.h"
#include "ProductDocument.h"

namespace {

namespace fs = std::filesystem;
namespace script = appkit::script;

// Drives a clipboard object against a mask document whose tracking half is a fake that just holds
// one value: a test sets `data`, calls the clipboard, then reads `data` and `reads` back to learn
// what got through. The fixture resets the process-wide state these calls touch, namely scripted
// AppKit answers, pasteboard, recent log and run-loop clock, so the tests do not see each other's
// leftovers. Alerts are answered by script and counted from its log, which is how a test knows
// that the user was told. Helpers write the input files into a temporary directory.
class FakeTracking : public ComQuenlarFxShapeTrackingControllerBase {
 public:
  fnd::Value data;
  // Counts deliveries, so a refused load that still handed over an equal value would be noticed
  // where comparing `data` alone would miss it.
  int reads = 0;
  fnd::Value trackingData() override { return data; }
  void readTrackingData(const fnd::Value& d) override {
    data = d;
    ++reads;
  }
  void globalPropertyChanged(const fnd::Dictionary&) override {}
  void setVisible(bool) override {}
  int motionBlurSamples() override { return 1; }
  double shutterAngle() override { return 0; }
  HGTransformPtr trackTransformAtMediaTime(double, bool) override { return nullptr; }
  double sampleNumberAtMediaTime(double, bool) override { return -1; }
  std::optional<double> mediaTimeAtSampleNumber(double) override { return std::nullopt; }
  void removeTrackTransformationsAtTime(double) override {}
};

// Nine doubles give 72 bytes, the size a stored transform must have; the refusal tests use 71 and
// 8 bytes. The shift lands in entries 6 and 7, so transforms made with different shifts differ and
// a mix-up shows in a comparison.
fnd::Data transformBytes(double shift) {
  const double m[9] = {1, 0, 0, 0, 1, 0, shift, -shift, 1};
  return fnd::Data(reinterpret_cast<const std::uint8_t*>(m), reinterpret_cast<const std::uint8_t*>(m) + sizeof m);
}

fnd::Dictionary sampleTrack(std::size_t transforms = 3) {
  fnd::Dictionary t;
  // Even indices give whole keys and odd ones end in .5, so three transforms sit at 0, 1.5 and 2.
  // The keys stay distinct while float holds halves exactly (below 2^23), which makes the entry
  // count equal to `transforms`, as the limit check needs.
  for (std::size_t i = 0; i < transforms; ++i) t[fnd::Key(float(i) + 0.5f * float(i % 2))] = transformBytes(double(i));
  return fnd::dict({{"trackTransformations", t},
                    {"applyTransform", true},
                    {"trackModel", 2},
                    {"trackProperties", fnd::dict({{"displayBounds", "{{0, 0}, {1920, 1080}}"}, {"trackBackward", false}})},
                    {"sampleTimeMapper", fnd::dict({{"frameDuration", 1001}, {"timeScale", 30000}})}});
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    script::reset();
    script::answerAlertsWith(NSAlertDefaultReturn);
    ComQuenlarFxPasteboard::clear();
    dorvix::clearRecentLogLines();
    // On the manual clock time moves only when a test advances it. None does here, so a document's
    // delayed save cannot come due in the middle of a check.
    fnd::RunLoop::main().useManualClock();
    doc_ = makeDocument(host_, tracking_);
  }
  // The clipboard is built on a reference to the document and therefore goes first; the document
  // then goes while the clock is still manual.
  void TearDown() override {
    clip_.reset();
    doc_.reset();
    fnd::RunLoop::main().useRealClock();
    script::reset();
  }
  // Static, with host and tracking passed in, so that a test can build a second document beside
  // the fixture's. The fake comes back through the reference because the test needs its fields,
  // which the document's interface does not offer.
  static std::shared_ptr<ComQuenlarFxShapeManager> makeDocument(ArchivingHost& host,
                                                                std::shared_ptr<FakeTracking>& tracking) {
    auto doc = loadedDocument(host, "YKEM");
    tracking = std::make_shared<FakeTracking>();
    doc->setShapeTrackingController(tracking);
    return doc;
  }
  // Built on first use and then kept, so what one call leaves in the clipboard, such as the last
  // shape file, is there for the next.
  ComQuenlarFxShapeClipboard& clip() {
    if (!clip_) clip_ = std::make_shared<ComQuenlarFxShapeClipboard>(*doc_);
    return *clip_;
  }
  // Counts exact matches over the whole log since the last reset. The log is not emptied between
  // calls, so callers compare with a running total.
  std::size_t alerts(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& a : script::alertLog()) n += a.message == message;
    return n;
  }

  dorvixtest::TempDir dir_;
  ArchivingHost host_;
  std::shared_ptr<FakeTracking> tracking_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
  std::shared_ptr<ComQuenlarFxShapeClipboard> clip_;
};

TEST_F(Clipboard, TrackFilesRoundTripAndTheExtensionIsAppendedOnce) {
  EXPECT_FALSE(clip().saveTrackDataToFile(dir_ / "none")) << "no track data writes nothing";
  EXPECT_FALSE(fs::exists(dir_ / "none.trck"));

  tracking_->data = fnd::Value(sampleTrack());
  ASSERT_TRUE(clip().saveTrackDataToFile(dir_ / "Tracking Data"));
  ASSERT_TRUE(clip().saveTrackDataToFile(dir_ / "named.trck"));
  EXPECT_TRUE(fs::exists(dir_ / "Tracking Data.trck"));
  EXPECT_TRUE(fs::exists(dir_ / "named.trck"));
  EXPECT_FALSE(fs::exists(dir_ / "named.trck.trck"));

  // The file is the non-keyed archive of the plain dictionary.
  auto plist = fnd::readPropertyListFile(dir_ / "named.trck");
  ASSERT_TRUE(plist);
  EXPECT_EQ((*plist)["$archiver"].stringValue(), "NSArchiver");

  // Emptied first, so that the equality below can only come from the load.
  tracking_->data = fnd::Value();
  ASSERT_TRUE(clip().loadTrackDataFromFile(dir_ / "named.trck"));
  EXPECT_EQ(tracking_->data, fnd::Value(sampleTrack()));
  EXPECT_EQ(tracking_->data["trackTransformations"].count(), 3u);
  EXPECT_TRUE(script::alertLog().empty());
}

TEST_F(Clipboard, HostileTrackFilesAreRefusedWithAMessageAndChangeNothing) {
  tracking_->data = fnd::Value(sampleTrack());
  ASSERT_TRUE(clip().saveTrackDataToFile(dir_ / "good"));
  const fnd::Data good = *fnd::readFile(dir_ / "good.trck");
  auto plist = *fnd::PropertyListSerialization::propertyListWithData(good);
  auto writePlist = [&](const std::string& name, fnd::Value p) {
    fnd::writePropertyListFile(p, dir_ / name);
  };
  auto withArchiveOf = [&](const std::string& name, const fnd::Value& root) {
    fnd::writeFile(dir_ / name, *fnd::Archiver::archivedDataWithRootObject(root));
  };

  // Just the version entry is changed; the contents stay valid. The refusal must therefore come
  // from the version check, and its message is later searched for that word.
  fnd::Value v2 = plist;
  (*v2.dictionary())["$version"] = fnd::Value(2);
  writePlist("version.trck", v2);
  // Half of a good file is not a complete property list. The next file is grown to one byte over
  // the limit without its contents being written, and the fifo has no writer, so a plain blocking
  // open would hang this test instead of failing.
  fnd::writeFile(dir_ / "truncated.trck", fnd::Data(good.begin(), good.begin() + long(good.size() / 2)));
  { std::ofstream(dir_ / "huge.trck").close(); fs::resize_file(dir_ / "huge.trck", maskeditor::kMaxTrackFileBytes + 1); }
  ::mkfifo((dir_ / "fifo.trck").c_str(), 0600);
  fs::create_directory(dir_ / "folder.trck");
  // The three good transforms stay and a fourth of 71 bytes joins them at the unused key 9, so one
  // bad entry has to refuse the whole track.
  fnd::Dictionary wrongSize = sampleTrack();
  (*wrongSize["trackTransformations"].dictionary())[fnd::Key(9.0)] = fnd::Data(71, 0);
  withArchiveOf("wrongsize.trck", fnd::Value(wrongSize));
  withArchiveOf("notdict.trck", fnd::Value(fnd::array({1, 2, 3})));
  // The root is a dictionary as required, but a shape object sits where the dictionary of
  // transforms belongs. Checking the root's type alone would let it pass.
  auto shape = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.1}, {0.2, 0.2}});
  withArchiveOf("object.trck", fnd::Value(fnd::dict({{"trackTransformations", fnd::Value(shape)}})));
  // The contents are right and only the archive format is the keyed one, which is the pasteboard's
  // format and not that of track files.
  fnd::writeFile(dir_ / "keyed.trck", *fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(sampleTrack())));

  const char* names[] = {"version.trck",  "truncated.trck", "huge.trck",    "fifo.trck",   "folder.trck",
                         "wrongsize.trck", "notdict.trck", "object.trck", "keyed.trck",
                         "missing.trck"};
  tracking_->data = fnd::Value("untouched");
  std::size_t shown = 0;
  // Raising `shown` once per name demands exactly one new alert for each file: a silent refusal
  // and a doubled message both fail.
  for (const char* name : names) {
    std::string why;
    EXPECT_FALSE(clip().loadTrackDataFromFile(dir_ / name, &why)) << name;
    EXPECT_FALSE(why.empty()) << name;
    EXPECT_EQ(alerts("Could not load tracking data"), ++shown) << name << ": the user is told";
  }
  EXPECT_EQ(tracking_->reads, 0);
  EXPECT_EQ(tracking_->data, fnd::Value("untouched"));
  std::string why;
  clip().loadTrackDataFromFile(dir_ / "version.trck", &why);
  EXPECT_NE(why.find("version"), std::string::npos) << why;
  // The explicit length 8 keeps the zero byte inside the path; without it the string would end
  // after "a" and the test would merely try another missing file.
  EXPECT_FALSE(clip().loadTrackDataFromFile(std::string("a\0b.trck", 8)));
  // More transforms than a track can hold (checked on the dictionary: archives that large are slow
  // to build here).
  EXPECT_FALSE(ComQuenlarFxShapeClipboard::checkTrackData(sampleTrack(maskeditor::kMaxTrackTransforms)));
  // The result is true when there is something to complain about. A track holding exactly the
  // limit passes, and one transform more is refused.
  EXPECT_TRUE(ComQuenlarFxShapeClipboard::checkTrackData(sampleTrack(maskeditor::kMaxTrackTransforms + 1)));

  // A save over something that is not a regular file is refused, never followed.
  tracking_->data = fnd::Value(sampleTrack());
  fs::create_symlink(dir_ / "good.trck", dir_ / "link.trck");
  EXPECT_FALSE(clip().saveTrackDataToFile(dir_ / "link.trck"));
  // The extension is appended before the target is looked at, so "folder" becomes "folder.trck",
  // the directory made above.
  EXPECT_FALSE(clip().saveTrackDataToFile(dir_ / "folder"));
  EXPECT_EQ(*fnd::readFile(dir_ / "good.trck"), good);
}

TEST_F(Clipboard, ShapeAndTrackDataTravelThroughThePasteboardIntoAnotherDocument) {
  ASSERT_TRUE(doc_->addShape(ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.2}, {0.3, 0.4}}), std::nullopt));
  tracking_->data = fnd::Value(sampleTrack());
  const auto last = doc_->shapesInCurrentMode().back();

  // The context menu's Copy carries the last shape of the mode.
  NSMenu menu;
  menu.addItemWithTitle("Shape item", "", "");
  clip().populateContextMenu(menu);
  // One item was there; the clipboard adds a separator, Copy and Paste, which puts Copy at index
  // 2. The pasteboard was cleared in the set-up, so the entries under Paste are still disabled.
  ASSERT_EQ(menu.numberOfItems(), 4);
  EXPECT_TRUE(menu.itemAtIndex(1)->isSeparatorItem());
  auto paste = menu.itemWithTitle("Paste")->submenu();
  ASSERT_TRUE(paste);
  for (const auto& item : paste->itemArray()) EXPECT_FALSE(item->isEnabled()) << item->title();
  EXPECT_TRUE(menu.itemWithTitle("Copy")->isEnabled());
  menu.performActionForItemAtIndex(2);
  EXPECT_TRUE(ComQuenlarFxPasteboard::hasItemForType(maskeditor::kPbTypeShape));
  EXPECT_TRUE(ComQuenlarFxPasteboard::hasItemForType(maskeditor::kPbTypeTrackingData));

  // "Track Data" into a document whose mode has no shapes pastes the shape first.
  ArchivingHost host2;
  std::shared_ptr<FakeTracking> tracking2;
  auto doc2 = makeDocument(host2, tracking2);
  doc2->removeShapesInArray(doc2->shapes());
  ComQuenlarFxShapeClipboard clip2(*doc2);
  NSMenu menu2;
  // This menu is filled after the copy, when the pasteboard holds a shape and track data, and so
  // its Paste entries are enabled.
  clip2.populateContextMenu(menu2);
  EXPECT_EQ(menu2.numberOfItems(), 2) << "no separator in an empty menu";
  auto paste2 = menu2.itemWithTitle("Paste")->submenu();
  for (const auto& item : paste2->itemArray()) EXPECT_TRUE(item->isEnabled()) << item->title();
  paste2->performActionForItemAtIndex(paste2->indexOfItemWithTitle("Track Data"));
  ASSERT_EQ(doc2->shapes().size(), 1u);
  const auto pasted = doc2->shapes()[0];
  EXPECT_EQ(pasted->className(), last->className());
  EXPECT_TRUE(pasted->isSelected());
  const NSRect a = pasted->boundsAtTime(0), b = last->boundsAtTime(0);
  EXPECT_NEAR(a.origin.x, b.origin.x, 1e-12);
  EXPECT_NEAR(a.size.height, b.size.height, 1e-12);
  EXPECT_EQ(tracking2->data, fnd::Value(sampleTrack()));

  // Hostile pasteboard track data is refused and nothing reaches the tracking half.
  for (const fnd::Data& bad : {fnd::Data{1, 2, 3},
                               *fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(last)),
                               *fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::dict({{"trackTransformations", fnd::dict({{1.0, fnd::Data(8, 0)}})}})))}) {
    ComQuenlarFxPasteboard::setData(bad, maskeditor::kPbTypeTrackingData);
    // Compared with the count just before, since the good paste above has already delivered once.
    const int reads = tracking2->reads;
    EXPECT_FALSE(clip2.pasteTrackDataAndShapeFromPasteBoard());
    EXPECT_EQ(tracking2->reads, reads);
  }
  EXPECT_EQ(alerts("Could not paste track data"), 3u);
}

TEST_F(Clipboard, CopyCountsTrackDataOnlyWithTransformsInIt) {
  struct Case {
    std::size_t transforms;
    bool shape, enabled, copiesTrack;
  };
  // The four combinations show the two rules: Copy is enabled with a shape or at least one
  // transform, while track data is copied only with at least one transform.
  for (const Case& c : {Case{0, false, false, false}, Case{3, false, true, true}, Case{0, true, true, false},
                        Case{3, true, true, true}}) {
    // Cleared on each pass: the second case leaves track data behind, and the third, which must
    // copy none, would otherwise find it.
    ComQuenlarFxPasteboard::clear();
    doc_->removeShapesInArray(doc_->shapes());
    if (c.shape) {
      ASSERT_TRUE(doc_->addShape(ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.2}, {0.3, 0.4}}), std::nullopt));
    }
    // The stored form always carries the transforms, empty or not.
    tracking_->data = fnd::Value(sampleTrack(c.transforms));
    NSMenu menu;
    clip().populateContextMenu(menu);
    auto copy = menu.itemWithTitle("Copy");
    EXPECT_EQ(copy->isEnabled(), c.enabled) << c.transforms << " " << c.shape;
    // With no shape the argument is null, and the second case shows that the transforms are still
    // copied alone.
    clip().copyTrackDataAndShapeToPasteBoard(doc_->shapes().empty() ? nullptr : doc_->shapes().back());
    EXPECT_EQ(ComQuenlarFxPasteboard::hasItemForType(maskeditor::kPbTypeTrackingData), c.copiesTrack)
        << c.transforms << " " << c.shape;
  }
}

// Makes the parent folders because the default-shape folder lies several levels down. The stream
// is a temporary, so the text is flushed and the file closed before the function returns.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// `geometry` goes in unchecked behind the class, so a caller can leave it out or make it unusable
// while the property list still parses.
std::string shapePlist(const std::string& cls, const std::string& geometry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>shapeClass</key><string>" +
         cls + "</string>" + geometry + "</dict></plist>\n";
}

// In the order x, y, width, height: the menu test reads back x 0.2, width 0.4 and height 0.3.
const char* kBounds = "<key>bounds</key><array><real>0.2</real><real>0.1</real><real>0.4</real><real>0.3</real></array>";

TEST_F(Clipboard, DefaultShapesMenuListsUserThenLocalShapesAndSkipsUnknownClasses) {
  const std::string user = ComQuenlarFxShapeClipboard::defaultShapeFolder(dir_ / "user");
  const std::string local = ComQuenlarFxShapeClipboard::defaultShapeFolder(dir_ / "local");
  EXPECT_NE(user.find("Brannock/Assets/Z4 Mask Shapes"), std::string::npos);
  writeText(user + "/a-rect.plist", shapePlist("RectangleShape", kBounds));
  writeText(user + "/b-oval.plist", shapePlist("OvalShape", kBounds));
  writeText(user + "/c-triangle.plist", shapePlist("Triangle", kBounds));
  writeText(user + "/d-broken.plist", "<plist><dict><key>shapeClass");
  writeText(user + "/e-noclass.plist", std::string("<plist version=\"1.0\"><dict>") + kBounds + "</dict></plist>");
  // The contents are a valid oval; only the .txt extension keeps it out of the menu.
  writeText(user + "/notes.txt", shapePlist("OvalShape", kBounds));
  writeText(local + "/corners.plist",
            shapePlist("ProjectionShape", "<key>corners</key><array><real>0</real><real>0</real><real>1</real><real>0</real>"
                                          "<real>1</real><real>1</real><real>0</real><real>1</real></array>"));

  auto menu = ComQuenlarFxShapeClipboard::createMenuWithDefaultShapes(user, local);
  EXPECT_EQ(menu->title(), "defaultShapes");
  // Of the user's files just the rectangle and the oval give items, at 0 and 1; the separator
  // follows at 2 and the local projection shape at 3.
  ASSERT_EQ(menu->numberOfItems(), 4);
  auto shapeAt = [&](int i) { return menu->itemAtIndex(i)->representedObject().objectAs<ComQuenlarFxShape>(); };
  ASSERT_TRUE(shapeAt(0) && shapeAt(1) && shapeAt(3));
  EXPECT_TRUE(menu->itemAtIndex(2)->isSeparatorItem());
  EXPECT_EQ(shapeAt(3)->className(), "ComQuenlarFxProjectionShape");
  EXPECT_TRUE(dorvix::recentLogContains("Unrecognized Shape Class: Triangle"));
  EXPECT_TRUE(dorvix::recentLogContains("No shape class specified"));

  // Rectangle and oval fill their bounds; the oval's curve keeps inside them.
  for (int i : {0, 1}) {
    const NSRect r = shapeAt(i)->boundsAtTime(0);
    EXPECT_NEAR(r.origin.x, 0.2, 1e-9) << i;
    EXPECT_NEAR(r.size.width, 0.4, 1e-6) << i;
    EXPECT_NEAR(r.size.height, 0.3, 1e-6) << i;
  }
  EXPECT_EQ(ComQuenlarFxShapeClipboard::createMenuWithDefaultShapes(user, dir_ / "nowhere")->numberOfItems(), 2)
      << "one domain alone gives no separator";

  // Geometry that makes no shape is skipped like an unknown class.
  for (const char* geometry : {"", "<key>bounds</key><array><real>0</real><real>0</real><real>-1</real><real>1</real></array>",
                               "<key>bounds</key><string>huge</string>"}) {
    const std::string text = shapePlist("RectangleShape", geometry);
    const auto props = fnd::PropertyListSerialization::propertyListWithData(fnd::Data(text.begin(), text.end()));
    // The text must parse first; otherwise the null below would say nothing about how the geometry
    // is checked.
    ASSERT_TRUE(props) << geometry;
    EXPECT_EQ(ComQuenlarFxShapeClipboard::shapeWithProperties(*props), nullptr) << geometry;
  }
}

TEST_F(Clipboard, ChosenDefaultShapeIsACorrectedCopyAndAShapeFileIsAddedUnselected) {
  doc_->removeShapesInArray(doc_->shapes());
  // The correction multiplies the horizontal translation by the aspect ratio: 0.2 in the library's
  // shape becomes 0.2 * 1.5 = 0.3 in the copy.
  doc_->setObjectAspectRatio(1.5);
  auto original = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.1}, {0.2, 0.2}});
  ComQuenlarFxHGTransform t;
  double m[9];
  t.getMatrix(m);
  m[6] = 0.2;
  t.setMatrix(m);
  original->setUserTransform(t, 0);
  auto item = std::make_shared<NSMenuItem>("", "", "");
  item->setRepresentedObject(fnd::Value(original));

  ASSERT_TRUE(clip().setShapeFromDefaultsMenu(item.get()));
  ASSERT_EQ(doc_->shapes().size(), 1u);
  auto added = doc_->shapes()[0];
  EXPECT_NE(added.get(), original.get());
  EXPECT_TRUE(added->isSelected());
  added->userTransformAtTime(0)->getMatrix(m);
  EXPECT_NEAR(m[6], 0.3, 1e-12);
  original->userTransformAtTime(0)->getMatrix(m);
  EXPECT_NEAR(m[6], 0.2, 1e-12) << "the library's shape is not changed";
  EXPECT_FALSE(clip().setShapeFromDefaultsMenu(nullptr));

  const std::string file = dir_ / "oval.plist";
  writeText(file, shapePlist("OvalShape", kBounds));
  script::choosePaths({file});
  ASSERT_TRUE(clip().chooseShapeFromFile());
  ASSERT_EQ(doc_->shapes().size(), 1u) << "this product keeps one shape, so the file's replaces it";
  // An "OvalShape" entry has no class of its own in the document; it is built as a Bezier shape.
  EXPECT_EQ(doc_->shapes()[0]->className(), "ComQuenlarFxBezierShape");
  EXPECT_FALSE(doc_->shapes()[0]->isSelected());
  EXPECT_EQ(clip().lastShapeFile(), file);
  script::choosePaths({});
  EXPECT_FALSE(clip().chooseShapeFromFile()) << "a cancelled panel adds nothing";
}

}  // namespace

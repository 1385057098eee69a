// The LUT library on disk and in its browser: import results per file, paths that stay inside
// their collection, a library that survives an abrupt end of the process, thumbnails against the
// LUT's formula, and the browser driven by queued events.
#include "colorlut/LUTLibrary.h"
#include "colorlut/LUTReader.h"
#include "appkit/AppKitScript.h"
#include "foundation/files.h"
#include "ocio_linear.h"
#include "foundation/run_loop.h"
#include "misc/Settings.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace script = appkit::script;

// A cube that inverts each channel, in the cube file's text form (red fastest).
std::string invertCubeText(int n) {
  // Writes a size line and then n*n*n rows with r innermost. n must be at least 2, since each
  // channel divides by n - 1. For n = 3 the rows start 1 1 1, then 0.5 1 1, then 0 1 1.
  std::string s = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  char line[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        // The double casts keep the division from being an integer one: r = 1 with n = 3 gives 1 -
        // 0.5 = 0.5. Three values between 0 and 1 need under 30 characters, so 96 bytes cannot
        // truncate a row.
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 1.0 - double(r) / (n - 1), 1.0 - double(g) / (n - 1),
                      1.0 - double(b) / (n - 1));
        s += line;
      }
  return s;
}
// A cube scaling red by k (so different k give different LUTs).
std::string scaleCubeText(double k) {
  // Only the rows with r = 1 depend on k, because r * k is 0 for the others. Green and blue pass
  // through unchanged. Two values of k must differ within six decimals to give different tables.
  std::string s = "LUT_3D_SIZE 2\n";
  char line[96];
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) {
        std::snprintf(line, sizeof line, "%.6f %d %d\n", r * k, g, b);
        s += line;
      }
  return s;
}
// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the file is complete when the caller goes on to import it or resize it.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}


// An sRGB test image, 8-bit values given top row first.
CIImageRef testImage(int w, int h, const std::vector<std::array<std::uint8_t, 3>>& topFirst) {
  std::vector<std::uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Flips the row, then wraps around the list, so a short list repeats as a pattern and a
      // single colour fills the image. For w = 8, h = 4, the last row y = 3 reads from index 0 and
      // y = 0 reads from index 24. The list must not be empty, because its size is the divisor.
      auto& c = topFirst[size_t((h - 1 - y) * w + x) % topFirst.size()];  // bitmap rows from the bottom
      std::uint8_t* p = &px[size_t(y * w + x) * 4];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return CIImage::imageWithBitmapData(px.data(), px.size(), size_t(w) * 4, {double(w), double(h)}, kCIFormatRGBA8,
                                      CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
}

// Answers every alert with its first button and open panels with the paths given last.
struct Person : script::Responder {
  std::optional<NSModalResponse> answerAlert(NSAlert&) override { return NSAlertFirstButtonReturn; }
  // The same paths answer each open panel until a test sets others. An unset list is still an
  // answer, namely an empty selection.
  std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel&) override { return paths; }
  std::vector<std::string> paths;
};

// Gives each test its own folder tree for the user's library, the installed library, the Trash and
// the settings, together with a clock that moves only when the test advances it. Tests run an
// operation, call settle() and then compare the controller's lists with the files on disk.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment must point into the temporary folder before a controller is created,
    // otherwise the library would be looked up in the real home directory.
    root = dorvixtest::makeTemporaryFolder("dorvix-lut");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root + "/local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    fnd::RunLoop::main().makeCurrentThreadMain();
    // With a manual clock, timed import steps happen only inside advance(), so a test can stop
    // between two files of a batch.
    fnd::RunLoop::main().useManualClock(0);
    script::reset();
    person = std::make_shared<Person>();
    script::setResponder(person);
    // The controller is shared through static calls, so one left from an earlier test would still
    // hold that test's collections.
    ComQuenlarColorLUTController::resetForTesting();
  }
  void TearDown() override {
    ComQuenlarColorLUTController::resetForTesting();
    script::reset();
    // Work still queued runs here, while the folder exists and the manual clock is in force. Only
    // then does the clock go back to real time and the folder disappear.
    fnd::RunLoop::main().runUntilIdle();
    fnd::RunLoop::main().useRealClock();
    fs::remove_all(root);
  }
  std::string userRoot() const { return root + "/user/Brannock/Assets/Z4 LUTs"; }
  std::string trashFiles() const { return root + "/user/Trash/files"; }
  // Searches subfolders too, so a file written too deep is also found. A missing folder gives an
  // empty list, which lets callers check a collection that was never created or has been removed.
  std::vector<std::string> clfFiles(const std::string& folder) const {
    std::vector<std::string> out;
    if (fs::exists(folder))
      for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".clf") out.push_back(e.path().string());
    // Directory iteration has no defined order, so the paths are sorted to make them comparable.
    // The order is by bytes: "Look 1.clf" comes before "Look.clf" because a space sorts before a
    // dot.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Advances the clock, then drains what became due. A batch takes a step each 0.1 seconds, as the
  // cancel test shows, so the default of 2 seconds covers the longest one here, 15 files.
  void settle(double seconds = 2.0) {
    fnd::RunLoop::main().advance(seconds);
    fnd::RunLoop::main().runUntilIdle();
  }
  void choosePaths(std::vector<std::string> p) { person->paths = std::move(p); }
  std::string root;
  std::shared_ptr<Person> person;
};

// --- import --------------------------------------------------------------------------------------

TEST_F(LibraryTest, ImportGivesACodePerFileAndNeverWritesOutsideItsCollection) {
  const std::string in = root + "/incoming";
  write(in + "/Look.cube", invertCubeText(3));
  write(in + "/again/Look.cube", invertCubeText(3));  // the same LUT: same table and title
  // In this format the third number changes fastest, the reverse of the row order in the cube
  // texts above.
  write(in + "/Warm.dat", "3DLUTSIZE 2\n0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n");
  // Size 2 calls for 8 rows and only 2 are present.
  write(in + "/short.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n");                 // damaged
  // 100000 cubed is 10^15 entries, so memory must not be reserved on the strength of the header
  // alone.
  write(in + "/absurd.cube", "LUT_3D_SIZE 100000\n0 0 0\n1 1 1\n");          // size beyond reason
  write(in + "/notes.txt", "not a LUT\n");
  // The extension is a known one, so bad content counts as damaged, whereas notes.txt is an
  // unknown format.
  write(in + "/broken.clf", "bplist00garbage");
  {  // a sparse file far larger than any LUT
    std::ofstream(in + "/huge.cube") << "LUT_3D_SIZE 2\n";
    // 3 << 29 is 1.5 GiB. The extension adds zeros after the valid header line, and the stream has
    // already closed, so nothing is written behind the new size.
    fs::resize_file(in + "/huge.cube", (std::uintmax_t(3) << 29));
  }
  // A folder whose name looks like a LUT must be refused by kind, not opened because of its
  // extension.
  fs::create_directories(in + "/folder.cube");
  // Library files whose titles try to leave the collection.
  for (auto [file, title] : {std::pair<const char*, const char*>{"/up.clf", "../../../escaped"}, {"/slash.clf", "a/b"},
                             {"/dots.clf", ".."}}) {
    // Eight entries of four floats, 16 bytes each, make a table of size 2.
    fnd::Data d(8 * 16);
    float* f = reinterpret_cast<float*>(d.data());
    // Green comes from the first character of the title, so "a/b" gets 97 / 255. The two titles
    // that begin with a dot both get 46 / 255 and share one table. They still count as different
    // LUTs, because the title is part of what identifies a LUT.
    for (int i = 0; i < 8; ++i) f[i * 4] = float(i & 1), f[i * 4 + 1] = float(title[0]) / 255, f[i * 4 + 3] = 1;
    // The result of saving is an error, so false means the file was written.
    ASSERT_FALSE(ComQuenlarColor3DLUT::initWithLutData(d, 2, title)->saveToFilePath(in + file));
  }
  {  // a library file whose stored identifier is another LUT's: known by what it holds
    auto renamed = ComQuenlarLUTReader::importColorLutWithURL(in + "/Look.cube");
    renamed->setTitle("Renamed");
    ASSERT_FALSE(renamed->saveToFilePath(in + "/renamed.clf"));
  }
  // Pairs each path with its result, where -1 is success and codes from 0 up are failures. Order
  // matters: the second Look.cube is a duplicate only because the first precedes it. Six entries
  // carry -1, which is where the counts of 6 below come from.
  const std::vector<std::pair<std::string, int>> expected = {
      {in + "/Look.cube", -1},
      {in + "/again/Look.cube", kCLUTImportAlreadyExists},
      {in + "/Warm.dat", -1},
      {in + "/short.cube", kCLUTImportDamaged},
      {in + "/absurd.cube", kCLUTImportDamaged},
      {in + "/huge.cube", kCLUTImportDamaged},
      {in + "/notes.txt", kCLUTImportUnknownFormat},
      {in + "/broken.clf", kCLUTImportDamaged},
      {in + "/folder.cube", kCLUTImportUnknownFormat},
      {in + "/missing.cube", kCLUTImportFileNotFound},
      {"", kCLUTImportInvalidURL},
      {in + "/up.clf", -1},
      {in + "/slash.clf", -1},
      {in + "/dots.clf", -1},
      {in + "/renamed.clf", -1},
  };
  auto c = ComQuenlarColorLUTController::controller();
  ASSERT_TRUE(c);
  std::vector<std::string> urls;
  for (auto& e : expected) urls.push_back(e.first);
  c->importFiles(urls);
  EXPECT_EQ(c->window()->attachedSheet(), c->progressWindow());  // several files: the progress sheet
  settle();
  EXPECT_EQ(c->window()->attachedSheet(), nullptr);

  auto collection = c->currentCollection();
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->title(), "Default Collection");
  // Equals the number of -1 entries in the table: Look, Warm, up, slash, dots and renamed.
  ASSERT_EQ(collection->items().size(), 6u);
  // The report names every failed file with its reason, in import order.
  ASSERT_FALSE(script::alertLog().empty());
  const auto& report = script::alertLog().back();
  EXPECT_EQ(report.message, "LUT Import Errors");
  // Rebuilds the expected report from the same table, so a new entry above needs no change here.
  // Successful files must not appear in it.
  std::string lines;
  for (auto& [url, code] : expected)
    if (code >= 0) lines += CLUTImportErrorText(fnd::lastPathComponent(url), code) + "\n";
  EXPECT_EQ(report.informative, "The following LUT files could not be imported:\n\n" + lines);
  // Every library file lies directly in the collection's folder, and nowhere else.
  const std::string folder = collection->folderURL();
  // Scans the whole temporary tree, not just the library, so that a title such as
  // "../../../escaped" is caught wherever its file lands. The source files under incoming are
  // skipped by prefix.
  for (auto& f : clfFiles(root)) {
    if (f.rfind(in, 0) == 0) continue;
    // The parent must be exactly the collection's folder. A title "a/b" that created a subfolder
    // would fail here even though it stayed inside the collection.
    EXPECT_EQ(fs::path(f).parent_path().string(), folder) << f;
  }
  EXPECT_EQ(clfFiles(folder).size(), 6u);
  std::set<std::string> titles;
  for (auto& i : collection->items()) {
    titles.insert(i->title());
    EXPECT_EQ(fs::path(i->fileURL()).parent_path().string(), folder);
  }
  // The items keep their titles unchanged, slashes and dots included. Only the file names have to
  // be made harmless.
  EXPECT_EQ(titles, (std::set<std::string>{"..", "../../../escaped", "Look", "Renamed", "Warm", "a/b"}));
  // The whole import is one undo step.
  EXPECT_EQ(c->undoManager()->undoActionName(), "Import LUTs");
}

TEST_F(LibraryTest, SameTitlesGetNumberedFilesAndSingleImportReplaces) {
  const std::string in = root + "/in";
  // Factors 0.5, 0.6 and 0.7 give three different LUTs, while the equal file names give them equal
  // titles. They are therefore name clashes and not duplicates.
  for (int i = 0; i < 3; ++i) write(in + "/" + std::to_string(i) + "/Look.cube", scaleCubeText(0.5 + 0.1 * i));
  auto c = ComQuenlarColorLUTController::controller();
  c->importFiles({in + "/0/Look.cube", in + "/1/Look.cube", in + "/2/Look.cube"});
  settle();
  const std::string folder = c->currentCollection()->folderURL();
  EXPECT_EQ(clfFiles(folder), (std::vector<std::string>{folder + "/Look 1.clf", folder + "/Look 2.clf", folder + "/Look.clf"}));

  // The single-file import replaces the file of the same title and the existing item takes the new LUT.
  write(in + "/3/Look.cube", scaleCubeText(0.9));
  choosePaths({in + "/3/Look.cube"});
  // Unlike the batch import, this one overwrites by title, so the item and file counts stay at 3
  // below. The returned LUT must be the one the collection now finds under its identifier.
  auto lut = c->importSingleLutFromFile();
  ASSERT_TRUE(lut);
  settle();
  EXPECT_EQ(c->currentCollection()->items().size(), 3u);
  EXPECT_EQ(clfFiles(folder).size(), 3u);
  EXPECT_TRUE(c->currentCollection()->findLutByUUID(lut->uuid()));
  // The same LUT again: already there, also with overwrite on.
  choosePaths({in + "/3/Look.cube"});
  // Overwriting applies to a different LUT with the same title. An identical one gives null and a
  // report instead.
  EXPECT_FALSE(c->importSingleLutFromFile());
  settle();
  ASSERT_FALSE(script::alertLog().empty());
  EXPECT_NE(script::alertLog().back().informative.find("The LUT already exists"), std::string::npos);
}

TEST_F(LibraryTest, OverlappingImportsEachCompleteIntoTheirOwnCollection) {
  const std::string in = root + "/in";
  std::vector<std::string> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(in + "/B" + std::to_string(i) + ".cube");
    write(batch.back(), scaleCubeText(0.2 + 0.1 * i));
  }
  write(in + "/Single.cube", scaleCubeText(0.95));
  auto c = ComQuenlarColorLUTController::controller();
  const std::string title = "Batch";
  fnd::Error err;
  auto target = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&title, &err);
  ASSERT_TRUE(target);
  // The batch has to remember this collection when it starts, because the current collection
  // changes while it is still running.
  c->setCurrentCollection(target);
  c->importFiles(batch);
  // The first file is written at once and the next after 0.1 seconds, so 0.15 falls between the
  // second and third steps.
  fnd::RunLoop::main().advance(0.15);  // two of four files written
  choosePaths({in + "/Single.cube"});
  ASSERT_TRUE(c->importSingleLutFromFile());  // switches to the default collection meanwhile
  settle();
  // Both imports must be finished, not just the later one. An import that replaced the state of
  // the other would leave files unwritten or the count above zero.
  EXPECT_EQ(c->importsRunning(), 0u);
  EXPECT_EQ(target->items().size(), 4u);
  auto def = ComQuenlarColorLUTCollectionItem::defaultCollection();
  ASSERT_EQ(def->items().size(), 1u);
  EXPECT_EQ(def->items()[0]->title(), "Single");
  // The two files written after the switch are the ones at risk of going to the default
  // collection's folder.
  for (auto& i : target->items()) EXPECT_EQ(fs::path(i->fileURL()).parent_path().string(), target->folderURL());
}

TEST_F(LibraryTest, CancelledBatchKeepsWhatWasImported) {
  const std::string in = root + "/in";
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(in + "/L" + std::to_string(i) + ".cube");
    write(files.back(), scaleCubeText(0.05 * (i + 1)));
  }
  auto c = ComQuenlarColorLUTController::controller();
  std::vector<float> progress;
  c->importFiles(files);
  // Read before the clock moves, so the first value is 0 although the first file may already be
  // written.
  progress.push_back(float(c->progressBar()->doubleValue()));
  for (int i = 0; i < 2; ++i) {
    // Each step completes one of ten files, which is 10 on a scale of 100. The values read are
    // therefore 0, 10 and 20.
    fnd::RunLoop::main().advance(0.1);
    progress.push_back(float(c->progressBar()->doubleValue()));
  }
  // Three files are in by now: one at the start and one per step. Cancelling drops the remaining
  // seven and leaves those three, still covered by one undo step.
  c->progressCancelled();
  settle();
  EXPECT_EQ(progress, (std::vector<float>{0, 10, 20}));
  EXPECT_EQ(c->currentCollection()->items().size(), 3u);
  EXPECT_EQ(c->undoManager()->undoActionName(), "Import LUTs");
}

// --- disk state -----------------------------------------------------------------------------------

TEST_F(LibraryTest, LibrarySurvivesAnAbruptEndWithNothingLostOrResurrected) {
  const std::string in = root + "/in";
  for (int i = 0; i < 4; ++i) write(in + "/K" + std::to_string(i) + ".cube", scaleCubeText(0.3 + 0.1 * i));
  // The child plays the session that dies. It inherits the environment from SetUp, so parent and
  // child work on the same library folder.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The session: import four, delete one, import one more without completing, then end without
    // the termination path.
    auto c = ComQuenlarColorLUTController::controller();
    c->importFiles({in + "/K0.cube", in + "/K1.cube", in + "/K2.cube"});
    fnd::RunLoop::main().advance(2);
    // A copy of the list, so the deletion below cannot shift the entries being indexed. Entry 1 is
    // K1, the title missing from the set expected later.
    auto items = c->currentCollection()->items();
    // A failed assertion in the child would not reach the parent's test result, so a distinct exit
    // status reports it instead.
    if (items.size() != 3) _exit(2);
    c->deleteItems({items[1]}, nullptr);
    c->importFiles({in + "/K3.cube"});  // written at once, completion still pending
    // _exit skips static destructors and exit handlers, so nothing gets a chance to save on the
    // way out. What the parent finds was on disk already.
    _exit(0);
  }
  int status = 0;
  // The parent must wait before it reads the library, or it could look while the child is still
  // writing.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The next session reads the disk: the deleted LUT stays deleted, the rest are all there.
  ComQuenlarColorLUTController::resetForTesting();
  auto def = ComQuenlarColorLUTCollectionItem::defaultCollection();
  std::set<std::string> titles;
  for (auto& i : def->items()) titles.insert(i->title());
  // K1 must not come back from some saved list, and K3 must be found although its import never
  // completed.
  EXPECT_EQ(titles, (std::set<std::string>{"K0", "K2", "K3"}));
  EXPECT_TRUE(fs::exists(trashFiles() + "/K1.clf"));  // recoverable from the Trash
}

TEST_F(LibraryTest, DeletingMovesFilesToTheTrashAndUndoBringsThemBack) {
  const std::string in = root + "/in";
  write(in + "/A.cube", scaleCubeText(0.4));
  write(in + "/B.cube", scaleCubeText(0.6));
  auto c = ComQuenlarColorLUTController::controller();
  c->importFiles({in + "/A.cube", in + "/B.cube"});
  settle();
  // Counts change notices. It is registered after the import, so only the delete, the undo and the
  // redo are counted, which makes 3.
  struct Counter : ComQuenlarColorLUTClient {
    bool doesUseLUT(const std::string&) override { return false; }
    void checkLUTChanged() override { ++checks; }
    int checks = 0;
  };
  // The registry does not keep clients alive, so the test has to hold this pointer for as long as
  // it expects notices.
  auto counter = std::make_shared<Counter>();
  ComQuenlarColorLUTController::registerLUTClient(counter);
  const std::string folder = c->currentCollection()->folderURL();
  c->lutItemsView()->setSelectionIndexes(NSIndexSet{0, 1}, false);
  c->doDeleteSelectedItems();
  settle();
  EXPECT_TRUE(c->currentCollection()->items().empty());
  EXPECT_TRUE(clfFiles(folder).empty());
  EXPECT_EQ(c->undoManager()->undoActionName(), "Delete LUTs");
  c->undoManager()->undo();
  settle();
  EXPECT_EQ(c->currentCollection()->items().size(), 2u);
  EXPECT_EQ(clfFiles(folder).size(), 2u);
  EXPECT_EQ(c->lutItemsView()->selectionIndexes(), (NSIndexSet{0, 1}));  // restored and selected
  // Undo must move the files out of the Trash again, not write new copies beside the ones there.
  EXPECT_TRUE(clfFiles(root + "/user/Trash").empty());
  c->undoManager()->redo();
  settle();
  EXPECT_TRUE(clfFiles(folder).empty());
  EXPECT_EQ(counter->checks, 3);
  // Quitting leaves nothing to do: the files are already where the list says.
  ComQuenlarColorLUTController::applicationWillTerminate();
  EXPECT_EQ(clfFiles(trashFiles()).size(), 2u);
  fnd::Value saved = ComQuenlarFxSettingsController::defaultDataForKey(kLUTBrowserDefaultsKey);
  EXPECT_FALSE(saved["windowFrame"].stringValue("").empty());
  EXPECT_TRUE(saved["lutZoomLevel"].isNumber());
}

TEST_F(LibraryTest, RenameMovesItemFilesAndCollectionTitlesAreChecked) {
  const std::string in = root + "/in";
  write(in + "/Look.cube", scaleCubeText(0.4));
  auto c = ComQuenlarColorLUTController::controller();
  const std::string t1 = "Shows";
  fnd::Error err;
  auto col = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&t1, &err);
  c->setCurrentCollection(col);
  c->importFiles({in + "/Look.cube"});
  settle();
  ASSERT_EQ(col->items().size(), 1u);
  const std::string t2 = "Features";
  // Renaming moves the folder, so the paths held by its items must change with it. The next check
  // reads the new path from an item obtained after the rename.
  col->_doChangeTitle(&t2);
  auto item = col->items()[0];
  EXPECT_EQ(item->fileURL(), userRoot() + "/Features/Look.clf");
  // A new collection under the old name is not touched by the renamed one's item.
  auto other = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&t1, &err);
  ASSERT_TRUE(other);
  // This file sits exactly at the item's former path. If the comment or the delete below used a
  // stale path, it would be overwritten or removed.
  write(userRoot() + "/Shows/Look.clf", "placeholder");
  const std::string comment = "for features";
  item->_doChangeComment(&comment);
  // Loads the LUT afresh from the new path, so the check covers what was saved and not only what
  // the item holds in memory.
  EXPECT_EQ(ComQuenlarColorLUT::colorLutWithURL(userRoot() + "/Features/Look.clf")->comment().value_or(""), comment);
  c->deleteItems({item}, nullptr);
  ComQuenlarColorLUTController::applicationWillTerminate();
  EXPECT_TRUE(fs::exists(userRoot() + "/Shows/Look.clf"));
  EXPECT_FALSE(fs::exists(userRoot() + "/Features/Look.clf"));
  c->undoManager()->undo();  // the delete
  c->undoManager()->undo();  // the comment
  c->undoManager()->undo();  // the rename
  EXPECT_TRUE(fs::exists(userRoot() + "/Features/Look.clf") || fs::exists(userRoot() + "/Shows/Look.clf"));

  // Titles that would leave the root, or hide, are refused.
  for (std::string bad : std::vector<std::string>{"../out", "a/b", ".hidden", "", "..", "x\ny"}) {
    // A fresh error per title, so that a domain left by an earlier refusal cannot satisfy the
    // check for this one.
    fnd::Error e;
    EXPECT_FALSE(ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&bad, &e)) << bad;
    EXPECT_FALSE(e.domain().empty());
  }
  // "../out" would have ended up in this folder, one level above the library root, and "a/b" in
  // the one checked next.
  EXPECT_FALSE(fs::exists(root + "/user/Brannock/Assets/out"));
  EXPECT_FALSE(fs::exists(root + "/user/Brannock/Assets/Z4 LUTs/a"));
}

TEST_F(LibraryTest, CollectionsLoadFromBothDomains) {
  const std::string local = root + "/local/Brannock/Assets/Z4 LUTs";
  // A zero-filled table of size 2, eight entries of 16 bytes. The same LUT is stored in both
  // domains to show that their collections stay separate.
  auto lut = ComQuenlarColor3DLUT::initWithLutData(fnd::Data(8 * 16, 0), 2, "Black");
  fs::create_directories(local + "/Shared");
  fs::create_directories(userRoot() + "/Shared");
  ASSERT_FALSE(lut->saveToFilePath(local + "/Shared/Black.clf"));
  // Neither text file may count as an item. comment.txt supplies the collection's comment instead.
  write(local + "/Shared/readme.txt", "x");
  write(local + "/Shared/comment.txt", "installed");
  // Collections are folders, so a file directly under the root must not become one. The count of
  // installed collections below stays at 1.
  write(local + "/stray.clf", "not a folder");
  ASSERT_FALSE(lut->saveToFilePath(userRoot() + "/Shared/Black copy.clf"));
  const std::string shared = "Shared";
  // The flag selects the domain: false finds the installed collection and true the user's own. The
  // title alone does not identify a collection.
  auto installed = ComQuenlarColorLUTCollectionItem::collectionWithTitle(&shared, false);
  auto user = ComQuenlarColorLUTCollectionItem::collectionWithTitle(&shared, true);
  ASSERT_TRUE(installed && user);
  EXPECT_NE(installed, user);
  EXPECT_TRUE(installed->readOnly());
  EXPECT_FALSE(user->readOnly());
  EXPECT_EQ(installed->comment(), "installed");
  EXPECT_EQ(installed->items().size(), 1u);
  EXPECT_EQ(ComQuenlarColorLUTCollectionItem::installedLUTCollections().size(), 1u);
  // Installed collections refuse imports and offer no editing.
  int code = -1;
  // The file exists and is readable, so the refusal comes from the collection being read-only.
  EXPECT_FALSE(installed->importLutItemFromFileURL(local + "/Shared/Black.clf", &code, false));
  for (auto menu : {installed->contextMenu(), installed->items()[0]->contextMenu()})
    for (auto& m : menu->itemArray()) EXPECT_FALSE(m->isEnabled()) << m->title();
  // Titles are matched with case, so "shared" does not find "Shared".
  std::string lower = "shared";
  EXPECT_FALSE(ComQuenlarColorLUTCollectionItem::collectionWithTitle(&lower, true));
}

// --- clients --------------------------------------------------------------------------------------

TEST_F(LibraryTest, ClientsThatVanishWithoutUnregisteringAreSkipped) {
  struct User : ComQuenlarColorLUTClient {
    explicit User(std::string id) : id(std::move(id)) {}
    bool doesUseLUT(const std::string& u) override { return u == id; }
    void checkLUTChanged() override {}
    std::string id;
  };
  auto a = ComQuenlarColor3DLUT::initWithLutData(fnd::Data(8 * 16, 0), 2, "A");
  auto item = ComQuenlarColorLUTItem::initWithColorLUT(a, root + "/A.clf");
  auto keeper = std::make_shared<User>(a->uuid());
  ComQuenlarColorLUTController::registerLUTClient(keeper);
  // The only owner is the temporary argument, so this client is destroyed at the end of the
  // statement. The registry is left with an entry that it must recognise as dead.
  ComQuenlarColorLUTController::registerLUTClient(std::make_shared<User>(a->uuid()));  // released at once
  // Capturing starts only now, so the log holds just the messages of the two misuses that follow:
  // a second registration and the removal of something never registered.
  testing::internal::CaptureStderr();
  ComQuenlarColorLUTController::registerLUTClient(keeper);
  ComQuenlarColorLUTController::unregisterLUTClient(reinterpret_cast<ComQuenlarColorLUTClient*>(item.get()));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("client already registered"), std::string::npos);
  EXPECT_NE(log.find("client was not registered"), std::string::npos);
  // The identifier appears once, although the keeper was passed in twice and a second client had
  // claimed the same LUT.
  EXPECT_EQ(ComQuenlarColorLUTController::doesUseLUTs({item}), std::vector<std::string>{a->uuid()});
  keeper.reset();
  // With its last owner gone the keeper stops counting, without having been unregistered.
  EXPECT_TRUE(ComQuenlarColorLUTController::doesUseLUTs({item}).empty());
  // Volatile LUTs are found after the library.
  EXPECT_FALSE(ComQuenlarColorLUTController::findLutByUUID(a->uuid()));
  ComQuenlarColorLUTController::addVolatileLUT(a);
  EXPECT_EQ(ComQuenlarColorLUTController::findLutByUUID(a->uuid()), a);
}

TEST_F(LibraryTest, TestImagesScaleByPowersOfOneHalf) {
  // The factor halves until the width fits in 1024: 1025 needs 0.5, and 8000 needs 0.125, which
  // gives 1000. It goes no lower than 0.0625 here, since 20000 becomes 1250 and is still accepted.
  for (auto [w, f] : {std::pair<double, float>{1024, 1}, {1025, 0.5f}, {2048, 0.5f}, {4096, 0.25f}, {8000, 0.125f}, {20000, 0.0625f}})
    EXPECT_EQ(ComQuenlarColorLUTController::testImageScaleFactor(w), f) << w;
  // A width of 4096 gives the factor 0.25, which applies to both sides: 4096 x 8 becomes 1024 x 2.
  auto scaled = ComQuenlarColorLUTController::scaledTestImageForImage(testImage(4096, 8, {{10, 20, 30}}));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->extent().width(), 1024);
  EXPECT_EQ(scaled->extent().height(), 2);
  EXPECT_FALSE(ComQuenlarColorLUTController::scaledTestImageForImage(nullptr));
}

// --- thumbnails and the browser -------------------------------------------------------------------

// 8-bit RGBA of the item's thumbnail at (x, y), top row 0.
std::array<int, 3> thumbPixel(const ComQuenlarColorLUTItem& item, int x, int y) {
  // No image gives -1 in each channel, a value no real pixel has, so a missing thumbnail fails the
  // comparison instead of passing as black.
  auto img = item.imageRepresentation().objectAs<NSImage>();
  if (!img || img->representations().empty()) return {-1, -1, -1};
  auto rep = std::dynamic_pointer_cast<NSBitmapImageRep>(img->representations()[0]);
  // Steps by bytesPerRow and not by width * 4, because bitmap rows may be padded.
  const std::uint8_t* p = rep->bitmapData() + y * rep->bytesPerRow() + x * 4;
  return {p[0], p[1], p[2]};
}

TEST_F(LibraryTest, ThumbnailIsTheLUTAppliedToTheTestImage) {
  const std::vector<std::array<std::uint8_t, 3>> colours = {{20, 120, 230}, {250, 5, 90}, {128, 128, 128}, {0, 255, 60}};
  // Thumbnails are made from this image, so it has to be set before the first pixel is read. Its
  // width of 8 is a multiple of the four colours, so each row repeats the same pattern.
  ComQuenlarColorLUTController::setDefaultTestImage(testImage(8, 4, colours));
  // A look baked by OpenColorIO, which is also the peer that applies it.
  const std::string file = root + "/Warm.cube";
  // Needs OpenColorIO's ociobakelut on the path. A missing tool gives a non-zero status and ends
  // the test here. The quotes protect the path from the shell.
  ASSERT_EQ(std::system(("ociobakelut --slope 1.2 0.95 0.8 --sat 1.3 --format iridas_cube --cubesize 17 '" + file +
                         "' > /dev/null 2>&1").c_str()),
            0);
  OcioLinear ocio(file);
  ASSERT_TRUE(ocio.ok()) << ocio.error();
  auto lut = ComQuenlarLUTReader::importColorLutWithURL(file);
  ASSERT_TRUE(lut);
  auto item = ComQuenlarColorLUTItem::initWithColorLUT(lut, root + "/Warm.clf");
  // The browser applies LUTs to the test image's own (sRGB-encoded) values in gamma 2.4:
  // out = LUT(v^(1/2.4))^2.4.
  auto expect = [&](const std::array<std::uint8_t, 3>& c) {
    // Encodes one 8-bit value for the LUT: 128 becomes 0.502 and, raised to 1 / 2.4, about 0.750.
    auto e = [](std::uint8_t v) { return float(std::pow(v / 255.0, 1 / 2.4)); };
    auto o = ocio.apply(e(c[0]), e(c[1]), e(c[2]));
    std::array<int, 3> out;
    // Slope and saturation can push values outside 0 to 1, and a negative base with a fractional
    // power gives NaN. The clamp therefore comes before the power.
    for (int k = 0; k < 3; ++k) out[size_t(k)] = int(std::lround(std::pow(std::clamp(o[size_t(k)], 0.0f, 1.0f), 2.4f) * 255));
    return out;
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      auto& c = colours[size_t(y * 8 + x) % colours.size()];
      auto got = thumbPixel(*item, x, y);
      auto want = expect(c);
      // A tolerance of 3 in 255 leaves room for differences in interpolation and rounding between
      // the two implementations.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[size_t(k)], want[size_t(k)], 3) << x << "," << y << " channel " << k;
    }
  // The split shows the test image left of it and the LUT's result right of it.
  const std::string uid = item->imageUID();
  item->setSeparation(0.5f);
  EXPECT_NE(item->imageUID(), uid);
  auto& c0 = colours[0];
  // Exact equality is expected, because left of the split the test image passes through without
  // the LUT.
  EXPECT_EQ(thumbPixel(*item, 0, 0), (std::array<int, 3>{c0[0], c0[1], c0[2]}));
  // Column 7 lies right of the split at 0.5 and holds colour 7 % 4 = 3.
  EXPECT_NEAR(thumbPixel(*item, 7, 0)[0], expect(colours[7 % colours.size()])[0], 3);
  // Without a test image there is no thumbnail.
  ComQuenlarColorLUTController::setDefaultTestImage(nullptr);
  EXPECT_TRUE(item->imageRepresentation().isNull());
}

// Records the browser's calls in order, so that tests can check both that a call came and what it
// came after. The image stays null until a test sets it.
struct Client : ComQuenlarColorLUTBrowserClient {
  void registered() override { events.push_back("registered"); }
  void unregistered() override { events.push_back("unregistered"); }
  CIImageRef testImage() override { return image; }
  void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) override { applied.push_back(lut); }
  CIImageRef image;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<ComQuenlarColorLUT>> applied;
};

TEST_F(LibraryTest, BrowserFollowsClicksHoverAndDrawsTheThumbnails) {
  const std::string in = root + "/in";
  write(in + "/A Invert.cube", invertCubeText(5));
  write(in + "/B Red.cube", scaleCubeText(0.25));
  auto c = ComQuenlarColorLUTController::controller();
  ASSERT_TRUE(c);
  c->importFiles({in + "/A Invert.cube", in + "/B Red.cube"});
  settle();
  auto client = std::make_shared<Client>();
  // 200 x 100 gives the aspect ratio of 2 checked below, and one colour makes each point of the
  // thumbnail equivalent.
  client->image = testImage(200, 100, {{200, 60, 30}});
  ASSERT_TRUE(ComQuenlarColorLUTController::registerBrowserClient(client, {}));
  EXPECT_EQ(client->events, std::vector<std::string>{"registered"});
  EXPECT_TRUE(c->window()->isVisible());
  auto* items = c->lutItemsView();
  EXPECT_EQ(items->imageAspectRatio(), 2.0);
  // The spacing is negative: with a cell height of 100 it is (50 - 100) * 0.5 = -25. Rows move
  // together because a picture of ratio 2 leaves height in the cell unused.
  EXPECT_EQ(items->intercellSpacing().height, (items->cellSize().height / 2 - items->cellSize().height) * 0.5);
  settle();

  // The controller's own selection after the import applied nothing; a click does.
  EXPECT_TRUE(client->applied.empty());
  const NSRect f0 = items->itemFrameAtIndex(0);
  // The click is only queued here. The selection and the call to the client happen when run()
  // handles the events.
  script::click(items, {f0.midX(), f0.midY()});
  script::run();
  ASSERT_EQ(client->applied.size(), 1u);
  EXPECT_EQ(client->applied[0]->title(), "A Invert");
  EXPECT_EQ(c->currentLutLabel()->stringValue(), "Default Collection / A Invert");

  // The drawn thumbnail is the inverted test colour.
  auto cell = items->cellForItemAtIndex(0);
  const NSRect img = cell->imageFrame();
  auto px = script::pixelAt(items, {img.midX(), img.midY()});
  // The expected colour is found by encoding with 1 / 2.4, inverting and decoding with 2.4. A
  // channel of 200 becomes about 1 and a channel of 30 about 72, far from the plain 255 - v.
  auto inv = [](std::uint8_t v) { return int(std::lround(std::pow(1 - std::pow(v / 255.0, 1 / 2.4), 2.4) * 255)); };
  EXPECT_NEAR(px[0], inv(200), 4);
  EXPECT_NEAR(px[1], inv(60), 4);
  EXPECT_NEAR(px[2], inv(30), 4);

  // Hovering splits the thumbnail at the mouse; leaving restores it.
  auto first = c->currentCollection()->items()[0];
  // The mouse is a quarter of the way across, and the separator holds the share to its right, so
  // 0.75 is expected.
  script::mouseMoved(items, {img.minX() + img.width() * 0.25, img.midY()});
  script::run();
  EXPECT_NEAR(first->separatorValue(), 0.75, 0.02);
  // Two points from the left edge lies well inside the left quarter, where the image must be
  // unprocessed.
  auto left = script::pixelAt(items, {img.minX() + 2, img.midY()});
  EXPECT_NEAR(left[0], 200, 4);  // the test image, left of the mouse
  // The far corner of the view is outside the thumbnails, so this counts as leaving the cell. The
  // value 1 then means that the LUT covers the whole picture.
  script::mouseMoved(items, {items->bounds().maxX() - 2, items->bounds().maxY() - 2});
  script::run();
  EXPECT_EQ(first->separatorValue(), 1.0f);

  // A click on another collection shows it; the empty one says where LUTs go.
  const std::string t = "Empty";
  fnd::Error err;
  ASSERT_TRUE(ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&t, &err));
  settle();
  auto* cols = c->lutCollectionsView();
  // Index 0 is the default collection, so the new one is at 1.
  const NSRect e1 = cols->itemFrameAtIndex(1);
  script::click(cols, {e1.midX(), e1.midY()});
  script::run();
  EXPECT_EQ(c->currentCollection()->title(), "Empty");
  // Draws the window before the hint is inspected, so that its layer reflects the collection just
  // chosen.
  script::renderWindow(c->window());
  EXPECT_FALSE(items->foregroundLayer()->hidden);
  EXPECT_EQ(items->foregroundLayer()->string, "Drop LUTs here");

  // Registering another client lets the first go first; closing the window unregisters.
  auto other = std::make_shared<Client>();
  // The option names a LUT in another collection than the one shown. The browser has to switch
  // back to that collection and select the LUT there.
  ComQuenlarColorLUTController::registerBrowserClient(other, {{optionDefaultLUTID, client->applied[0]->uuid()}});
  EXPECT_EQ(client->events, (std::vector<std::string>{"registered", "unregistered"}));
  EXPECT_EQ(c->currentCollection()->title(), "Default Collection");
  EXPECT_EQ(items->selectionIndexes(), NSIndexSet{0});
  c->window()->performClose();
  EXPECT_EQ(other->events, (std::vector<std::string>{"registered", "unregistered"}));
}

TEST_F(LibraryTest, CommentDialogSavesWithUndo) {
  write(root + "/in/C.cube", scaleCubeText(0.5));
  auto c = ComQuenlarColorLUTController::controller();
  c->importFiles({root + "/in/C.cube"});
  settle();
  auto item = c->currentCollection()->items()[0];
  // The first menu entry depends on the comment: it offers to add one while there is none and to
  // change it afterwards.
  EXPECT_EQ(item->contextMenu()->itemAtIndex(0)->title(), "Add Comment...");
  struct Typist : script::Responder {
    std::optional<NSModalResponse> answerAlert(NSAlert& a) override {
      messages.push_back(a.messageText());
      // Types only into alerts whose accessory view is a text field. The cast gives null for the
      // others, which are then just confirmed.
      if (auto* f = dynamic_cast<NSTextField*>(a.accessoryView().get())) f->setStringValue("graded for night");
      return NSAlertFirstButtonReturn;
    }
    std::vector<std::string> messages;
  };
  auto typist = std::make_shared<Typist>();
  script::setResponder(typist);
  item->contextMenu()->performActionForItemAtIndex(0);
  settle();
  EXPECT_EQ(typist->messages, std::vector<std::string>{"Add Comment to 'C'"});
  EXPECT_EQ(item->comment(), "graded for night");
  // Reads the file again, since the item could show the new comment without having saved it.
  EXPECT_EQ(ComQuenlarColorLUT::colorLutWithURL(item->fileURL())->comment().value_or(""), "graded for night");
  EXPECT_EQ(item->contextMenu()->itemAtIndex(0)->title(), "Change Comment...");
  EXPECT_EQ(c->undoManager()->undoActionName(), "change Comment");
  c->undoManager()->undo();
  EXPECT_EQ(item->comment(), "");
  // The fallback "none" tells the two cases apart: undo has to leave an empty comment in the file,
  // not a missing one.
  EXPECT_EQ(ComQuenlarColorLUT::colorLutWithURL(item->fileURL())->comment().value_or("none"), "");
}

}  // namespace

namespace {

TEST_F(LibraryTest, DroppedFilesImportAndUsedCollectionsAskOnceBeforeDeleting) {
  const std::string in = root + "/in";
  write(in + "/One.cube", scaleCubeText(0.3));
  write(in + "/Two.cube", scaleCubeText(0.7));
  auto c = ComQuenlarColorLUTController::controller();
  const std::string t = "Used";
  fnd::Error err;
  auto used = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&t, &err);
  ASSERT_TRUE(used);
  c->setCurrentCollection(used);
  c->window()->makeKeyAndOrderFront();
  // Files dropped on the items view go into the current collection.
  auto pb = NSPasteboard::pasteboardWithName("lut-drop-test");
  // A type has to be declared on the pasteboard before data is set for it.
  pb->declareTypes({NSFilenamesPboardType}, nullptr);
  pb->setPropertyList(fnd::array({in + "/One.cube", in + "/Two.cube"}), NSFilenamesPboardType);
  EXPECT_TRUE(script::dropOnView(c->lutItemsView(), {40, 40}, pb));
  settle();
  ASSERT_EQ(used->items().size(), 2u);

  struct User : ComQuenlarColorLUTClient {
    explicit User(std::string id) : id(std::move(id)) {}
    bool doesUseLUT(const std::string& u) override { return u == id; }
    void checkLUTChanged() override {}
    std::string id;
  };
  // Each client uses a different LUT of the collection, so a question asked per LUT or per client
  // would show up as two alerts. The local pointers keep both clients alive.
  auto a = std::make_shared<User>(used->items()[0]->lutUUID()), b = std::make_shared<User>(used->items()[1]->lutUUID());
  ComQuenlarColorLUTController::registerLUTClient(a);
  ComQuenlarColorLUTController::registerLUTClient(b);
  const size_t alertsBefore = script::alertLog().size();
  auto all = c->collections();
  // Looks up the position instead of assuming one, because the list also holds other collections.
  const auto at = std::find(all.begin(), all.end(), used) - all.begin();
  c->lutCollectionsView()->setSelectionIndexes(NSIndexSet{NSUInteger(at)}, false);
  c->deleteLutCollectionButtonAction();
  // One question covers the whole collection, and its text lists each LUT in use on a line of its
  // own.
  ASSERT_EQ(script::alertLog().size(), alertsBefore + 1);
  const auto& ask = script::alertLog().back();
  EXPECT_EQ(ask.message, "Delete LUT Collection");
  EXPECT_NE(ask.informative.find("- 'One'\n"), std::string::npos);
  EXPECT_NE(ask.informative.find("- 'Two'\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(userRoot() + "/Used"));
  EXPECT_FALSE(ComQuenlarColorLUTCollectionItem::collectionWithTitle(&t, true));
  c->undoManager()->undo();  // one step brings the collection back, current again
  EXPECT_TRUE(fs::exists(userRoot() + "/Used/One.clf"));
  // Compares pointers: undo must restore the same object, so that references held elsewhere stay
  // valid, and not load a second one from the folder.
  EXPECT_EQ(ComQuenlarColorLUTCollectionItem::collectionWithTitle(&t, true), used);
  EXPECT_EQ(c->currentCollection(), used);
}

}  // namespace

namespace {

TEST_F(LibraryTest, BrowserSettingsAreKeptAcrossSessionsAndTheWindowStaysTallEnough) {
  auto c = ComQuenlarColorLUTController::controller();
  c->window()->makeKeyAndOrderFront();
  // The height asked for is below the minimum and is raised to 400, while the width of 700 is
  // kept.
  c->window()->resizeFromUser({700, 250});
  EXPECT_EQ(c->window()->frame().height(), 400);
  EXPECT_EQ(c->window()->frame().width(), 700);
  c->changeZoomSliderAction(0.8);
  ComQuenlarColorLUTController::applicationWillTerminate();
  // Copied before the reset, because the window belongs to the controller that is about to go.
  const NSRect kept = c->window()->frame();

  ComQuenlarColorLUTController::resetForTesting();
  auto again = ComQuenlarColorLUTController::controller();
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(again->window()->frame(), kept);
  EXPECT_NEAR(again->lutItemsView()->zoomValue(), 0.8, 1e-6);
  // A frame stored for a screen that is gone comes back on this one.
  ComQuenlarFxSettingsController::setDefaultData(fnd::Value(fnd::dict({{"windowFrame", "{{9000, 9000}, {840, 640}}"}})),
                                                 kLUTBrowserDefaultsKey);
  // The stored frame is read when a controller is created, so the existing one has to be dropped
  // after the setting is replaced.
  ComQuenlarColorLUTController::resetForTesting();
  auto third = ComQuenlarColorLUTController::controller();
  const NSRect screen = third->window()->screen()->frame();
  // The stored origin of 9000, 9000 would put the window far outside, so both upper edges must
  // have been brought back within the screen.
  EXPECT_LE(third->window()->frame().maxX(), screen.maxX());
  EXPECT_LE(third->window()->frame().maxY(), screen.maxY());
}

}  // namespace

namespace {

TEST_F(LibraryTest, ChangesWithinOneTurnGiveOneNotification) {
  // Made without a controller, so the only changes counted are the ones this test makes.
  auto c = std::make_shared<ComQuenlarColorLUTCollectionItem>();
  int posted = 0;
  // Observes this collection alone, so notices from other collections cannot raise the count.
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarColorLUTItemsChanged, c.get(), [&](const fnd::Notification&) { ++posted; });
  // Clears anything queued by construction. The count is not set back afterwards, so a notice from
  // that stage would make the later check for 1 fail.
  fnd::RunLoop::main().runUntilIdle();
  const int before = c->changeCount1();
  // The ten calls fall in one turn of the run loop and share one notice, while the change count
  // still rises by one per call.
  for (int i = 0; i < 10; ++i) c->collectionDidChange();
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(c->changeCount1(), before + 10);
  // A collection going away queues nothing that could reach it afterwards.
  c->collectionDidChange();
  // Destroyed with a notice still pending. The run that follows must neither use the freed object
  // nor post in its name, so the count stays at 1.
  c.reset();
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(posted, 1);
  // The observer's block refers to the local counter, so it has to be removed before the test
  // returns.
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

}  // namespace

namespace {

TEST_F(LibraryTest, RenameDialogRefusesTakenNamesAndAsksAgain) {
  auto c = ComQuenlarColorLUTController::controller();
  c->window()->makeKeyAndOrderFront();
  fnd::Error err;
  const std::string a = "Alpha", b = "Beta";
  auto alpha = ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&a, &err);
  ASSERT_TRUE(ComQuenlarColorLUTCollectionItem::newCollectionWithTitle(&b, &err));
  // The person types a taken name first, then a free one.
  struct Typist : script::Responder {
    // Takes the next name only when the alert has a text field, so the warning between the two
    // dialogs uses none up. at() throws if a third name is asked for, which keeps an endless loop
    // of questions from hanging the test.
    std::optional<NSModalResponse> answerAlert(NSAlert& alert) override {
      seen.push_back(alert.messageText());
      if (auto* f = dynamic_cast<NSTextField*>(alert.accessoryView().get())) f->setStringValue(names.at(next++));
      return NSAlertFirstButtonReturn;
    }
    std::vector<std::string> names{"Beta", "Gamma"}, seen;
    size_t next = 0;
  };
  auto typist = std::make_shared<Typist>();
  script::setResponder(typist);
  alpha->contextMenu()->performActionForItemAtIndex(0);  // "Change Title..."
  settle();
  // The refusal is followed by the same question again, not by an abandoned rename.
  EXPECT_EQ(typist->seen, (std::vector<std::string>{"Change Collection Title:", "Collection Already Exists",
                                                    "Change Collection Title:"}));
  EXPECT_EQ(alpha->title(), "Gamma");
  EXPECT_TRUE(fs::is_directory(userRoot() + "/Gamma"));
  // The collection that already had the name must keep its folder, and neither be merged nor
  // replaced.
  EXPECT_TRUE(fs::is_directory(userRoot() + "/Beta"));
  EXPECT_EQ(c->undoManager()->undoActionName(), "change Collection Title");
  // The refused attempt leaves no undo step, so a single undo leads straight back to the first
  // title.
  c->undoManager()->undo();
  EXPECT_EQ(alpha->title(), "Alpha");
}

}  // namespace

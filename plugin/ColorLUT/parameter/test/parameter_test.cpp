// The LUT parameter's render value, read back by Python's plistlib, and its value handling.
#include "colorlut/LUTReader.h"
#include "colorlutparam/ColorLutParameter.h"
#include "appkit/AppKitScript.h"
#include "foundation/property_list.h"
#include "foundation/run_loop.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Writes a cube text with red varying fastest, where an entry is 1 minus its normalised grid
// position. It divides by n - 1, so n must be at least 2. With n = 5 the grid point (1, 0, 0)
// gives 1 - 1/4 = 0.75 for red and 1 for the other two, which the plistlib test looks for.
std::string invertCube(int n) {
  std::string s = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  char line[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 1.0 - double(r) / (n - 1), 1.0 - double(g) / (n - 1),
                      1.0 - double(b) / (n - 1));
        s += line;
      }
  return s;
}

// Returns what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so a failing command shows up in the comparison of its text.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class LutParameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dorvixtest::makeTemporaryFolder("dorvix-lutparam");
    // Both XDG data locations point into the temporary folder before the controller is reset, so
    // code that honours them finds neither the user's nor the system's LUTs.
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root + "/local").c_str(), 1);
    fnd::RunLoop::main().makeCurrentThreadMain();
    ComQuenlarColorLUTController::resetForTesting();
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the import below. The text has no TITLE line, and the LUT is titled after the file
    // name.
    std::ofstream(root + "/Night Blue.cube") << invertCube(5);
    lut = ComQuenlarLUTReader::importColorLutWithURL(root + "/Night Blue.cube");
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference lut
    // without checking it.
    ASSERT_TRUE(lut);
  }
  void TearDown() override {
    ComQuenlarColorLUTController::resetForTesting();
    // Work still queued on the run loop is run before the folder it might refer to is deleted.
    fnd::RunLoop::main().runUntilIdle();
    fs::remove_all(root);
  }
  std::string root;
  std::shared_ptr<ComQuenlarColorLUT> lut;
};

TEST_F(LutParameterTest, RenderValueIsThePluginInfoAsABinaryPropertyListThatPlistlibReads) {
  // A project value whose LUT the library lacks: the archive brings it in as a volatile LUT.
  fnd::Dictionary value = ComQuenlarFxColorLutParamController::valueByApplying({{"Update", 3}, {"keep", "me"}}, *lut);
  // Keys that have nothing to do with the LUT survive valueByApplying.
  EXPECT_EQ(value["keep"].stringValue(), "me");
  EXPECT_EQ(value["lutTitle"].stringValue(), "Night Blue");
  std::shared_ptr<ComQuenlarColorLUT> cache;
  fnd::Dictionary out = ComQuenlarFxColorLutParamController::infoStructForValue(value, cache);
  ASSERT_TRUE(out["lutData"].data());
  EXPECT_TRUE(ComQuenlarColorLUTController::findVolatileLutByUUID(lut->uuid()));
  const std::string file = root + "/lutData.plist";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out["lutData"].data()->data()),
                                               std::streamsize(out["lutData"].data()->size()));
  // An entry is four little-endian 32-bit floats, 16 bytes, so a 5-point cube holds 125 * 16 =
  // 2000 bytes and bytes 16 to 31 are entry 1. A failed assertion in the script prints nothing to
  // standard output, so the text comparison fails too.
  const std::string py =
      "import plistlib, struct, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "n = d['3DSize']; c = d['3DData']\n"
      "assert len(c) == n ** 3 * 16, len(c)\n"
      "e = struct.unpack('<4f', c[16:32])\n"  // grid point (1, 0, 0)
      "print(d['version'], d['title'], n, ' '.join('%.3f' % v for v in e), '1DSize' in d)\n";
  std::ofstream(root + "/read.py") << py;
  EXPECT_EQ(run("python3 '" + root + "/read.py' '" + file + "'"), "2 Night Blue 5 0.750 1.000 1.000 1.000 False\n");

  // Switched off: an empty value, the LUT still named.
  value["applyLut"] = false;
  // The cache was filled by the first call, so this also shows that the switch wins over a cached
  // LUT.
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(value, cache).empty());
  value["applyLut"] = true;
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(value, cache).count("lutData"));
}

TEST_F(LutParameterTest, UnknownOrDamagedLUTsRenderNothing) {
  std::shared_ptr<ComQuenlarColorLUT> cache;
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue({}, cache).empty());
  // The fixture's LUT was imported from a file but not handed to the library, so its identifier
  // alone leads nowhere.
  fnd::Dictionary value{{"lutUUID", lut->uuid()}, {"lutTitle", "Night Blue"}};
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(value, cache).empty());
  // An archive of something else, or bytes that are no archive, bring nothing in.
  value["archivedLut"] = fnd::Value(fnd::Data{'b', 'p', 'l', 'i', 's', 't'});
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(value, cache).empty());
  // A well-formed keyed archive whose root is a dictionary: it decodes, but not to a LUT, unlike
  // the six stray bytes before it.
  auto other = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(fnd::Dictionary{{"3DSize", 5}}));
  ASSERT_TRUE(other);
  value["archivedLut"] = fnd::Value(*other);
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(value, cache).empty());
  // The same cache went through the four refusals above, and none of them left a LUT in it.
  EXPECT_FALSE(cache);
  // A value naming one LUT while carrying another's archive does not render the other.
  fnd::Dictionary mixed = ComQuenlarFxColorLutParamController::valueByApplying({}, *lut);
  // Identifiers are 32 upper-case hexadecimal digits, so this one is well formed but is not that
  // of the archived LUT.
  mixed["lutUUID"] = std::string(32, 'A');
  EXPECT_TRUE(ComQuenlarFxColorLutParamController::infoStructForValue(mixed, cache).empty());
}

TEST_F(LutParameterTest, DefaultCollectionComesFromTheNodeTags) {
  using C = ComQuenlarFxColorLutParamController;
  // The tag that follows "DefaultCollection" names the collection, with underscores turned into
  // spaces. The leading "x" shows that the marker need not come first.
  EXPECT_EQ(C::defaultCollectionForNode({{"tags", fnd::array({"x", "DefaultCollection", "Film_Looks_2"})}}), "Film Looks 2");
  // With the marker last there is no following tag, and the result is empty.
  EXPECT_EQ(C::defaultCollectionForNode({{"tags", fnd::array({"DefaultCollection"})}}), "");
  EXPECT_EQ(C::defaultCollectionForNode({}), "");
  // The factory makes the kind for control type 22.
  auto p = ComQuenlarFxBaseParameter::parameterWithDict({{"ControlType", 22}, {"Name", "LUT"}, {"paramID", 4}});
  EXPECT_TRUE(std::dynamic_pointer_cast<ComQuenlarFxColorLutParameter>(p));
}

TEST_F(LutParameterTest, ViewSaysWhenNoLUTIsChosen) {
  auto c = ComQuenlarFxColorLutParamController::make({{"Name", "LUT"}, {"paramID", 1}}, nullptr);
  ASSERT_TRUE(c);
  c->updateCustomUI();
  EXPECT_EQ(c->currentLUTitle()->stringValue(), "No LUT specified");
  EXPECT_TRUE(c->currentLUTitle()->font()->traits() & NSItalicFontMask);
  EXPECT_EQ(c->applyLUTCheckBox()->state(), NSControlStateValueOn);  // absent means applied
  // Drawn in red.
  auto bitmap = appkit::script::renderView(c->view());
  ASSERT_TRUE(bitmap);
  // The scan covers the title's columns but the full height, so it does not depend on which way
  // the bitmap's rows run.
  const NSRect f = c->currentLUTitle()->frame();
  int red = 0;
  for (int y = 0; y < bitmap->pixelsHigh(); ++y)
    for (int x = int(f.minX()); x < int(f.maxX()); ++x) {
      double px[4];
      bitmap->getPixelComponents(x, y, px);
      // Antialiased glyph edges can miss these thresholds, so the test asks for just more than ten
      // clearly red pixels.
      if (px[3] > 0.5 && px[0] > 0.6 && px[1] < 0.3 && px[2] < 0.3) ++red;
    }
  EXPECT_GT(red, 10);
  // The controller is a LUT client while it lives.
  auto item = ComQuenlarColorLUTItem::initWithColorLUT(lut, root + "/x.clf");
  EXPECT_TRUE(ComQuenlarColorLUTController::doesUseLUTs({item}).empty());
  // The controller is released before standard error is captured, so output from its destruction
  // is not counted. After that, a query must not mention a client.
  c.reset();
  testing::internal::CaptureStderr();
  ComQuenlarColorLUTController::doesUseLUTs({item});
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("client"), std::string::npos);
}

}  // namespace

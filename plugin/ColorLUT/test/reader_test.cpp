/*
 * Checks how LUT text in the cube and dat forms becomes tables, and which error number or failure
 * reason comes back when it does not. Some tests write a file into a folder made for the test and
 * open it through lutReaderWithURL; the others hand text to readerWithText, where a flag picks the
 * dat rules. Either way the reader's sizes, parameters or raw entries are compared, often followed
 * by the table from createColorLut. Much of the input comes from identityLines, where an entry's
 * colour is its own grid position, so that a swapped axis or channel gives a wrong number.
 */
#include "colorlut/LUTReader.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, removed with its contents afterwards, so a path returned by
// write is good only until the test ends.
class LUTReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dorvixtest::makeTemporaryFolder(std::string("lutreader-") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps the line ends as given on every platform. The stream is a temporary that
    // closes at the end of this statement, so the text is written out before the path is used.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

// Text of an n-cube whose entry at (r, g, b) holds that position scaled to 0…1, with red running
// fastest. Line r + n*g + n*n*b is thus predictable: for n = 2 the second line is "1 0 0". n must
// be at least 2, since the scale divides by n - 1.
std::string identityLines(int n, const char* sep = " ", bool reversed = false) {
  std::ostringstream s;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        double v[3] = {double(r) / (n - 1), double(g) / (n - 1), double(b) / (n - 1)};
        // Exchanging the outer columns gives blue, green, red, the column order of the dat form;
        // the order of the lines stays the same.
        if (reversed) std::swap(v[0], v[2]);
        s << v[0] << sep << v[1] << sep << v[2] << "\n";
      }
  return s.str();
}

// Reads entry i as four packed floats. Copying the bytes makes no demand on the buffer's
// alignment. The caller must know that the table has more than i entries.
CLUTColor entryOf(const fnd::Data& d, size_t i) {
  CLUTColor c;
  std::memcpy(&c, d.data() + i * 16, 16);
  return c;
}

// The factory tells its refusals apart by number: 1 for an empty path, 2 for a file that is not
// there, 3 for an extension it does not take.
TEST_F(LUTReaderTest, FactoryErrorsByPathAndExtension) {
  int err = 0;
  EXPECT_FALSE(ComQuenlarLUTReader::lutReaderWithURL("", &err));
  EXPECT_EQ(err, 1);
  EXPECT_FALSE(ComQuenlarLUTReader::lutReaderWithURL((dir_ / "missing.cube").string(), &err));
  EXPECT_EQ(err, 2);
  // These files exist, so the refusal rests on the name: mixed case is not accepted, and only the
  // last extension counts. err is reset each time so that a stale 3 cannot pass.
  for (const char* name : {"a.Cube", "a.txt", "a.cube.bak"}) {
    err = 0;
    EXPECT_FALSE(ComQuenlarLUTReader::lutReaderWithURL(write(name, "LUT_3D_SIZE 2\n"), &err)) << name;
    EXPECT_EQ(err, 3) << name;
  }
  // A file holding just a line end still gives a reader, so success here does not mean that a
  // table was found.
  for (const char* name : {"a.cube", "b.CUBE", "c.dat", "d.DAT"}) {
    err = 0;
    EXPECT_TRUE(ComQuenlarLUTReader::lutReaderWithURL(write(name, "\n"), &err)) << name;
    EXPECT_EQ(err, 0);
  }
  EXPECT_EQ(ComQuenlarLUTReader::importFileTypes(), (std::vector<std::string>{"cube", "CUBE", "dat", "DAT"}));
}

TEST_F(LUTReaderTest, CubeWithCommentTitleAndSize) {
  auto path = write("made for tests.cube", "TITLE \"A look\"\n# made for tests\nLUT_3D_SIZE 17\n" + identityLines(17));
  auto r = ComQuenlarLUTReader::lutReaderWithURL(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lut3DSize(), 17);
  EXPECT_EQ(r->parameterForKey("TITLE").stringValue(), "\"A");  // the second field only
  auto lut = r->createColorLut();
  ASSERT_TRUE(lut);
  EXPECT_EQ(lut->lutType(), 2);
  // The expected title equals the file name without its extension, not the text of the TITLE line.
  EXPECT_EQ(lut->title(), "made for tests");
  ASSERT_TRUE(lut->comment());
  EXPECT_EQ(*lut->comment(), " made for tests");
  // The index is 1 + 34 + 867 = 902. The three coordinates differ, so exchanged axes would show.
  CLUTColor c = entryOf(lut->lutData(), 1 + 17 * 2 + 17 * 17 * 3);  // r=1, g=2, b=3
  EXPECT_FLOAT_EQ(c.r, 1.0f / 16);
  EXPECT_FLOAT_EQ(c.g, 2.0f / 16);
  EXPECT_FLOAT_EQ(c.b, 3.0f / 16);
  EXPECT_EQ(c.a, 1.0f);
}

struct TextCase {
  const char* name;
  bool dat;
  std::string text;
  int want3D;  // expected cube edge, 0 for none
  int want1D;
  const char* failure;  // expected failure reason prefix, "" for none
};

// Runs small texts through the reader to pin down what counts as a table line, how runs of lines
// are matched to the stated sizes, and which faults stop the read with a reason.
TEST_F(LUTReaderTest, TableChoiceEdgeCases) {
  std::string eightDoubleSpaced = identityLines(2, "  ");
  std::string eight = identityLines(2);
  // Each line has 6 characters, so line ends lie at 5, 11, 17 and 23. The search from 20 finds 23,
  // and the line of four numbers lands after the fourth entry.
  std::string withFour = eight.substr(0, eight.find('\n', 20) + 1) + "0.5 0.5 0.5 0.5\n" + eight.substr(eight.find('\n', 20) + 1);
  // The first 18 characters are three lines, so the blank line parts the eight entries into 3 and
  // 5.
  std::string split = eight.substr(0, 18) + "\n" + eight.substr(18);
  std::ostringstream ramp;
  // Dividing by 1023 makes the last of the 1024 steps exactly 1.
  for (int i = 0; i < 1024; ++i) ramp << i / 1023.0 << " " << i / 1023.0 << " " << i / 1023.0 << "\n";
  std::string crlf;
  for (char ch : "LUT_3D_SIZE 2\n" + eight) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string cr;
  for (char ch : "LUT_3D_SIZE 2\n" + eight) cr += ch == '\n' ? '\r' : ch;
  std::string tabs;
  for (char ch : eight) tabs += ch == ' ' ? '\t' : ch;

  // A 2-cube needs 8 entries. Where a shaper comes first in the same run, it takes its stated
  // count and the cube takes the rest: 10 lines split into 2 and 8, 16 into 8 and 8. Sizes must be
  // whole numbers, so "2x" is refused, while a table field such as "0x" still counts. 1e39 fits a
  // double but not a float, whose limit is about 3.4e38, so it tests the check on the stored type.
  const TextCase cases[] = {
      {"plain 2-cube", false, "LUT_3D_SIZE 2\n" + eight, 2, 0, ""},
      {"double spaces are not data", false, "LUT_3D_SIZE 2\n" + eightDoubleSpaced, 0, 0, "No matching 3D table found"},
      {"tabs are not separators", false, "LUT_3D_SIZE 2\n" + tabs, 0, 0, "No matching 3D table found"},
      {"four numbers ignored, run kept", false, "LUT_3D_SIZE 2\n" + withFour, 2, 0, ""},
      {"blank line inside the table", false, "LUT_3D_SIZE 2\n" + split, 2, 0, ""},
      {"blank lines leave too few entries", false, "LUT_3D_SIZE 2\n" + split.substr(0, split.rfind('\n', split.size() - 2) + 1), 0, 0,
       "No matching 3D table found"},
      {"1D shaper and 3D in separate runs", false, "LUT_1D_SIZE 1024\n" + ramp.str() + "\nLUT_3D_SIZE 2\n" + eight, 2, 1024, ""},
      {"shaper written straight before its cube", false, "LUT_1D_SIZE 2\nLUT_3D_SIZE 2\n0 0 0\n1 1 1\n" + eight, 2, 2, ""},
      {"shaper of the cube's length", false, "LUT_1D_SIZE 8\nLUT_3D_SIZE 2\n" + eight + eight, 2, 8, ""},
      {"fractional 3D size", false, "LUT_3D_SIZE 2.9\n" + eight, 0, 0, "LUT_3D_SIZE is not a whole number: 2.9"},
      {"3D size with junk", false, "LUT_3D_SIZE 2x\n" + eight, 0, 0, "LUT_3D_SIZE is not a whole number"},
      {"fractional 1D size", false, "LUT_1D_SIZE 2.0\n0 0 0\n1 1 1\n", 0, 0, "LUT_1D_SIZE is not a whole number"},
      {"infinite table value", false, "LUT_3D_SIZE 2\n" + eight.substr(0, eight.size() - 6) + "1 1e39 1\n", 0, 0,
       "Table value is not a finite number: 1 1e39 1"},
      {"infinite bound", false, "LUT_3D_INPUT_RANGE 0 1e400\nLUT_3D_SIZE 2\n" + eight, 0, 0, "LUT_3D_INPUT_RANGE value is not a finite"},
      {"empty input range", false, "LUT_3D_INPUT_RANGE 1 1\nLUT_3D_SIZE 2\n" + eight, 0, 0, "Input domain is not a range"},
      {"domain and input range together", false, "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\nLUT_3D_INPUT_RANGE 0 2\nLUT_3D_SIZE 2\n" + eight,
       0, 0, "Both DOMAIN_MIN/DOMAIN_MAX and LUT_3D_INPUT_RANGE"},
      {"domain minimum alone", false, "DOMAIN_MIN 0 0 0\nLUT_3D_SIZE 2\n" + eight, 0, 0, "DOMAIN_MIN without DOMAIN_MAX"},
      {"domain with a shaper", false, "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\nLUT_1D_SIZE 2\nLUT_3D_SIZE 2\n0 0 0\n1 1 1\n" + eight, 0,
       0, "DOMAIN_MIN/DOMAIN_MAX given for a file with both"},
      {"lower-case keyword", false, "lut_3d_size 2\n" + eight, 0, 0, ""},
      {"trailing characters in a field", false, "LUT_3D_SIZE 2\n0x 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1z\n", 2, 0, ""},
      {"CRLF lines", false, crlf, 2, 0, ""},
      {"CR-only lines are one line", false, cr, 0, 0, ""},
      {"fewer entries than the size states", false, "LUT_3D_SIZE 3\n" + eight, 0, 0, "No matching 3D table found"},
      {"1D size without a matching run", false, "LUT_1D_SIZE 4\n0 0 0\n1 1 1\n", 0, 4, "No matching 1D table found"},
      {"negative size", false, "LUT_3D_SIZE -2\n" + eight, 0, 0, ""},
      {"absurd 3D size", false, "LUT_3D_SIZE 100000\n" + eight, 0, 0, "LUT_3D_SIZE out of range"},
      // 1073741826^3 is 8 modulo 2^32: with 32-bit arithmetic it would take the 8 entries.
      {"size whose cube wraps to the run length", false, "LUT_3D_SIZE 1073741826\n" + eight, 0, 0, "LUT_3D_SIZE out of range"},
      {"size beyond int", false, "LUT_3D_SIZE 99999999999999999999\n" + eight, 0, 0, "LUT_3D_SIZE out of range"},
      {"absurd 1D size", false, "LUT_1D_SIZE 2000000000\n0 0 0\n", 0, 0, "LUT_1D_SIZE out of range"},
      {"dat with its size", true, "3DLUTSIZE 2\n" + eight, 2, 0, ""},
      {"dat size inferred from the last run", true, eight + "\n\n", 2, 0, ""},
      {"dat stated size disagrees", true, "3DLUTSIZE 3\n" + eight, 0, 0, "No matching 3D table found"},
      {"dat absurd size", true, "3DLUTSIZE 2000000\n" + eight, 0, 0, "3DLUTSIZE out of range"},
      {"dat ignores cube keywords", true, "LUT_3D_SIZE 3\n" + eight, 2, 0, ""},
      {"dat with a blank line inside the table", true, split + "\n", 2, 0, ""},
      {"dat stated size with a blank line inside", true, "3DLUTSIZE 2\n" + split, 2, 0, ""},
      {"dat fractional size", true, "3DLUTSIZE 2.5\n" + eight, 0, 0, "3DLUTSIZE is not a whole number"},
      {"dat infinite value", true, "3DLUTSIZE 1\n-1e39 0 0\n", 0, 0, "Table value is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ComQuenlarLUTReader::readerWithText(c.text, c.dat, "t");
    EXPECT_EQ(r->lut3DSize(), c.want3D);
    // A stated 1D size is reported even when no run matches it, as with LUT_1D_SIZE 4 and two
    // entries. The 3D size stays 0 in the cases where no cube is found.
    EXPECT_EQ(r->lut1DSize(), c.want1D);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty prefix matches every reason, which leaves such a case to the size and table checks.
    EXPECT_EQ(r->failureReason().rfind(c.failure, 0), 0u) << r->failureReason();
    auto lut = r->createColorLut();
    if (c.want3D) {
      // A failed assertion leaves the whole test, so the cases after it do not run.
      ASSERT_TRUE(lut);
      EXPECT_EQ(lut->lutType(), 2);
      // With a 1D table too, the 1D table is the cube's shaper.
      auto cube = std::dynamic_pointer_cast<ComQuenlarColor3DLUT>(lut);
      EXPECT_EQ(cube->shaper() != nullptr, c.want1D > 0);
    } else if (!c.want1D || std::string(c.failure).size()) {
      EXPECT_FALSE(lut);
    }
  }
}

// The same line gives opposite channel orders in the two forms: the dat reader takes the first
// number as blue, the cube reader takes it as red.
TEST_F(LUTReaderTest, DatTriplesAreReversedAndCubeOnesAreNot) {
  std::string one = "0.1 0.2 0.3\n";
  std::string text = "3DLUTSIZE 1\n" + one;
  auto dat = ComQuenlarLUTReader::readerWithText(text, true);
  auto cube = ComQuenlarLUTReader::readerWithText("LUT_3D_SIZE 1\n" + one, false);
  CLUTColor d = entryOf(dat->lut3DData(), 0), c = entryOf(cube->lut3DData(), 0);
  EXPECT_FLOAT_EQ(d.r, 0.3f);
  EXPECT_FLOAT_EQ(d.g, 0.2f);
  EXPECT_FLOAT_EQ(d.b, 0.1f);
  EXPECT_EQ(d.a, 1.0f);
  EXPECT_FLOAT_EQ(c.r, 0.1f);
  EXPECT_FLOAT_EQ(c.b, 0.3f);
  // A cube file with every line reversed reads as the same table through the dat reader.
  std::string cubeText = identityLines(5);
  auto a = ComQuenlarLUTReader::readerWithText("LUT_3D_SIZE 5\n" + cubeText, false);
  // No size is stated here, so the edge must come from the 125 entries, as 5 * 5 * 5.
  auto b = ComQuenlarLUTReader::readerWithText(identityLines(5, " ", true), true);
  EXPECT_EQ(b->lut3DSize(), 5);
  // The whole buffers can be compared exactly because both texts spell each number the same way.
  EXPECT_EQ(a->lut3DData(), b->lut3DData());
}

// 4913 is 17 cubed, so the reader can work out the edge without a 3DLUTSIZE line.
TEST_F(LUTReaderTest, DatOf4913EntriesWithoutSizeIs17) {
  auto path = write("x.dat", identityLines(17));
  auto r = ComQuenlarLUTReader::lutReaderWithURL(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lut3DSize(), 17);
}

// With 150 comments numbered from 0, a limit of one hundred keeps c99 and drops c100.
TEST_F(LUTReaderTest, CommentsCubeKeepsHundredDatKeepsAll) {
  std::string comments;
  for (int i = 0; i < 150; ++i) comments += "# c" + std::to_string(i) + "\n";
  auto cube = ComQuenlarLUTReader::readerWithText(comments + "LUT_3D_SIZE 2\n" + identityLines(2), false);
  auto dat = ComQuenlarLUTReader::readerWithText(comments + identityLines(2), true);
  ASSERT_TRUE(cube->comment() && dat->comment());
  EXPECT_NE(cube->comment()->find(" c99"), std::string::npos);
  EXPECT_EQ(cube->comment()->find(" c100"), std::string::npos);
  EXPECT_NE(dat->comment()->find(" c149"), std::string::npos);
  // The comments are joined in file order with a single space between them.
  EXPECT_EQ(cube->comment()->rfind(" c0 c1 ", 0), 0u);
}

// A range gives one minimum and maximum for all three channels, while DOMAIN_MIN and DOMAIN_MAX
// give one for each.
TEST_F(LUTReaderTest, InputRangesAndDomainsBecomeTheTablesDomains) {
  auto r = ComQuenlarLUTReader::readerWithText("LUT_3D_INPUT_RANGE -0.5 1.5\nLUT_3D_SIZE 2\n" + identityLines(2), false);
  auto range = r->parameterForKey("LUT_3D_INPUT_RANGE");
  EXPECT_FLOAT_EQ(range["min"].floatValue(), -0.5f);
  EXPECT_FLOAT_EQ(range["max"].floatValue(), 1.5f);
  EXPECT_TRUE(r->parameterForKey("").isNull());
  EXPECT_EQ(r->lut3DSize(), 2);
  // -0.5 and 1.5 are exact in binary, so comparing the arrays with == is sound.
  EXPECT_EQ(r->lut3DDomain().min, (std::array<float, 3>{-0.5f, -0.5f, -0.5f}));
  EXPECT_EQ(r->createColorLut()->domain().max, (std::array<float, 3>{1.5f, 1.5f, 1.5f}));
  // A 1D range does not apply to a cube alone; DOMAIN_MIN/DOMAIN_MAX apply to the one table.
  auto cube = ComQuenlarLUTReader::readerWithText("LUT_1D_INPUT_RANGE 0 2\nLUT_3D_SIZE 2\n" + identityLines(2), false);
  EXPECT_TRUE(cube->createColorLut()->domain().isDefault());
  auto oned = ComQuenlarLUTReader::readerWithText("DOMAIN_MIN 0 -1 0\nDOMAIN_MAX 1 1 4\nLUT_1D_SIZE 2\n0 0 0\n1 1 1\n", false);
  EXPECT_EQ(oned->createColorLut()->domain().min, (std::array<float, 3>{0, -1, 0}));
  EXPECT_EQ(oned->createColorLut()->domain().max, (std::array<float, 3>{1, 1, 4}));
}

TEST_F(LUTReaderTest, Latin1AndUtf16TextIsRead) {
  // The byte e9 followed by a line end is not valid UTF-8, so the reader has to fall back to
  // Latin-1. The comment then comes out as UTF-8, with that letter as the two bytes c3 a9.
  std::string latin1 = "# caf\xe9\nLUT_3D_SIZE 2\n" + identityLines(2);
  auto a = ComQuenlarLUTReader::readerWithText(latin1, false);
  EXPECT_EQ(a->lut3DSize(), 2);
  EXPECT_EQ(*a->comment(), " caf\xc3\xa9");
  std::string utf8 = "LUT_3D_SIZE 2\n" + identityLines(2);
  // This byte order mark announces little-endian UTF-16, so each character's low byte comes first
  // below. A zero high byte is right only because the text is plain ASCII.
  std::string utf16 = "\xff\xfe";
  for (char ch : utf8) utf16 += ch, utf16 += '\0';
  EXPECT_EQ(ComQuenlarLUTReader::readerWithText(utf16, false)->lut3DSize(), 2);
}

}  // namespace

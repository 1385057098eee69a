/*
 * Checks small independent helpers against fixed expected values: geometry text and arithmetic,
 * digests, UUIDs, errors and process information. The tests share no state of their own, but the
 * operating system version is process-wide, so the test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "test_util.h"

using namespace fnd;

TEST(Geometry, TextFormsRoundTripAndParseLeniently) {
  EXPECT_EQ(stringFromRect(makeRect(0, 0, 100.5, 20)), "{{0, 0}, {100.5, 20}}");
  // Negative zero prints without its sign.
  EXPECT_EQ(stringFromPoint({-0.0, 0.1}), "{0, 0.1}");
  EXPECT_EQ(stringFromSize({1e21, 3}), "{1e+21, 3}");
  struct {
    const char* text;
    Rect r;
  } cases[] = {
      {"{{10, 20}, {300, 400}}", makeRect(10, 20, 300, 400)},
      {"{{-1.5,2},{3e2,4}}", makeRect(-1.5, 2, 300, 4)},
      {"{{1, 2}}", makeRect(1, 2, 0, 0)},
      {"", makeRect(0, 0, 0, 0)},
      {"garbage", makeRect(0, 0, 0, 0)},
  };
  // Missing parts read as 0 and unreadable text gives the zero rectangle, so a damaged setting
  // never raises an error here.
  for (auto& c : cases) EXPECT_EQ(rectFromString(c.text), c.r) << c.text;
  Rect r = makeRect(1.25, -3.5, 7.125, 1e-7);
  // The printed digits must suffice to restore the same doubles, 1e-7 included.
  EXPECT_EQ(rectFromString(stringFromRect(r)), r);
  EXPECT_EQ(pointFromString("{3, 4}"), (Point{3, 4}));
}

TEST(Geometry, RectOperations) {
  Rect a = makeRect(0, 0, 10, 10), b = makeRect(5, 5, 10, 10);
  // The squares span 0 to 10 and 5 to 15 on both axes, so they share 5 to 10 and together cover 0
  // to 15.
  EXPECT_EQ(a.intersection(b), makeRect(5, 5, 5, 5));
  EXPECT_EQ(a.unionWith(b), makeRect(0, 0, 15, 15));
  EXPECT_TRUE(a.intersection(makeRect(20, 20, 1, 1)).isEmpty());
  EXPECT_TRUE(a.containsPoint({0, 0}));
  EXPECT_FALSE(a.containsPoint({10, 5}));  // max edges are outside
  // The edges move outward: 0.5 goes down to 0 and 1.5 up to 2.
  EXPECT_EQ(makeRect(0.5, 0.5, 1, 1).integral(), makeRect(0, 0, 2, 2));
  // A negative size moves the origin: 10 - 4 = 6 and 10 - 2 = 8.
  EXPECT_EQ(makeRect(10, 10, -4, -2).standardized(), makeRect(6, 8, 4, 2));
}

TEST(Digests, PublishedTestVectors) {
  struct {
    std::string in, md5, sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
       "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(md5Hex(c.in.data(), c.in.size()), c.md5);
    EXPECT_EQ(sha1Hex(c.in.data(), c.in.size()), c.sha1);
  }
}

TEST(UUIDs, UpperCaseVersion4AndDistinct) {
  // The third group starts with the version digit 4, the fourth with 8, 9, A or B for the variant.
  std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = uuidString();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Errors, DescriptionsAndDefaults) {
  Error none;
  EXPECT_FALSE(none);
  Error e = Error::make("ComQuenlarFxVideoAnalyzer", 3, "The clip could not be read.");
  e.setUserInfoValue("errorTitle", "Analysis failed");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.localizedDescription(), "The clip could not be read.");
  EXPECT_NE(e.description().find("Code=3"), std::string::npos);
  Error bare("D", 7);
  // Without a description the text is composed from the domain and the code.
  EXPECT_EQ(bare.localizedDescription(), "The operation couldn\u2019t be completed. (D error 7.)");
}


TEST(ProcessInfoTest, VersionUptimeAndProcessors) {
  auto real = ProcessInfo::operatingSystemVersion();
  EXPECT_GT(real.major, 0);
  // Set by hand so that the minor version is known, and restored right after for later readers.
  ProcessInfo::setOperatingSystemVersion({10, 15, 7});
  EXPECT_EQ(ProcessInfo::operatingSystemVersion().minor, 15);
  ProcessInfo::setOperatingSystemVersion(real);
  EXPECT_GT(ProcessInfo::systemUptime(), 0);
  EXPECT_GE(ProcessInfo::processorCount(), 1u);
}

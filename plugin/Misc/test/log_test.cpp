/*
 * Checks the text of both log forms, the list of recent lines, and the route to the platform log
 * when no sink is installed.
 */
#include "misc/Log.h"

#include "foundation/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PlugInLog, FormatsBothFormsIntoTheSinkAndTheRecentLines) {
  std::vector<std::string> lines;
  dorvix::setLogSink([&](const std::string& line) { lines.push_back(line); });
  // Lines kept from earlier logging would break the comparison of the recent lines with the sink's
  // at the end.
  dorvix::clearRecentLogLines();
  dorvix::log("No keyed coding supported", "initWithCoder", 12);
  dorvix::logCode("Can't open file", -43, "readLUT", 7);
  DXLOG("from the macro");
  dorvix::resetLogSink();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "'No keyed coding supported' in initWithCoder line 12");
  EXPECT_EQ(lines[1], "'Can't open file': -43 in readLUT line 7");
  // Only the prefix is compared, since the macro adds a line number that shifts with edits;
  // TestBody is the function gtest generates.
  EXPECT_EQ(lines[2].rfind("'from the macro' in TestBody line ", 0), 0u) << lines[2];
  EXPECT_EQ(dorvix::recentLogLines(), lines);
  EXPECT_TRUE(dorvix::recentLogContains("-43 in readLUT"));
}

TEST(PlugInLog, WithoutASinkLinesGoToThePlatformLog) {
  std::vector<std::string> platform;
  fnd::setLogSink([&](const std::string& line) { platform.push_back(line); });
  dorvix::log("to the platform", "f", 1);
  fnd::setLogSink(nullptr);
  EXPECT_EQ(platform, std::vector<std::string>{"'to the platform' in f line 1"});
}

}  // namespace

// The built bundle holds every resource the plug-in's areas load by name, where they look for it
// (Contents/Resources): images as 8-bit PNG files the drawing layer reads (a "pdf" image as the PNG of
// its name), at the sizes their places draw them, and the help documents as PDF files that
// poppler's tools read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

namespace {

const std::filesystem::path kResources = std::filesystem::path(DORVIX_PLUGIN_BUNDLE) / "Contents" / "Resources";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  return out;
}

TEST(PlugInResources, EveryNamedImageIsAPictureOfItsSize) {
  struct Image {
    const char* file;
    int width, height;
  };
  const Image images[] = {
      // The mask editor's tool bar draws its items at 50 × 36.
      {"ArrowShapeTool.png", 50, 36}, {"RoundedRectShapeTool.png", 50, 36}, {"PolygonShapeTool.png", 50, 36},
      {"BezierShapeTool.png", 50, 36}, {"ArbitraryShapeTool.png", 50, 36}, {"ChooseDefaultShapeTool.png", 50, 36},
      {"ColorPickerTool.png", 50, 36}, {"HelpShapeTool.png", 50, 36}, {"ShapeTool_Keyframe_On.png", 50, 36},
      {"ShapeTool_Keyframe_Off.png", 50, 36}, {"ShapeTool_Keyframe_Disabled.png", 50, 36},
      {"STFennickLogoSmall_Enabled.png", 50, 36}, {"STFennickLogoSmall_Disabled.png", 50, 36},
      // The viewer strips keep their items within 16 points of height.
      {"STTrackIndicatorNone.png", 16, 16}, {"STTrackIndicatorOk.png", 16, 16},
      {"STTrackIndicatorInterpolated.png", 16, 16}, {"STTrackBackward.png", 16, 16}, {"STTrackForward.png", 16, 16},
      {"STOptions.png", 16, 16}, {"STApplyTransform_Enabled.png", 16, 16}, {"STApplyTransform_Disabled.png", 16, 16},
      {"STHelp.png", 16, 16}, {"ShapeKeyframeController_Previous.png", 20, 16},
      {"ShapeKeyframeController_Next.png", 20, 16}, {"ShapeKeyframeController_DeleteAtCurrentT.png", 20, 16},
      {"ShapeKeyframeController_DeleteAll.png", 20, 16},
      // The adjustments' icons go into 32 × 32 menu images; the alert picture is centred in 128 × 128.
      {"CGRRGBCurvesIcon.png", 32, 32}, {"CGRLabCurvesIcon.png", 32, 32}, {"CGRAutoWhiteBalanceIcon.png", 32, 32},
      {"CGRLowsMidsHighsIcon.png", 32, 32}, {"CGRColorLUTIcon.png", 32, 32}, {"CGRLiftGammaGainIcon.png", 32, 32},
      {"CGRColorBalanceEVIcon.png", 32, 32}, {"CGRReplaceColorIcon.png", 32, 32}, {"CGRHSLCurvesIcon.png", 32, 32},
      {"CGRAutoWhiteBalance_XRite_ROI.png", 14, 14}, {"kolvane-processed-v3(1) 128.png", 117, 105},
      // The LUT library's pictures.
      {"gimw_64.png", 64, 64}, {"gimw_128.png", 128, 128}};
  for (const Image& i : images) {
    const cv::Mat m = cv::imread((kResources / i.file).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(m.empty()) << i.file;
    EXPECT_EQ(m.depth(), CV_8U) << i.file;
    EXPECT_EQ(m.cols, i.width) << i.file;
    EXPECT_EQ(m.rows, i.height) << i.file;
    if (m.channels() == 3) continue;  // an opaque picture
    ASSERT_EQ(m.channels(), 4) << i.file;
    double alpha = 0;
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) alpha += m.at<cv::Vec4b>(y, x)[3];
    EXPECT_GT(alpha, 255.0 * 10) << i.file << " shows something";
  }
}

TEST(PlugInResources, HelpDocumentsArePDFsWithTheirTitles) {
  const std::pair<const char*, const char*> documents[] = {{"MaskEditorDoc.pdf", "Mask Editor"},
                                                           {"STFennickTrackerHelp.pdf", "Planar Tracker"}};
  for (const auto& [file, title] : documents) {
    const std::filesystem::path path = kResources / file;
    std::ifstream in(path, std::ios::binary);
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(head, "%PDF-") << file;
    if (run("command -v pdftotext").empty()) continue;  // poppler-utils: scripts/packages.txt
    const std::string text = run("pdftotext -q '" + path.string() + "' -");
    EXPECT_EQ(text.rfind(title, 0), 0u) << file << ": " << text.substr(0, 80);
    EXPECT_NE(run("pdfinfo '" + path.string() + "'").find("Pages:"), std::string::npos) << file;
  }
}

}  // namespace

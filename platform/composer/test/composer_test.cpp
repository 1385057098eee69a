/*
 * Checks that shader compositions load from property lists and that a renderer feeds their typed
 * inputs to the shader and hands back typed outputs. Nearly all rendering goes through one fixture
 * composition, whose "mode" input picks what the pixels echo, so a test sets inputs, renders and
 * compares the frame buffer read back as floats. The parameterised fixture repeats those tests at
 * three channel depths and owns the context, renderer and frame buffer, which must be set up and
 * torn down in a fixed order. Standalone tests cover refused definitions and renderer errors.
 */
#include "composer/QCComposition.h"
#include "gl/Framebuffer.h"

#include "foundation/property_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::string fixture(const char* name) { return std::string(COMPOSER_FIXTURES) + "/" + name; }

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed load
// therefore still returns null, and callers have to check for it.
std::shared_ptr<qc::QCComposition> echoComposition() {
  fnd::Error error;
  auto c = qc::QCComposition::compositionWithFile(fixture("echo.plist"), &error);
  EXPECT_TRUE(c) << error.description();
  return c;
}

TEST(QCComposition, ListsTypedInputKeysAndOutputs) {
  auto c = echoComposition();
  ASSERT_TRUE(c);
  // Comparing whole vectors pins the order of the keys as well as their names.
  EXPECT_EQ(c->inputKeys(), (std::vector<std::string>{"mode", "inputNumber", "inputFlag", "inputPoint",
                                                      "inputColor", "inputImage", "inputInfo"}));
  EXPECT_EQ(c->outputKeys(), (std::vector<std::string>{"outputInfo", "outputImage"}));
  fnd::Value attributes = c->attributes();
  EXPECT_EQ(attributes[qc::QCCompositionAttributeNameKey].stringValue(), "Echo");
  EXPECT_EQ(attributes["inputColor"][qc::QCPortAttributeTypeKey].stringValue(), "color");
  EXPECT_EQ(attributes["inputNumber"][qc::QCPortAttributeDefaultValueKey].doubleValue(), 0.5);
}

TEST(QCComposition, RefusesMalformedDefinitionsWithReasons) {
  struct Case {
    fnd::Value plist;
    const char* reason;
  };
  // The control case: a fragment program alone is enough. The later bad cases carry one too, so
  // the refusal comes from the inputs or outputs added to it.
  const fnd::Value good = fnd::dict({{"fragment", "void main() {}"}});
  const std::vector<Case> cases = {
      {fnd::array({1}), "a composition is a dictionary"},
      {fnd::dict({{"name", "x"}}), "no fragment program"},
      {fnd::dict({{"fragment", "void main(){}"}, {"inputs", fnd::array({fnd::dict({{"key", "a b"}, {"type", "number"}})})}}),
       "not a GLSL identifier"},
      {fnd::dict({{"fragment", "void main(){}"}, {"inputs", fnd::array({fnd::dict({{"key", "a"}, {"type", "matrix"}})})}}),
       "unknown type 'matrix'"},
      {fnd::dict({{"fragment", "void main(){}"},
                  {"inputs", fnd::array({fnd::dict({{"key", "a"}, {"type", "number"}}),
                                         fnd::dict({{"key", "a"}, {"type", "number"}})})}}),
       "appears twice"},
      {fnd::dict({{"fragment", "void main(){}"}, {"outputs", fnd::array({fnd::dict({{"key", "o"}, {"type", "number"}, {"source", "missing"}})})}}),
       "unknown input 'missing'"},
  };
  EXPECT_TRUE(qc::QCComposition::compositionWithPropertyList(good));
  for (const Case& c : cases) {
    // A fresh error for each case keeps an earlier message from satisfying a later check.
    fnd::Error error;
    EXPECT_FALSE(qc::QCComposition::compositionWithPropertyList(c.plist, &error));
    EXPECT_EQ(error.domain(), qc::QCErrorDomain);
    EXPECT_NE(error.localizedDescription().find(c.reason), std::string::npos) << error.localizedDescription();
  }
}

TEST(QCComposition, UnreadableDataAndFilesAreErrors) {
  fnd::Error error;
  EXPECT_FALSE(qc::QCComposition::compositionWithData(fnd::Data{'n', 'o', 'p', 'e'}, &error));
  EXPECT_NE(error.localizedDescription().find("not a property list"), std::string::npos);
  // The error object is reused, but the path searched for below can only come from this call.
  EXPECT_FALSE(qc::QCComposition::compositionWithFile("/nonexistent/x.qtz", &error));
  EXPECT_NE(error.localizedDescription().find("/nonexistent/x.qtz"), std::string::npos);
  // Binary property lists read the same as XML.
  auto xml = fnd::readFile(fixture("echo.plist"));
  ASSERT_TRUE(xml);
  auto plist = fnd::PropertyListSerialization::propertyListWithData(*xml);
  ASSERT_TRUE(plist);
  auto binary = fnd::PropertyListSerialization::dataWithPropertyList(*plist, fnd::PropertyListFormat::Binary);
  ASSERT_TRUE(binary);
  EXPECT_TRUE(qc::QCComposition::compositionWithData(*binary));
}

class QCRendererTest : public ::testing::TestWithParam<int> {
 protected:
  // The frame buffer needs a current context, so the scope comes before it. The buffer stays bound
  // for the whole test because renderAtTime draws into whatever is bound. A failed ASSERT here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    ctx_ = cgl::Context::create(GetParam());
    ASSERT_TRUE(ctx_);
    fnd::Error error;
    renderer_ = qc::QCRenderer::create(ctx_.get(), nullptr, "sRGB", echoComposition(), &error);
    ASSERT_TRUE(renderer_) << error.description();
    scope_ = std::make_unique<cgl::ContextScope>(ctx_.get());
    ASSERT_TRUE(fb_.createForCurrentContext(kW, kH)) << fb_.error();
    fb_.bind();
  }
  // Runs in reverse order: the frame buffer and renderer go while the context is still current,
  // then the scope ends. The context itself goes last, as a member.
  void TearDown() override {
    fb_.release();
    renderer_.reset();
    scope_.reset();
  }
  // Renders at the fixed time 1.25, which SeesTimeAndViewport relies on, then reads back the whole
  // buffer. Tests that need every pixel call this for the render alone and read the buffer again.
  std::array<float, 4> renderPixel(int x = 0, int y = 0) {
    EXPECT_TRUE(renderer_->renderAtTime(1.25)) << renderer_->lastError().description();
    std::vector<float> px = fb_.readRGBAFloat();
    // Four floats per pixel, row after row: pixel (3, 2) starts at (2 * 4 + 3) * 4 = 44, the last
    // four of 48 floats.
    const float* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // For 8 bits this is one quantisation step: 0.75 is stored as 191/255, about 0.749, which
  // passes.
  float tolerance() const { return GetParam() == 8 ? 1.0f / 255 : GetParam() == 16 ? 1e-3f : 1e-6f; }

  // Width and height differ so that swapping them shows up in a test.
  static constexpr int kW = 4, kH = 3;
  // Declared first so that it is destroyed last; the renderer and the scope were given its raw
  // pointer.
  cgl::Context ctx_;
  std::shared_ptr<qc::QCRenderer> renderer_;
  std::unique_ptr<cgl::ContextScope> scope_;
  cgl::Framebuffer fb_;
};

// Leaves "mode" at its default, where red is the number, green the flag, and blue and alpha the
// point's x and y.
TEST_P(QCRendererTest, EchoesNumberBooleanAndPoint) {
  ASSERT_TRUE(renderer_->setValue(0.75, "inputNumber"));
  ASSERT_TRUE(renderer_->setValue(true, "inputFlag"));
  ASSERT_TRUE(renderer_->setValue(fnd::dict({{"x", 0.125}, {"y", 0.625}}), "inputPoint"));
  auto p = renderPixel(kW - 1, kH - 1);
  EXPECT_NEAR(p[0], 0.75, tolerance());
  EXPECT_NEAR(p[1], 1.0, tolerance());
  EXPECT_NEAR(p[2], 0.125, tolerance());
  EXPECT_NEAR(p[3], 0.625, tolerance());
  EXPECT_EQ(renderer_->valueForInputKey("inputFlag"), fnd::Value(true));
  ASSERT_TRUE(renderer_->setValue(fnd::array({0.25, 0.5}), "inputPoint"));
  // A boolean input also takes a plain number, and a point takes either a dictionary or a
  // two-element array.
  ASSERT_TRUE(renderer_->setValue(0, "inputFlag"));
  p = renderPixel();
  EXPECT_NEAR(p[1], 0.0, tolerance());
  EXPECT_NEAR(p[2], 0.25, tolerance());
}

TEST_P(QCRendererTest, EchoesColoursInBothForms) {
  ASSERT_TRUE(renderer_->setValue(1, "mode"));
  ASSERT_TRUE(renderer_->setValue(fnd::array({0.1, 0.2, 0.3}), "inputColor"));
  auto p = renderPixel(1, 1);
  EXPECT_NEAR(p[0], 0.1, tolerance());
  EXPECT_NEAR(p[2], 0.3, tolerance());
  EXPECT_NEAR(p[3], 1.0, tolerance()) << "alpha defaults to 1";
  ASSERT_TRUE(renderer_->setValue(fnd::dict({{"red", 0.9}, {"green", 0.8}, {"blue", 0.7}, {"alpha", 0.4}}), "inputColor"));
  p = renderPixel();
  EXPECT_NEAR(p[0], 0.9, tolerance());
  EXPECT_NEAR(p[3], 0.4, tolerance());
}

TEST_P(QCRendererTest, EchoesPixelAndTextureImagesTexelForTexel) {
  std::vector<float> rgba(kW * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Red encodes the column and green the row, so each texel is unique and a flip or an offset
      // would fail the comparison.
      float* p = &rgba[(y * kW + x) * 4];
      p[0] = x / 4.0f;
      p[1] = y / 4.0f;
      p[2] = 0.5f;
      p[3] = 1.0f;
    }
  ASSERT_TRUE(renderer_->setValue(2, "mode"));
  ASSERT_TRUE(renderer_->setValue(qc::QCImage::withPixels(kW, kH, rgba), "inputImage"));
  renderPixel();
  std::vector<float> out = fb_.readRGBAFloat();
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], rgba[i], tolerance()) << i;

  // The same pixels from a rectangle texture in the renderer's context.
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, tex);
  // Rectangle textures have no mipmaps and default to linear minification, so the texture is
  // usable without setting parameters. The float format keeps the values unquantised.
  glTexImage2D(GL_TEXTURE_RECTANGLE_ARB, 0, GL_RGBA32F, kW, kH, 0, GL_RGBA, GL_FLOAT, rgba.data());
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
  ASSERT_TRUE(renderer_->setValue(qc::QCImage::withTexture(tex, GL_TEXTURE_RECTANGLE_ARB, kW, kH), "inputImage"));
  renderPixel();
  out = fb_.readRGBAFloat();
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], rgba[i], tolerance()) << i;
  // The renderer still has this texture as its input, so nothing may render until the null value
  // below replaces it.
  glDeleteTextures(1, &tex);

  ASSERT_TRUE(renderer_->setValue(fnd::Value(), "inputImage"));
  // With no image the shader writes -1 to red, which an 8-bit buffer clamps to 0.
  EXPECT_NEAR(renderPixel()[0], GetParam() == 8 ? 0.0 : -1.0, tolerance()) << "a cleared image is absent";
}

TEST_P(QCRendererTest, ReadsOutputsByKeyAfterRendering) {
  EXPECT_TRUE(renderer_->valueForOutputKey("outputInfo").isNull());
  ASSERT_TRUE(renderer_->setValue(fnd::dict({{"frame", 3}}), "inputInfo"));
  // The output image is this colour times inputNumber: 0.5, 0.25 and 1.0 doubled give 1.0, 0.5 and
  // 2.0. Its size follows the 4 x 3 frame buffer, not this 1 x 1 input.
  ASSERT_TRUE(renderer_->setValue(qc::QCImage::withPixels(1, 1, {0.5f, 0.25f, 1.0f, 1.0f}), "inputImage"));
  ASSERT_TRUE(renderer_->setValue(2.0, "inputNumber"));
  renderPixel();
  EXPECT_EQ(renderer_->valueForOutputKey("outputInfo")["frame"].integerValue(), 3);
  auto image = renderer_->valueForOutputKey("outputImage").objectAs<qc::QCImage>();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), kW);
  EXPECT_EQ(image->height(), kH);
  auto p = image->pixel(2, 1);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  EXPECT_FLOAT_EQ(p[1], 0.5f);
  EXPECT_FLOAT_EQ(p[2], 2.0f) << "image outputs are float whatever the frame buffer";
  EXPECT_TRUE(renderer_->valueForOutputKey("nothing").isNull());
}

TEST_P(QCRendererTest, SeesTimeAndViewport) {
  ASSERT_TRUE(renderer_->setValue(3, "mode"));
  // Only the size matters here: the width of 2 comes back in alpha, after the time and the
  // viewport's width and height.
  ASSERT_TRUE(renderer_->setValue(qc::QCImage::withPixels(2, 1, std::vector<float>(8, 0.f)), "inputImage"));
  auto p = renderPixel();
  if (GetParam() == 8) return;  // values above 1 saturate in 8-bit buffers
  EXPECT_NEAR(p[0], 1.25, tolerance());
  EXPECT_NEAR(p[1], kW, tolerance());
  EXPECT_NEAR(p[2], kH, tolerance());
  EXPECT_NEAR(p[3], 2, tolerance());
}

TEST_P(QCRendererTest, RefusesValuesOfTheWrongTypeAndUnknownKeys) {
  EXPECT_FALSE(renderer_->setValue("text", "inputNumber"));
  // Array lengths are checked by type: a colour needs more than one component, and a point does
  // not take three.
  EXPECT_FALSE(renderer_->setValue(fnd::array({1}), "inputColor"));
  EXPECT_FALSE(renderer_->setValue(fnd::array({1, 2, 3}), "inputPoint"));
  EXPECT_FALSE(renderer_->setValue(1.0, "inputImage"));
  EXPECT_FALSE(renderer_->setValue(1.0, "noSuchKey"));
  EXPECT_EQ(renderer_->valueForInputKey("inputNumber").doubleValue(), 0.5) << "the default stays";
  EXPECT_TRUE(renderer_->valueForInputKey("noSuchKey").isNull());
}

// Suffixes such as 8bit name the instances; googletest requires them to be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(BitsPerChannel, QCRendererTest, ::testing::Values(8, 16, 32),
                         [](const auto& info) { return std::to_string(info.param) + "bit"; });

TEST(QCRendererErrors, CompileFailureNamesTheProgramAndTheLog) {
  cgl::Context ctx = cgl::Context::create(8);
  // Loading succeeds because the GLSL is not compiled until a renderer is created.
  auto c = qc::QCComposition::compositionWithPropertyList(
      fnd::dict({{"name", "Broken"}, {"fragment", "void main() { gl_FragColor = undefinedThing; }"}}));
  ASSERT_TRUE(c);
  fnd::Error error;
  EXPECT_FALSE(qc::QCRenderer::create(ctx.get(), nullptr, "sRGB", c, &error));
  EXPECT_EQ(error.code(), qc::QCErrorCompileFailed);
  EXPECT_NE(error.localizedDescription().find("'Broken'"), std::string::npos);
  EXPECT_NE(error.localizedDescription().find("undefinedThing"), std::string::npos) << error.localizedDescription();
  // The same broken composition now reports the missing context, so that check takes precedence
  // over the compile failure.
  EXPECT_FALSE(qc::QCRenderer::create(nullptr, nullptr, "sRGB", c, &error));
  EXPECT_EQ(error.code(), qc::QCErrorNoContext);
}

// Creating a renderer needs no frame buffer; only rendering does, and that failure is reported
// through lastError.
TEST(QCRendererErrors, RenderWithoutFrameBufferFails) {
  cgl::Context ctx = cgl::Context::create(8);
  auto renderer = qc::QCRenderer::create(ctx.get(), nullptr, "sRGB", echoComposition());
  ASSERT_TRUE(renderer);
  EXPECT_FALSE(renderer->renderAtTime(0));
  EXPECT_EQ(renderer->lastError().code(), qc::QCErrorRenderFailed);
}

}  // namespace

// The example effect with a LUT parameter in the reference host: the parameter is added as a
// custom parameter with its empty value, takes a value naming a LUT, and the effect renders.
#include "colorlut/LUTReader.h"
#include "colorlutparam/ColorLutParameter.h"
#include "engine_fixture.h"

#include <fstream>

namespace enginetest {
namespace {

TEST_F(EngineTest, ExampleLUTEffectCarriesALUTParameter) {
  const std::string target = userEffects();
  fnd::FileManager::defaultManager().createDirectoryAtPath(target, true);
  ASSERT_TRUE(fnd::FileManager::defaultManager().copyItemAtPath(std::string(DORVIX_EXAMPLE_EFFECTS) + "/DorvixLUT.bundle",
                                                                target + "/DorvixLUT.bundle"));
  loadHost();
  auto instance = make("4F1C2A10-0000-4000-8000-00000000A004");
  ASSERT_TRUE(instance);
  const auto* p = instance->parameter(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, fxhost::ParameterKind::Custom);
  EXPECT_EQ(p->flags & 96u, 96u);
  EXPECT_EQ(instance->customValueAt(1, 0)["data"], fnd::Value(fnd::Dictionary{}));

  // A project value carrying a LUT the library lacks renders without errors.
  std::ofstream(root + "/Flat.cube") << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  auto lut = ComQuenlarLUTReader::importColorLutWithURL(root + "/Flat.cube");
  ASSERT_TRUE(lut);
  fnd::Dictionary value = ComQuenlarFxColorLutParamController::valueByApplying({}, *lut);
  ASSERT_TRUE(instance->userSetCustomValue(1, fnd::dict({{"version", 1}, {"data", value}}), 0));
  fnd::Error error;
  ASSERT_TRUE(instance->render(0, {}, &error)) << error.description();
  auto errors = plugInFunction<int (*)(FxPlugIn*, char*, int)>("DorvixEffectErrors");
  ASSERT_TRUE(errors);
  char buf[512];
  EXPECT_EQ(errors(instance->plugIn(), buf, sizeof buf), 0) << buf;
  EXPECT_TRUE(instance->customViewForParameter(1));
}

}  // namespace
}  // namespace enginetest

// The renderer's owner across threads (also run under ThreadSanitizer).
#include "fixture.h"

#include "aehost/ComQuenlarAESettingsController.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace aetest {
namespace {

// A settings change releases the instance's renderer; a render that holds it keeps it until the
// frame ends, so the release never frees a renderer in use.
TEST(Renderer, SettingsChangeNeverFreesARendererInUse) {
  const fs::path home = makeTempFolder("aehost-home");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  PluginBundle bundle(fnd::dict({{"Name", "S"}}));
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();
  auto* dict = globalDictionary(*host);
  auto instance = dict->get("EffectInstances").at(0).objectAs<ComQuenlarAEEffect>();
  ASSERT_TRUE(instance);
  std::atomic<bool> freed{false};
  static int token;
  instance->setRenderer(std::shared_ptr<ComQuenlarAERenderer>(reinterpret_cast<ComQuenlarAERenderer*>(&token),
                                                                 [&](ComQuenlarAERenderer*) { freed = true; }));
  std::atomic<bool> holding{false}, release{false};
  std::thread render([&] {
    auto r = instance->renderer();  // what a render keeps for its frame
    holding = true;
    while (!release) std::this_thread::yield();
    EXPECT_FALSE(freed);
  });
  while (!holding) std::this_thread::yield();
  ComQuenlarAESettingsController::forceDownresPreviewsCheck(false);
  EXPECT_EQ(instance->renderer(), nullptr);
  EXPECT_FALSE(freed);
  release = true;
  render.join();
  EXPECT_TRUE(freed);
  instance.reset();
  host->sequenceSetdown();
  host->globalSetdown();
  fs::remove_all(home);
}

}  // namespace
}  // namespace aetest

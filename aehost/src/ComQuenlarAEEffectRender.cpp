// Frame setup and render of an instance. The composition renderer and the render path come with
// the offscreen renderer; until then a render is refused rather than leaving the output unwritten.
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/Log.h"

PF_Err ComQuenlarAEEffect::frameSetupWithInfo(ComQuenlarAEAEInfo& info) { return PF_Err_NONE; }

PF_Err ComQuenlarAEEffect::renderFrameWithInfo(ComQuenlarAEAEInfo& info) {
  auto holding = renderer();  // kept for the whole frame
  AELOG("The composition renderer is not available in this build");
  return PF_Err_GENERIC;
}

// Frame setup and render of an instance: render size and depth, one offscreen renderer kept across
// frames, the composition's inputs, motion-blur samples and the write into the host's output frame.
#include "aehost/ComQuenlarAEAudioIn.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"

#include <cmath>
#include <exception>
#include "foundation/files.h"

namespace {

// A missing key, a value that is not a string and a null dictionary all give an empty string,
// which the callers treat as "input not connected".
std::string configString(ComQuenlarAEGlobalDictionary* dict, const char* key) {
  if (!dict) return {};
  const fnd::Value v = dict->get(key);
  return v.isString() ? *v.string() : std::string();
}

// A zero denominator counts as 1:1 instead of dividing by zero.
double ratio(const PF_RationalScale& r) { return r.den ? double(r.num) / double(r.den) : 1.0; }

}  // namespace

// Enlarges the output around the layer when there is an oversize control; otherwise the host's own
// frame size stands.
PF_Err ComQuenlarAEEffect::frameSetupWithInfo(ComQuenlarAEAEInfo& info) {
  if (!oversizeControl_) return PF_Err_NONE;
  PF_InData* in = info.in_data();
  PF_ParamDef* layer = info.paramAtIndex(0);
  PF_OutData* out = info.out_data();
  if (!in || !out || !layer) return PF_Err_NONE;
  const double w = layer->u.ld.width, h = layer->u.ld.height;
  // The control gives a percentage of the layer size, and half of it goes on each side. A value of
  // 50 gives x = 0.25, so a 1920 x 1080 layer gets dx = 480 and dy = 270, an output of 2880 x 1620
  // and its origin at (480, 270).
  const double x = oversizeControl_->getNumericValueWithInfo(info) * 0.01 * 0.5;
  const A_long dx = A_long(std::trunc(w * x)), dy = A_long(std::trunc(h * x));
  out->width = A_long(w) + 2 * dx;
  out->height = A_long(h) + 2 * dy;
  out->origin.h = dx;
  out->origin.v = dy;
  return PF_Err_NONE;
}

// Sends the composition a dictionary describing the current frame. It fetches the renderer itself,
// so renderFrameWithInfo calls it only after setRenderer.
PF_Err ComQuenlarAEEffect::setInfoInputWithInfo(ComQuenlarAEAEInfo& info, bool fullSize) {
  const std::string key = configString(dict_, "InfoInput");
  PF_InData* in = info.in_data();
  if (key.empty() || !in) return PF_Err_NONE;
  auto r = renderer();
  if (!r) return PF_Err_NONE;
  const double step = in->local_time_step ? in->local_time_step : 1, scale = in->time_scale ? in->time_scale : 1;
  const double par = ratio(in->pixel_aspect_ratio);
  const double sx = fullSize ? 1.0 : ratio(in->downsample_x), sy = fullSize ? 1.0 : ratio(in->downsample_y);
  // With a width of 1440, a height of 1080, downsampling of 1/2 both ways and a pixel aspect of 2,
  // this gives 720 x 540, and the square-pixel step then gives 1440 x 540. That stretch is why
  // _aspectRatio is reported as 1 in that case.
  double width = std::trunc(in->width * sx), height = std::trunc(in->height * sy);
  // Only the width is stretched by the pixel aspect ratio: the height scaled too gave a wrong frame shape.
  if (requiresSquarePixels_) width = std::trunc(width * par);
  // Can be fractional between two frames. Time 5 with a step of 2 gives 2.5, so _currFrame is 2
  // and _currField 2 outside Premiere; time 4 gives 2.0 and field 1.
  const double frames = double(in->current_time) / step;
  const bool ae = !ComQuenlarAEAEInfo::isPremiere();
  fnd::Dictionary d{
      {"_currFrame", long(std::floor(frames))},
      {"_frameCount", long(in->total_time / A_long(step))},
      {"_currTime", in->current_time / scale},
      {"_duration", in->total_time / scale},
      {"_timeStep", step / scale},
      {"_absTime", in->current_time / scale},
      {"_width", width},
      {"_height", height},
      {"_aspectRatio", requiresSquarePixels_ ? 1.0 : par},
      {"_verticalStretch", sx / sy},
      {"_scaleX", sx},
      {"_scaleY", sy},
      {"_quality", long(in->quality)},
      {"_currField", ae ? (frames == std::floor(frames) ? 1L : 2L) : long(in->field)},
      {"_hostID", ae ? 1L : 6L},
  };
  const std::string assets = info.assetsFolderInDomain(fnd::NSLocalDomainMask);
  if (!assets.empty()) {
    d["_assets"] = assets;
    r->setInputValue(assets, "assets");
  }
  r->setInputValue(d, key);
  return PF_Err_NONE;
}

// Logs the composition inputs that went unused, and only with debug output on. It runs after the
// frame because use is known only then.
void ComQuenlarAEEffect::writeInvalidInputsInfoWithInfo(ComQuenlarAEAEInfo&) {
  auto r = renderer();
  const std::string name = configString(dict_, "Name");
  if (!r || name.empty() || !ComQuenlarAESettingsController::writeDebugInfo()) return;
  std::vector<std::string> keys = r->inputKeys();
  const std::vector<std::string> used = r->usedInputKeys();
  std::string text;
  for (const auto& k : keys)
    if (std::find(used.begin(), used.end(), k) == used.end()) text = text + " '" + k + "'";
  if (!text.empty()) AELOGF("Unused inputs in effect '%s':%s", name.c_str(), text.c_str());
}

// Renders one frame: find or rebuild the renderer, feed it audio, frame information, image and
// control values, then render the time samples and write them to the output.
PF_Err ComQuenlarAEEffect::renderFrameWithInfo(ComQuenlarAEAEInfo& info) {
  PF_LayerDef* output = info.output();
  PF_InData* in = info.in_data();
  if (!output) {
    AELOG("output_worldP = nil");
    return PF_Err_GENERIC;
  }
  if (!(output->world_flags & PF_WorldFlag_WRITEABLE)) {
    AELOG("output not writable");
    return PF_Err_GENERIC;
  }
  if (!in) return PF_Err_GENERIC;
  const bool fullSize = alwaysFullRenderSize_ && !ComQuenlarAESettingsController::forceDownresPreviews();
  auto r = renderer();  // this frame's renderer, whatever a settings change does meanwhile
  const long period = rendererReinitPeriod();
  // The count is 0 at a rebuild and rises by one per frame. With a period of 100 a renderer serves
  // 101 frames, and the next one finds 101 > 100 and starts afresh.
  if (r && periodicReinitQC_ && period > 0 && renderCount_ > period) r = nullptr;
  const long W = output->width, H = output->height;
  const double par = ratio(in->pixel_aspect_ratio);
  const double f = requiresSquarePixels_ ? par : 1.0;
  const long depth = (output->world_flags & PF_WorldFlag_DEEP) ? 16 : 8;
  // At full size the render follows the host's undownsampled frame; otherwise it follows the
  // output. An output 960 wide with a pixel aspect of 2 and square pixels required renders 1920
  // wide.
  const long rw = fullSize ? long(std::floor(in->width * f)) : long(std::floor(f * double(W)));
  const long rh = fullSize ? long(in->height) : H;
  // The null test comes first because the others read from the renderer. Any difference in size or
  // depth needs a new one, as both are fixed when it is created.
  if (!r || compHasChanged_ || r->renderWidth() != rw || r->renderHeight() != rh || r->bitDepth() != depth) {
    setRenderer(nullptr);
    r = ComQuenlarAERenderer::initWithComposition(currentComp_, fnd::Size{double(rw), double(rh)},
                                                  fnd::Size{double(W), double(H)}, depth);
    renderCount_ = 0;
    setRenderer(r);
    if (!r) {
      // Nothing can be rendered: report it rather than hand the host an untouched frame as a result.
      AELOG("Couldn't create the composition renderer");
      return PF_Err_GENERIC;
    }
  }
  // Set for every frame, since a reused renderer may face a new output size: at full size the
  // render size stays the same while the output is downsampled.
  r->setBufferSize(fnd::Size{double(W), double(H)});
  ++renderCount_;

  const std::string audioKey = configString(dict_, "AudioInput");
  if (wantsAudio_ && !audioKey.empty() && audioKey != "-") {
    if (!audioIn_) audioIn_ = ComQuenlarAEAudioIn::initWithParamID(0);
    if (audioIn_) {
      auto audio = audioIn_->processData(in);
      // Without audio an empty value is sent, so that the previous frame's sound does not stay on
      // the input.
      r->setInputValue(audio ? fnd::Value(*audio) : fnd::Value(), audioKey);
    }
  }
  // Scale from output pixels to render pixels. At full size, 1920 rendered for an output of 960
  // gives 2.
  const double sx = fullSize ? double(rw) / double(W) : f, sy = fullSize ? double(rh) / double(H) : 1.0;
  setInfoInputWithInfo(info, fullSize);

  ComQuenlarAERenderContext context;
  context.bitDepth = depth;
  context.renderer = r;
  context.horizontalScale = requiresSquarePixels_ ? par : 1.0;
  context.frameAspect = requiresSquarePixels_ ? 1.0 : par;
  context.imageWidth = double(W);
  context.imageHeight = double(H);
  const std::string imageKey = configString(dict_, "ImageInput");
  PF_ParamDef* layer = info.paramAtIndex(0);
  if (!imageKey.empty() && imageKey != "-" && layer) {
    const PF_LayerDef* frame = &layer->u.ld;
    // Read from the input's own flags, since its depth need not match the output's.
    const long inDepth = (frame->world_flags & PF_WorldFlag_DEEP) ? 16 : 8;
    // The layer's pixels from its origin in the input frame on.
    const fnd::Rect bounds{{double(in->pre_effect_source_origin_x), double(in->pre_effect_source_origin_y)},
                           {double(frame->width - in->pre_effect_source_origin_x),
                            double(frame->height - in->pre_effect_source_origin_y)}};
    CIImageRef image = ComQuenlarAEUtils::createCIImage(frame, int(inDepth), bounds, fnd::Size{sx, sy});
    // The output size set above stays in the context when no image could be made.
    if (image) {
      context.imageWidth = image->extent().size.width;
      context.imageHeight = image->extent().size.height;
    }
    r->setInputValue(image ? fnd::Value(std::static_pointer_cast<fnd::Object>(ComQuenlarAEUtils::compositionImage(image))) : fnd::Value(),
                     imageKey);
  }
  // Runs after the image is set because the controls read its size from the context. Each control
  // finishes both steps before the next one starts.
  for (const auto& c : controls_) {
    c->preRender(context, info);
    c->render(context, info);
  }

  long n = 1;
  double delay = 0, phase = 0;
  const double scale = in->time_scale ? double(in->time_scale) : 1.0;
  if (animates_) {
    info.shutterFrames(&n, &delay);
    // The phase is a share of the frame, turned into seconds here. A phase of -0.25 with a time
    // step of 1 and a scale of 25 gives -0.01, so time 50 starts sampling at 1.99.
    phase = PF_Double_From_Fixed(in->shutter_phase) * double(in->time_step) / scale;
  }
  if (n < 1) n = 1;  // a count below 1 must still render the frame
  const double t0 = phase + double(in->current_time) / scale;
  PF_Err result = PF_Err_NONE;
  try {
    if (!r->beginRenderingWithShutterFrames(n)) {
      result = PF_Err_GENERIC;
    } else {
      for (long i = 0; i < n; ++i) {
        // Samples are evenly spaced: four of them from 1.99 with a delay of 0.01 fall at 1.99,
        // 2.00, 2.01 and 2.02.
        const bool ok = r->doRenderAtTime(t0 + double(i) * delay);
        // Tested before the sample's own result, so a cancelled frame is reported as cancelled
        // even if the sample failed.
        if (info.userHasCanceled()) {
          result = PF_Interrupt_CANCEL;
          break;
        }
        if (!ok) {
          result = PF_Err_GENERIC;  // a failed sample is a failed frame, not a success
          break;
        }
      }
      // Once rendering has begun it is also ended, after a cancel or a failed sample too. A
      // failure here does not replace an earlier result.
      if (!r->endRenderingWithOutput(output, fnd::Rect{{double(in->pre_effect_source_origin_x),
                                                        double(in->pre_effect_source_origin_y)},
                                                       {double(W), double(H)}}) &&
          result == PF_Err_NONE)
        result = PF_Err_GENERIC;
    }
  } catch (const std::exception& e) {
    AELOGF("renderAtTime: Caught %s: %s", "std::exception", e.what());
    result = PF_Err_GENERIC;
  } catch (...) {
    // Exceptions stop here and become an error code, because the host calling in expects a PF_Err.
    AELOG("renderAtTime");
    result = PF_Err_GENERIC;
  }
  renderTime_ = double(in->current_time);
  writeInvalidInputsInfoWithInfo(info);
  // Not reached when the renderer could not be created, so the flag stays set and the next frame
  // tries again.
  compHasChanged_ = false;
  return result;
}

// A plug-in bundle built only for the host's tests: a filter with parameters and on-screen controls,
// a generator and a transition, all drawn with small GLSL programs whose output the tests check.
#include "fxplug/FxPlugIn.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Holds the outcome of the latest render only. It is atomic because a render may run on another
// thread than the test that reads it.
std::atomic<int> gWriteDuringRender{-1};  // -1 not tried, 0 refused, 1 accepted
// Counts calls over all filter instances in the process and is not reset here, so compare
// differences rather than totals.
std::atomic<int> gParameterChanged{0};

// These numbers are also what the command line takes: "--param 1=0.5" sets Amount and "--param
// 2=1,0,0" sets Tint.
enum : FxParameterID {
  kAmount = 1, kTint = 2, kInvert = 3, kCenter = 4, kState = 5, kMode = 6, kGroup = 7, kLabel = 8, kPanel = 9
};

// True for hosts above version 3.0, which pass times as CMTime: 3.1 gives 31 and passes, 3.0 gives
// 30 and does not. A host without the capabilities API counts as frame-based.
bool rational(PROAPIAccessing* api) {
  auto* caps = api->apiFor<FxHostCapabilities>();
  return caps && caps->majorVersion() * 10 + caps->minorVersion() > 30;
}

// The frame number of an FxTime, asking the host for the frame duration in rational hosts.
double frameOf(PROAPIAccessing* api, FxTime t) {
  if (!rational(api)) return t.frame;
  auto* timing = api->apiFor<FxTimingAPI_v3>();
  if (!timing || !t.time) return 0;
  CMTime fd{};
  // The FxTime wraps a pointer to fd, so the host's answer lands in fd and is read from there.
  FxTime out = FxTimeWithCMTime(&fd);
  timing->frameDuration(&out);
  const double d = CMTimeGetSeconds(fd);
  // A time of 2/5 s with frames of 1/25 s gives 0.4 / 0.04 = frame 10. If the host leaves fd
  // unset, its seconds are NaN, the comparison is false and the result is 0.
  return d > 0 ? CMTimeGetSeconds(*t.time) / d : 0;
}

// Needs a current GL context. Returns 0 on failure; otherwise the caller owns the program. The
// vertex stage maps clip space -1..1 to uv 0..1, which the fragment shaders rely on.
GLuint compileProgram(const char* fragment) {
  const char* vertex =
      "#version 120\nvarying vec2 uv;\nvoid main(){ uv = gl_Vertex.xy*0.5+0.5; gl_Position = gl_Vertex; }\n";
  GLuint vs = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(vs, 1, &vertex, nullptr);
  glCompileShader(vs);
  GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(fs, 1, &fragment, nullptr);
  glCompileShader(fs);
  GLint ok = 0;
  glGetShaderiv(fs, GL_COMPILE_STATUS, &ok);
  GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  glLinkProgram(p);
  // Attached shaders are only flagged for deletion here; GL frees them together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  // A shader that failed to compile makes the link fail as well, so the link status alone decides.
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    glDeleteProgram(p);
    return 0;
  }
  return p;
}

// Covers the whole of clip space, so uv runs from 0 to 1 across the viewport. The program and its
// uniforms must be set before the call.
void drawQuad() {
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
}

// Rectangle textures are addressed in texels, not 0..1, which is why the shaders multiply uv by
// size. An image that is not an FxTexture binds texture 0. The chosen unit stays active
// afterwards.
void bindRect(int unit, const FxImage* image) {
  auto* tex = dynamic_cast<const FxTexture*>(image);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_RECTANGLE_ARB, tex ? tex->textureId() : 0);
}

// A filter that also draws a draggable handle and supplies a custom parameter view. Values are not
// cached: each render and each drawing of the handle asks the host for them through api_. Only the
// GL program and the drag state live between calls.
class TintFilter : public FxFilter, public FxOnScreenControl, public FxCustomParameterViewHost {
 public:
  explicit TintFilter(PROAPIAccessing* api) : api_(api) {}

  bool addParameters() override {
    auto* c = api_->apiFor<FxParameterCreationAPI>();
    if (!c) return false;
    // The chain stops at the first refusal and reports failure. Order matters: what lies between
    // the start and end of the subgroup, Invert and Mode, belongs to "Options".
    return c->addFloatSliderWithName("Amount", kAmount, 1.0, 0.0, 1.0, 0.0, 1.0, 0.01, 0) &&
           c->addColorParameterWithName("Tint", kTint, 1.0, 1.0, 1.0, 0) &&
           c->startParameterSubGroup("Options", kGroup, 0) &&
           c->addToggleButtonWithName("Invert", kInvert, false, 0) &&
           c->addPopupMenuWithName("Mode", kMode, {"Multiply", "Replace"}, 0, 0) &&
           c->endParameterSubGroup() &&
           c->addPointParameterWithName("Center", kCenter, 0.5, 0.5, 0) &&
           c->addStringParameterWithName("Label", kLabel, "none", kFxParameterFlag_NOT_ANIMATABLE) &&
           c->addCustomParameterWithName("State", kState, fnd::dict({{"count", 0}}), kFxParameterFlag_HIDDEN) &&
           c->addCustomParameterWithName("Panel", kPanel, fnd::Value(), kFxParameterFlag_CUSTOM_UI);
  }

  std::shared_ptr<fnd::Object> createViewForParm(FxParameterID id) override {
    // Only Panel carries the custom UI flag, so the other ids get no view.
    return id == kPanel ? std::make_shared<fnd::Object>() : nullptr;
  }

  bool parameterChanged(FxParameterID id) override {
    ++gParameterChanged;
    // This also ends any callback caused by the write to State below, so counting cannot recurse.
    if (id != kAmount) return true;
    // Writes are allowed here: count the changes of Amount in the hidden state.
    auto* get = api_->apiFor<FxParameterRetrievalAPI>();
    auto* set = api_->apiFor<FxParameterSettingAPI>();
    fnd::Value state;
    if (!get || !set || !get->getCustomParameterValue(&state, kState)) return false;
    // Works on a copy of the stored dictionary, or an empty one if the value is not a dictionary,
    // then writes the whole value back.
    fnd::Dictionary d = state.dictionary() ? *state.dictionary() : fnd::Dictionary();
    d["count"] = d["count"].integerValue() + 1;
    return set->setCustomParameterValue(d, kState);
  }

  bool renderOutput(FxImage* output, FxImage* input, const FxRenderInfo& info) override {
    const double frame = frameOf(api_, info.time);
    auto* get = api_->apiFor<FxParameterRetrievalAPI>();
    if (!get) return false;
    double amount = 0, r = 0, g = 0, b = 0;
    bool invert = false;
    int mode = 0;
    get->getFloatValue(&amount, kAmount, frame);
    get->getRGBValue(&r, &g, &b, kTint, frame);
    get->getBoolValue(&invert, kInvert, frame);
    get->getIntValue(&mode, kMode, frame);
    // Tries a write in the middle of a render and records whether the host took it. The values for
    // this frame were read above, so an accepted write does not alter the current picture.
    if (auto* set = api_->apiFor<FxParameterSettingAPI>()) gWriteDuringRender = set->setFloatValue(0.5, kAmount, frame) ? 1 : 0;
    // Compiled on first use and kept until frameCleanup sets the handle back to 0.
    if (!program_) {
      // Mode 0 multiplies: 0.8 with a white tint and amount 0.5 gives 0.4. Mode 1, "Replace" in
      // the popup, writes the tint itself and ignores amount. Invert subtracts from alpha rather
      // than from 1 because the colours are premultiplied: at alpha 0.5, 0.2 becomes 0.3.
      program_ = compileProgram(
          "#version 120\n#extension GL_ARB_texture_rectangle : enable\n"
          "uniform sampler2DRect src; uniform vec2 size; uniform vec3 tint; uniform float amount;"
          "uniform bool invert; uniform int mode; varying vec2 uv;\n"
          "void main(){ vec4 c = texture2DRect(src, uv*size); vec3 t = mode == 1 ? tint : c.rgb*tint*amount;"
          " gl_FragColor = vec4(invert ? c.a - t : t, c.a); }\n");
      if (!program_) return false;
    }
    glUseProgram(program_);
    bindRect(0, input);
    glUniform1i(glGetUniformLocation(program_, "src"), 0);
    glUniform2f(glGetUniformLocation(program_, "size"), float(input->width()), float(input->height()));
    glUniform3f(glGetUniformLocation(program_, "tint"), float(r), float(g), float(b));
    glUniform1f(glGetUniformLocation(program_, "amount"), float(amount));
    glUniform1i(glGetUniformLocation(program_, "invert"), invert ? 1 : 0);
    glUniform1i(glGetUniformLocation(program_, "mode"), mode);
    drawQuad();
    glUseProgram(0);
    glBindTexture(GL_TEXTURE_RECTANGLE_ARB, 0);
    // An error flag left by earlier GL calls in this context also makes the render report failure.
    return glGetError() == GL_NO_ERROR;
  }

  bool frameCleanup() override {
    // Programs belong to the render thread's context, which goes with the render.
    program_ = 0;
    return true;
  }

  // On-screen control: a handle square at Center (object space), part 1.
  std::int32_t drawingCoordinates() override { return kFxDrawingCoordinates_OBJECT; }
  void drawOSC(std::int32_t, std::int32_t, std::int32_t activePart, FxTime time) override {
    double x = 0.5, y = 0.5;
    // Falls back to the middle of the image when the host offers no retrieval API.
    if (auto* get = api_->apiFor<FxParameterRetrievalAPI>()) get->getXValue(&x, &y, kCenter, frameOf(api_, time));
    // In GL selection mode this name marks the handle's hits as part 1, the number mouseDown tests
    // for. Outside selection mode the call has no effect.
    glLoadName(1);
    // Yellow while the handle is the active part, green otherwise.
    glColor4f(activePart == 1 ? 1.0f : 0.0f, 1.0f, 0.0f, 1.0f);
    // Half the side, in object space: a centre of 0.5 spans 0.45 to 0.55.
    const double s = 0.05;
    glBegin(GL_POLYGON);
    glVertex2d(x - s, y - s);
    glVertex2d(x + s, y - s);
    glVertex2d(x + s, y + s);
    glVertex2d(x - s, y + s);
    glEnd();
    glLoadName(0);
  }
  // Only a press on the handle starts a drag. The action opened here is closed in mouseUp, so the
  // moves between them form one user action.
  void mouseDown(double x, double y, std::int32_t part, std::uint32_t, bool* force, FxTime) override {
    dragging_ = part == 1;
    if (dragging_) {
      if (auto* a = api_->apiFor<FxCustomParameterActionAPI>()) a->startAction(this);
    }
    *force = dragging_;
  }
  void mouseDragged(double x, double y, std::int32_t part, std::uint32_t, bool* force, FxTime time) override {
    if (!dragging_) return;
    // The pointer arrives in the object space chosen by drawingCoordinates, so it can be stored as
    // Center without conversion.
    if (auto* set = api_->apiFor<FxParameterSettingAPI>()) set->setXValue(x, y, kCenter, frameOf(api_, time));
    *force = true;
  }
  void mouseUp(double x, double y, std::int32_t part, std::uint32_t m, bool* force, FxTime time) override {
    if (!dragging_) return;
    // Stores the final position before the action ends. dragging_ must still be true here, or
    // mouseDragged would return at once.
    mouseDragged(x, y, part, m, force, time);
    if (auto* a = api_->apiFor<FxCustomParameterActionAPI>()) a->endAction(this);
    dragging_ = false;
  }
  bool keyDown(double, double, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override {
    // Returning false tells the host that the key was not handled.
    if (key != 'r') return false;
    if (auto* set = api_->apiFor<FxParameterSettingAPI>()) set->setXValue(0.5, 0.5, kCenter, frameOf(api_, time));
    *force = true;
    return true;
  }

 private:
  // Borrowed from the host, not owned, so it must stay valid as long as the filter.
  PROAPIAccessing* api_;
  // 0 means that no program has been compiled for the current context.
  GLuint program_ = 0;
  bool dragging_ = false;
};

// Red = x / width, green = y / height, blue = timeline frame / 100.
class RampGenerator : public FxGenerator {
 public:
  explicit RampGenerator(PROAPIAccessing* api) : api_(api) {}
  bool addParameters() override { return true; }
  // Blue follows the frame number, so one frame's picture cannot stand in for another's.
  bool variesOverTime() override { return true; }
  // Asks for a fixed 8 by 4 output and ignores the size offered.
  bool frameSetup(const FxRenderInfo&, std::uint32_t, std::uint32_t, std::uint32_t* w, std::uint32_t* h) override {
    *w = 8;
    *h = 4;
    return true;
  }
  bool renderOutput(FxImage* output, const FxRenderInfo& info) override {
    // Fragments sit at pixel centres, so floor removes the half: column 3 of 8 has uv 3.5 / 8,
    // giving floor(3.5) / 8 = 0.375. Frame 50 gives blue 0.5. The program is built and deleted
    // within each render.
    GLuint p = compileProgram(
        "#version 120\nuniform vec2 size; uniform float t; varying vec2 uv;\n"
        "void main(){ gl_FragColor = vec4(floor(uv*size)/size, t, 1.0); }\n");
    if (!p) return false;
    glUseProgram(p);
    glUniform2f(glGetUniformLocation(p, "size"), float(output->width()), float(output->height()));
    glUniform1f(glGetUniformLocation(p, "t"), float(frameOf(api_, info.time) / 100.0));
    drawQuad();
    glUseProgram(0);
    glDeleteProgram(p);
    return true;
  }

 private:
  PROAPIAccessing* api_;
};

// Blends linearly from a to b: progress 0 shows a, 1 shows b, and 0.25 takes three quarters of a.
class MixTransition : public FxTransition {
 public:
  explicit MixTransition(PROAPIAccessing*) {}
  bool addParameters() override { return true; }
  bool renderOutput(FxImage*, FxImage* a, FxImage* b, double progress, const FxRenderInfo&) override {
    GLuint p = compileProgram(
        "#version 120\n#extension GL_ARB_texture_rectangle : enable\n"
        "uniform sampler2DRect a; uniform sampler2DRect b; uniform vec2 size; uniform float k; varying vec2 uv;\n"
        "void main(){ gl_FragColor = mix(texture2DRect(a, uv*size), texture2DRect(b, uv*size), k); }\n");
    if (!p) return false;
    glUseProgram(p);
    bindRect(0, a);
    // The unit numbers must match the sampler uniforms set below. This call leaves unit 1 active,
    // hence the reset to unit 0 after drawing.
    bindRect(1, b);
    glUniform1i(glGetUniformLocation(p, "a"), 0);
    glUniform1i(glGetUniformLocation(p, "b"), 1);
    // Both inputs are sampled with a's size, so b is expected to have the same dimensions.
    glUniform2f(glGetUniformLocation(p, "size"), float(a->width()), float(a->height()));
    glUniform1f(glGetUniformLocation(p, "k"), float(progress));
    drawQuad();
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
    glDeleteProgram(p);
    return true;
  }
};

}  // namespace

// Exported under an unmangled name so that the host can look it up. Returning false refuses the
// host; the effects offered otherwise depend on the version it reports.
extern "C" __attribute__((visibility("default"))) bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) {
  auto* caps = registrar->hostAPI()->apiFor<FxHostCapabilities>();
  if (!caps) return false;
  // Hosts this plug-in does not run in.
  if (caps->hostBundleIdentifier() == "com.example.refusing") return false;
  bool ok = registrar->registerEffect({"7D2A0001-0000-4000-8000-000000000001", "Tint", "Dorvix Tests", FxEffectKind::Filter, {}},
                                      [](PROAPIAccessing* api) { return std::make_unique<TintFilter>(api); });
  // The generator needs rational times.
  if (caps->majorVersion() * 10 + caps->minorVersion() > 30)
    ok = registrar->registerEffect({"7D2A0001-0000-4000-8000-000000000002", "Ramp", "Dorvix Tests",
                                    FxEffectKind::Generator, {}},
                                   [](PROAPIAccessing* api) { return std::make_unique<RampGenerator>(api); }) && ok;
  // "&& ok" comes after the call, so this registration runs even if an earlier one failed, while
  // the failure is still reported.
  ok = registrar->registerEffect({"7D2A0001-0000-4000-8000-000000000003", "Mix", "Dorvix Tests", FxEffectKind::Transition, {}},
                                 [](PROAPIAccessing* api) { return std::make_unique<MixTransition>(api); }) && ok;
  // A second registration of a uuid must be refused.
  registrar->registerEffect({"7D2A0001-0000-4000-8000-000000000001", "Duplicate", "Dorvix Tests", FxEffectKind::Filter, {}},
                            [](PROAPIAccessing* api) { return std::make_unique<TintFilter>(api); });
  // The duplicate's result is left out, as its refusal is the expected outcome.
  return ok;
}

// Diagnostics for the tests.
extern "C" __attribute__((visibility("default"))) int TestEffectsWriteDuringRender() { return gWriteDuringRender.load(); }
extern "C" __attribute__((visibility("default"))) int TestEffectsParameterChangedCalls() { return gParameterChanged.load(); }

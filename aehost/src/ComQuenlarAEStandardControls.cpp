/*
 * Turns parameter dictionaries into native host parameters and feeds their values to the
 * renderer's inputs. registerStandardControls maps type numbers to makers, which build one or two
 * controls from a dictionary. StandardControl::setupWithInfo registers a control with the host and
 * records its index; later preRender or render reads the parameter back at the current time,
 * converts it and hands it to setInput. Registration has to come first, because those reads use
 * the recorded index. When a parameter can't be read, rendering falls back to a default and a
 * numeric query returns NaN.
 */
#include "aehost/ComQuenlarAEStandardControls.h"

#include "aehost/ComQuenlarAEAudioIn.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "foundation/files.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace aehost {

// Checks the parameter out at the current time and returns its fields by value, so callers have no
// check-in to remember. An empty result means that the host gave no checkout callback or that the
// checkout reported an error.
std::optional<PF_ParamDef> readParam(ComQuenlarAEAEInfo& info, PF_ParamIndex index) {
  PF_InData* in = info.in_data();
  if (!in || !in->inter.checkout_param) return std::nullopt;
  PF_ParamDef def{};
  if (in->inter.checkout_param(in->effect_ref, index, in->current_time, in->time_step, in->time_scale, &def))
    return std::nullopt;
  // Copied before the check-in, since the checked-out definition is the host's to reclaim
  // afterwards.
  PF_ParamDef copy = def;
  if (in->inter.checkin_param) in->inter.checkin_param(in->effect_ref, &def);
  return copy;
}

// Gives narrow ranges more decimals: a width of 1 gives 3, 100 gives 1, 0.5 gives 4, and 1000 or
// more gives 0. An empty, reversed or NaN range fails the test below and also gives 0, which keeps
// log10 away from invalid input.
int sliderPrecision(double min, double max) {
  const double width = max - min;
  if (!(width > 0)) return 0;
  return int(std::max(0.0, 3.0 - std::floor(std::log10(width))));
}

// Builds the "A|B|C" list for a host popup, limited to 255 bytes an item and 1023 in total.
// Lengths are taken after the conversion to Mac Roman, where a character is one byte, so cutting
// can't split one.
std::string joinPopupItems(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = fnd::utf8ToMacRoman(items[i]).substr(0, 255);
    const size_t separator = i + 1 < items.size() ? 1 : 0;
    // An item that doesn't fit is blanked but its separator is still added while there is room, so
    // later items keep their positions. With 1000 bytes used, a 30-byte item and its separator
    // would make 1031, so only the separator goes in; a shorter item after it may still fit.
    if (out.size() + item.size() + separator > 1023) item.clear();
    out += item;
    if (separator && out.size() < 1023) out += "|";
  }
  return out;
}

// Returns the placeholder picture stretched to the requested size, each axis on its own: a 1920 by
// 1080 picture asked for at 960 by 1080 is scaled by 0.5 and 1. Sizes that aren't positive give
// null.
CIImageRef dummyImageForInputBWithSize(double width, double height) {
  static std::mutex lock;
  static CIImageRef image;
  static bool loaded = false;
  std::lock_guard g(lock);
  if (!loaded) {
    // Set before loading, so a failure is remembered too: the file is tried once and the message
    // logged once, however many frames ask for it.
    loaded = true;
    auto bundle = ComQuenlarAEUtils::frameworkBundle();
    const std::string path = bundle ? bundle->pathForResource("TransitionImageBDummy", "jpg") : std::string();
    image = path.empty() ? nullptr : CIImage::imageWithContentsOfFile(path);
    if (!image) AELOG("Could not load TransitionImageBDummy");
  }
  if (!image) return nullptr;
  const CGRect e = image->extent();
  if (!(width > 0 && height > 0 && e.size.width > 0 && e.size.height > 0)) return nullptr;
  return image->imageByApplyingTransform(CGAffineTransformMakeScale(width / e.size.width, height / e.size.height));
}

}  // namespace aehost

namespace {

using aehost::readParam;

fnd::Value at(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}
// The fallback applies only when the key is missing or null; a stored zero is kept.
double num(const fnd::Dictionary& d, const char* key, double fallback) {
  const fnd::Value v = at(d, key);
  return v.isNull() ? fallback : v.doubleValue();
}

// Shared registration: name, disk id and flags, then the host's add-parameter callback.
class StandardControl : public ComQuenlarAEControl {
 public:
  using ComQuenlarAEControl::ComQuenlarAEControl;

 protected:
  virtual PF_ParamType hostType() const = 0;
  virtual void fill(PF_ParamDef&) {}
  virtual int diskIDForHost() const { return paramDiskID(); }
  virtual std::string hostName() const {
    const fnd::Value n = at(nodeData_, "Name");
    return n.isNull() ? "Untitled" : n.stringValue();
  }
  // The host is asked to report changes only when some parameter ids are listed for supervision.
  virtual A_long flags() const { return superVisionParamIDs().empty() ? 0 : PF_ParamFlag_SUPERVISE; }

 public:
  // The common registration sequence, with the virtual methods supplying what differs between
  // kinds. The definition starts zeroed, so a kind's fill needs to set only the fields it uses.
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override {
    PF_InData* in = info.in_data();
    if (!in || !in->inter.add_param) return PF_Err_INVALID_CALLBACK;
    PF_ParamDef def{};
    def.param_type = hostType();
    def.uu.id = diskIDForHost();
    def.flags = flags();
    // snprintf cuts a long name to the field's size and always terminates it.
    std::snprintf(def.name, sizeof def.name, "%s", fnd::utf8ToMacRoman(hostName()).c_str());
    // Runs after the common fields are set and before the host sees the definition, so a kind can
    // still change any of them.
    fill(def);
    const PF_Err err = in->inter.add_param(in->effect_ref, -1, &def);
    // The index is recorded only on success; later reads depend on it, so the caller must pass the
    // position the parameter really gets.
    if (!err) hostIndex_ = index;
    return err;
  }
  std::string inputKey() const { return at(nodeData_, "QCInput").stringValue(); }
  void setInput(ComQuenlarAERenderContext& ctx, const fnd::Value& v, const std::string& key) {
    if (ctx.renderer) ctx.renderer->setInputValue(v, key);
  }
};

// Gives a control its copyWithInfo through the concrete type's copy constructor, so a copy carries
// over the members that constructor copies. Self must be the class that derives from this one, or
// the static_cast would be invalid.
template <class Self, class Base = StandardControl>
class Copyable : public Base {
 public:
  using Base::Base;
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo&) const override {
    return std::make_shared<Self>(static_cast<const Self&>(*this));
  }
};

class SliderControl : public Copyable<SliderControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAESliderControl"; }
  PF_ParamType hostType() const override { return PF_Param_FLOAT_SLIDER; }
  void fill(PF_ParamDef& def) override {
    const double v = num(nodeData_, "Slider_Val", 0), lo = num(nodeData_, "Slider_Min", 0), hi = num(nodeData_, "Slider_Max", 1);
    def.u.fs_d.value = def.u.fs_d.dephault = v;
    // The limits are rounded to float precision while the value stays double, so a limit such as
    // 0.1 changes slightly in its last digits.
    def.u.fs_d.valid_min = def.u.fs_d.slider_min = double(float(lo));
    def.u.fs_d.valid_max = def.u.fs_d.slider_max = double(float(hi));
    def.u.fs_d.precision = int16_t(aehost::sliderPrecision(lo, hi));
    def.u.fs_d.curve_tolerance = 0.05f;
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? p->u.fs_d.value : std::nan("");
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    double v = p ? p->u.fs_d.value : 0.0;
    PF_ParamDef* layer = info.paramAtIndex(0);
    // A spatial value is a length in layer pixels and has to follow the render size: 50 on a layer
    // 1080 high, rendered at 540, becomes 25. Parameter 0 is the effect's input layer; without it,
    // or with no height, the value goes through unscaled.
    if (at(nodeData_, "Slider_Spatial").boolValue() && ctx.renderer && layer && layer->u.ld.height > 0)
      v = v * double(ctx.renderer->renderHeight()) / double(layer->u.ld.height);
    setInput(ctx, v, inputKey());
  }
};

class AlphaSliderControl : public Copyable<AlphaSliderControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEAlphaSliderControl"; }
  PF_ParamType hostType() const override { return PF_Param_FLOAT_SLIDER; }
  // This slider is built from the same dictionary as its colour, so it needs an id of its own: 12
  // for the colour gives 1012 here.
  int diskIDForHost() const override { return paramDiskID() + 1000; }
  std::string hostName() const override { return StandardControl::hostName() + " alpha"; }
  // Supervision stays with the colour parameter; this slider asks for none. It also has no
  // preRender, because ColorControl reads its value and sends all four components together.
  A_long flags() const override { return 0; }
  std::vector<int> superVisionParamIDs() const override { return {}; }
  void fill(PF_ParamDef& def) override {
    const fnd::Value c = at(nodeData_, "Color_Dict");
    // A colour with no stored alpha is opaque.
    const double a = c["Color_Val_Alpha"].isNull() ? 1.0 : c["Color_Val_Alpha"].doubleValue();
    def.u.fs_d.value = def.u.fs_d.dephault = a;
    def.u.fs_d.valid_min = def.u.fs_d.slider_min = 0;
    def.u.fs_d.valid_max = def.u.fs_d.slider_max = 1;
    def.u.fs_d.precision = 3;
    def.u.fs_d.curve_tolerance = 0.05f;
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? p->u.fs_d.value : std::nan("");
  }
};

class ColorControl : public Copyable<ColorControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEColorControl"; }
  PF_ParamType hostType() const override { return PF_Param_COLOR; }
  bool useAlpha() const {
    const fnd::Value v = at(nodeData_, "Color_Use_Alpha");
    // Alpha is on unless the dictionary turns it off, so an absent key still produces the extra
    // slider.
    return v.isNull() || v.boolValue();
  }
  void fill(PF_ParamDef& def) override {
    const fnd::Value c = at(nodeData_, "Color_Dict");
    // Clamping comes before the cast because a double outside the range of uint8_t can't be
    // converted validly. The fraction is dropped: 0.5 gives 127.
    auto ch = [&](const char* k) { return uint8_t(std::clamp(c[k].doubleValue(), 0.0, 1.0) * 255.0); };
    def.u.cd.value = def.u.cd.dephault = PF_Pixel8{255, ch("Color_Val_Red"), ch("Color_Val_Green"), ch("Color_Val_Blue")};
  }
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override {
    const PF_Err err = StandardControl::setupWithInfo(info, index);
    // The alpha slider is expected directly after the colour, which is the order the colour maker
    // returns them in. Putting another control between them would make preRender read the wrong
    // parameter.
    alphaParamID_ = index + 1;
    return err;
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo&) override { return std::nan(""); }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    double r = 0, g = 0, b = 0, a = 1;
    // An unreadable colour is sent as opaque black, since the components keep their starting
    // values.
    if (p) r = p->u.cd.value.red / 255.0, g = p->u.cd.value.green / 255.0, b = p->u.cd.value.blue / 255.0;
    if (useAlpha())
      if (auto ap = readParam(info, alphaParamID_)) a = ap->u.fs_d.value;
    setInput(ctx, fnd::array({r, g, b, a}), inputKey());
  }

 private:
  PF_ParamIndex alphaParamID_ = 0;
};

class CheckboxControl : public Copyable<CheckboxControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAECheckboxControl"; }
  PF_ParamType hostType() const override { return PF_Param_CHECKBOX; }
  void fill(PF_ParamDef& def) override {
    // The comparison turns a nonzero number into true before the narrowing cast; casting 0.5 or
    // 256 directly could lose it.
    def.u.bd.value = def.u.bd.dephault = PF_Boolean(num(nodeData_, "Checkbox_Val", 0) != 0);
    def.u.bd.label = "";
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? (p->u.bd.value ? 1.0 : 0.0) : std::nan("");
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    setInput(ctx, p && p->u.bd.value ? 1L : 0L, inputKey());
  }
};

class AngleControl : public Copyable<AngleControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEAngleControl"; }
  PF_ParamType hostType() const override { return PF_Param_ANGLE; }
  // Registered with the configured sign: a reversed default fed the composition the opposite angle.
  void fill(PF_ParamDef& def) override {
    // Host angles are fixed point with 16 fraction bits: 45 degrees is stored as 2949120. The bits
    // beyond that are cut toward zero, and PF_Double_From_Fixed reverses the scaling on reading.
    def.u.ad.value = def.u.ad.dephault = PF_Fixed(std::trunc(num(nodeData_, "Angle_Val", 0) * 65536.0));
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? PF_Double_From_Fixed(p->u.ad.value) : std::nan("");
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    setInput(ctx, p ? PF_Double_From_Fixed(p->u.ad.value) : 0.0, inputKey());
  }
};

class PopupControl : public Copyable<PopupControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEPopupControl"; }
  PF_ParamType hostType() const override { return PF_Param_POPUP; }
  void fill(PF_ParamDef& def) override {
    const fnd::Value p = at(nodeData_, "Popup_Dict");
    std::vector<std::string> items;
    const fnd::Value itemList = p["Popup_Items"];
    if (const auto* a = itemList.array())
      for (const auto& v : *a) items.push_back(v.stringValue());
    // Kept in a member because def.u.pd.names points into it. The control that registered the
    // popup must stay alive, with this string unchanged, for as long as the host uses the pointer.
    names_ = aehost::joinPopupItems(items);
    // Counts blanked items as well, so the number of choices matches the positions in the
    // dictionary.
    def.u.pd.num_choices = A_long(items.size());
    def.u.pd.names = names_.c_str();
    // Host popups count from 1: an absent value is the first item, not the invalid 0.
    def.u.pd.value = def.u.pd.dephault = A_long(p["Popup_Value"].integerValue()) + 1;
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? double(p->u.pd.value - 1) : std::nan("");
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    // The composition counts from 0, so host choice 3 is sent as 2. An unreadable popup sends -1,
    // which can't be mistaken for the first item.
    setInput(ctx, p ? long(p->u.pd.value - 1) : -1L, inputKey());
  }
  const std::string& names() const { return names_; }

 private:
  std::string names_;  // the host keeps the pointer
};

class IntSliderControl : public Copyable<IntSliderControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEIntSliderControl"; }
  PF_ParamType hostType() const override { return PF_Param_SLIDER; }
  void fill(PF_ParamDef& def) override {
    // Fractions are dropped by the casts, for the limits as well as the value.
    def.u.sd.value = def.u.sd.dephault = A_long(num(nodeData_, "IdxSlider_Val", 0));
    def.u.sd.valid_min = def.u.sd.slider_min = A_long(num(nodeData_, "IdxSlider_Min", 0));
    def.u.sd.valid_max = def.u.sd.slider_max = A_long(num(nodeData_, "IdxSlider_Max", 1));
    def.u.sd.value_str = "";
    def.u.sd.value_desc = "";
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    return p ? double(p->u.sd.value) : std::nan("");
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    setInput(ctx, p ? long(p->u.sd.value) : 0L, inputKey());
  }
};

class PointControl : public Copyable<PointControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEPointControl"; }
  PF_ParamType hostType() const override { return PF_Param_POINT; }
  void fill(PF_ParamDef& def) override {
    const fnd::Value x = at(nodeData_, "x"), y = at(nodeData_, "y");
    // The dictionary holds coordinates from -1 to 1 with y upward, while the host takes
    // percentages with y downward. So x 0.5 becomes 75 and y 0.5 becomes 25; a missing coordinate
    // is centred at 50.
    const long xp = x.isNull() ? 50 : long(std::trunc((x.doubleValue() + 1) * 50));
    const long yp = y.isNull() ? 50 : long(std::trunc(100 - (y.doubleValue() + 1) * 50));
    def.u.td.x_value = def.u.td.x_dephault = PF_Fixed(xp * 65536);
    def.u.td.y_value = def.u.td.y_dephault = PF_Fixed(yp * 65536);
  }
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    PF_InData* in = info.in_data();
    if (!in) return;
    auto ds = [](const PF_RationalScale& r) { return r.den ? double(r.num) / double(r.den) : 1.0; };
    // The point is measured against the downsampled size: a width of 1920 at a scale of 1/2 gives
    // 960. A zero denominator counts as 1.
    const long W = long(in->width * ds(in->downsample_x)), H = long(in->height * ds(in->downsample_y));
    if (W <= 0 || H <= 0) return;
    auto p = readParam(info, hostIndex_);
    const double X = p ? PF_Double_From_Fixed(p->u.td.x_value) : 0, Y = p ? PF_Double_From_Fixed(p->u.td.y_value) : 0;
    const double hs = ctx.horizontalScale ? ctx.horizontalScale : 1.0;
    // Moves the origin to the centre and flips y. Both axes are divided by the width, so equal
    // distances give equal numbers: at 960 by 540 with a scale of 1, the point (720, 135) becomes
    // 0.5 and 0.28125.
    double nx = 2 * (X - W / 2.0) / W, ny = -2 * (Y - H / 2.0) / W / hs;
    const PF_OutData* out = info.out_data();
    const double ox = out ? out->origin.h : 0, oy = out ? out->origin.v : 0;
    // Shrinks the coordinates when the output is larger than the input by the origin offset on
    // both sides: with W 960 and an offset of 48, x is multiplied by 960/1056. With no offset
    // nothing changes.
    nx = nx * W / (W + 2 * ox);
    ny = ny * H / (H + 2 * oy);
    if (at(nodeData_, "pointAbsoluteCoords").boolValue() && ctx.renderer) {
      // Maps -1 to 1 onto 0 to the render size, so 0.5 at a render width of 960 gives 720. This
      // must follow the steps above, which work on centred coordinates.
      nx = (nx + 1) / 2 * double(ctx.renderer->renderWidth());
      ny = (ny + 1) / 2 * double(ctx.renderer->renderHeight());
    }
    const std::string kx = inputKey(), ky = at(nodeData_, "QCInputB").stringValue();
    if (kx.empty()) AELOG("input x = nil");
    else setInput(ctx, nx, kx);
    if (ky.empty()) AELOG("input y = nil");
    else setInput(ctx, ny, ky);
  }
};

class LayerControl : public Copyable<LayerControl> {
 public:
  static constexpr long kTransitionInputB = 1001;  // the disk id of a transition's second image
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAELayerControl"; }
  PF_ParamType hostType() const override { return PF_Param_LAYER; }
  void fill(PF_ParamDef& def) override { def.u.ld.dephault = 0; }
  void render(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    if (!p) {
      AELOGF("input_worldP = nil, %ld, %s", long(paramDiskID()), "render");
      // A null is sent on purpose, so that the input doesn't keep the image of an earlier frame.
      setInput(ctx, fnd::Value(), inputKey());
      return;
    }
    const PF_LayerDef& l = p->u.ld;
    const double a = l.pix_aspect_ratio.den ? double(l.pix_aspect_ratio.num) / l.pix_aspect_ratio.den : 1.0;
    // By default only the width is corrected, by the layer's pixel aspect relative to the frame's.
    // Matching the input size replaces both factors: a 720 by 480 layer for a 1920 by 1080 image
    // is scaled by about 2.667 and 2.25.
    double sx = a / (ctx.frameAspect ? ctx.frameAspect : 1.0), sy = 1.0;
    if (at(nodeData_, "LayerScaleToMatchInputSize").boolValue() && l.width > 0 && l.height > 0)
      sx = ctx.imageWidth / l.width, sy = ctx.imageHeight / l.height;
    CIImageRef image = ComQuenlarAEUtils::createCIImage(&l, int(ctx.bitDepth), fnd::Rect{{0, 0}, {double(l.width), double(l.height)}},
                                                        fnd::Size{sx, sy});
    // Only a transition's second image gets the placeholder, and only if the parameter could be
    // read but gave no image. Other empty layers end up as a null input.
    if (!image && paramDiskID() == kTransitionInputB) {
      const bool toInput = at(nodeData_, "LayerScaleToMatchInputSize").boolValue();
      image = aehost::dummyImageForInputBWithSize(toInput ? ctx.imageWidth : l.width, toInput ? ctx.imageHeight : l.height);
    }
    setInput(ctx, image ? fnd::Value(std::static_pointer_cast<fnd::Object>(ComQuenlarAEUtils::compositionImage(image))) : fnd::Value(), inputKey());
  }
};

class AudioLayerControl : public Copyable<AudioLayerControl> {
 public:
  using Copyable::Copyable;
  // Passes only the base part on, so audioIn_ starts empty and the copy creates its own at its
  // first render.
  AudioLayerControl(const AudioLayerControl& o) : Copyable(o) {}  // the analysis is made per copy
  std::string className() const override { return "ComQuenlarAEAudioLayerControl"; }
  PF_ParamType hostType() const override { return PF_Param_LAYER; }
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override {
    // Returning an error before the common setup means that the parameter is never added there;
    // render makes the same test and leaves the input alone.
    if (ComQuenlarAEAEInfo::isPremiere()) return PF_Err_GENERIC;
    return StandardControl::setupWithInfo(info, index);
  }
  void render(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override {
    if (ComQuenlarAEAEInfo::isPremiere()) return;
    if (!audioIn_) {
      // Created at the first render because hostIndex_ is known only after setup. If creation
      // fails, the next render tries again.
      audioIn_ = ComQuenlarAEAudioIn::initWithParamID(hostIndex_);
      if (!audioIn_) return;
      const fnd::Value spectrum = at(nodeData_, "audioSpecDiv"), wave = at(nodeData_, "audioWaveDiv");
      // The stored number is an exponent: 3 gives 1 << 5, or 32, for the spectrum and 1 << 6, or
      // 64, for the waveform, where 0 stays 0. The mask keeps the shift count between 0 and 31,
      // even for a negative number.
      if (!spectrum.isNull()) audioIn_->setSpectrumSize(1L << ((spectrum.integerValue() + 2) & 31));
      if (!wave.isNull())
        audioIn_->setWaveformSize(wave.integerValue() == 0 ? 0 : 1L << ((wave.integerValue() + 3) & 31));
    }
    auto d = audioIn_->processData(info.in_data());
    setInput(ctx, d ? fnd::Value(*d) : fnd::Value(), inputKey());
  }

 private:
  std::shared_ptr<ComQuenlarAEAudioIn> audioIn_;
};

class OutputOversizeControl : public Copyable<OutputOversizeControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAEOutputOversizeControl"; }
  PF_ParamType hostType() const override { return PF_Param_FIX_SLIDER; }
  A_long flags() const override { return StandardControl::flags() | PF_ParamFlag_CANNOT_TIME_VARY; }
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override {
    if (ComQuenlarAEAEInfo::isPremiere()) return PF_Err_GENERIC;
    return StandardControl::setupWithInfo(info, index);
  }
  void fill(PF_ParamDef& def) override {
    def.u.fd.value = def.u.fd.dephault = PF_Fixed(std::trunc(num(nodeData_, "overSizeValue", 0) * 65536.0));
    def.u.fd.valid_min = def.u.fd.slider_min = 0;
    def.u.fd.valid_max = def.u.fd.slider_max = PF_Fixed(100 * 65536);
    def.u.fd.precision = 1;
    def.u.fd.display_flags = 1;
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo& info) override {
    auto p = readParam(info, hostIndex_);
    // The shift drops the fraction, so a slider at 12.5 reports 12.
    return p ? double(p->u.fd.value >> 16) : std::nan("");
  }
};

class TopicBeginControl : public Copyable<TopicBeginControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAETopicBeginControl"; }
  PF_ParamType hostType() const override { return PF_Param_GROUP_START; }
  A_long flags() const override {
    // A group starts closed unless its dictionary asks for it to be expanded.
    return StandardControl::flags() | (at(nodeData_, "groupExpand").boolValue() ? 0 : PF_ParamFlag_COLLAPSE_TWIRLY);
  }
};

class TopicEndControl : public Copyable<TopicEndControl> {
 public:
  using Copyable::Copyable;
  std::string className() const override { return "ComQuenlarAETopicEndControl"; }
  PF_ParamType hostType() const override { return PF_Param_GROUP_END; }
  // The offset keeps this id apart from a parameter registered under the plain one, for instance
  // 1012 beside 12.
  int diskIDForHost() const override { return paramDiskID() + 1000; }
  std::string hostName() const override { return ""; }
  A_long flags() const override { return 0; }
};

template <class... Kinds>
ComQuenlarAEControl::Maker maker() {
  // Expands to one control for each type given, in the order given, all built from the same
  // dictionary.
  return [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
    return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<Kinds>(d)...};
  };
}

}  // namespace

void aehost::registerStandardControls(bool replace) {
  // Colour needs its own maker because the number of controls depends on the dictionary: one, or
  // two with alpha. The alpha slider must come second, since ColorControl looks for it at the
  // following index.
  auto colour = [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
    auto c = std::make_shared<ColorControl>(d);
    std::vector<std::shared_ptr<ComQuenlarAEControl>> list{c};
    if (c->useAlpha()) list.push_back(std::make_shared<AlphaSliderControl>(d));
    return list;
  };
  const std::pair<int, ComQuenlarAEControl::Maker> kinds[] = {
      {0, maker<SliderControl>()},          {1, colour},
      {2, maker<CheckboxControl>()},        {3, maker<AngleControl>()},
      {4, maker<PopupControl>()},           {5, maker<LayerControl>()},
      {6, maker<PointControl>()},           {7, maker<IntSliderControl>()},
      {10, maker<AudioLayerControl>()},
      {11, maker<OutputOversizeControl>()},
      {ComQuenlarAEControl::kTopicStartType, maker<TopicBeginControl>()},
      {ComQuenlarAEControl::kTopicEndType, maker<TopicEndControl>()},
  };
  // With replace set, a maker already registered for a type is overwritten; otherwise it is kept
  // and only the gaps are filled.
  for (const auto& [type, m] : kinds)
    replace ? ComQuenlarAEControl::registerControlType(type, m) : ComQuenlarAEControl::registerControlTypeIfAbsent(type, m);
}

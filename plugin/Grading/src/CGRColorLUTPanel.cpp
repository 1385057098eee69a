// The Color LUT adjustment as a client of the LUT library (LUT user and browser client), and its panel
// ("CGRColorLUTEffect").
#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"
#include "colorlut/LUTLibrary.h"
#include "composer/QCComposition.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRSlider.h"
#include "grading/CGRUtils.h"
#include "CGRPanelOutlets.h"

namespace {

// Builds the controls in code and publishes them as outlets. loadUI looks them up by the same
// names and gives up if one is missing. The buttons start without target or action, which loadUI
// fills in.
bool buildColorLUTPanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    panel->addSubview(cgrPanelLabel("LUT", NSMakeRect(8, 152, 60, 18)));
    cgrAddOutlet(ctx, panel.get(), "lutFileName", cgrPanelLabel("", NSMakeRect(70, 152, 300, 18)));
    auto choose = NSButton::buttonWithTitle("Choose File...", nullptr, "");
    choose->setFrame(NSMakeRect(376, 148, 84, 24));
    cgrAddOutlet(ctx, panel.get(), "chooseLUTFileButton", choose);
    auto browse = NSButton::buttonWithTitle("LUT Browser...", nullptr, "");
    browse->setFrame(NSMakeRect(464, 148, 88, 24));
    cgrAddOutlet(ctx, panel.get(), "openLUTBrowserButton", browse);
    panel->addSubview(cgrPanelLabel("Gamma", NSMakeRect(8, 112, 60, 18)));
    auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(70, 108, 300, 24));
    slider->setMinValue(1);
    slider->setMaxValue(3);
    slider->setContinuous(true);
    cgrAddOutlet(ctx, panel.get(), "gammaSlider", slider);
    auto field = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(NSMakeRect(376, 110, 56, 20));
    field->setEditable(true);
    field->setAlignment(NSTextAlignmentRight);
    cgrAddOutlet(ctx, panel.get(), "gammaText", field);
    return true;
}

// Registered during static initialisation, so the name is known before the first loadUI.
NSNibRegistration gColorLUTPanel("CGRColorLUTEffect", buildColorLUTPanel);

// The owner's current frame as a browser test image (float pixels, rows bottom first).
CIImageRef testImageFromFrame(const fnd::Value& frame) {
    // Textures are refused because the image is built from pixels in memory. The size checks also
    // keep a negative width out of the unsigned arithmetic below.
    auto image = frame.objectAs<qc::QCImage>();
    if (!image || image->isTexture() || image->width() <= 0 || image->height() <= 0) return nullptr;
    const std::vector<float>& px = image->pixels();
    // Four floats per pixel, so a row 1920 pixels wide takes 1920 * 4 * 4 = 30720 bytes.
    const std::size_t row = std::size_t(image->width()) * 4 * sizeof(float);
    // Core Image is told to read height rows of this length, so the buffer must hold exactly that
    // much.
    if (px.size() * sizeof(float) != row * std::size_t(image->height())) return nullptr;
    return CIImage::imageWithBitmapData(px.data(), px.size() * sizeof(float), row,
                                        {double(image->width()), double(image->height())}, kCIFormatRGBAf,
                                        CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
}

}  // namespace

// Held by the adjustment; the library holds it weakly. It reaches the adjustment only while the
// adjustment lives.
struct ComQuenlarFxCGRColorLUTEffect::LUTClient : ComQuenlarColorLUTClient, ComQuenlarColorLUTBrowserClient {
    // Weak because the adjustment owns this client; a strong pointer back would form a cycle and
    // neither would be freed.
    std::weak_ptr<fnd::Object> effect;
    // The unchecked cast holds because registerAsLUTUser, which sets the pointer, stores the
    // adjustment itself. The result is null once the adjustment is being destroyed, and it keeps
    // the adjustment alive for the length of a call otherwise.
    std::shared_ptr<ComQuenlarFxCGRColorLUTEffect> lock() const {
        return std::static_pointer_cast<ComQuenlarFxCGRColorLUTEffect>(effect.lock());
    }
    bool doesUseLUT(const std::string& identifier) override {
        const auto e = lock();
        return e && e->doesUseLUT(&identifier);
    }
    void checkLUTChanged() override {}
    // A choice in the browser takes the same route as a chosen file, undo name included.
    void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) override {
        if (const auto e = lock()) e->applyLUT(lut);
    }
};

// The panel's views, and the target of its controls.
struct ComQuenlarFxCGRColorLUTEffect::Panel : NSObject {
    std::shared_ptr<NSView> view;
    std::shared_ptr<NSTextField> name;
    std::shared_ptr<ComQuenlarFxCGRSlider> slider;
    std::shared_ptr<ComQuenlarFxCGRNumericTextFieldView> field;
    std::shared_ptr<NSButton> choose, browse;
    // The controls can outlive the panel through the view that parameterView hands out, so they
    // must not keep a pointer to it. The null check covers a panel given up halfway in loadUI,
    // where some outlets were not found.
    ~Panel() override {
        for (NSControl* c : std::initializer_list<NSControl*>{slider.get(), field.get(), choose.get(), browse.get()})
            if (c) c->setTarget(nullptr);
    }
};

// Can be called repeatedly; a second call finds the client and returns. If no shared pointer owns
// the adjustment yet, nothing is registered and a later call can still do it.
void ComQuenlarFxCGRColorLUTEffect::registerAsLUTUser() {
    if (lutClient_) return;
    std::weak_ptr<fnd::Object> self = weak_from_this();
    if (self.expired()) return;
    lutClient_ = std::make_shared<LUTClient>();
    lutClient_->effect = self;
    // The pointer passed shares ownership with lutClient_ but points at one of its two base
    // classes, so both library roles are served by one object.
    ComQuenlarColorLUTController::registerLUTClient(
        std::shared_ptr<ComQuenlarColorLUTClient>(lutClient_, static_cast<ComQuenlarColorLUTClient*>(lutClient_.get())));
}

// By now the client's weak pointer has expired, so a late callback finds no adjustment. Both roles
// are withdrawn, even if the browser was not opened.
ComQuenlarFxCGRColorLUTEffect::~ComQuenlarFxCGRColorLUTEffect() {
    if (!lutClient_) return;
    ComQuenlarColorLUTController::unregisterBrowserClient(lutClient_.get());
    ComQuenlarColorLUTController::unregisterLUTClient(lutClient_.get());
}

void ComQuenlarFxCGRColorLUTEffect::openLUTBrowser() {
    // Tries the registration again, in case it was not possible earlier; without a client there is
    // nobody for the browser to report to.
    registerAsLUTUser();
    if (!lutClient_) return;
    // Passes the UUID of the current LUT as the browser's default.
    ComQuenlarColorLUTController::registerBrowserClient(
        std::shared_ptr<ComQuenlarColorLUTBrowserClient>(lutClient_, static_cast<ComQuenlarColorLUTBrowserClient*>(lutClient_.get())),
        {{optionDefaultLUTID, fnd::Value(lutUUID())}});
    ComQuenlarFxCGREffectOwner* o = owner();
    // Without an owner, or with a frame that testImageFromFrame refuses, the condition is null and
    // no test image is sent. The image is addressed to the client registered just above.
    if (CIImageRef image = o ? testImageFromFrame(o->getCurrentImageWithOptions({})) : nullptr)
        ComQuenlarColorLUTController::updateTestImage(image, lutClient_.get());
}

void ComQuenlarFxCGRColorLUTEffect::chooseLUTFile() {
    const auto library = ComQuenlarColorLUTController::controller();
    if (!library) return;
    // A null result must stop here, because applyLUT takes null as the order to remove the current
    // LUT.
    if (auto lut = library->importSingleLutFromFile()) applyLUT(lut);
}

// Runs once; after a failure panel_ is still null, so the next request starts over.
void ComQuenlarFxCGRColorLUTEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto p = std::make_shared<Panel>();
    if (!NSNib::loadNibNamed("CGRColorLUTEffect", owner.get()) || !(p->view = owner->get<NSView>("parameterView"))) {
        CGR_LOG("Couldn't load CGRColorLUTEffect.xib");
        return;
    }
    p->name = owner->get<NSTextField>("lutFileName");
    p->slider = owner->get<ComQuenlarFxCGRSlider>("gammaSlider");
    p->field = owner->get<ComQuenlarFxCGRNumericTextFieldView>("gammaText");
    p->choose = owner->get<NSButton>("chooseLUTFileButton");
    p->browse = owner->get<NSButton>("openLUTBrowserButton");
    // All five outlets are required, since updateUIWithValue and the action setup use them without
    // checking each one.
    if (!p->name || !p->slider || !p->field || !p->choose || !p->browse) {
        CGR_LOG("Couldn't load CGRColorLUTEffect.xib");
        return;
    }
    for (const auto& v : p->view->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    p->slider->setTrackFillColor(NSColor::colorWithCalibratedWhite(0.2, 1));
    // Must agree with kDefaultGamma, the value the effect takes when an archive has none.
    p->slider->setDefaultValue(2.4);
    auto formatter = std::make_shared<NSNumberFormatter>();
    formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
    formatter->setAllowsFloats(true);
    // Same limits as the slider, so a typed gamma and a dragged one cover the same range.
    formatter->setMinimum(1.0);
    formatter->setMaximum(3.0);
    formatter->setMinimumIntegerDigits(1);
    formatter->setMinimumFractionDigits(2);
    formatter->setMaximumFractionDigits(2);
    p->field->setFormatter(formatter);
    // Slider and field share this handler, which reads the number from whichever control sent the
    // action.
    auto gamma = [this](NSObject* s) {
        if (auto* c = dynamic_cast<NSControl*>(s)) gammaAction(c->doubleValue());
    };
    p->setActionHandler("gammaSliderAction:", gamma);
    p->setActionHandler("gammaTextAction:", gamma);
    p->setActionHandler("chooseLUTFile:", [this](NSObject*) { chooseLUTFile(); });
    p->setActionHandler("openLUTBrowser:", [this](NSObject*) { openLUTBrowser(); });
    // Each action string must be spelled as in setActionHandler above, as that is how a control
    // finds its handler.
    const std::pair<NSControl*, const char*> actions[] = {{p->slider.get(), "gammaSliderAction:"},
                                                          {p->field.get(), "gammaTextAction:"},
                                                          {p->choose.get(), "chooseLUTFile:"},
                                                          {p->browse.get(), "openLUTBrowser:"}};
    for (const auto& [control, action] : actions) {
        // The controls do not own the panel object they point at; its destructor takes the pointer
        // back.
        control->setTarget(p.get());
        control->setAction(action);
    }
    // Assigned before the two updates, which would return early while panel_ is null.
    panel_ = p;
    updateUIWithValue(valueForKey("colorLutInfo"), "colorLutInfo");
    updateUIWithValue(valueForKey("gamma"), "gamma");
}

// Builds the panel on demand and returns a null value if that failed.
fnd::Value ComQuenlarFxCGRColorLUTEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

// These accessors return null until the panel has been loaded.
NSTextField* ComQuenlarFxCGRColorLUTEffect::lutFileName() const { return panel_ ? panel_->name.get() : nullptr; }
ComQuenlarFxCGRSlider* ComQuenlarFxCGRColorLUTEffect::gammaSlider() const { return panel_ ? panel_->slider.get() : nullptr; }
ComQuenlarFxCGRNumericTextFieldView* ComQuenlarFxCGRColorLUTEffect::gammaText() const {
    return panel_ ? panel_->field.get() : nullptr;
}
NSButton* ComQuenlarFxCGRColorLUTEffect::chooseLUTFileButton() const { return panel_ ? panel_->choose.get() : nullptr; }
NSButton* ComQuenlarFxCGRColorLUTEffect::openLUTBrowserButton() const { return panel_ ? panel_->browse.get() : nullptr; }

void ComQuenlarFxCGRColorLUTEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    if (keyPath == "colorLutInfo") {
        std::shared_ptr<ComQuenlarColorLUT> l;
        // A value without a dictionary, as after removing the LUT, leaves l null and so clears the
        // displayed name.
        if (const fnd::Dictionary* d = value.dictionary())
            if (auto it = d->find("lutObject"); it != d->end()) l = it->second.objectAs<ComQuenlarColorLUT>();
        panel_->name->setStringValue(l ? l->title() : "");
    } else if (keyPath == "gamma") {
        // The slider gets the exact value and the field a rounded one: 2.4 is shown as 2.40.
        panel_->slider->setDoubleValue(value.doubleValue());
        panel_->field->setStringValue(cgr::format("%1.2f", value.doubleValue()));
    }
}

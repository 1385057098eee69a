// Color LUT: a 1-D table per channel or a colour cube from the LUT library, applied to values raised to
// 1/gamma and raised back to gamma afterwards.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "colorlut/ColorLUT.h"
#include "grading/CGREffect.h"

namespace alglib {
class spline1dinterpolant;
}

class ComQuenlarFxCGRColorLUTEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRColorLUTEffect, "ComQuenlarFxCGREffect", "NSObject")

    // Registered with the LUT library as a LUT user for its whole life (copies are not).
    static std::shared_ptr<ComQuenlarFxCGRColorLUTEffect> init();
    ~ComQuenlarFxCGRColorLUTEffect() override;
    static std::shared_ptr<ComQuenlarFxCGRColorLUTEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Color LUT"; }
    static std::shared_ptr<NSImage> icon();

    // {"lutObject", "lutUUID"}, or empty when no LUT is applied.
    fnd::Dictionary colorLutInfo() const;
    void setColorLutInfo(fnd::Dictionary info);
    double gamma() const { return gamma_; }
    void setGamma(double g) { gamma_ = g; }
    std::shared_ptr<ComQuenlarColorLUT> lut() const;
    std::string lutUUID() const;

    // LUT user: whether the identifier names the applied LUT (never for none).
    bool doesUseLUT(const std::string* identifier) const;
    void checkLUTChanged() {}
    // The browser's or the file chooser's choice, one undo step "Apply LUT"; none clears the LUT.
    void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut);
    // The gamma slider and field: one undo step "Change Gamma".
    void gammaAction(double value);
    // Makes this adjustment the LUT browser's client, showing the applied LUT and, when the owner has
    // one, the current frame as the browser's test image.
    void openLUTBrowser();
    // The library's single-file import; the LUT it gives is applied.
    void chooseLUTFile();

    // The panel (interface file "CGRColorLUTEffect"): the LUT's title, the gamma slider and field, and
    // the buttons that choose a file or open the browser.
    void loadUI() override;
    fnd::Value parameterView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    class NSTextField* lutFileName() const;
    class ComQuenlarFxCGRSlider* gammaSlider() const;
    class ComQuenlarFxCGRNumericTextFieldView* gammaText() const;
    class NSButton* chooseLUTFileButton() const;
    class NSButton* openLUTBrowserButton() const;

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRColorLUTEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    void registerAsLUTUser();

    fnd::Dictionary colorLutInfo_;
    double gamma_ = 2.4;
    // The adjustment as the LUT library sees it: its user and browser-client sides.
    struct LUTClient;
    std::shared_ptr<LUTClient> lutClient_;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

// One cubic spline per channel through the table's entries at i / (n − 1).
class ComQuenlarFxCGRColorLUTColor1DTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    // None for data that is not n entries of 16 bytes, or when the splines cannot be built (fewer than two).
    static std::shared_ptr<ComQuenlarFxCGRColorLUTColor1DTransformer> initWithColorLUT(const ComQuenlarColorLUT& lut,
                                                                                      double gamma, double mix);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

private:
    std::int32_t lutSize_ = 0;
    double gamma_ = 1;
    std::shared_ptr<alglib::spline1dinterpolant> ip_[3];  // shared: the ALGLIB type stays incomplete here
};

// Trilinear look-up in a private copy of the cube, red index fastest.
class ComQuenlarFxCGRColorLUTColor3DTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRColorLUTColor3DTransformer> initWithColorLUT(const ComQuenlarColorLUT& lut,
                                                                                      double gamma, double mix);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

private:
    std::int32_t lutSize_ = 0;
    double gamma_ = 1;
    std::vector<CGRColor> lutData3_;
};

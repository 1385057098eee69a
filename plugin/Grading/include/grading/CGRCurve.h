// The editable tone curve: control points, the points it resets to, value rectangles, grids and an
// interpolator, evaluated through a 1024-sample table over x from −1 to 2.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grading/CGRColor.h"
#include "grading/CGRCurveInterpolator.h"
#include "grading/CGRFlattenedCurveData.h"
#include "grading/CGRObject.h"

class ComQuenlarFxCGRCurve;
class ComQuenlarFxCGRCurvePoint;

using CGRCurvePointPtr = std::shared_ptr<ComQuenlarFxCGRCurvePoint>;
using CGRCurvePtr = std::shared_ptr<ComQuenlarFxCGRCurve>;

class ComQuenlarFxCGRCurvePointDelegate {
public:
    virtual ~ComQuenlarFxCGRCurvePointDelegate() = default;
    // The move of the given points, limited so that it is allowed.
    virtual CGRPoint tryMovePoints(const std::vector<CGRCurvePointPtr>& points, CGRPoint delta) = 0;
    virtual void curvePointWillChange(ComQuenlarFxCGRCurvePoint& point) = 0;
    virtual void curvePointDidChange(ComQuenlarFxCGRCurvePoint& point) = 0;
};

// Told before and after every change of a curve (the curve adjustments).
class ComQuenlarFxCGRCurveDelegate {
public:
    virtual ~ComQuenlarFxCGRCurveDelegate() = default;
    virtual void curveWillChange(ComQuenlarFxCGRCurve& curve) {}
    virtual void curveDidChange(ComQuenlarFxCGRCurve& curve) {}
    // Drawn under the curve's frame, grid and line, in view coordinates of the plot.
    virtual void drawBackgroundForCurve(ComQuenlarFxCGRCurve& curve, bool active, const CGRRect& bounds) {}
};

class ComQuenlarFxCGRCurvePoint : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurvePoint, "NSObject")

    ComQuenlarFxCGRCurvePoint() = default;
    explicit ComQuenlarFxCGRCurvePoint(CGRPoint p) : point_(p) {}
    static CGRCurvePointPtr curvePointWithPoint(CGRPoint p) { return std::make_shared<ComQuenlarFxCGRCurvePoint>(p); }

    CGRPoint point() const { return point_; }
    // Tells the delegate before and after when the point differs; answers the stored point.
    CGRPoint setPoint(CGRPoint p);
    bool selected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }
    ComQuenlarFxCGRCurvePointDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRCurvePointDelegate* d) { delegate_ = d; }

    // −1 ascending, 1 descending, 0 same (also when either x is NaN).
    int compare(const ComQuenlarFxCGRCurvePoint& other) const;
    // Same class and the same x: within one curve that identifies a point.
    bool isEqual(const fnd::Object& other) const override;
    std::shared_ptr<fnd::Object> copy() const override;
    CGRCurvePointPtr copyPoint() const { return std::static_pointer_cast<ComQuenlarFxCGRCurvePoint>(copy()); }
    std::string description() const override;  // "%lX, x: %f, y: %f"

    // Handle diameter in display units: 9 when selected, 8 when not.
    double handleDiameter() const { return selected_ ? 9.0 : 8.0; }
    // Whether the handle drawn at the display point center contains location.
    bool handleContains(CGRPoint center, CGRPoint location) const;

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

private:
    CGRPoint point_;
    bool selected_ = false;
    ComQuenlarFxCGRCurvePointDelegate* delegate_ = nullptr;
};

// What the editor shows over a location.
enum class CGRCurveCursor { None, Crosshair, Add };

class ComQuenlarFxCGRCurve : public fnd::Object,
                             public ComQuenlarFxCGRCurvePointDelegate,
                             public ComQuenlarFxCGRCurveInterpolatorSource {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurve, "NSObject")

    static constexpr double kTableStart = -1.0;
    static constexpr double kTableStop = 2.0;
    static constexpr std::int64_t kTableSamples = 1024;

    ComQuenlarFxCGRCurve() = default;
    ~ComQuenlarFxCGRCurve() override;

    // Points (0, 0) and (1, 1), title "Untitled", channel "", the default interpolator.
    static CGRCurvePtr defaultCurve();
    static std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> defaultCurveInterpolator();
    // All three are required ("points = nil", "title = nil", "channelKey = nil").
    static CGRCurvePtr initWithPoints(const std::vector<CGRCurvePointPtr>* points, const std::string* title,
                                      const std::string* channelKey);

    std::shared_ptr<fnd::Object> copy() const override;
    CGRCurvePtr copyCurve() const { return std::static_pointer_cast<ComQuenlarFxCGRCurve>(copy()); }
    std::string description() const override;  // "%@, %@"
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Properties.
    std::string title() const override { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& channelKey() const { return channelKey_; }
    void setChannelKey(std::string k) { channelKey_ = std::move(k); }
    const std::vector<CGRCurvePointPtr>& points() const { return points_; }
    const std::vector<CGRCurvePointPtr>& defaultPoints() const { return defaultPoints_; }
    CGRColor color() const { return color_; }
    void setColor(CGRColor c) { color_ = c; }
    ComQuenlarFxCGRCurveDelegate* delegate() const { return delegate_; }
    void setDelegate(ComQuenlarFxCGRCurveDelegate* d) { delegate_ = d; }
    std::uint64_t changeCount() const { return changeCount_; }
    void setChangeCount(std::uint64_t c) { changeCount_ = c; }
    const std::optional<std::vector<double>>& xGrid() const { return xGrid_; }
    const std::optional<std::vector<double>>& yGrid() const { return yGrid_; }
    void setXGrid(std::optional<std::vector<double>> g) { xGrid_ = std::move(g); }
    void setYGrid(std::optional<std::vector<double>> g) { yGrid_ = std::move(g); }
    const fnd::Value& interpolatorOptions() const { return interpolatorOptions_; }
    void setInterpolatorOptions(fnd::Value o) { interpolatorOptions_ = std::move(o); }
    CGRRect valueClipBounds() const { return valueClipBounds_; }
    void setValueClipBounds(CGRRect r) { valueClipBounds_ = r; }
    CGRRect valueRangeBounds() const { return valueRangeBounds_; }
    void setValueRangeBounds(CGRRect r) { valueRangeBounds_ = r; }
    bool suspendPointChangeNotifications() const { return suspend_; }

    // Evaluation. The table is made on first use under the curve's lock and shared.
    std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> flattenedCurveData();
    void setFlattenedCurveData(std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> data);
    double valueAtX(double x);
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> interpolator() const { return interpolator_; }
    // Re-points the interpolator's source; the sampled table is kept.
    void setInterpolator(std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> interpolator);

    // Interpolator source.
    std::uint64_t sampleCount() const override { return points_.size(); }
    CGRPoint sampleAtIndex(std::uint64_t index) const override;

    // Points and editing.
    bool addPoints(const std::vector<CGRCurvePointPtr>& points);
    bool addPoint(const CGRCurvePointPtr& point);
    bool removePoints(const std::vector<CGRCurvePointPtr>& points);
    bool removePoint(const CGRCurvePointPtr& point);
    void selectAll(bool flag);
    std::vector<CGRCurvePointPtr> selectedPoints() const;
    std::vector<CGRCurvePointPtr> pointsInValueBounds(CGRRect bounds) const;
    // Whether the points are the default points: same count and, pairwise, the same x and y.
    bool isDefault() const;
    void resetToDefault();
    void beginEditing();
    void endEditing();
    void curveWillChange();
    void curveDidChange();
    void curvePointWillChange(ComQuenlarFxCGRCurvePoint& point) override;
    void curvePointDidChange(ComQuenlarFxCGRCurvePoint& point) override;
    void transformerValueChanged() { curveDidChange(); }
    CGRPoint tryMovePoints(const std::vector<CGRCurvePointPtr>& points, CGRPoint delta) override;

    // Geometry and hit tests in the editor's display coordinates.
    static CGRPoint valueToDisplayPoint(CGRPoint p, CGRRect valueBounds, CGRRect displayBounds);
    static CGRPoint displayToValuePoint(CGRPoint p, CGRRect valueBounds, CGRRect displayBounds);
    CGRCurvePointPtr curvePointHitAtLocation(CGRPoint location, CGRRect valueBounds, CGRRect dstBounds) const;
    bool curvePathHitAtLocation(CGRPoint location, CGRRect valueBounds, CGRRect dstBounds);
    CGRCurveCursor cursorAtLocation(CGRPoint location, CGRRect valueBounds, CGRRect dstBounds);
    // The arrow with a plus sign: adding a point (made once).
    static std::shared_ptr<class NSCursor> addCursor();
    // The curve line through every table sample, in display coordinates (empty without samples).
    std::vector<CGRPoint> curvePolylineForValueBounds(CGRRect valueBounds, CGRRect dstBounds);

private:
    void adopt(const CGRCurvePointPtr& p) { p->setDelegate(this); }
    void detach(const CGRCurvePointPtr& p) {
        if (p->delegate() == this) p->setDelegate(nullptr);
    }
    bool holds(const ComQuenlarFxCGRCurvePoint& p, std::size_t* index = nullptr) const;
    static void sortByX(std::vector<CGRCurvePointPtr>& points);

    mutable std::recursive_mutex lock_;
    std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> flattenedCurveData_;
    bool suspend_ = false;
    std::string title_ = "Untitled";
    std::string channelKey_;
    std::vector<CGRCurvePointPtr> defaultPoints_;
    std::vector<CGRCurvePointPtr> points_;
    CGRColor color_ = CGRColorMake(0, 0, 0, 1);
    ComQuenlarFxCGRCurveDelegate* delegate_ = nullptr;
    std::uint64_t changeCount_ = 0;
    std::optional<std::vector<double>> xGrid_, yGrid_;
    fnd::Value interpolatorOptions_;
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> interpolator_;
    CGRRect valueClipBounds_ = fnd::makeRect(0, 0, 1, 1);
    CGRRect valueRangeBounds_ = fnd::makeRect(0, 0, 1, 1);
};

// Strokes: a Bézier path in the owning brush effect's coordinates with the part to paint (start and
// stop as fractions of its length); the free-hand stroke the brush tools draw; the walker that yields
// points at equal distances along a stroke; and the flattened polyline with its length.
#pragma once

#include <optional>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "paint/DBXOutlineItem.h"

// The flattened polyline of a path. Point lookups bisect the cumulative lengths, so walking a whole
// stroke costs time linear in its length.
class ComQuenlarFxDBXFlattenedPathCache {
public:
    // None without a path ("bezierPath = nil").
    static std::shared_ptr<ComQuenlarFxDBXFlattenedPathCache> initWithBezierPath(const NSBezierPath* path, bool closePath);
    double fullLength() const { return length_; }
    // The point at a distance along the polyline; none below 0, above the length or without points.
    std::optional<NSPoint> pointAlongPath(double distance) const;
    NSBezierPath::Ref path() const { return source_->copyPath(); }
    NSInteger elementCount() const { return source_->elementCount(); }
    // −1 (all bits set) outside 0 … count − 1, without touching the points.
    NSInteger elementAtIndex(NSInteger index, NSPoint* points) const;
    const std::vector<NSPoint>& points() const { return points_; }

private:
    NSBezierPath::Ref source_;
    std::vector<NSPoint> points_;
    std::vector<double> cumulative_;  // length up to each point
    double length_ = 0;
};
using DBXFlattenedPathCachePtr = std::shared_ptr<ComQuenlarFxDBXFlattenedPathCache>;

// What the walker needs of a path.
class ComQuenlarFxDBXPathApi {
public:
    virtual ~ComQuenlarFxDBXPathApi() = default;
    virtual double fullLength() = 0;
    virtual double pathStart() const = 0;
    virtual double pathStop() const = 0;
    virtual std::optional<NSPoint> pointAlongPath(double distance) = 0;
};

class ComQuenlarFxDBXPathIterator {
public:
    // None without a path ("path = nil"). The path must outlive the walker.
    static std::shared_ptr<ComQuenlarFxDBXPathIterator> pathIteratorWithPath(ComQuenlarFxDBXPathApi* path);
    // The next point, step distance after the previous one (the first snapped down to a multiple of the
    // step at or below the start); the last is exactly at the stop. None when the walk is over.
    std::optional<NSPoint> nextPathPointAfterDist(double step);
    double pathStart() const { return start_; }
    void setPathStart(double s) { start_ = s; }
    double pathStop() const { return stop_; }
    void setPathStop(double s) { stop_ = s; }
    double currentDistance() const { return distance_; }

private:
    ComQuenlarFxDBXPathApi* path_ = nullptr;
    double distance_ = -1;
    double start_ = 0, stop_ = 1;
};
using DBXPathIteratorPtr = std::shared_ptr<ComQuenlarFxDBXPathIterator>;

class ComQuenlarFxDBXPath : public ComQuenlarFxDBXOutlineItem, public ComQuenlarFxDBXPathApi {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXPath, "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")
    ComQuenlarFxDBXPath();
    // Refused: logs "Not allowed".
    static std::shared_ptr<ComQuenlarFxDBXPath> init();

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    NSBezierPath::Ref bezierPath() const;
    bool closePath() const { return closePath_; }
    double pathStart() const override { return pathStart_; }
    double pathStop() const override { return pathStop_; }
    double flow() const { return flow_; }
    DBXPathIteratorPtr pathIterator() const { return pathIterator_; }
    void setPathIterator(DBXPathIteratorPtr it) { pathIterator_ = std::move(it); }

    // The flattened polyline, made on first use and kept until the geometry changes.
    DBXFlattenedPathCachePtr pathCache();
    void setPathCache(DBXFlattenedPathCachePtr c);
    double fullLength() override;
    std::optional<NSPoint> pointAlongPath(double distance) override;
    std::optional<NSPoint> startPoint() { return pointAlongPath(0); }
    std::optional<NSPoint> endPoint() { return pointAlongPath(fullLength()); }
    NSInteger elementCount() const;
    NSInteger elementAtIndex(NSInteger index, NSPoint* points) const;
    // The part between start and stop, sampled every 2 units (cached); none when nothing is walked.
    NSBezierPath::Ref path();
    // One path of the enabled strokes among the nodes; a single-point stroke adds a 1×1 rectangle.
    static NSBezierPath::Ref pathWithPaths(const DBXNodeArray& nodes);

    void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath) override;
    // Slider edits: moving the start past the stop moves the stop too (and the reverse), one undo step.
    void pathStartSliderAction(double value);
    void pathStopSliderAction(double value);
    void flowSliderAction(double value);

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    void nameUndo(const char* name);
    bool closePath_ = false;
    NSBezierPath::Ref bezierPath_;
    NSBezierPath::Ref croppedBezierPath_;
    double pathStart_ = 0, pathStop_ = 1, flow_ = 1;
    DBXFlattenedPathCachePtr pathCache_;
    DBXPathIteratorPtr pathIterator_;
};
using DBXPathPtr = std::shared_ptr<ComQuenlarFxDBXPath>;

class ComQuenlarFxDBXFreeDrawPath : public ComQuenlarFxDBXPath {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXFreeDrawPath, "ComQuenlarFxDBXPath", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    std::string settingsNibName() const override { return "DBXFreeDrawPath"; }
    // The stroke clock: seconds since its first reading in the process (the class operation currentTime,
    // renamed as it would hide the node's currentTime).
    static double currentStrokeTime();
    // A stroke with no points that records durations and pressures.
    static std::shared_ptr<ComQuenlarFxDBXFreeDrawPath> defaultPath();
    // Title "Path"; repeated points are skipped; lists whose count differs from the points' are dropped
    // ("durations count doesn't match", "pressures count doesn't match").
    static std::shared_ptr<ComQuenlarFxDBXFreeDrawPath> initWithPoints(const std::vector<NSPoint>& points,
                                                                       const std::vector<double>* durations,
                                                                       const std::vector<float>* pressures);
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    void addPoint(NSPoint p) { addPoint(p, 1.0f); }
    // Appends the point unless it repeats the last one; the duration and pressure lists grow either way.
    void addPoint(NSPoint p, float pressure);
    const std::optional<std::vector<double>>& durations() const { return durations_; }
    const std::optional<std::vector<float>>& pressures() const { return pressures_; }

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    std::optional<std::vector<double>> durations_;
    std::optional<std::vector<float>> pressures_;
    double lastTimeAddedPoint_ = 0;
};
using DBXFreeDrawPathPtr = std::shared_ptr<ComQuenlarFxDBXFreeDrawPath>;

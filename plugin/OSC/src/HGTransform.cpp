/*
 * Keeps a projective transform of the plane as nine doubles, row by row, and applies it to row
 * vectors: (x, y, 1) times the matrix, then division by the third component. In a product the left
 * factor therefore acts first, which fixes what appending and prepending mean and puts the
 * translation in entries 6 and 7. Non-finite entries can be stored; isValid detects them.
 * Inversion reports failure by false and the four-point solver by null, and interpolation runs
 * through that solver.
 */
#include "osc/HGTransform.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "misc/Log.h"

namespace {

using Matrix = ComQuenlarFxHGTransform::Matrix;

// Row-major product a · b: a point passes through a first, then through b.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return r;
}

Matrix translation(double dx, double dy) { return {1, 0, 0, 0, 1, 0, dx, dy, 1}; }

// Twice the signed area of the triangle; zero when the points are collinear.
double cross(fnd::Point a, fnd::Point b, fnd::Point c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Four points in general position: finite and no three collinear (relative to the set's extent).
bool generalPosition(const fnd::Point p[4]) {
    double extent = 0;
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(p[i].x) || !std::isfinite(p[i].y)) return false;
        for (int j = 0; j < 4; ++j) extent = std::max({extent, std::abs(p[i].x - p[j].x), std::abs(p[i].y - p[j].y)});
    }
    if (extent == 0) return false;
    // cross yields an area, so the tolerance grows with the square of the extent and the verdict
    // does not depend on the units. Points spread over 100 units get 1e-12 · 10000 = 1e-8.
    const double eps = 1e-12 * extent * extent;
    const int tri[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto& t : tri)
        if (std::abs(cross(p[t[0]], p[t[1]], p[t[2]])) <= eps) return false;
    return true;
}

}  // namespace

ComQuenlarFxHGTransform::ComQuenlarFxHGTransform() : m_{1, 0, 0, 0, 1, 0, 0, 0, 1} {}

std::string ComQuenlarFxHGTransform::description() const {
    // %g prints at most 13 characters per number, as in -1.23457e+308, so nine numbers and the
    // fixed text need fewer than 150 bytes.
    char buf[256];
    std::snprintf(buf, sizeof buf, "<HGTransform [%g %g %g; %g %g %g; %g %g %g]>", m_[0], m_[1], m_[2], m_[3], m_[4],
                  m_[5], m_[6], m_[7], m_[8]);
    return buf;
}

// Entries are compared exactly, without tolerance, so a matrix holding a NaN does not even equal
// itself. Another class gives false.
bool ComQuenlarFxHGTransform::isEqual(const fnd::Object& other) const {
    const auto* o = dynamic_cast<const ComQuenlarFxHGTransform*>(&other);
    return o != nullptr && o->m_ == m_;
}

void ComQuenlarFxHGTransform::encodeWithCoder(fnd::Coder& coder) const {
    const unsigned char valid = isValid() ? 1 : 0;
    coder.encodeValueOfObjCType("C", &valid);
    coder.encodeValueOfObjCType("[9d]", m_.data());
}

// Must read in the order encodeWithCoder writes: the flag byte, then the nine doubles. Validity is
// not stored in the object; isValid works it out from the entries.
void ComQuenlarFxHGTransform::initWithCoder(fnd::Coder& coder) {
    unsigned char valid = 0;
    coder.decodeValueOfObjCType("C", &valid);
    Matrix m{};
    coder.decodeValueOfObjCType("[9d]", m.data());
    m_ = m;
}

// An affine map has the third column 0, 0, 1, which keeps the divisor in transformPoint at 1.
HGTransformPtr ComQuenlarFxHGTransform::initWithTransform(const NSAffineTransformStruct* a) {
    if (a == nullptr) return nullptr;
    return std::make_shared<ComQuenlarFxHGTransform>(Matrix{a->m11, a->m12, 0, a->m21, a->m22, 0, a->tX, a->tY, 1});
}

// Accepts just the raw bytes that data() produces, nine doubles in the machine's own byte order.
// The size is checked, the values are not, so the result may fail isValid.
HGTransformPtr ComQuenlarFxHGTransform::initWithData(const fnd::Data& data) {
    if (data.size() != sizeof(Matrix)) return nullptr;
    Matrix m;
    std::memcpy(m.data(), data.data(), sizeof m);
    return std::make_shared<ComQuenlarFxHGTransform>(m);
}

fnd::Data ComQuenlarFxHGTransform::data() const {
    fnd::Data d(sizeof(Matrix));
    std::memcpy(d.data(), m_.data(), sizeof(Matrix));
    return d;
}

void ComQuenlarFxHGTransform::getMatrix(double out[9]) const { std::memcpy(out, m_.data(), sizeof(Matrix)); }
void ComQuenlarFxHGTransform::setMatrix(const double in[9]) { std::memcpy(m_.data(), in, sizeof(Matrix)); }

bool ComQuenlarFxHGTransform::isValid() const {
    for (double v : m_)
        if (!std::isfinite(v)) return false;
    return true;
}

// Divides the adjugate by the determinant. On failure the matrix stays as it was. For diag(2, 4,
// 1), c00 is 4 and det 8, which gives diag(0.5, 0.25, 1).
bool ComQuenlarFxHGTransform::invert() {
    const Matrix& a = m_;
    const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8], c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    double scale = 0;
    for (double v : a) scale = std::max(scale, std::abs(v));
    // The determinant is a sum of products of three entries, so the limit uses the cube of the
    // largest one; multiplying the whole matrix by a constant leaves the verdict unchanged.
    if (!isValid() || det == 0 || std::abs(det) <= 1e-14 * scale * scale * scale) {
        DXLOG("inverse matrix does not exist");
        return false;
    }
    const double k = 1.0 / det;
    // a refers to m_ itself. This works because the whole right-hand side is built before the
    // assignment; writing entry by entry would feed new values into later terms.
    m_ = {c00 * k, (a[2] * a[7] - a[1] * a[8]) * k, (a[1] * a[5] - a[2] * a[4]) * k,
          c01 * k, (a[0] * a[8] - a[2] * a[6]) * k, (a[2] * a[3] - a[0] * a[5]) * k,
          c02 * k, (a[1] * a[6] - a[0] * a[7]) * k, (a[0] * a[4] - a[1] * a[3]) * k};
    return true;
}

// b takes effect after the present transform; null changes nothing.
void ComQuenlarFxHGTransform::appendTransform(const ComQuenlarFxHGTransform* b) {
    if (b != nullptr) m_ = multiply(m_, b->m_);
}

// b takes effect before the present transform; null changes nothing.
void ComQuenlarFxHGTransform::prependTransform(const ComQuenlarFxHGTransform* b) {
    if (b != nullptr) m_ = multiply(b->m_, m_);
}

void ComQuenlarFxHGTransform::translateXBy(double dx, double dy) { m_ = multiply(translation(dx, dy), m_); }
// Like translateXBy and rotateByRadians, this acts before what is already there. After
// translateXBy(10, 0), a scale by 2 sends (1, 0) to (2, 0) and then to (12, 0).
void ComQuenlarFxHGTransform::scaleXBy(double sx, double sy) { m_ = multiply({sx, 0, 0, 0, sy, 0, 0, 0, 1}, m_); }

void ComQuenlarFxHGTransform::rotateByRadians(double r) {
    const double c = std::cos(r), s = std::sin(r);
    // Row vectors: (x, y)·[[c, s], [−s, c]] turns counter-clockwise.
    m_ = multiply({c, s, 0, -s, c, 0, 0, 0, 1}, m_);
}

// Shifts by (dx, dy), applies the old transform and shifts back. With (-p.x, -p.y) a purely linear
// transform then leaves p fixed, which decomposeTransformAtPosition relies on.
void ComQuenlarFxHGTransform::moveOriginByX(double dx, double dy) {
    m_ = multiply(multiply(translation(dx, dy), m_), translation(-dx, -dy));
}

// Flipping before and after restates the transform for a y axis pointing the other way: entries 1,
// 3, 5 and 7 change sign, so a translation by (3, 4) becomes (3, -4).
void ComQuenlarFxHGTransform::flipVertically() {
    const Matrix flip{1, 0, 0, 0, -1, 0, 0, 0, 1};
    m_ = multiply(multiply(flip, m_), flip);
}

// Where w is 0 the point lies at infinity and the division gives infinities or NaN; callers that
// need finite results must test them.
fnd::Point ComQuenlarFxHGTransform::transformPoint(fnd::Point p) const {
    const double x = p.x * m_[0] + p.y * m_[3] + m_[6];
    const double y = p.x * m_[1] + p.y * m_[4] + m_[7];
    const double w = p.x * m_[2] + p.y * m_[5] + m_[8];
    return {x / w, y / w};
}

void ComQuenlarFxHGTransform::transformPoints(const fnd::Point* src, fnd::Point* dst, long count) const {
    if (src == nullptr || dst == nullptr) {
        DXLOG("invalid params");
        return;
    }
    // Each point is computed in full before it is stored, so src and dst may be the same array.
    for (long i = 0; i < count; ++i) dst[i] = transformPoint(src[i]);
}

NSBezierPath::Ref ComQuenlarFxHGTransform::transformBezierPath(const NSBezierPath* path) const {
    if (path == nullptr) return nullptr;
    if (!isValid()) {
        DXLOG("transform is not valid");
        return nullptr;
    }
    // Works on a copy, so the caller's path is unchanged even when a point fails halfway.
    NSBezierPath::Ref out = path->copyPath();
    for (NSInteger i = 0; i < out->elementCount(); ++i) {
        NSPoint pts[3];
        const NSBezierPathElement kind = out->elementAtIndex(i, pts);
        // Number of points the element carries: both control points and the end point for a curve,
        // none for a close.
        const int n = kind == NSBezierPathElementCurveTo ? 3 : kind == NSBezierPathElementClosePath ? 0 : 1;
        for (int k = 0; k < n; ++k) {
            pts[k] = transformPoint(pts[k]);
            if (!std::isfinite(pts[k].x) || !std::isfinite(pts[k].y)) {
                DXLOG("float is nan or inf");
                return nullptr;
            }
        }
        if (n > 0) out->setAssociatedPoints(pts, i);
    }
    return out;
}

NSAffineTransformStruct ComQuenlarFxHGTransform::affineTransformAtPosition(fnd::Point p) const {
    // Jacobian of the projective map at p, and its value there: the first-order approximation.
    const double x = p.x * m_[0] + p.y * m_[3] + m_[6];
    const double y = p.x * m_[1] + p.y * m_[4] + m_[7];
    const double w = p.x * m_[2] + p.y * m_[5] + m_[8];
    // The quotient rule leaves w squared below the line. For an affine matrix w is 1 and the
    // result is that matrix again.
    const double w2 = w * w;
    NSAffineTransformStruct a;
    a.m11 = (m_[0] * w - x * m_[2]) / w2;
    a.m12 = (m_[1] * w - y * m_[2]) / w2;
    a.m21 = (m_[3] * w - x * m_[5]) / w2;
    a.m22 = (m_[4] * w - y * m_[5]) / w2;
    // The offset is chosen so that the approximation hits the exact image of p.
    a.tX = x / w - (a.m11 * p.x + a.m21 * p.y);
    a.tY = y / w - (a.m12 * p.x + a.m22 * p.y);
    return a;
}

// Splits the transform so that rotation, shear, scale, translation and the homographic rest,
// applied in that order, give it back. When a step is impossible, the remaining members stay as
// constructed.
ComQuenlarFxHGTransform::Decomposition ComQuenlarFxHGTransform::decomposeTransformAtPosition(fnd::Point p) const {
    Decomposition d;
    if (!isValid()) return d;
    const NSAffineTransformStruct a = affineTransformAtPosition(p);
    if (!std::isfinite(a.m11 + a.m12 + a.m21 + a.m22 + a.tX + a.tY)) return d;
    auto about = [&](const Matrix& linear) {
        auto t = std::make_shared<ComQuenlarFxHGTransform>(linear);
        t->moveOriginByX(-p.x, -p.y);
        return t;
    };
    // Row vectors: L = R · U with R a turn and U = [[sx, h·sy], [0, sy]] = shear · scale.
    const double angle = std::atan2(-a.m21, a.m11);
    // The angle makes the lower left entry of U, s · m11 + c · m21, vanish. sx then comes out as
    // the length of (m11, m21), never negative up to rounding, so a reflection shows in the sign
    // of sy.
    const double c = std::cos(angle), s = std::sin(angle);
    const double sx = c * a.m11 - s * a.m21;
    const double u01 = c * a.m12 - s * a.m22;
    const double sy = s * a.m12 + c * a.m22;
    d.rotTransform = about({c, s, 0, -s, c, 0, 0, 0, 1});
    const fnd::Point mapped{p.x * a.m11 + p.y * a.m21 + a.tX, p.x * a.m12 + p.y * a.m22 + a.tY};
    d.translateTransform = std::make_shared<ComQuenlarFxHGTransform>(translation(mapped.x - p.x, mapped.y - p.y));
    // The shear divides by sy, and a zero scale has no inverse for the homographic rest; rotation
    // and translation are still returned.
    if (sx == 0 || sy == 0) return d;
    d.shearTransform = about({1, u01 / sy, 0, 0, 1, 0, 0, 0, 1});
    d.scaleTransform = about({sx, 0, 0, 0, sy, 0, 0, 0, 1});
    auto affine = std::make_shared<ComQuenlarFxHGTransform>(Matrix{a.m11, a.m12, 0, a.m21, a.m22, 0, a.tX, a.tY, 1});
    if (!affine->invert()) return d;
    // Inverse affine part times the full transform: what remains once the affine part has acted.
    affine->appendTransform(this);
    d.homographicTransform = affine;
    return d;
}

// Each point pair gives two linear equations, eight in all for h0 to h7. The pair (1, 0) to (3, 5)
// gives the rows 1 0 1 0 0 0 -3 0 | 3 and 0 0 0 1 0 1 -5 0 | 5.
HGTransformPtr ComQuenlarFxHGTransform::homographyWithSrcPoints(const fnd::Point src[4], const fnd::Point dst[4]) {
    if (src == nullptr || dst == nullptr || !generalPosition(src) || !generalPosition(dst)) return nullptr;
    // Column form h (h33 = 1): u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), v likewise with h3..h5.
    double A[8][9];
    for (int i = 0; i < 4; ++i) {
        const double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        double r0[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
        double r1[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
        std::memcpy(A[2 * i], r0, sizeof r0);
        std::memcpy(A[2 * i + 1], r1, sizeof r1);
    }
    for (int c = 0; c < 8; ++c) {
        int piv = c;
        for (int r = c + 1; r < 8; ++r)
            if (std::abs(A[r][c]) > std::abs(A[piv][c])) piv = r;
        if (A[piv][c] == 0) return nullptr;
        if (piv != c)
            for (int k = 0; k < 9; ++k) std::swap(A[c][k], A[piv][k]);
        // Clears the column above the pivot as well as below, so no back substitution is needed
        // and each unknown is one division.
        for (int r = 0; r < 8; ++r) {
            if (r == c) continue;
            const double f = A[r][c] / A[c][c];
            for (int k = c; k < 9; ++k) A[r][k] -= f * A[c][k];
        }
    }
    double h[8];
    for (int i = 0; i < 8; ++i) h[i] = A[i][8] / A[i][i];
    // Row-vector layout is the transpose of the column form.
    auto t = std::make_shared<ComQuenlarFxHGTransform>(Matrix{h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], 1});
    return t->isValid() ? t : nullptr;
}

// Blends the images of the unit square's corners, not the matrix entries, and solves for the map
// to the blended corners. Null results if these degenerate: halfway between the identity and a
// half turn, all four fall on (0, 0).
HGTransformPtr ComQuenlarFxHGTransform::interpolatedTransformFrom(const ComQuenlarFxHGTransform* a,
                                                                  const ComQuenlarFxHGTransform* b, double mix) {
    if (a == nullptr || b == nullptr) return nullptr;
    const fnd::Point corners[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    fnd::Point blend[4];
    for (int i = 0; i < 4; ++i) {
        const fnd::Point pa = a->transformPoint(corners[i]), pb = b->transformPoint(corners[i]);
        blend[i] = {(1 - mix) * pa.x + mix * pb.x, (1 - mix) * pa.y + mix * pb.y};
    }
    return homographyWithSrcPoints(corners, blend);
}

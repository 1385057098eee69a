/*
 * Checks 3x3 projective transforms against independent references: Eigen matrix algebra, OpenCV's
 * homography solver, finite differences and hand-worked points. Points are row vectors multiplied
 * from the left, so matrix entries 6 and 7 hold the translation and a product A * B applies A
 * first. Several tests draw their matrices from a generator with a fixed seed, and eigenOf turns a
 * transform into an Eigen matrix for comparison. The failure cases expect a null result or false,
 * some with a log line as well.
 */
#include "osc/HGTransform.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

#include "misc/Log.h"

namespace {

using Row = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Eigen stores matrices by column unless told otherwise, so mapping the nine values without the
// RowMajor type would read the transpose. The result is a copy and does not depend on the
// transform afterwards.
Row eigenOf(const ComQuenlarFxHGTransform& t) { return Eigen::Map<const Row>(t.matrix().data()); }

// Off-diagonal entries fall in -1 to 1, the first two diagonal entries in 1 to 3 and the last in 2
// to 4. The divisor w at (x, y) is therefore at least 2 - |x| - |y|, which keeps points near the
// origin away from infinity.
HGTransformPtr randomTransform(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1, 1);
    double m[9];
    for (double& v : m) v = d(rng);
    m[0] += 2, m[4] += 2, m[8] += 3;  // keep it well conditioned
    auto t = ComQuenlarFxHGTransform::transform();
    t->setMatrix(m);
    return t;
}

TEST(HGTransform, CompositionAndInversionAreMatrixProducts) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        auto a = randomTransform(rng), b = randomTransform(rng);
        // Append, prepend and invert change the object they are called on, so each works on a copy
        // and a stays intact for the later comparisons.
        auto ab = a->copyTransform();
        ab->appendTransform(b.get());
        EXPECT_TRUE(eigenOf(*ab).isApprox(eigenOf(*a) * eigenOf(*b), 1e-12));
        auto ba = a->copyTransform();
        // Prepending puts b on the left of the product, so b acts on a point first. Random
        // matrices generally do not commute, which is what tells the two orders apart.
        ba->prependTransform(b.get());
        EXPECT_TRUE(eigenOf(*ba).isApprox(eigenOf(*b) * eigenOf(*a), 1e-12));
        auto inv = a->copyTransform();
        ASSERT_TRUE(inv->invert());
        EXPECT_TRUE(eigenOf(*inv).isApprox(eigenOf(*a).inverse(), 1e-10));
        // A then B maps a point as B(A(p)).
        const fnd::Point p{0.3, -1.7};
        const fnd::Point viaBoth = b->transformPoint(a->transformPoint(p)), viaProduct = ab->transformPoint(p);
        EXPECT_NEAR(viaBoth.x, viaProduct.x, 1e-9);
        EXPECT_NEAR(viaBoth.y, viaProduct.y, 1e-9);
    }
}

TEST(HGTransform, ElementaryOperationsApplyBeforeTheRest) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->translateXBy(5, 7);
    double m[9];
    t->getMatrix(m);
    EXPECT_EQ(m[6], 5);
    EXPECT_EQ(m[7], 7);
    EXPECT_EQ(m[8], 1);
    // Point (1, 1) is scaled to (2, 3) and then moved by (5, 7) to (7, 10). In the other order it
    // would come out at (12, 24).
    t->scaleXBy(2, 3);  // prepended: scale first, then translate
    fnd::Point p = t->transformPoint({1, 1});
    EXPECT_DOUBLE_EQ(p.x, 7);
    EXPECT_DOUBLE_EQ(p.y, 10);

    auto r = ComQuenlarFxHGTransform::transform();
    r->rotateByRadians(M_PI / 2);
    p = r->transformPoint({1, 0});
    EXPECT_NEAR(p.x, 0, 1e-15);
    EXPECT_NEAR(p.y, 1, 1e-15);  // counter-clockwise in a y-up frame

    // Rotation about (2, 3): that point stays put.
    r->moveOriginByX(-2, -3);  // with minus a point, the rotation acts about it
    p = r->transformPoint({2, 3});
    EXPECT_NEAR(p.x, 2, 1e-12);
    EXPECT_NEAR(p.y, 3, 1e-12);
}

TEST(HGTransform, SingularMatrixIsNotInvertedAndLogs) {
    auto t = ComQuenlarFxHGTransform::transform();
    // The second row is twice the first, so the determinant is zero.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    t->setMatrix(singular);
    // Emptying the log first ensures that the message found below comes from this call to invert.
    dorvix::clearRecentLogLines();
    EXPECT_FALSE(t->invert());
    EXPECT_TRUE(dorvix::recentLogContains("inverse matrix does not exist"));
    double m[9];
    t->getMatrix(m);
    // A failed inversion must leave the nine values as they were, so a caller can go on using the
    // transform.
    EXPECT_TRUE(std::equal(m, m + 9, singular));
    const double nan[9] = {1, 0, 0, 0, NAN, 0, 0, 0, 1};
    t->setMatrix(nan);
    EXPECT_FALSE(t->isValid());
    EXPECT_FALSE(t->invert());
}

TEST(HGTransform, FourPointHomographyAgreesWithOpenCV) {
    // Each set holds four source points followed by their four destinations. The first maps a unit
    // square to one of side 2, so its normalised matrix is diagonal with 2, 2, 1.
    const std::vector<std::array<fnd::Point, 8>> sets = {
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {2, 0}, {2, 2}, {0, 2}}},
        {{{0, 0}, {100, 0}, {100, 50}, {0, 50}, {10, 5}, {95, -3}, {120, 60}, {-4, 48}}},
        {{{12.5, 3}, {640, 10}, {600, 470}, {20, 460}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}, {-4, -6}, {6, -4}, {4, 6}, {-6, 4}}},
    };
    for (const auto& s : sets) {
        const fnd::Point* src = s.data();
        const fnd::Point* dst = s.data() + 4;
        auto t = ComQuenlarFxHGTransform::homographyWithSrcPoints(src, dst);
        ASSERT_NE(t, nullptr);
        std::vector<cv::Point2f> cs, cd;
        for (int i = 0; i < 4; ++i)
            cs.emplace_back(float(src[i].x), float(src[i].y)), cd.emplace_back(float(dst[i].x), float(dst[i].y));
        const cv::Mat h = cv::getPerspectiveTransform(cs, cd, cv::DECOMP_SVD);  // column vectors
        // A homography is defined only up to a common factor, so both matrices are divided by
        // their last entry before they are compared.
        const Row ours = eigenOf(*t) / t->matrix()[8];
        // OpenCV multiplies column vectors from the right, which makes its matrix the transpose of
        // ours; hence the swapped indices.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours(c, r), h.at<double>(r, c) / h.at<double>(2, 2), 1e-4);
        for (int i = 0; i < 4; ++i) {
            const fnd::Point p = t->transformPoint(src[i]);
            EXPECT_NEAR(p.x, dst[i].x, 1e-9);
            EXPECT_NEAR(p.y, dst[i].y, 1e-9);
        }
    }
}

// Four point pairs fix a homography only if no three points on either side share a line. Here (0,
// 0), (1, 1), (2, 2) lie on one, two points coincide, or a coordinate is infinite. Each bad set is
// tried as source and as destination, since both must be refused.
TEST(HGTransform, DegeneratePointSetsGiveNone) {
    const fnd::Point square[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const fnd::Point collinear[4] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}};
    const fnd::Point coincident[4] = {{0, 0}, {0, 0}, {1, 1}, {0, 1}};
    const fnd::Point infinite[4] = {{0, 0}, {INFINITY, 0}, {1, 1}, {0, 1}};
    for (const fnd::Point* bad : {collinear, coincident, infinite}) {
        EXPECT_EQ(ComQuenlarFxHGTransform::homographyWithSrcPoints(bad, square), nullptr);
        EXPECT_EQ(ComQuenlarFxHGTransform::homographyWithSrcPoints(square, bad), nullptr);
    }
}

TEST(HGTransform, InterpolationBlendsTheCornerImages) {
    auto a = ComQuenlarFxHGTransform::transform();
    auto b = ComQuenlarFxHGTransform::transform();
    b->translateXBy(10, -4);
    b->scaleBy(2);
    EXPECT_EQ(ComQuenlarFxHGTransform::interpolatedTransformFrom(nullptr, b.get(), 0.5), nullptr);
    // The ends 0 and 1 must reproduce a and b. With scaleBy prepended like scaleXBy, b sends (1,
    // 1) to (12, -2) while the identity a keeps it, so a mix of 0.25 gives (3.75, 0.25).
    for (double mix : {0.0, 0.25, 1.0}) {
        auto t = ComQuenlarFxHGTransform::interpolatedTransformFrom(a.get(), b.get(), mix);
        ASSERT_NE(t, nullptr);
        const fnd::Point p = t->transformPoint({1, 1}), pa = a->transformPoint({1, 1}), pb = b->transformPoint({1, 1});
        EXPECT_NEAR(p.x, (1 - mix) * pa.x + mix * pb.x, 1e-9);
        EXPECT_NEAR(p.y, (1 - mix) * pa.y + mix * pb.y, 1e-9);
    }
}

TEST(HGTransform, AffineApproximationMatchesFiniteDifferences) {
    std::mt19937 rng(3);
    auto t = randomTransform(rng);
    const fnd::Point p{0.4, 0.2};
    const NSAffineTransformStruct a = t->affineTransformAtPosition(p);
    // Central differences have an error of order h squared, and the rounding error divided by 2h
    // also stays far below the 1e-6 tolerance.
    const double h = 1e-6;
    const fnd::Point px = t->transformPoint({p.x + h, p.y}), mx = t->transformPoint({p.x - h, p.y});
    const fnd::Point py = t->transformPoint({p.x, p.y + h}), my = t->transformPoint({p.x, p.y - h});
    // With row vectors the first matrix row is the derivative along x and the second the
    // derivative along y, so m12 is the change of the output y as the input x moves.
    EXPECT_NEAR(a.m11, (px.x - mx.x) / (2 * h), 1e-6);
    EXPECT_NEAR(a.m12, (px.y - mx.y) / (2 * h), 1e-6);
    EXPECT_NEAR(a.m21, (py.x - my.x) / (2 * h), 1e-6);
    EXPECT_NEAR(a.m22, (py.y - my.y) / (2 * h), 1e-6);
    const fnd::Point at = t->transformPoint(p);
    // The tangent map must also hit the exact image of p, which fixes tX and tY once the four
    // derivatives are known.
    EXPECT_NEAR(a.m11 * p.x + a.m21 * p.y + a.tX, at.x, 1e-12);
    EXPECT_NEAR(a.m12 * p.x + a.m22 * p.y + a.tY, at.y, 1e-12);
}

TEST(HGTransform, PathsAreMappedElementByElement) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->scaleXBy(2, 3);
    t->translateXBy(1, 1);  // prepended: translate, then scale
    auto path = NSBezierPath::bezierPath();
    path->moveToPoint({0, 0});
    path->curveToPoint({1, 1}, {0.5, 0}, {1, 0.5});
    path->closePath();
    auto mapped = t->transformBezierPath(path.get());
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(mapped->elementCount(), 3);
    // A curve element fills three points: both controls and then the end. Control 1 goes from
    // (0.5, 0) to (1.5, 1) by the translation and to (3, 3) by the scale.
    NSPoint pts[3];
    EXPECT_EQ(mapped->elementAtIndex(1, pts), NSBezierPathElementCurveTo);
    EXPECT_EQ(pts[0], (NSPoint{3, 3}));  // control 1
    EXPECT_EQ(pts[2], (NSPoint{4, 6}));  // end
    EXPECT_EQ(t->transformBezierPath(nullptr), nullptr);
    dorvix::clearRecentLogLines();
    const double bad[9] = {1, 0, 0, 0, 1, 0, INFINITY, 0, 1};
    t->setMatrix(bad);
    EXPECT_EQ(t->transformBezierPath(path.get()), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("transform is not valid"));
    const double vanishing[9] = {1, 0, 1, 0, 1, 0, 0, 0, 0};  // w = x: the origin goes to infinity
    // The entries are all finite this time, so the refusal comes from a mapped point: the path
    // starts at the origin, where the division is 0 / 0. That is why the message differs from the
    // one above.
    t->setMatrix(vanishing);
    EXPECT_EQ(t->transformBezierPath(path.get()), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("float is nan or inf"));
}

TEST(HGTransform, ArchivesAndDataRoundTripExactly) {
    std::mt19937 rng(11);
    auto t = randomTransform(rng);
    auto back = ComQuenlarFxHGTransform::initWithData(t->data());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*t));
    // Nine doubles need 72 bytes, so a block of 71 is one short and must be refused.
    EXPECT_EQ(ComQuenlarFxHGTransform::initWithData(fnd::Data(71)), nullptr);

    // The name registered here is the one the unarchiver is asked for below, so the two strings
    // must match.
    fnd::ClassRegistry::shared().registerClass<ComQuenlarFxHGTransform>("ComQuenlarFxHGTransform");
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::static_pointer_cast<fnd::Object>(t)));
    ASSERT_TRUE(data.has_value());
    auto decoded = fnd::KeyedUnarchiver::unarchivedObjectOfClass("ComQuenlarFxHGTransform", *data)
                       .objectAs<ComQuenlarFxHGTransform>();
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(decoded->isEqual(*t));
}

}  // namespace

TEST(HGTransform, DecompositionPartsMultiplyBackToTheTransform) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(-3, 3);
    for (int trial = 0; trial < 20; ++trial) {
        auto t = randomTransform(rng);
        const fnd::Point p{pos(rng), pos(rng)};
        const auto d = t->decomposeTransformAtPosition(p);
        ASSERT_TRUE(d.rotTransform && d.shearTransform && d.scaleTransform && d.translateTransform &&
                    d.homographicTransform);
        // Read from left to right, this is the order in which the parts act on a point; another
        // order would generally give a different matrix.
        const Row product = eigenOf(*d.rotTransform) * eigenOf(*d.shearTransform) * eigenOf(*d.scaleTransform) *
                            eigenOf(*d.translateTransform) * eigenOf(*d.homographicTransform);
        EXPECT_TRUE(product.isApprox(eigenOf(*t), 1e-10)) << trial;
        // Each linear part keeps the position fixed and has its own form about it.
        Row toOrigin = Row::Identity(), back = Row::Identity();
        // In row-vector order, back moves the origin to p, the part acts, and toOrigin moves p
        // back to the origin. The 2x2 block read below is thus the part's linear action about p.
        toOrigin(2, 0) = -p.x, toOrigin(2, 1) = -p.y, back(2, 0) = p.x, back(2, 1) = p.y;
        const Eigen::Matrix2d r = (back * eigenOf(*d.rotTransform) * toOrigin).topLeftCorner<2, 2>();
        EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
        // A determinant of +1 rules out a reflection, which would also pass the orthogonality
        // check.
        EXPECT_NEAR(r.determinant(), 1, 1e-12);
        const Eigen::Matrix2d sh = (back * eigenOf(*d.shearTransform) * toOrigin).topLeftCorner<2, 2>();
        EXPECT_DOUBLE_EQ(sh(0, 0), 1);
        EXPECT_DOUBLE_EQ(sh(1, 1), 1);
        // With a unit diagonal and this zero, the shear leaves x alone and adds sh(0, 1) times x
        // to y.
        EXPECT_DOUBLE_EQ(sh(1, 0), 0);
        const Eigen::Matrix2d sc = (back * eigenOf(*d.scaleTransform) * toOrigin).topLeftCorner<2, 2>();
        EXPECT_DOUBLE_EQ(sc(0, 1), 0);
        EXPECT_DOUBLE_EQ(sc(1, 0), 0);
        // Only the x scale must be positive. Rotation and shear both have determinant 1, so a
        // mirrored linear part has to show up as a negative y scale.
        EXPECT_GT(sc(0, 0), 0);
        // The translation carries the position to its image.
        const fnd::Point moved = d.translateTransform->transformPoint(p), image = t->transformPoint(p);
        EXPECT_NEAR(moved.x, image.x, 1e-9);
        EXPECT_NEAR(moved.y, image.y, 1e-9);
        // The remainder is the identity to first order at the image of the position.
        const auto rest = d.homographicTransform->affineTransformAtPosition(image);
        EXPECT_NEAR(rest.m11, 1, 1e-9);
        EXPECT_NEAR(rest.m12, 0, 1e-9);
        EXPECT_NEAR(rest.m21, 0, 1e-9);
        EXPECT_NEAR(rest.m22, 1, 1e-9);
    }
    // An affine transform has no projective remainder; a collapsed one has no shear, scale or remainder.
    auto affine = ComQuenlarFxHGTransform::transform();
    affine->rotateByRadians(0.3);
    affine->scaleXBy(2, -0.5);
    affine->translateXBy(4, 5);
    const auto ad = affine->decomposeTransformAtPosition({0, 0});
    ASSERT_TRUE(ad.homographicTransform);
    EXPECT_TRUE(eigenOf(*ad.homographicTransform).isApprox(Row::Identity(), 1e-12));
    // At the origin the translation is the image of the origin, not the (4, 5) passed in: that
    // offset is scaled to (8, -2.5) and then rotated, giving an x of about 8.38.
    EXPECT_NEAR(ad.translateTransform->matrix()[6], affine->matrix()[6], 1e-12);
    auto flat = ComQuenlarFxHGTransform::transform();
    // A y scale of 0 flattens the plane onto a line, so the linear part has determinant 0 and no
    // inverse.
    flat->scaleXBy(1, 0);
    const auto fd = flat->decomposeTransformAtPosition({1, 1});
    EXPECT_TRUE(fd.rotTransform && fd.translateTransform);
    EXPECT_FALSE(fd.shearTransform || fd.scaleTransform || fd.homographicTransform);
}

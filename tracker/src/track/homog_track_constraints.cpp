// Constraint points (image points tied to one or more regions) and angle constraints between
// them, as observations of a level's problem.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/core_common.h"
#include "track/homog_track.h"

// Two residual functions and one angle function are evaluated during solving; the builder attaches
// them to a level's problem, and the read-back copies solved positions out. A point measured in
// both images ties its regions' motions directly, while a point measured only in the source image
// gets a two-element state that all its regions must agree on. The builder creates and starts
// every such state before it adds the angles, which are functions of three of them. Reading back
// has to happen while the states still exist, and it clears the pointers to them.
static const char* const kFile = "track/homog_track";

#define TRACE_NEW(f, c) VEXA_TRACE_NEW(f, c, kFile)
#define TRACE_ADD(f, c) VEXA_TRACE_ADD(f, c, kFile)

namespace {

// The problem's user_data must point to a double that stays alive while observations are
// evaluated, since it is read afresh on every call.
double levelZh(const Sumo* sumo) { return *static_cast<const double*>(sumo->user_data); }

// Projection of source point (X, Y) through the motion state: position, qw and H.
bool project(const Sumo_StateVector* motion, double X, double Y, double zh, double g, Gan_Matrix33* H, double* xp,
             double* yp, double* qw)
{
    if (!bPixelMatchMatRead(motion, H)) return false;
    const double qx = H->xx * X + H->xy * Y + H->xz * zh, qy = H->yx * X + H->yy * Y + H->yz * zh;
    *qw = H->zx * X + H->zy * Y + H->zz * zh;
    if (*qw == 0.0) return false;
    *xp = qx * g / *qw;
    *yp = qy * g / *qw;
    return true;
}

// Derivatives of the projected point by the elements of H, taken row by row. For H the identity, g
// = zh = qw = 1 and (X, Y) = (2, 3), the first row is 2, 3, 1, 0, 0, 0, -4, -6, -2.
bool motionJacobian(const char* name, const Sumo_StateVector* motion, Gan_Matrix* J, double X, double Y, double zh,
                    double g, double xp, double yp, double qw)
{
    const unsigned n = unsigned(motion->x.values.rows);
    // A state of 6 holds the first two rows of H only, so the loop below stops before the columns
    // of the third row; other sizes do not match this column order.
    if (n != 6 && n != 9) {
        TRACE_NEW(name, GAN_ERROR_INCOMPATIBLE);
        return false;
    }
    if (!gan_mat_fill_zero_q(J, 2, n)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return false;
    }
    // The last three entries come from the quotient rule: H's third row changes qw, which moves
    // the point by -xp or -yp times the source coordinate, over qw.
    const double r0[9] = {g * X, g * Y, g * zh, 0, 0, 0, -xp * X, -xp * Y, -xp * zh};
    const double r1[9] = {0, 0, 0, g * X, g * Y, g * zh, -yp * X, -yp * Y, -yp * zh};
    for (unsigned k = 0; k < n; ++k) {
        gan_mat_set_el(J, 0, k, r0[k] / qw);
        gan_mat_set_el(J, 1, k, r1[k] / qw);
    }
    return true;
}

// Derivatives by the source position (X, Y), in columns 0 and 1. Further columns stay zero for the
// caller to fill, as the two-image function does.
void pointJz(Gan_Matrix* Jz, int cols, const Gan_Matrix33& H, double g, double xp, double yp, double qw)
{
    gan_mat_fill_zero_q(Jz, 2, size_t(cols));
    gan_mat_set_el(Jz, 0, 0, (g * H.xx - xp * H.zx) / qw);
    gan_mat_set_el(Jz, 0, 1, (g * H.xy - xp * H.zy) / qw);
    gan_mat_set_el(Jz, 1, 0, (g * H.yx - yp * H.zx) / qw);
    gan_mat_set_el(Jz, 1, 1, (g * H.yy - yp * H.zy) / qw);
}

// The copy comes from malloc because its owner releases it with std::free. Returns null when
// memory runs out.
void* copyPointData(const void* p)
{
    void* c = std::malloc(sizeof(ConstraintPointData));
    if (c) std::memcpy(c, p, sizeof(ConstraintPointData));
    return c;
}

// A 2x2 information from (xx, xy, yy) into the symmetric matrix (size 2 at offset o of N).
void setInfo2(Gan_SquMatrix* N, int o, const double* info, double scale)
{
    // info is ordered xx, xy, yy, so the middle entry goes off the diagonal. One triangle is
    // enough, the matrix being symmetric.
    gan_squmat_set_el(N, o, o, info[0] * scale);
    gan_squmat_set_el(N, o + 1, o + 1, info[2] * scale);
    gan_squmat_set_el(N, o + 1, o, info[1] * scale);
}

}  // namespace

// Expects states[0] to be the region's motion and states[1] the point's position. The residual is
// the projection minus that position, which is zero when they agree; z holds just the source
// position.
Gan_Bool bConstraintPointOneImageF(Sumo* sumo, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z,
                                   Gan_Vector* out, Gan_Matrix** J, Gan_Matrix* Jz)
{
    static const char kName[] = "bConstraintPointOneImageF";
    const ConstraintPointData* d = static_cast<const ConstraintPointData*>(z->user_data);
    if (!sumo || !states || count < 2 || !d) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const double g = levelZh(sumo), X = z->values.data[0], Y = z->values.data[1];
    Gan_Matrix33 H;
    double xp, yp, qw;
    if (!project(states[0], X, Y, d->zh, g, &H, &xp, &yp, &qw)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    const double* P = states[1]->x.values.data;
    if (out) {
        gan_vec_set_size(out, 2);
        // The point's state is in whole-image coordinates shared by its regions, while the
        // projection is relative to this region's window, so the window's origin is taken off
        // first.
        out->data[0] = xp - (P[0] - d->origin[0]);
        out->data[1] = yp - (P[1] - d->origin[1]);
    }
    // No trace is added on failure: motionJacobian has already recorded it.
    if (J && J[0] && !motionJacobian(kName, states[0], J[0], X, Y, d->zh, g, xp, yp, qw)) return GAN_FALSE;
    if (J && J[1]) {
        gan_mat_fill_zero_q(J[1], 2, 2);
        gan_mat_set_el(J[1], 0, 0, -1.0);
        gan_mat_set_el(J[1], 1, 1, -1.0);
    }
    if (Jz) pointJz(Jz, 2, H, g, xp, yp, qw);
    return GAN_TRUE;
}

// Here z is (X, Y, x2, y2), both ends measured, so the motion is the only state and the residual
// is the projection minus (x2, y2).
Gan_Bool bConstraintPointTwoImagesF(Sumo* sumo, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z,
                                    Gan_Vector* out, Gan_Matrix** J, Gan_Matrix* Jz)
{
    static const char kName[] = "bConstraintPointTwoImagesF";
    const double* zhp = static_cast<const double*>(z->user_data);
    if (!sumo || !states || count < 1 || !zhp) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const double g = levelZh(sumo), X = z->values.data[0], Y = z->values.data[1];
    Gan_Matrix33 H;
    double xp, yp, qw;
    if (!project(states[0], X, Y, *zhp, g, &H, &xp, &yp, &qw)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (out) {
        gan_vec_set_size(out, 2);
        out->data[0] = xp - z->values.data[2];
        out->data[1] = yp - z->values.data[3];
    }
    if (J && J[0] && !motionJacobian(kName, states[0], J[0], X, Y, *zhp, g, xp, yp, qw)) return GAN_FALSE;
    if (Jz) {
        pointJz(Jz, 4, H, g, xp, yp, qw);
        // The measured second position enters the residual with a minus sign, hence -1 in its own
        // two columns.
        gan_mat_set_el(Jz, 0, 2, -1.0);
        gan_mat_set_el(Jz, 1, 3, -1.0);
    }
    return GAN_TRUE;
}

// Returns the predicted angle itself, not a residual. It is the signed angle from the second arm
// to the first about states[0]: with arm 1 along (0, 1) and arm 2 along (1, 0) it is atan2(1, 0),
// a quarter turn.
Gan_Bool bAngleConstraintH(Sumo*, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z,
                           Gan_Vector* out, Gan_Matrix** J, Gan_Matrix*)
{
    static const char kName[] = "bAngleConstraintH";
    if (!states || count < 3) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    // This limit is compared with squared lengths. Without one it is 0, which still catches an arm
    // whose end coincides with the apex, where the divisions below would fail.
    const double minArm = z->user_data ? *static_cast<const double*>(z->user_data) : 0.0;
    const double *P0 = states[0]->x.values.data, *P1 = states[1]->x.values.data, *P2 = states[2]->x.values.data;
    const double bx = P1[0] - P0[0], by = P1[1] - P0[1], dx = P2[0] - P0[0], dy = P2[1] - P0[1];
    const double b2 = bx * bx + by * by, d2 = dx * dx + dy * dy;
    const bool degenerate = b2 <= minArm || d2 <= minArm;
    if (out) {
        gan_vec_set_size(out, 1);
        // A degenerate angle reports the measured value and, below, zero derivatives, so it
        // neither adds error nor pulls on the points.
        out->data[0] = degenerate ? z->values.data[0] : std::atan2(by * dx - bx * dy, bx * dx + by * dy);
    }
    if (J) {
        double j[3][2] = {{0, 0}, {0, 0}, {0, 0}};
        if (!degenerate) {
            const double ux = bx / b2, uy = by / b2, tx = dx / d2, ty = dy / d2;
            j[1][0] = -uy; j[1][1] = ux;
            j[2][0] = ty; j[2][1] = -tx;
            // Moving all three points together leaves the angle unchanged, so the apex derivative
            // is minus the sum of the two arms'.
            j[0][0] = uy - ty; j[0][1] = tx - ux;
        }
        for (int s = 0; s < 3; ++s)
            if (J[s]) {
                gan_mat_fill_zero_q(J[s], 1, 2);
                gan_mat_set_el(J[s], 0, 0, j[s][0]);
                gan_mat_set_el(J[s], 0, 1, j[s][1]);
            }
    }
    return GAN_TRUE;
}

Gan_Bool bBuildConstraintPointObservations(Track* track, Sumo* sumo, Gan_MemoryStack* ms, int level,
                                           QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bBuildConstraintPointObservations";
    // Each level halves the image: at level 2, s is 4.
    const double s = double(1 << level);
    for (Gan_List_Node* n = track->constraintPoints->head; n; n = n->next) {
        ConstraintPoint* cp = static_cast<ConstraintPoint*>(n->data);
        // Two-image points keep this null, which is how the read-back tells them apart.
        cp->state = nullptr;
        if (!cp->twoImage) {
            cp->state = pSumoStateVectorNew(sumo, sumo->root, 2, ms, callbacks);
            if (!cp->state || !gan_vec_fill_zero_q(&cp->state->x.values, 2)) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
        }
        for (int i = 0; i < cp->regionCount; ++i) {
            TrackRegion* r = cp->regions[i];
            if (!r || !r->motionState) {
                TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
                return GAN_FALSE;
            }
            double zv[4] = {(cp->x - r->sourceOrigin[0]) / s, (cp->y - r->sourceOrigin[1]) / s,
                            (cp->x2 - r->windowOrigin[0]) / s, (cp->y2 - r->windowOrigin[1]) / s};
            Gan_Vector z;
            Gan_SquMatrix N;
            gan_vec_form_gen(&z, cp->twoImage ? 4 : 2, zv, 4);
            // Ten is the packed size of a symmetric 4x4 matrix. Starting from zero leaves the
            // errors in the two images uncorrelated.
            double nd[10] = {};
            gan_squmat_form_gen(&N, GAN_SYMMETRIC_MATRIX, cp->twoImage ? 4 : 2, nd, 10);
            // Dividing positions by s divides variances by s * s, so information grows by that
            // factor: at level 2, 0.25 becomes 4.
            setInfo2(&N, 0, cp->information, s * s);
            if (cp->twoImage) setInfo2(&N, 2, cp->information2, s * s);
            Sumo_Obs* o;
            if (cp->twoImage) {
                o = pSumoObsF_va(sumo, &z, &N, bConstraintPointTwoImagesF, ms, r->motionState,
                                 (Sumo_StateVector*)nullptr);
                double* zh = o ? static_cast<double*>(gan_ms_malloc(ms, sizeof(double))) : nullptr;
                if (zh) {
                    *zh = r->camera.zh;
                    o->z.user_data = zh;
                }
                // Dropping o sends a failed allocation through the shared error exit below.
                if (!zh) o = nullptr;
            } else {
                o = pSumoObsF_va(sumo, &z, &N, bConstraintPointOneImageF, ms, r->motionState, cp->state,
                                 (Sumo_StateVector*)nullptr);
                ConstraintPointData* d =
                    o ? static_cast<ConstraintPointData*>(std::malloc(sizeof(ConstraintPointData))) : nullptr;
                if (d) {
                    d->zh = r->camera.zh;
                    d->origin[0] = r->windowOrigin[0] / s;
                    d->origin[1] = r->windowOrigin[1] / s;
                    o->z.user_data = d;
                    // Unlike the two-image depth value, which lives on the memory stack, this
                    // record is from the heap and needs its own free and copy functions.
                    o->z.user_free = std::free;
                    o->z.user_copy = copyPointData;
                    ++sumo->owning_records;  // the release must now read the records
                }
                if (!d) o = nullptr;
            }
            if (!o) {
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
        }
        if (cp->state) {
            // Start at the mean of the projected positions.
            double mx = 0, my = 0;
            const unsigned count = uiSumoStateObsCount(cp->state);
            // Every observation on this state is still a one-image one, so the cast of its
            // user_data holds. Angle observations carry a plain double there, so they must be
            // attached only after this loop has run for all points.
            for (Sumo_Obs* o = cp->state->first_obs; o; o = pSumoObsGetNext_state(o, cp->state)) {
                const ConstraintPointData* d = static_cast<const ConstraintPointData*>(o->z.user_data);
                Gan_Matrix33 H;
                double xp, yp, qw;
                if (!project(o->states[0], o->z.values.data[0], o->z.values.data[1], d->zh, levelZh(sumo), &H, &xp,
                             &yp, &qw)) {
                    TRACE_NEW("bConstraintPointInit", GAN_ERROR_DIVISION_BY_ZERO);
                    return GAN_FALSE;
                }
                // Adding the origin gives the position at which this region's residual is zero.
                // Regions that put x at 10 and 14 start it at 12, with residuals -2 and 2.
                mx += xp + d->origin[0];
                my += yp + d->origin[1];
            }
            // A point without regions starts at (0, 0) rather than dividing by zero.
            if (count) {
                mx /= count;
                my /= count;
            }
            cp->state->x.values.data[0] = mx;
            cp->state->x.values.data[1] = my;
            if (!bSumoStateVectorInit(sumo, cp->state, nullptr)) {
                TRACE_ADD("bConstraintPointInit", GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
        }
    }
    for (Gan_List_Node* n = track->angleConstraints->head; n; n = n->next) {
        AngleConstraint* ac = static_cast<AngleConstraint*>(n->data);
        // A two-image point has no state, so an angle that uses one fails the build.
        if (!ac->apex || !ac->arm1 || !ac->arm2 || !ac->apex->state || !ac->arm1->state || !ac->arm2->state) {
            TRACE_NEW("bMatchImages", GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        // Angles do not change with image scale, so neither value is adjusted for the level.
        double zv = ac->angle, nv = ac->information;
        Gan_Vector z;
        Gan_SquMatrix N;
        gan_vec_form_gen(&z, 1, &zv, 1);
        gan_squmat_form_gen(&N, GAN_SYMMETRIC_MATRIX, 1, &nv, 1);
        Sumo_StateVector* states[3] = {ac->apex->state, ac->arm1->state, ac->arm2->state};
        Sumo_Obs* o = pSumoObsH(sumo, &z, &N, bAngleConstraintH, ms, states, 3);
        if (!o) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        // Points into the track and is not owned by the observation, so the track must outlive the
        // problem.
        o->z.user_data = &track->minArmLengthSquared;
    }
    return GAN_TRUE;
}

// Positions are copied without scaling, in the units of the level that built the state; those are
// full-image pixels at level 0.
Gan_Bool bReadConstraintPoints(Track* track)
{
    for (Gan_List_Node* n = track->constraintPoints->head; n; n = n->next) {
        ConstraintPoint* cp = static_cast<ConstraintPoint*>(n->data);
        if (!cp->state) continue;
        cp->x2 = cp->state->x.values.data[0];
        cp->y2 = cp->state->x.values.data[1];
        const Gan_SquMatrix* A = pSumoStateVectorInformation(cp->state);
        // Without a 2x2 information matrix the point keeps its earlier information2.
        if (A && A->size == 2) {
            cp->information2[0] = gan_squmat_get_el(A, 0, 0);
            cp->information2[1] = gan_squmat_get_el(A, 1, 0);
            cp->information2[2] = gan_squmat_get_el(A, 1, 1);
        }
        // A second call then skips this point until the builder gives it a new state.
        cp->state = nullptr;
    }
    return GAN_TRUE;
}

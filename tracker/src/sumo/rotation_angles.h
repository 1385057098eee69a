// Conversions between three rotation angles and a 3x3 rotation matrix.
//
// With Rx(u) = [1 0 0; 0 cu su; 0 -su cu], Ry(v) = [cv 0 sv; 0 1 0; -sv 0 cv] and
// Rz(w) = [cw -sw 0; sw cw 0; 0 0 1], the rotation is R = Rx(u) * Rz(w) * Ry(v).
// The camera-rotation state of the optimiser stores (u, v, w) and reads its homography back
// through these two functions, so they are inverse to each other on rotation matrices.
#pragma once

#include <gandalf/gan_mat33.h>

// R = Rx(u) * Rz(w) * Ry(v), angles in radians.
Gan_Matrix33 Matrix33FromEulerAngles(double u, double v, double w);

// The derivatives of Matrix33FromEulerAngles(u, v, w) with respect to u, v and w, in that order.
void vMatrix33EulerAngleDerivatives(double u, double v, double w, Gan_Matrix33 d[3]);

// Angles (radians) for which Matrix33FromEulerAngles gives R back when R is a rotation matrix;
// v lies in (-pi, pi] and, away from the gimbal lock |R00| + |R02| ~ 0, w in [-pi/2, pi/2].
// In the gimbal lock v = 0 and w = +-pi/2 with the sign of -R01.
void vEulerAnglesFromMatrix33(const Gan_Matrix33 *R, double *u, double *v, double *w);

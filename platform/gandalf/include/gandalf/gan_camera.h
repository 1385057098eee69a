#ifndef GANDALF_GAN_CAMERA_H
#define GANDALF_GAN_CAMERA_H
/* Cameras in double precision (Gan_Camera) and single precision (Gan_Camera_f).
 *
 * Conventions.
 * - A camera point (ray) is X = (X, Y, Z). An image point is homogeneous (x, y, z) whose pixel
 *   position is (x*zh/z, y*zh/z); the layer writes image points with z = zh.
 * - Linear model: projection (fx*X/Z + x0, fy*Y/Z + y0, zh); back-projection of (x, y, z):
 *   ((px-x0)/fx, (py-y0)/fy, 1) with (px, py) the pixel position. Projection fails (code 27) for
 *   Z = 0, back-projection for z = 0.
 * - Calibration matrix K = [fx 0 x0; 0 fy y0; 0 0 zh] / zh (not divided when zh = 0), so that
 *   K * ray is proportional to the image point; the equirectangular model has K = I.
 * - Distortion acts on image points: projection = linear projection, then add distortion;
 *   back-projection = remove distortion, then linear back-projection. With u = px - x0,
 *   v = py - y0, R2 = (u/fx)^2 + (v/fy)^2:
 *     radial 1 (code 1):  distorted = (x0 + d u, y0 + d v), d = 1 + K1 R2
 *     radial 2 (code 2):  d = 1 + R2 (K1 + R2 K2)
 *     xy 4 (code 9):      (x0 + (1 + cxx (u/fx)^2 + cxy (v/fy)^2) u, y0 + (1 + cyx (u/fx)^2 + cyy (v/fy)^2) v)
 *   Adding fails (27) past the fold of the map (where it stops being one-to-one: radial models at
 *   d + 2 R2 d'(R2) <= 0, xy 4 where its Jacobian determinant is <= 0); removing solves the map by
 *   Newton's method (at most 100 steps; code 20 when it does not converge, 27 past the fold).
 * - ST map (code 15): st_map[0] is an image (any format with >= 2 channels, any non-bool type)
 *   whose channels 0 and 1 hold S and T in [0,1]. Adding distortion samples it bilinearly at map
 *   position (px - x0 + W/2, py - y0 + H/2) (W, H the map's size, integer halves; map pixel
 *   centres at integer positions) and gives the distorted pixel (S*W - W/2 + x0, T*H - H/2 + y0),
 *   i.e. (S*W, T*H) when the principal point is the map centre; removal uses st_map[1] the same
 *   way and fails with code 2 when there is none. Outside the map: 27.
 * - Equirectangular (code 16): parameters yaw, pitch and fov (radians). R = Ry(yaw) Rx(pitch),
 *   Ry = [cos 0 sin; 0 1 0; -sin 0 cos], Rx = [1 0 0; 0 cos sin; 0 -sin cos]. Projection of X:
 *   q = R X, longitude = atan2(q.x, q.z), latitude = asin(q.y/|q|), image point
 *   (fx*longitude + x0, fy*latitude + y0, zh). Back-projection gives the unit ray
 *   R^T (cos lat sin lon, sin lat, cos lat cos lon); |latitude| > pi/2 fails with 27. fov is kept
 *   for the pinhole view users make of the panorama; `linked` is an optional camera carried with
 *   it (not owned, not used by the operations). Distortion operations are the identity.
 * - Models 10 and 11 are slots: their operations are those registered with
 *   gan_camera_register_model_f; the layer only stores their twelve parameters par[0..11].
 * - Failures: with an error_code pointer given, an operation writes the code there instead of
 *   registering a trace record; otherwise it registers the record.
 */
#include "gandalf_export.h"
#include "gandalf/gan_image.h"
#include "gandalf/gan_mat33.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef GAN_ENUM(Gan_CameraType) {
  GAN_LINEAR_CAMERA = 0,
  GAN_RADIAL_DISTORTION_1 = 1,
  GAN_RADIAL_DISTORTION_2 = 2,
  GAN_XY_DISTORTION_4 = 9,
  GAN_FIXED_CORNER_WARP = 10,         /* installed by its user */
  GAN_FIXED_CORNER_WARP_INV = 11,     /* installed by its user */
  GAN_LOOKUP_TABLE_CAMERA = 13,       /* reserved (not built by this layer) */
  GAN_ST_MAP_CAMERA = 15,
  GAN_EQUIRECTANGULAR_CAMERA = 16
} Gan_CameraType;

#define GAN_CAMERA_NPARAMS 16

/* Position state: the last point handed in and its solution, used to start iterative solves. */
typedef struct Gan_PositionState {
  int valid;
  Gan_Vector3 last_in;
  Gan_Vector3 last_out;
} Gan_PositionState;
typedef struct Gan_PositionState_f {
  int valid;
  Gan_Vector3_f last_in;
  Gan_Vector3_f last_out;
} Gan_PositionState_f;

struct Gan_Camera;
struct Gan_Camera_f;

/* The six operation slots, in this order. HX: derivative of the image position with respect to
 * (X/Z, Y/Z); HC: parameter derivatives (models here do not produce them: pass NULL). */
typedef Gan_Bool (*Gan_CameraPointProjectFunc)(const struct Gan_Camera *cam, const Gan_Vector3 *X,
                                               Gan_Vector3 *p, Gan_PositionState *pos,
                                               Gan_Matrix22 *HX, void *HC, int *error_code);
typedef Gan_Bool (*Gan_CameraPointFunc)(const struct Gan_Camera *cam, const Gan_Vector3 *in,
                                        Gan_Vector3 *out, Gan_PositionState *pos, int *error_code);
/* Lines are homogeneous 3-vectors (l . p = 0). */
typedef Gan_Bool (*Gan_CameraLineFunc)(const struct Gan_Camera *cam, const Gan_Vector3 *in,
                                       Gan_Vector3 *out);
typedef struct Gan_CameraFuncs {
  Gan_CameraPointProjectFunc point_project;
  Gan_CameraPointFunc point_backproject;
  Gan_CameraPointFunc point_add_distortion;
  Gan_CameraPointFunc point_remove_distortion;
  Gan_CameraLineFunc line_project;
  Gan_CameraLineFunc line_backproject;
} Gan_CameraFuncs;

typedef Gan_Bool (*Gan_CameraPointProjectFunc_f)(const struct Gan_Camera_f *cam, const Gan_Vector3_f *X,
                                                 Gan_Vector3_f *p, Gan_PositionState_f *pos,
                                                 Gan_Matrix22_f *HX, void *HC, int *error_code);
typedef Gan_Bool (*Gan_CameraPointFunc_f)(const struct Gan_Camera_f *cam, const Gan_Vector3_f *in,
                                          Gan_Vector3_f *out, Gan_PositionState_f *pos,
                                          int *error_code);
typedef Gan_Bool (*Gan_CameraLineFunc_f)(const struct Gan_Camera_f *cam, const Gan_Vector3_f *in,
                                         Gan_Vector3_f *out);
typedef struct Gan_CameraFuncs_f {
  Gan_CameraPointProjectFunc_f point_project;
  Gan_CameraPointFunc_f point_backproject;
  Gan_CameraPointFunc_f point_add_distortion;
  Gan_CameraPointFunc_f point_remove_distortion;
  Gan_CameraLineFunc_f line_project;
  Gan_CameraLineFunc_f line_backproject;
} Gan_CameraFuncs_f;

typedef struct Gan_Camera {
  Gan_CameraType type;
  double fx, fy;
  double fy_over_fx;
  double x0, y0;
  double zh;
  union {
    double par[GAN_CAMERA_NPARAMS];
    struct { double K1; } radial1;
    struct { double K1, K2; } radial2;
    struct { double cxx, cxy, cyx, cyy; } xydist4;
    struct { double yaw, pitch, fov; } equirect;
  } nonlinear;
  struct Gan_Camera *linked;   /* equirectangular: optional linked camera (not owned) */
  Gan_Image *st_map[2];        /* ST map: forward and optional inverse map (not owned) */
  Gan_CameraFuncs funcs;       /* point projection ... line back-projection */
} Gan_Camera;

typedef struct Gan_Camera_f {
  Gan_CameraType type;
  float fx, fy;
  float fy_over_fx;
  float x0, y0;
  float zh;
  union {
    float par[GAN_CAMERA_NPARAMS];
    struct { float K1; } radial1;
    struct { float K1, K2; } radial2;
    struct { float cxx, cxy, cyx, cyy; } xydist4;
    struct { float yaw, pitch, fov; } equirect;
  } nonlinear;
  struct Gan_Camera_f *linked;
  const float *st_table[2];    /* ST map: S,T pairs per map pixel (row-major), from the conversion */
  unsigned st_width[2], st_height[2];
  Gan_CameraFuncs_f funcs;
} Gan_Camera_f;

/* ---- building ---- */
/* Sets type, zh, fx, fy, fy/fx, x0, y0 and clears the parameters; fx or fy equal to 0 fails with
 * GAN_ERROR_DIVISION_BY_ZERO. Installs no operations. */
GANDALF_EXPORT Gan_Bool gan_camera_set_common_fields(Gan_Camera *cam, Gan_CameraType type, double zh, double fx,
                                      double fy, double x0, double y0);
GANDALF_EXPORT Gan_Bool gan_cameraf_set_common_fields(Gan_Camera_f *cam, Gan_CameraType type, float zh, float fx,
                                       float fy, float x0, float y0);
GANDALF_EXPORT Gan_Bool gan_camera_build_linear(Gan_Camera *cam, double zh, double fx, double fy, double x0, double y0);
GANDALF_EXPORT Gan_Bool gan_camera_build_radial_distortion_1(Gan_Camera *cam, double zh, double fx, double fy,
                                              double x0, double y0, double K1);
GANDALF_EXPORT Gan_Bool gan_camera_build_radial_distortion_2(Gan_Camera *cam, double zh, double fx, double fy,
                                              double x0, double y0, double K1, double K2);
GANDALF_EXPORT Gan_Bool gan_camera_build_xy_distortion_4(Gan_Camera *cam, double zh, double fx, double fy, double x0,
                                          double y0, double cxx, double cxy, double cyx, double cyy);
/* st_map: forward map (required); inverse_map: may be NULL. The images are not copied. */
GANDALF_EXPORT Gan_Bool gan_camera_build_ST_map(Gan_Camera *cam, double zh, double fx, double fy, double x0, double y0,
                                 Gan_Image *st_map, Gan_Image *inverse_map);
GANDALF_EXPORT Gan_Bool gan_camera_build_equirectangular(Gan_Camera *cam, double zh, double fx, double fy, double x0,
                                          double y0, double yaw, double pitch, double fov,
                                          Gan_Camera *linked);
/* Float builders of the models above. */
GANDALF_EXPORT Gan_Bool gan_cameraf_build_linear(Gan_Camera_f *cam, float zh, float fx, float fy, float x0, float y0);
/* (Re)installs the operation table for the camera's model (after a byte copy or a change of the
 * fields); GAN_ERROR_ILLEGAL_TYPE for an unknown model or an empty slot. */
GANDALF_EXPORT Gan_Bool gan_camera_internalize(Gan_Camera *cam);
GANDALF_EXPORT Gan_Bool gan_cameraf_internalize(Gan_Camera_f *cam);
/* Operations for the slot models 10 and 11 (NULL clears a slot). Process-wide; register before
 * use from several threads. */
GANDALF_EXPORT Gan_Bool gan_camera_register_model(Gan_CameraType type, const Gan_CameraFuncs *funcs,
                                   const Gan_CameraFuncs_f *funcs_f);

/* ---- conversion ---- */
/* Float form of cam. table1/table2 (may be NULL) receive lookup tables the conversion allocated
 * (ST map: the forward and inverse maps as float S,T pairs, also referenced by camf->st_table),
 * or NULL; the caller releases them with gan_camera_table_free after the last use of camf.
 * Without table outputs an ST-map camera cannot be converted (GAN_ERROR_INCOMPATIBLE). The link of
 * an equirectangular camera is not converted (camf->linked = NULL). */
GANDALF_EXPORT Gan_Bool gan_cameraf_from_camera_q(const Gan_Camera *cam, Gan_Camera_f *camf, void **table1,
                                   void **table2);
/* Double form of camf (an ST-map float camera cannot be converted back: GAN_ERROR_NOT_IMPLEMENTED). */
GANDALF_EXPORT Gan_Bool gan_camera_from_cameraf_q(const Gan_Camera_f *camf, Gan_Camera *cam);
GANDALF_EXPORT void gan_camera_table_free(void *table);

/* ---- matrices ---- */
/* K as described above (identity for the equirectangular model). */
GANDALF_EXPORT Gan_Bool gan_camera_get_K(const Gan_Camera *cam, Gan_Matrix33 *K);
GANDALF_EXPORT Gan_Bool gan_camera_get_Kinv(const Gan_Camera *cam, Gan_Matrix33 *Kinv);
/* K^T as a lower-triangular matrix. */
GANDALF_EXPORT Gan_Bool gan_camera_get_KT(const Gan_Camera *cam, Gan_LTMatrix33 *KT);
GANDALF_EXPORT Gan_Bool gan_cameraf_get_K(const Gan_Camera_f *cam, Gan_Matrix33_f *K);

/* ---- operations through the table (pos, HX, HC, error_code may be NULL) ---- */
GANDALF_EXPORT Gan_Bool gan_camera_project_point_gen(const Gan_Camera *cam, const Gan_Vector3 *X, Gan_Vector3 *p,
                                      Gan_PositionState *pos, Gan_Matrix22 *HX, void *HC, int *error_code);
GANDALF_EXPORT Gan_Bool gan_camera_backproject_point_gen(const Gan_Camera *cam, const Gan_Vector3 *p, Gan_Vector3 *X,
                                          Gan_PositionState *pos, int *error_code);
GANDALF_EXPORT Gan_Bool gan_camera_add_distortion_gen(const Gan_Camera *cam, const Gan_Vector3 *pu, Gan_Vector3 *pd,
                                       Gan_PositionState *pos, int *error_code);
GANDALF_EXPORT Gan_Bool gan_camera_remove_distortion_gen(const Gan_Camera *cam, const Gan_Vector3 *pd, Gan_Vector3 *pu,
                                          Gan_PositionState *pos, int *error_code);
GANDALF_EXPORT Gan_Bool gan_camera_project_point_q(const Gan_Camera *cam, const Gan_Vector3 *X, Gan_Vector3 *p);
GANDALF_EXPORT Gan_Bool gan_camera_backproject_point_q(const Gan_Camera *cam, const Gan_Vector3 *p, Gan_Vector3 *X);
/* Lines: linear model only (l_image proportional to K^-T l_camera and back); others: code 2. */
GANDALF_EXPORT Gan_Bool gan_camera_project_line_q(const Gan_Camera *cam, const Gan_Vector3 *L, Gan_Vector3 *l);
GANDALF_EXPORT Gan_Bool gan_camera_backproject_line_q(const Gan_Camera *cam, const Gan_Vector3 *l, Gan_Vector3 *L);

GANDALF_EXPORT Gan_Bool gan_cameraf_project_point_gen(const Gan_Camera_f *cam, const Gan_Vector3_f *X, Gan_Vector3_f *p,
                                       Gan_PositionState_f *pos, Gan_Matrix22_f *HX, void *HC,
                                       int *error_code);
GANDALF_EXPORT Gan_Bool gan_cameraf_backproject_point_gen(const Gan_Camera_f *cam, const Gan_Vector3_f *p,
                                           Gan_Vector3_f *X, Gan_PositionState_f *pos, int *error_code);
GANDALF_EXPORT Gan_Bool gan_cameraf_add_distortion_gen(const Gan_Camera_f *cam, const Gan_Vector3_f *pu,
                                        Gan_Vector3_f *pd, Gan_PositionState_f *pos, int *error_code);
GANDALF_EXPORT Gan_Bool gan_cameraf_remove_distortion_gen(const Gan_Camera_f *cam, const Gan_Vector3_f *pd,
                                           Gan_Vector3_f *pu, Gan_PositionState_f *pos, int *error_code);

/* Equirectangular back-hemisphere test: GAN_TRUE when the image point (px, py) (pixel position)
 * looks behind the camera's viewing direction (the back-projected ray has Z < 0), or cannot be
 * back-projected. For other models: GAN_FALSE. */
GANDALF_EXPORT Gan_Bool gan_camera_equirectangular_behind(const Gan_Camera *cam, double px, double py);
GANDALF_EXPORT Gan_Bool gan_cameraf_equirectangular_behind(const Gan_Camera_f *cam, float px, float py);

#ifdef __cplusplus
}
#endif
#endif

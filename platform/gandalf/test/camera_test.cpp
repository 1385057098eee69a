// Camera models: projection round trips, domains, error reporting, conversions and the slots.
#include <cmath>
#include <vector>

#include "gan_test_util.h"

namespace {

// The trace is flushed first so leftovers from elsewhere cannot fail a test. TearDown demands an
// empty trace, so a test that provokes errors has to consume their records, and a call that pushes
// one unexpectedly fails its test.
struct CameraTest : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  void TearDown() override { EXPECT_EQ(gan_err_get_error_count(), 0); gan_err_flush_trace(); }
};

// Rays are compared by direction (back-projection of the equirectangular model is a unit ray).
void expect_same_ray(const Gan_Vector3& a, const Gan_Vector3& b, double tol) {
  // The cross product's length is |a| |b| times the sine of the angle, so tol bounds that sine
  // whatever the lengths. The positive dot product rules out opposite directions, which the sine
  // alone would accept.
  Gan_Vector3 c = gan_vec3_cross_s(&a, &b);
  EXPECT_LT(gan_vec3_norm(&c), tol * gan_vec3_norm(&a) * gan_vec3_norm(&b));
  EXPECT_GT(gan_vec3_dot(&a, &b), 0.0);
}

struct Fixture {
  const char* name;
  Gan_Camera cam;
};

// One camera per model. The first two use zh = 160 and the others 1, so code that forgets the zh
// scale shows up. Most have fx different from fy to expose swapped axes.
std::vector<Fixture> all_models(Gan_Image* st, Gan_Image* st_inv) {
  std::vector<Fixture> f(6);
  f[0].name = "linear";
  gan_camera_build_linear(&f[0].cam, 160, 500, 520, 320, 240);
  f[1].name = "radial1";
  gan_camera_build_radial_distortion_1(&f[1].cam, 160, 500, 520, 320, 240, -0.12);
  f[2].name = "radial2";
  gan_camera_build_radial_distortion_2(&f[2].cam, 1, 500, 520, 320, 240, 0.08, -0.02);
  f[3].name = "xy4";
  gan_camera_build_xy_distortion_4(&f[3].cam, 1, 500, 520, 320, 240, 0.05, -0.03, 0.02, 0.04);
  f[4].name = "equirect";
  // 640 / (2 pi) pixels per radian spread a full turn over 640 columns, and 320 / pi spread pole
  // to pole over 320 rows.
  gan_camera_build_equirectangular(&f[4].cam, 1, 640 / (2 * M_PI), 320 / M_PI, 320, 160, 0.3, -0.2, 1.2, nullptr);
  f[5].name = "stmap";
  gan_camera_build_ST_map(&f[5].cam, 1, 500, 500, 32, 32, st, st_inv);
  return f;
}

// ST maps of a mild shift: S = (x + 2.5)/W forward and (x - 2.5)/W back.
Gan_Image* st_map(int shift_sign) {
  Gan_Image* img = gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 64, 64);
  for (unsigned r = 0; r < 64; ++r)
    for (unsigned c = 0; c < 64; ++c) {
      // With sign +1, column 32 stores 34.5 / 64 here and row 32 stores 30.5 / 64 in the next
      // channel. ConversionBothWays expects these back as 34.5 and 30.5.
      img->row.f[r][3 * c] = (float)((c + shift_sign * 2.5) / 64.0);
      img->row.f[r][3 * c + 1] = (float)((r - shift_sign * 1.5) / 64.0);
    }
  return img;
}

TEST_F(CameraTest, ProjectionRoundTripsForEveryModel) {
  ImagePtr st(st_map(+1)), sti(st_map(-1));
  for (auto& f : all_models(st.get(), sti.get())) {
    SCOPED_TRACE(f.name);
    bool pano = f.cam.type == GAN_EQUIRECTANGULAR_CAMERA;
    bool stm = f.cam.type == GAN_ST_MAP_CAMERA;
    const Gan_Vector3 rays[] = {{0.01, 0.02, 1}, {0.2, -0.15, 1}, {-0.3, 0.1, 2}, {0.05, 0.3, 1.5}};
    for (const auto& X : rays) {
      // At 500 pixels per unit, 0.05 is 25 pixels from the centre at 32, inside the 64-pixel map.
      // Only the first ray passes.
      if (stm && (std::fabs(X.x / X.z) > 0.05 || std::fabs(X.y / X.z) > 0.05)) continue;  // stay on the 64x64 map
      Gan_Vector3 p, back;
      ASSERT_TRUE(gan_camera_project_point_q(&f.cam, &X, &p));
      EXPECT_DOUBLE_EQ(p.z, f.cam.zh);
      ASSERT_TRUE(gan_camera_backproject_point_q(&f.cam, &p, &back));
      // The looser bound for the ST map allows for its samples being stored as floats.
      expect_same_ray(X, back, stm ? 1e-6 : 1e-9);
      // The same through the float form.
      Gan_Camera_f cf;
      // Receive the tables an ST-map camera needs in its float form. They belong to this pass of
      // the loop, so they are freed after the last use of cf.
      void *t1 = nullptr, *t2 = nullptr;
      ASSERT_TRUE(gan_cameraf_from_camera_q(&f.cam, &cf, &t1, &t2));
      Gan_Vector3_f Xf{(float)X.x, (float)X.y, (float)X.z}, pf, bf;
      int code = 0;
      ASSERT_TRUE(gan_cameraf_project_point_gen(&cf, &Xf, &pf, nullptr, nullptr, nullptr, &code));
      // Absolute near zero and relative further out: a coordinate of 599 may be off by 0.6.
      EXPECT_NEAR(pf.x, p.x, 1e-3 * (1 + std::fabs(p.x)));
      EXPECT_NEAR(pf.y, p.y, 1e-3 * (1 + std::fabs(p.y)));
      ASSERT_TRUE(gan_cameraf_backproject_point_gen(&cf, &pf, &bf, nullptr, &code));
      Gan_Vector3 bd{bf.x, bf.y, bf.z};
      expect_same_ray(X, bd, 1e-4);
      gan_camera_table_free(t1);
      gan_camera_table_free(t2);
    }
    if (!pano) {
      // Distortion round trip on an image point.
      const double ux = f.cam.x0 + (stm ? 10 : 0.3 * f.cam.fx), uy = f.cam.y0 - (stm ? 8 : 0.2 * f.cam.fy);
      // For the first radial model the point lies at (0.3, -0.2) in focal units, so r^2 = 0.13 and
      // the factor 1 - 0.12 * 0.13 moves it by almost 3 pixels.
      Gan_Vector3 pu{ux, uy, f.cam.zh}, pd, pu2;
      ASSERT_TRUE(gan_camera_add_distortion_gen(&f.cam, &pu, &pd, nullptr, nullptr));
      ASSERT_TRUE(gan_camera_remove_distortion_gen(&f.cam, &pd, &pu2, nullptr, nullptr));
      // The result may come with any third coordinate, so the pixel position is read as x * zh /
      // z.
      EXPECT_NEAR(pu2.x * f.cam.zh / pu2.z, ux, stm ? 1e-4 : 1e-8);
      EXPECT_NEAR(pu2.y * f.cam.zh / pu2.z, uy, stm ? 1e-4 : 1e-8);
      // A round trip would also succeed if both directions did nothing, so the distortion must
      // move the point visibly. The linear model is exempt because it has none.
      if (f.cam.type != GAN_LINEAR_CAMERA) {
        EXPECT_GT(std::hypot(pd.x - ux, pd.y - uy), 0.1);
      }
    }
  }
}

TEST_F(CameraTest, LinearConventionsAndK) {
  Gan_Camera cam;
  ASSERT_TRUE(gan_camera_build_linear(&cam, 2.0, 25, 30, 100, 50));
  // x / z = 0.5 and y / z = -0.25, so the image point is (112.5, 42.5) with zh = 2 as its third
  // coordinate.
  Gan_Vector3 X{2, -1, 4}, p;
  ASSERT_TRUE(gan_camera_project_point_q(&cam, &X, &p));
  EXPECT_DOUBLE_EQ(p.x, 25 * 0.5 + 100);
  EXPECT_DOUBLE_EQ(p.y, 30 * -0.25 + 50);
  EXPECT_DOUBLE_EQ(p.z, 2.0);
  // K * ray is proportional to the image point.
  Gan_Matrix33 K;
  ASSERT_TRUE(gan_camera_get_K(&cam, &K));
  // Only ratios are compared because K * X keeps the scale of the ray. Here p.x / p.z = 112.5 / 2
  // = 56.25, and the division by zh also makes K.xx 25 / 2 = 12.5.
  Gan_Vector3 q = gan_mat33_multv3_s(&K, &X);
  EXPECT_NEAR(q.x / q.z, p.x / p.z, 1e-12);
  EXPECT_NEAR(q.y / q.z, p.y / p.z, 1e-12);
  EXPECT_DOUBLE_EQ(K.xx, 12.5);
  // Back-projection reads the pixel position x*zh/z.
  Gan_Vector3 half{p.x / 2, p.y / 2, 1.0}, ray;
  ASSERT_TRUE(gan_camera_backproject_point_q(&cam, &half, &ray));
  EXPECT_DOUBLE_EQ(ray.x, 0.5);
  EXPECT_DOUBLE_EQ(ray.y, -0.25);
  EXPECT_DOUBLE_EQ(ray.z, 1.0);
  Gan_Matrix22 HX;
  // The expected 25 and 30 are the focal lengths alone. With X.z = 4, a derivative by X.x itself
  // would be 6.25, so users of HX must account for the division by z themselves.
  ASSERT_TRUE(gan_camera_project_point_gen(&cam, &X, &p, nullptr, &HX, nullptr, nullptr));
  EXPECT_EQ(HX.xx, 25);
  EXPECT_EQ(HX.yy, 30);
  // Lines: a line through two camera points maps to the line through their images.
  Gan_Vector3 X2{-1, 3, 2}, p2, L, l;
  gan_camera_project_point_q(&cam, &X2, &p2);
  // The cross product is the normal of the plane through the camera centre and both points.
  // Likewise l is zero against any image point on the line; dividing by its norm takes out its
  // free scale.
  L = gan_vec3_cross_s(&X, &X2);
  ASSERT_TRUE(gan_camera_project_line_q(&cam, &L, &l));
  EXPECT_NEAR(gan_vec3_dot(&l, &p) / gan_vec3_norm(&l), 0, 1e-9);
  EXPECT_NEAR(gan_vec3_dot(&l, &p2) / gan_vec3_norm(&l), 0, 1e-9);
  Gan_Vector3 L2;
  ASSERT_TRUE(gan_camera_backproject_line_q(&cam, &l, &L2));
  expect_same_ray(L, L2, 1e-9);
  // Equirectangular K is the identity.
  Gan_Camera eq;
  gan_camera_build_equirectangular(&eq, 1, 100, 100, 0, 0, 0, 0, 1, nullptr);
  gan_camera_get_K(&eq, &K);
  EXPECT_EQ(K.xx, 1.0);
  EXPECT_EQ(K.xz, 0.0);
}

TEST_F(CameraTest, DomainFailuresUseCode27) {
  Gan_Camera lin, rad, eq;
  gan_camera_build_linear(&lin, 1, 100, 100, 0, 0);
  gan_camera_build_radial_distortion_1(&rad, 1, 100, 100, 0, 0, -0.5);
  gan_camera_build_equirectangular(&eq, 1, 100, 100, 0, 0, 0, 0, 1, nullptr);
  // z = 0 puts the point in the plane of the camera centre, where x / z does not exist.
  Gan_Vector3 behind{1, 1, 0}, p;
  int code = 0;
  // With an error-code pointer: the code is written, nothing is pushed.
  EXPECT_FALSE(gan_camera_project_point_gen(&lin, &behind, &p, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  EXPECT_EQ(gan_err_get_error_count(), 0);
  // Without: a trace record.
  EXPECT_FALSE(gan_camera_project_point_q(&lin, &behind, &p));
  EXPECT_TRACE_CODE(GAN_ERROR_OUTSIDE_CAMERA);
  // Radial model past its fold (1 + 3 K1 r^2 <= 0 at r^2 >= 2/3).
  Gan_Vector3 far{1, 0, 1};
  // Reset before the call so that the code left by the previous failure cannot satisfy the check.
  code = 0;
  EXPECT_FALSE(gan_camera_project_point_gen(&rad, &far, &p, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  // r * (1 - 0.5 r^2) peaks at r^2 = 2/3 with 0.816 * 0.667 = 0.544, or 54.4 pixels at fx = 100.
  // No undistorted point reaches 90.
  Gan_Vector3 dist{90, 0, 1};  // beyond the largest distorted radius (about 54 pixels)
  code = 0;
  EXPECT_FALSE(gan_camera_remove_distortion_gen(&rad, &dist, &p, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  // Equirectangular latitude beyond the pole.
  Gan_Vector3 pole{0, 200, 1};
  code = 0;
  EXPECT_FALSE(gan_camera_backproject_point_gen(&eq, &pole, &p, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  // Image point with z = 0.
  Gan_Vector3 inf{1, 1, 0};
  EXPECT_FALSE(gan_camera_backproject_point_gen(&lin, &inf, &p, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  // Null records.
  EXPECT_FALSE(gan_camera_project_point_gen(nullptr, &far, &p, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(gan_camera_project_point_gen(&lin, nullptr, &p, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(CameraTest, EquirectangularGeometryAndBackHemisphere) {
  // Zero angles: the optical axis maps to the principal point; yaw turns the panorama.
  Gan_Camera eq;
  gan_camera_build_equirectangular(&eq, 1, 640 / (2 * M_PI), 320 / M_PI, 320, 160, 0, 0, 1.0, nullptr);
  Gan_Vector3 axis{0, 0, 1}, side{1, 0, 0}, p;
  gan_camera_project_point_q(&eq, &axis, &p);
  EXPECT_NEAR(p.x, 320, 1e-12);
  EXPECT_NEAR(p.y, 160, 1e-12);
  gan_camera_project_point_q(&eq, &side, &p);
  EXPECT_NEAR(p.x, 320 + 160, 1e-9);  // longitude pi/2
  // A quarter turn is 160 pixels here. Offset 100 is in front; 200 and -310 are behind, the latter
  // on the other side.
  EXPECT_FALSE(gan_camera_equirectangular_behind(&eq, 320 + 100, 160));
  EXPECT_TRUE(gan_camera_equirectangular_behind(&eq, 320 + 200, 160));
  EXPECT_TRUE(gan_camera_equirectangular_behind(&eq, 10, 160));
  Gan_Camera_f eqf;
  ASSERT_TRUE(gan_cameraf_from_camera_q(&eq, &eqf, nullptr, nullptr));
  EXPECT_TRUE(gan_cameraf_equirectangular_behind(&eqf, 10.0f, 160.0f));
  EXPECT_FALSE(gan_cameraf_equirectangular_behind(&eqf, 320.0f, 160.0f));
  Gan_Camera lin;
  gan_camera_build_linear(&lin, 1, 1, 1, 0, 0);
  EXPECT_FALSE(gan_camera_equirectangular_behind(&lin, 0, 0));
  // The link is carried, not converted.
  Gan_Camera linked;
  gan_camera_build_equirectangular(&linked, 1, 1, 1, 0, 0, 0, 0, 1, &lin);
  EXPECT_EQ(linked.linked, &lin);
  // A pointer to a double camera has no float counterpart, so the float form must come out with a
  // null link.
  ASSERT_TRUE(gan_cameraf_from_camera_q(&linked, &eqf, nullptr, nullptr));
  EXPECT_EQ(eqf.linked, nullptr);
}

TEST_F(CameraTest, BuildersRefuseBadFields) {
  Gan_Camera cam;
  EXPECT_FALSE(gan_camera_build_linear(&cam, 1, 0, 1, 0, 0));
  // The builder adds its own failure record on top, so the cause sits one below it, at index 1.
  EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_FAILURE);
  Gan_ErrorRecord rec;
  gan_err_get_error(1, &rec);
  EXPECT_EQ(rec.code, GAN_ERROR_DIVISION_BY_ZERO);
  gan_err_flush_trace();
  Gan_Camera_f cf;
  // Here fx is 1 and fy is 0: either focal length being zero is refused.
  EXPECT_FALSE(gan_cameraf_set_common_fields(&cf, GAN_FIXED_CORNER_WARP, 1, 1, 0, 0, 0));
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
  EXPECT_FALSE(gan_camera_build_radial_distortion_1(&cam, 1, 1, 1, 0, 0, NAN));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(gan_camera_build_ST_map(&cam, 1, 1, 1, 0, 0, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // A map of the wrong format is reported as incompatible, while the missing map above is an
  // illegal argument.
  ImagePtr grey(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 4, 4));
  EXPECT_FALSE(gan_camera_build_ST_map(&cam, 1, 1, 1, 0, 0, grey.get(), nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_FALSE(gan_camera_set_common_fields(nullptr, GAN_LINEAR_CAMERA, 1, 1, 1, 0, 0));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // Unknown model codes and empty slots.
  gan_camera_set_common_fields(&cam, (Gan_CameraType)5, 1, 1, 1, 0, 0);
  EXPECT_FALSE(gan_camera_internalize(&cam));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
  int code = 0;
  Gan_Vector3 X{0, 0, 1}, p;
  // A camera that could not be internalized must still fail with a code when used, not call
  // through an empty slot.
  EXPECT_FALSE(gan_camera_project_point_gen(&cam, &X, &p, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_ILLEGAL_TYPE);
  EXPECT_FALSE(gan_cameraf_from_camera_q(&cam, &cf, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
}

TEST_F(CameraTest, ConversionBothWays) {
  Gan_Camera cam, back;
  gan_camera_build_xy_distortion_4(&cam, 2, 400, 410, 100, 90, 0.1, 0.2, 0.3, 0.4);
  Gan_Camera_f cf;
  ASSERT_TRUE(gan_cameraf_from_camera_q(&cam, &cf, nullptr, nullptr));
  EXPECT_EQ(cf.type, GAN_XY_DISTORTION_4);
  // The third coefficient lands in cyx and, below, the fourth in cyy. Distinct values make a
  // swapped pair visible.
  EXPECT_FLOAT_EQ(cf.nonlinear.xydist4.cyx, 0.3f);
  EXPECT_FLOAT_EQ(cf.fy_over_fx, 410.0f / 400.0f);
  ASSERT_TRUE(gan_camera_from_cameraf_q(&cf, &back));
  EXPECT_EQ(back.type, GAN_XY_DISTORTION_4);
  // 0.4 has passed through float, which shifts it by about 6e-9, so exact equality would fail.
  EXPECT_NEAR(back.nonlinear.xydist4.cyy, 0.4, 1e-7);
  // The float form cannot carry the double functions; converting back has to install them again
  // for the model.
  EXPECT_EQ(back.funcs.point_project, cam.funcs.point_project);
  // ST-map cameras need table outputs, and hand the tables back.
  ImagePtr st(st_map(+1));
  Gan_Camera stc;
  gan_camera_build_ST_map(&stc, 1, 1, 1, 32, 32, st.get(), nullptr);
  EXPECT_FALSE(gan_cameraf_from_camera_q(&stc, &cf, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Left unset on purpose of the check below: the call must write both, with null for the absent
  // inverse map.
  void *t1, *t2;
  ASSERT_TRUE(gan_cameraf_from_camera_q(&stc, &cf, &t1, &t2));
  EXPECT_NE(t1, nullptr);
  EXPECT_EQ(t2, nullptr);
  // The camera refers to the very table handed back, so t1 may be freed only after the last use of
  // cf, at the end of the test.
  EXPECT_EQ(cf.st_table[0], t1);
  // Removing distortion without an inverse map is not supported.
  Gan_Vector3_f pd{32, 32, 1}, pu;
  int code = 0;
  EXPECT_FALSE(gan_cameraf_remove_distortion_gen(&cf, &pd, &pu, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_NOT_IMPLEMENTED);
  // Adding distortion samples the map: S*W - W/2 + x0.
  ASSERT_TRUE(gan_cameraf_add_distortion_gen(&cf, &pd, &pu, nullptr, &code));
  // S = 34.5 / 64 at column 32, so 34.5 - 32 + 32 = 34.5; the row gives 30.5 in the same way.
  EXPECT_NEAR(pu.x, 34.5f, 1e-4);
  EXPECT_NEAR(pu.y, 30.5f, 1e-4);
  Gan_Vector3_f outside{100, 32, 1};
  EXPECT_FALSE(gan_cameraf_add_distortion_gen(&cf, &outside, &pu, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_OUTSIDE_CAMERA);
  // The float camera holds tables and no images, and the conversion back to an ST-map camera is
  // refused.
  EXPECT_FALSE(gan_camera_from_cameraf_q(&cf, &back));
  EXPECT_TRACE_CODE(GAN_ERROR_NOT_IMPLEMENTED);
  gan_camera_table_free(t1);
}

TEST_F(CameraTest, PositionStateRecordsTheSolution) {
  Gan_Camera cam;
  gan_camera_build_radial_distortion_2(&cam, 1, 300, 300, 0, 0, 0.2, 0.05);
  // Zeroed, so valid starts at 0 and the first call has no stored solution to start from.
  Gan_PositionState pos{};
  Gan_Vector3 pd{120, -80, 1}, pu;
  ASSERT_TRUE(gan_camera_remove_distortion_gen(&cam, &pd, &pu, &pos, nullptr));
  EXPECT_EQ(pos.valid, 1);
  EXPECT_EQ(pos.last_in.x, 120);
  EXPECT_EQ(pos.last_out.x, pu.x);
  // Starting from the stored solution gives the same answer.
  Gan_Vector3 pu2;
  // The same input with pos now filled: the starting point may affect the route to the solution
  // but not the result beyond 1e-9.
  ASSERT_TRUE(gan_camera_remove_distortion_gen(&cam, &pd, &pu2, &pos, nullptr));
  EXPECT_NEAR(pu2.x, pu.x, 1e-9);
  EXPECT_NEAR(pu2.y, pu.y, 1e-9);
}

// A stand-in model for slot 10: a plain shift of image points.
Gan_Bool shift_add(const Gan_Camera_f*, const Gan_Vector3_f* in, Gan_Vector3_f* out, Gan_PositionState_f*, int*) {
  *out = Gan_Vector3_f{in->x + 1, in->y, in->z};
  return GAN_TRUE;
}

TEST_F(CameraTest, SlotModelsUseRegisteredOperations) {
  Gan_Camera_f cf;
  ASSERT_TRUE(gan_cameraf_set_common_fields(&cf, GAN_FIXED_CORNER_WARP, 1, 1, 1, 0, 0));
  // The common fields can be set while the slot is still empty, but internalizing has to wait
  // until the model is registered.
  EXPECT_FALSE(gan_cameraf_internalize(&cf));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
  // Zeroed so that the operations not set stay null; the projection below relies on that to reach
  // an empty slot.
  Gan_CameraFuncs_f ops{};
  ops.point_add_distortion = shift_add;
  ASSERT_TRUE(gan_camera_register_model(GAN_FIXED_CORNER_WARP, nullptr, &ops));
  ASSERT_TRUE(gan_cameraf_internalize(&cf));
  Gan_Vector3_f a{1, 2, 1}, b;
  ASSERT_TRUE(gan_cameraf_add_distortion_gen(&cf, &a, &b, nullptr, nullptr));
  EXPECT_EQ(b.x, 2.0f);
  int code = 0;
  EXPECT_FALSE(gan_cameraf_project_point_gen(&cf, &a, &b, nullptr, nullptr, nullptr, &code));
  EXPECT_EQ(code, GAN_ERROR_ILLEGAL_TYPE);  // empty slot
  // Registration outlives this test, so the slot is emptied again; otherwise a repeated run in the
  // same process would fail at the first internalize check.
  gan_camera_register_model(GAN_FIXED_CORNER_WARP, nullptr, nullptr);
  // The built-in linear model is not open to registration, even to clear it.
  EXPECT_FALSE(gan_camera_register_model(GAN_LINEAR_CAMERA, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_TYPE);
}

}  // namespace

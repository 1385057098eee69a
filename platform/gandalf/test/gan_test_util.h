// Shared test helpers.
#ifndef GANDALF_TEST_GAN_TEST_UTIL_H
#define GANDALF_TEST_GAN_TEST_UTIL_H
#include <gtest/gtest.h>

#include <memory>

#include "gandalf/gandalf.h"

// Expects that the last operation failed with `code` on top of the trace, then flushes it.
#define EXPECT_TRACE_CODE(code)                         \
  do {                                                  \
    EXPECT_GE(gan_err_get_error_count(), 1);            \
    EXPECT_EQ(gan_err_get_top_code(), (code));          \
    gan_err_flush_trace();                              \
  } while (0)

struct ImageDeleter {
  void operator()(Gan_Image* img) const { gan_image_free(img); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

#endif

/*
 * Packs homographies and image windows into the kernels' structures and sends them to the device.
 * Each function makes a read-only buffer, fills its host side through data(), and then calls
 * upload(), without which the device would not see the values.
 */
#include "GPU/Common/CLUpload.h"

#include "GPU/Exception.h"

namespace GPU {
namespace CL {

namespace {

template <typename Buffer>
void upload(Buffer& buffer)
{
    // Must follow the last change to the host data. A failed write throws, so no caller receives a
    // buffer with stale contents.
    const cl_int status = buffer.writeToDevice();
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("CLException", "OpenCL error"),
                          QStringLiteral("Failed to write buffer object"));
}

template <typename M>
CL_Matrix33_f toDevice(const M& h)
{
    CL_Matrix33_f m{};
    // A float3 occupies four floats, so each row gets a fourth element of zero as padding.
    m.rx = {{float(h.xx), float(h.xy), float(h.xz), 0.0f}};
    m.ry = {{float(h.yx), float(h.yy), float(h.yz), 0.0f}};
    m.rz = {{float(h.zx), float(h.zy), float(h.zz), 0.0f}};
    return m;
}

}  // namespace

CLMat33Buf::Ptr clHomographyBuffer(const Matrix33Vec& homographies, Context* context)
{
    auto buffer = std::make_shared<CLMat33Buf>(size_t(homographies.size()), CLBufferModes::ReadOnly, 0, context);
    for (int i = 0; i < homographies.size(); ++i) buffer->data()[i] = toDevice(homographies[i]);
    upload(*buffer);
    return buffer;
}

CLMat33Buf::Ptr clHomographyBuffer(const Gan_Matrix33_f& homography, Context* context)
{
    auto buffer = std::make_shared<CLMat33Buf>(1, CLBufferModes::ReadOnly, 0, context);
    buffer->data()[0] = toDevice(homography);
    upload(*buffer);
    return buffer;
}

CLWindowBuf::Ptr clWindowBuffer(const WindowVec& windows, const Gan_ImageWindow* first, Context* context)
{
    // The optional window adds one entry: three windows plus first make four, and windows[0] then
    // sits at index 1.
    const size_t count = size_t(windows.size()) + (first ? 1 : 0);
    auto buffer = std::make_shared<CLWindowBuf>(count, CLBufferModes::ReadOnly, 0, context);
    CL_ImageWindow* out = buffer->data();
    auto put = [&out](const Gan_ImageWindow& w) {
        // Column comes before row, and width before height: a window at row 10, column 20, 100
        // high and 200 wide becomes lt (20, 10) and size (200, 100).
        out->lt = {{w.c0, w.r0}};
        out->size = {{w.width, w.height}};
        ++out;
    };
    if (first) put(*first);
    for (const Gan_ImageWindow& w : windows) put(w);
    upload(*buffer);
    return buffer;
}

CLWindowBuf::Ptr clWindowBuffer(const Gan_ImageWindow* first, Context* context)
{
    return clWindowBuffer(WindowVec(), first, context);
}

}  // namespace CL
}  // namespace GPU

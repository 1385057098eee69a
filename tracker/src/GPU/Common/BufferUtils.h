// Reductions over device buffers: row sums of 2-D buffers, minimum, maximum and sum of whole buffers,
// and the count of non-zero bytes of a matte; one program per element type, whose kernels other parts
// of the engine may enqueue themselves.
#pragma once

#include <cstdint>
#include <map>

#include <QString>

#include "GPU/CLBuffer.h"
#include "GPU/Common/UtilsBase.h"
#include "GPU/Program.h"

namespace GPU {

class IBufferUtils {
public:
    virtual ~IBufferUtils() = default;
    // dst[r] := the sum of row r of src; dst must have src's element type and a row count of elements.
    virtual void sumBuffer2DRow(CLBuffer2D* src, CLBuffer* dst) = 0;
    // Non-zero bytes of a CL_TYPE_UCHAR matte.
    virtual int64_t countNonZero(CLBuffer* buffer) = 0;
    // The named kernel of the type's program; empty for a name the program does not have.
    virtual KernelPtr kernel(const char* name, int type) = 0;
    // A buffer whose first element is the minimum, maximum or sum (not waited for); empty when the
    // type's kernel cannot run groups of more than one item. Sums of CL_TYPE_UCHAR buffers come as
    // CL_TYPE_INT, so they cannot overflow a byte.
    virtual CLBufferPtr reduce(CLBuffer* buffer, int op) = 0;
};

class BufferUtils : public IBufferUtils, public UtilsBase {
public:
    // folder: the shared kernel folder, ":/GPU/Common/CL".
    BufferUtils(GPUContextPtr context, const QString& folder);

    void sumBuffer2DRow(CLBuffer2D* src, CLBuffer* dst) override;
    int64_t countNonZero(CLBuffer* buffer) override;
    KernelPtr kernel(const char* name, int type) override;
    CLBufferPtr reduce(CLBuffer* buffer, int op) override;

    // One reduction pass: a new buffer of outType with one partial result per work group.
    CLBufferPtr reductionStep(CLBuffer& in, const KernelPtr& kernel, int op, int outType);

    std::map<int, CLProgramPtr> programs;
};

}  // namespace GPU

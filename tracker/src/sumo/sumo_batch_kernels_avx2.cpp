// The AVX2 copy of the batch kernels (compiled with -mavx2 -mfma).
#include "sumo/sumo_batch_kernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include "sumo/sumo_batch_kernels_avx.h"

// Instantiates the shared templates with four-lane vectors where the compiler has AVX2 and FMA on.
// Otherwise all three functions return null, and must do so together, because the run-time choice
// tests the cost kernel alone.
sumo_detail::InformationKernel sumo_detail::avx2InformationKernel(unsigned n0, unsigned n1) {
  return kernelOf<Avx>(n0, n1);
}
sumo_detail::CostKernel sumo_detail::avx2CostKernel() { return costRows<Avx>; }
sumo_detail::CostsKernel sumo_detail::avx2CostsKernel() { return costsOfRun<Avx>; }
#else
sumo_detail::InformationKernel sumo_detail::avx2InformationKernel(unsigned, unsigned) { return {}; }
sumo_detail::CostKernel sumo_detail::avx2CostKernel() { return nullptr; }
sumo_detail::CostsKernel sumo_detail::avx2CostsKernel() { return nullptr; }
#endif

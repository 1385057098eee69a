// The AVX-512 copy of the batch kernels (compiled with -mavx512f -mavx512vl -mfma): rows of eight
// lanes, all the sums of a nine-parameter state with the illumination in its 32 registers at once;
// the costs in the AVX2 source's four lanes.
#include "sumo/sumo_batch_kernels.h"

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
#include "sumo/sumo_batch_kernels_avx.h"

sumo_detail::InformationKernel sumo_detail::avx512InformationKernel(unsigned n0, unsigned n1) {
  return kernelOf<Avx512>(n0, n1);
}
sumo_detail::CostKernel sumo_detail::avx512CostKernel() { return costRows<Avx>; }
sumo_detail::CostsKernel sumo_detail::avx512CostsKernel() { return costsOfRun<Avx>; }
#else
sumo_detail::InformationKernel sumo_detail::avx512InformationKernel(unsigned, unsigned) { return {}; }
sumo_detail::CostKernel sumo_detail::avx512CostKernel() { return nullptr; }
sumo_detail::CostsKernel sumo_detail::avx512CostsKernel() { return nullptr; }
#endif

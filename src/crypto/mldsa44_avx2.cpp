// AVX2 kernels of ML-DSA-44 (placeholder until the vector code lands).
#include "crypto/mldsa44_internal.h"

namespace vlt::crypto::mldsa44 {
const Kernels& Avx2Kernels() { return PortableKernels(); }
}  // namespace vlt::crypto::mldsa44

// The only translation unit that includes pocketfft; its thread pool is never used.
#define POCKETFFT_NO_MULTITHREADING
#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"

#include <pocketfft_hdronly.h>

namespace qelv::proc::algs::bootstrap_dpsd {

utils::Index fft_vector_rows() {
  return static_cast<utils::Index>(pocketfft::detail::VLEN<float>::val);
}

void fft_rows(std::complex<float>* matrix, utils::Index rows, utils::Index cols) {
  constexpr auto element = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  const pocketfft::shape_t shape{static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
  const pocketfft::stride_t stride{cols * element, element};
  pocketfft::c2c<float>(shape, stride, stride, {1}, pocketfft::FORWARD, matrix, matrix, 1.0f, 1);
}

}  // namespace qelv::proc::algs::bootstrap_dpsd

#include "proc/algs/acf/compute_ray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qelv::proc::algs::acf {

namespace {

using utils::Index;

// The overlapping pulses of a lag: X1 is read from a0, X2 from b0, `count` terms.
struct Overlap {
  Index a0 = 0, b0 = 0, count = 0;
};

Overlap overlap_of(long long lag, Index pulses) {
  // Compared before any negation: |lag| of the most negative lag does not exist.
  if (lag >= pulses || lag <= -pulses) return {};
  if (lag >= 0) return {static_cast<Index>(lag), 0, pulses - static_cast<Index>(lag)};
  return {0, static_cast<Index>(-lag), pulses + static_cast<Index>(lag)};
}

// The exact definition, std::complex products with their treatment of infinite and NaN
// operands; used when the fast path met a NaN.
std::complex<double> gate_reference(const IqView& X1, const IqView& X2, Index m, Overlap o) {
  double re = 0.0, im = 0.0;
  for (Index i = 0; i < o.count; ++i) {
    const std::complex<double> x(X1(m, o.a0 + i)), y(X2(m, o.b0 + i));
    const std::complex<double> p = x * std::conj(y);
    re += p.real();
    im += p.imag();
  }
  return {re, im};
}

// Gates a block holds, whatever the vector width.
constexpr Index kBlockGates = 16;

// Four doubles a vector: the width of the build's target (x86-64-v3, AVX2 and FMA).
namespace lanes4 {

constexpr Index kLanes = 4;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// x * y + z rounded once. Products of two floats are exact in double, so where z is itself
// such a product this is bit for bit the sum of the two rounded products.
inline Lanes fused(Lanes x, Lanes y, Lanes z) {
#if defined(__FMA__)
  return reinterpret_cast<Lanes>(_mm256_fmadd_pd(reinterpret_cast<__m256d>(x),
                                                 reinterpret_cast<__m256d>(y),
                                                 reinterpret_cast<__m256d>(z)));
#else
  Lanes r;
  for (Index k = 0; k < kLanes; ++k) r[k] = std::fma(x[k], y[k], z[k]);
  return r;
#endif
}

#include "proc/algs/acf/correlate_lanes.inc"

}  // namespace lanes4

#if defined(__x86_64__) && defined(__AVX2__)
// Eight doubles a vector, for processors with AVX-512, chosen at run time: lanes are gates,
// so the width changes no bit of any sum.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace lanes8 {

constexpr Index kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

inline Lanes fused(Lanes x, Lanes y, Lanes z) {
  return reinterpret_cast<Lanes>(_mm512_fmadd_pd(reinterpret_cast<__m512d>(x),
                                                 reinterpret_cast<__m512d>(y),
                                                 reinterpret_cast<__m512d>(z)));
}

#include "proc/algs/acf/correlate_lanes.inc"

}  // namespace lanes8
#pragma GCC pop_options
#define QELV_ACF_HAS_LANES8 1
#endif

void check_shapes(const IqView& X1, const IqView& X2, const CorrelationView& result) {
  if (X1.rows() != X2.rows() || X1.cols() != X2.cols()) {
    throw std::invalid_argument("Two array shapes not equal.");
  }
  if (result.size() != X1.rows()) {
    throw std::invalid_argument("result length must equal the number of input ranges");
  }
  if (X1.cols() == 0) {
    throw std::invalid_argument("IQ matrices must contain at least one time sample");
  }
}

bool same_view(const IqView& a, const IqView& b) {
  return a.data() == b.data() && a.rows() == b.rows() && a.cols() == b.cols() &&
         a.outerStride() == b.outerStride() && a.innerStride() == b.innerStride();
}

// Blocks of gates handed out per thread, so that uneven progress evens out.
constexpr long long kPiecesPerThread = 4;

}  // namespace

bool lane_width_supported(int lanes) {
  if (lanes == 4) return true;
#if defined(QELV_ACF_HAS_LANES8)
  if (lanes == 8) {
    static const bool supported = __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512bw");
    return supported;
  }
#endif
  return false;
}

void correlate_gates_in_lanes(int lanes, const IqView* inputs, std::size_t input_count,
                              const LaggedProduct* products, std::size_t product_count,
                              utils::Index gate_begin, utils::Index gate_end) {
  if (!lane_width_supported(lanes)) throw std::invalid_argument("unsupported vector width");
#if defined(QELV_ACF_HAS_LANES8)
  if (lanes == 8) {
    lanes8::correlate_gates(inputs, input_count, products, product_count, gate_begin, gate_end);
    return;
  }
#endif
  lanes4::correlate_gates(inputs, input_count, products, product_count, gate_begin, gate_end);
}

void correlate_gates(const IqView* inputs, std::size_t input_count,
                     const LaggedProduct* products, std::size_t product_count,
                     utils::Index gate_begin, utils::Index gate_end) {
  static const int lanes = lane_width_supported(8) ? 8 : 4;
  correlate_gates_in_lanes(lanes, inputs, input_count, products, product_count, gate_begin,
                           gate_end);
}

void compute_ray_m(const IqView& X1, const IqView& X2, CorrelationView result, long long lag) {
  check_shapes(X1, X2, result);
  const IqView inputs[2] = {X1, X2};
  const std::size_t second = same_view(X1, X2) ? 0 : 1;
  const LaggedProduct product{0, second, lag, result};
  const Index gates = X1.rows();
  const Index blocks = (gates + kBlockGates - 1) / kBlockGates;
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  // Threads the work is worth, each given a few pieces so that uneven progress evens out.
  const long long products = gates * overlap_of(lag, X1.cols()).count;
  const long long useful = std::clamp<long long>(products / kProductsPerThread, 1,
                                                 static_cast<long long>(pool.thread_count()));
  const long long pieces = std::min<long long>(blocks, useful == 1 ? 1 : kPiecesPerThread * useful);
  if (pieces == 0) return;
  pool.pfor(
      0, pieces,
      [&](long long piece) {
        const Index first = piece * blocks / pieces * kBlockGates;
        const Index last = std::min<Index>(gates, (piece + 1) * blocks / pieces * kBlockGates);
        correlate_gates(inputs, second + 1, &product, 1, first, last);
      },
      kPiecesPerThread);
}

Correlation compute_ray_m(const IqView& X1, const IqView& X2, long long lag) {
  Correlation result(X1.rows());
  compute_ray_m(X1, X2, utils::view_of(result), lag);
  return result;
}

}  // namespace qelv::proc::algs::acf

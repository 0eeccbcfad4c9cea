#include "proc/algs/acf/compute_ray.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qelv::proc::algs::acf {

namespace {

using utils::Index;

// Gates computed together: each gate's sum is one dependency chain of additions, so
// several chains in flight hide the adder latency without reordering any sum.
constexpr Index kGatesInFlight = 8;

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

// Four gates side by side in one vector: every lane runs exactly the scalar sequence of
// operations of its own gate, so vectorising across gates changes no bit of any sum.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr Index kLanes = 4;

// Sums for G consecutive gates starting at m0 (G a multiple of kLanes). The products are
// written out as (xr*yr + xi*yi, xi*yr - xr*yi), which is bit for bit the complex product
// x * conj(y) whenever no part is NaN; a NaN sum sends the gate to the reference path.
template <Index G, bool kUnitStride>
void gate_sums(const IqView& X1, const IqView& X2, Index m0, Overlap o, double* re, double* im) {
  static_assert(G % kLanes == 0, "gates go in whole vectors");
  constexpr Index kVectors = G / kLanes;
  const std::complex<float>* a[G];
  const std::complex<float>* b[G];
  for (Index g = 0; g < G; ++g) {
    a[g] = X1.data() + (m0 + g) * X1.outerStride() + o.a0 * X1.innerStride();
    b[g] = X2.data() + (m0 + g) * X2.outerStride() + o.b0 * X2.innerStride();
  }
  const Index sa = kUnitStride ? 1 : X1.innerStride();
  const Index sb = kUnitStride ? 1 : X2.innerStride();
  Lanes sum_re[kVectors] = {}, sum_im[kVectors] = {};
  for (Index i = 0; i < o.count; ++i) {
    for (Index v = 0; v < kVectors; ++v) {
      Lanes xr, xi, yr, yi;
      for (Index lane = 0; lane < kLanes; ++lane) {
        const std::complex<float> x = a[v * kLanes + lane][i * sa];
        const std::complex<float> y = b[v * kLanes + lane][i * sb];
        xr[lane] = x.real();
        xi[lane] = x.imag();
        yr[lane] = y.real();
        yi[lane] = y.imag();
      }
      sum_re[v] += xr * yr + xi * yi;
      sum_im[v] += xi * yr - xr * yi;
    }
  }
  for (Index g = 0; g < G; ++g) {
    re[g] = sum_re[g / kLanes][g % kLanes];
    im[g] = sum_im[g / kLanes][g % kLanes];
  }
}

// One gate alone, for the gates left over after the whole blocks.
template <bool kUnitStride>
void single_gate_sum(const IqView& X1, const IqView& X2, Index m, Overlap o, double* re,
                     double* im) {
  const std::complex<float>* a = X1.data() + m * X1.outerStride() + o.a0 * X1.innerStride();
  const std::complex<float>* b = X2.data() + m * X2.outerStride() + o.b0 * X2.innerStride();
  const Index sa = kUnitStride ? 1 : X1.innerStride();
  const Index sb = kUnitStride ? 1 : X2.innerStride();
  double sum_re = 0.0, sum_im = 0.0;
  for (Index i = 0; i < o.count; ++i) {
    const std::complex<float> x = a[i * sa];
    const std::complex<float> y = b[i * sb];
    const double xr = x.real(), xi = x.imag(), yr = y.real(), yi = y.imag();
    sum_re += xr * yr + xi * yi;
    sum_im += xi * yr - xr * yi;
  }
  *re = sum_re;
  *im = sum_im;
}

template <Index G>
void compute_gates(const IqView& X1, const IqView& X2, CorrelationView& result, Index m0,
                   Overlap o, double pulses) {
  double re[G], im[G];
  const bool unit_stride = X1.innerStride() == 1 && X2.innerStride() == 1;
  if constexpr (G == 1) {
    unit_stride ? single_gate_sum<true>(X1, X2, m0, o, re, im)
                : single_gate_sum<false>(X1, X2, m0, o, re, im);
  } else {
    unit_stride ? gate_sums<G, true>(X1, X2, m0, o, re, im)
                : gate_sums<G, false>(X1, X2, m0, o, re, im);
  }
  for (Index g = 0; g < G; ++g) {
    std::complex<double> sum(re[g], im[g]);
    if (std::isnan(re[g]) || std::isnan(im[g])) sum = gate_reference(X1, X2, m0 + g, o);
    result(m0 + g) = sum / pulses;
  }
}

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

// Short rows (a radial's pulses inside a whole scan) are too short for the hardware
// prefetcher to find; the next block's rows are requested while this block computes.
constexpr Index kPrefetchBytes = 2048;
constexpr Index kCacheLine = 64;

void prefetch_rows(const IqView& X, Index m0, Index rows, Index first, Index count) {
  if (X.innerStride() != 1) return;
  const Index bytes = count * static_cast<Index>(sizeof(std::complex<float>));
  if (bytes > kPrefetchBytes) return;
  for (Index m = m0; m < m0 + rows; ++m) {
    const char* row = reinterpret_cast<const char*>(X.data() + m * X.outerStride() + first);
    for (Index offset = 0; offset < bytes; offset += kCacheLine) {
      __builtin_prefetch(row + offset);
    }
  }
}

}  // namespace

void compute_ray_m(const IqView& X1, const IqView& X2, CorrelationView result, long long lag,
                   utils::WorkerPool& pool) {
  check_shapes(X1, X2, result);
  const Index gates = X1.rows();
  const Overlap o = overlap_of(lag, X1.cols());
  const double pulses = static_cast<double>(X1.cols());
  const Index blocks = (gates + kGatesInFlight - 1) / kGatesInFlight;
  pool.pfor(0, blocks, [&](long long block) {
    const Index m0 = block * kGatesInFlight;
    const Index next = std::min(kGatesInFlight, std::max<Index>(gates - m0 - kGatesInFlight, 0));
    prefetch_rows(X1, m0 + kGatesInFlight, next, o.a0, o.count);
    if (X2.data() != X1.data()) prefetch_rows(X2, m0 + kGatesInFlight, next, o.b0, o.count);
    if (m0 + kGatesInFlight <= gates) {
      compute_gates<kGatesInFlight>(X1, X2, result, m0, o, pulses);
    } else {
      for (Index m = m0; m < gates; ++m) compute_gates<1>(X1, X2, result, m, o, pulses);
    }
  });
}

void compute_ray_m(const IqView& X1, const IqView& X2, CorrelationView result, long long lag) {
  check_shapes(X1, X2, result);
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  compute_ray_m(X1, X2, result, lag, pool);
}

Correlation compute_ray_m(const IqView& X1, const IqView& X2, long long lag) {
  Correlation result(X1.rows());
  compute_ray_m(X1, X2, utils::view_of(result), lag);
  return result;
}

}  // namespace qelv::proc::algs::acf

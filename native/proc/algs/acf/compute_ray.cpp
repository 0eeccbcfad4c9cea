#include "proc/algs/acf/compute_ray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__AVX2__) || defined(__FMA__)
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

// Gates side by side in vectors: every lane runs exactly the scalar sequence of operations
// of its own gate, so vectorising across gates changes no bit of any sum. Four vectors of
// four gates keep eight chains of additions in flight, enough to hide the adder latency.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr Index kLanes = 4;
constexpr Index kVectors = 4;
constexpr Index kBlockGates = kLanes * kVectors;
// Terms of a product summed per pass; a window of pulses stays in the first-level cache.
constexpr Index kWindow = 128;

inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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

// Pulses [start, start + length) of the gates [m0, m0 + gates) of one input, widened to
// double and stored pulse by pulse, re[p * kBlockGates + g]; lanes past `gates` hold zero.
struct Window {
  const IqView* input = nullptr;
  Index m0 = -1, start = 0, length = 0;
  std::unique_ptr<double[]> re, im;  // room for the longest window, left uninitialised
  static constexpr Index kCapacity = 2 * kWindow * kBlockGates;

  bool holds(const IqView* x, Index block, Index first, Index count) const {
    return input == x && m0 == block && first >= start && first + count <= start + length;
  }

  void load(const IqView* x, Index block, Index gates, Index first, Index count) {
    if (!re) {
      re.reset(new double[kCapacity]);
      im.reset(new double[kCapacity]);
    }
    input = x;
    m0 = block;
    start = first;
    length = count;
    for (Index q = 0; q < kVectors; ++q) {
      const Index lanes = std::clamp<Index>(gates - q * kLanes, 0, kLanes);
      const std::complex<float>* rows[kLanes] = {};
      for (Index j = 0; j < lanes; ++j) {
        const Index gate = block + q * kLanes + j;
        rows[j] = x->data() + gate * x->outerStride() + first * x->innerStride();
      }
      load_lanes(rows, lanes, x->innerStride(), count, re.get() + q * kLanes,
                 im.get() + q * kLanes);
    }
  }

  // Four gates' rows (null past `lanes`) into the lanes of one vector column.
  static void load_lanes(const std::complex<float>* const* rows, Index lanes, Index stride,
                         Index count, double* re, double* im) {
    Index p = 0;
#if defined(__AVX2__)
    if (stride == 1) {
      // Four pulses of four gates at a time: widen, then transpose 4 x 4.
      for (; p + 4 <= count; p += 4) {
        __m256d lo[kLanes], hi[kLanes];
        for (Index j = 0; j < kLanes; ++j) {
          const __m256 a = j < lanes ? _mm256_loadu_ps(reinterpret_cast<const float*>(rows[j] + p))
                                     : _mm256_setzero_ps();
          lo[j] = _mm256_cvtps_pd(_mm256_castps256_ps128(a));    // r0 i0 r1 i1
          hi[j] = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));  // r2 i2 r3 i3
        }
        const __m256d* halves[2] = {lo, hi};
        for (Index h = 0; h < 2; ++h) {
          const __m256d* v = halves[h];
          const __m256d r01 = _mm256_unpacklo_pd(v[0], v[1]), i01 = _mm256_unpackhi_pd(v[0], v[1]);
          const __m256d r23 = _mm256_unpacklo_pd(v[2], v[3]), i23 = _mm256_unpackhi_pd(v[2], v[3]);
          const Index at = (p + 2 * h) * kBlockGates;
          _mm256_storeu_pd(re + at, _mm256_permute2f128_pd(r01, r23, 0x20));
          _mm256_storeu_pd(im + at, _mm256_permute2f128_pd(i01, i23, 0x20));
          _mm256_storeu_pd(re + at + kBlockGates, _mm256_permute2f128_pd(r01, r23, 0x31));
          _mm256_storeu_pd(im + at + kBlockGates, _mm256_permute2f128_pd(i01, i23, 0x31));
        }
      }
    }
#endif
    for (; p < count; ++p) {
      for (Index j = 0; j < kLanes; ++j) {
        const std::complex<float> v = j < lanes ? rows[j][p * stride] : std::complex<float>();
        re[p * kBlockGates + j] = v.real();
        im[p * kBlockGates + j] = v.imag();
      }
    }
  }
};

// Adds the terms x = a(ia + i), y = b(ib + i), i = 0 ... count - 1, in increasing i:
// sum_re += xr*yr + xi*yi and sum_im += xi*yr - xr*yi, bit for bit x * conj(y) whenever
// no part is NaN (a NaN sum sends the gate to the reference path).
void accumulate(const Window& a, Index ia, const Window& b, Index ib, Index count,
                Lanes (&sum_re)[kVectors], Lanes (&sum_im)[kVectors]) {
  const double* ar = a.re.get() + (ia - a.start) * kBlockGates;
  const double* ai = a.im.get() + (ia - a.start) * kBlockGates;
  const double* br = b.re.get() + (ib - b.start) * kBlockGates;
  const double* bi = b.im.get() + (ib - b.start) * kBlockGates;
  Lanes sr[kVectors], si[kVectors];
  for (Index v = 0; v < kVectors; ++v) {
    sr[v] = sum_re[v];
    si[v] = sum_im[v];
  }
  for (Index i = 0; i < count; ++i) {
    const Index at = i * kBlockGates;
    for (Index v = 0; v < kVectors; ++v) {
      const Index k = at + v * kLanes;
      const Lanes xr = load(ar + k), xi = load(ai + k), yr = load(br + k), yi = load(bi + k);
      sr[v] += fused(xr, yr, xi * yi);
      si[v] += fused(xi, yr, -(xr * yi));
    }
  }
  for (Index v = 0; v < kVectors; ++v) {
    sum_re[v] = sr[v];
    sum_im[v] = si[v];
  }
}

// Two windows per input: enough for both operands of a product whose lag is too long for
// one window to hold both.
class WindowCache {
 public:
  WindowCache(const IqView* inputs, std::size_t count) : inputs(inputs), slots(2 * count) {}

  // A window of input `which` holding [first, first + count) of the block; when none does,
  // slot `role` of that input is loaded with [load_first, load_first + load_count).
  const Window& get(std::size_t which, int role, Index m0, Index gates, Index first,
                    Index count, Index load_first, Index load_count) {
    const IqView* x = inputs + which;
    for (int r = 0; r < 2; ++r) {
      const Window& w = slots[2 * which + static_cast<std::size_t>(r)];
      if (w.holds(x, m0, first, count)) return w;
    }
    Window& w = slots[2 * which + static_cast<std::size_t>(role)];
    w.load(x, m0, gates, load_first, load_count);
    return w;
  }

 private:
  const IqView* inputs;
  std::vector<Window> slots;
};

// Requests the next block's rows while this block computes: the rows of a radial inside a
// whole scan are too short and too far apart for the hardware prefetcher to find.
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

void correlate_block(const IqView* inputs, WindowCache& cache, const LaggedProduct& product,
                     Index m0, Index gates) {
  const IqView& X1 = inputs[product.first];
  const IqView& X2 = inputs[product.second];
  const Overlap o = overlap_of(product.lag, X1.cols());
  Lanes sum_re[kVectors] = {}, sum_im[kVectors] = {};
  for (Index c0 = 0; c0 < o.count; c0 += kWindow) {
    const Index n = std::min(kWindow, o.count - c0);
    const Index a = o.a0 + c0, b = o.b0 + c0;
    // One input at two nearby offsets (a short lag) is read into one window.
    const Index lo = std::min(a, b), span = std::max(a, b) + n - lo;
    const bool shared = product.first == product.second && span <= 2 * kWindow;
    const Window& wa = cache.get(product.first, 0, m0, gates, a, n, shared ? lo : a,
                                 shared ? span : n);
    const Window& wb = cache.get(product.second, 1, m0, gates, b, n, b, n);
    accumulate(wa, a, wb, b, n, sum_re, sum_im);
  }
  const double pulses = static_cast<double>(X1.cols());
  CorrelationView result = product.result;
  for (Index g = 0; g < gates; ++g) {
    const double re = sum_re[g / kLanes][g % kLanes], im = sum_im[g / kLanes][g % kLanes];
    std::complex<double> sum(re, im);
    if (std::isnan(re) || std::isnan(im)) sum = gate_reference(X1, X2, m0 + g, o);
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

bool same_view(const IqView& a, const IqView& b) {
  return a.data() == b.data() && a.rows() == b.rows() && a.cols() == b.cols() &&
         a.outerStride() == b.outerStride() && a.innerStride() == b.innerStride();
}

// Blocks of gates handed out per thread, so that uneven progress evens out.
constexpr long long kPiecesPerThread = 4;

}  // namespace

void correlate_gates(const IqView* inputs, std::size_t input_count,
                     const LaggedProduct* products, std::size_t product_count,
                     utils::Index gate_begin, utils::Index gate_end) {
  WindowCache cache(inputs, input_count);
  for (Index m0 = gate_begin; m0 < gate_end; m0 += kBlockGates) {
    const Index gates = std::min(kBlockGates, gate_end - m0);
    const Index next = std::min(kBlockGates, std::max<Index>(gate_end - m0 - kBlockGates, 0));
    for (std::size_t k = 0; k < input_count; ++k) {
      prefetch_rows(inputs[k], m0 + kBlockGates, next, 0, inputs[k].cols());
    }
    for (std::size_t p = 0; p < product_count; ++p) {
      correlate_block(inputs, cache, products[p], m0, gates);
    }
  }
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

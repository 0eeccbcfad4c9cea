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
// of its own gate, so vectorising across gates changes no bit of any sum.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr Index kLanes = 4;
constexpr Index kVectors = 4;
constexpr Index kBlockGates = kLanes * kVectors;
// Terms of a product summed per pass; a window of pulses stays in the first-level cache.
constexpr Index kWindow = 64;
// Pulses a window holds: a pass's terms and the longest lag summed in one pass with others.
constexpr Index kWindowPulses = 2 * kWindow;
// A window stores each vector's lanes pulse after pulse, one vector after another.
constexpr Index kVectorStride = kWindowPulses * kLanes;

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
// double: gate q * kLanes + j at pulse p is re[q * kVectorStride + (p - start) * kLanes + j];
// lanes past `gates` hold zero.
struct Window {
  const IqView* input = nullptr;
  Index m0 = -1, start = 0, length = 0;
  std::unique_ptr<double[]> re, im;  // room for the longest window, left uninitialised
  static constexpr Index kCapacity = kVectors * kVectorStride;

  bool holds(const IqView* x, Index block, Index first, Index count) const {
    return input == x && m0 == block && first >= start && first + count <= start + length;
  }

  // The lanes of vector 0 at pulse p; vector q is q * kVectorStride further.
  const double* re_at(Index p) const { return re.get() + (p - start) * kLanes; }
  const double* im_at(Index p) const { return im.get() + (p - start) * kLanes; }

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
      load_lanes(rows, lanes, x->innerStride(), count, re.get() + q * kVectorStride,
                 im.get() + q * kVectorStride);
    }
  }

  // Four gates' rows (null past `lanes`) into the lanes of one vector, pulse after pulse.
  static void load_lanes(const std::complex<float>* const* rows, Index lanes, Index stride,
                         Index count, double* re, double* im) {
    Index p = 0;
#if defined(__AVX2__)
    if (stride == 1) {
      // Four pulses of four gates at a time, transposed as floats within 128-bit halves
      // (the cheap shuffles), then widened.
      for (; p + 4 <= count; p += 4) {
        __m256 a[kLanes];
        for (Index j = 0; j < kLanes; ++j) {
          a[j] = j < lanes ? _mm256_loadu_ps(reinterpret_cast<const float*>(rows[j] + p))
                           : _mm256_setzero_ps();
        }
        // Gates 0 and 1 (2 and 3) interleaved: r0 r0' i0 i0' | r2 r2' i2 i2', and pulses 1, 3.
        const __m256 even01 = _mm256_unpacklo_ps(a[0], a[1]), odd01 = _mm256_unpackhi_ps(a[0], a[1]);
        const __m256 even23 = _mm256_unpacklo_ps(a[2], a[3]), odd23 = _mm256_unpackhi_ps(a[2], a[3]);
        // Four gates' real (imaginary) parts of pulse p in the low half, of p + 2 in the high.
        const __m256 parts[4] = {_mm256_shuffle_ps(even01, even23, 0x44),
                                 _mm256_shuffle_ps(even01, even23, 0xEE),
                                 _mm256_shuffle_ps(odd01, odd23, 0x44),
                                 _mm256_shuffle_ps(odd01, odd23, 0xEE)};
        for (Index k = 0; k < 4; ++k) {
          double* out = (k % 2 == 0 ? re : im) + (p + k / 2) * kLanes;
          _mm256_storeu_pd(out, _mm256_cvtps_pd(_mm256_castps256_ps128(parts[k])));
          _mm256_storeu_pd(out + 2 * kLanes, _mm256_cvtps_pd(_mm256_extractf128_ps(parts[k], 1)));
        }
      }
    }
#endif
    for (; p < count; ++p) {
      for (Index j = 0; j < kLanes; ++j) {
        const std::complex<float> v = j < lanes ? rows[j][p * stride] : std::complex<float>();
        re[p * kLanes + j] = v.real();
        im[p * kLanes + j] = v.imag();
      }
    }
  }
};

// Running sums of one product over the gates of a block.
struct Sums {
  Lanes re[kVectors] = {}, im[kVectors] = {};
};

// The operands of term 0 of one product in a window pass, vector 0's lanes.
struct Terms {
  const double *xr, *xi, *yr, *yi;
  Sums* sums;
};

// Adds the terms i = 0 ... count - 1 of each product in increasing i. A product of an input
// with itself at lag 0 (a power) adds xr*xr + xi*xi to its real sum; its imaginary terms,
// xi*xr - xr*xi, are exactly +0 for finite samples and NaN otherwise, as is then the real
// sum, so they are left out and restored from it (`finish_powers`). Any other product adds
// xr*yr + xi*yi and xi*yr - xr*yi, bit for bit x * conj(y) whenever no part is NaN (a NaN
// sum sends the gate to the reference path). The products' terms run side by side: one
// pass over the window, several independent chains of additions in flight.
template <int Powers, int Crosses>
void accumulate(const Terms* powers, const Terms* crosses, Index count) {
  constexpr int kP = Powers > 0 ? Powers : 1, kC = Crosses > 0 ? Crosses : 1;
  for (Index v = 0; v < kVectors; ++v) {
    const Index base = v * kVectorStride;
    Lanes pr[kP], cr[kC], ci[kC];
#pragma GCC unroll 4
    for (int q = 0; q < Powers; ++q) pr[q] = powers[q].sums->re[v];
#pragma GCC unroll 4
    for (int q = 0; q < Crosses; ++q) {
      cr[q] = crosses[q].sums->re[v];
      ci[q] = crosses[q].sums->im[v];
    }
    for (Index i = 0; i < count; ++i) {
      const Index k = base + i * kLanes;
#pragma GCC unroll 4
      for (int q = 0; q < Powers; ++q) {
        const Lanes xr = load(powers[q].xr + k), xi = load(powers[q].xi + k);
        pr[q] += fused(xr, xr, xi * xi);
      }
#pragma GCC unroll 4
      for (int q = 0; q < Crosses; ++q) {
        const Terms& t = crosses[q];
        const Lanes xr = load(t.xr + k), xi = load(t.xi + k), yr = load(t.yr + k),
                    yi = load(t.yi + k);
        cr[q] += fused(xr, yr, xi * yi);
        ci[q] += fused(xi, yr, -(xr * yi));
      }
    }
#pragma GCC unroll 4
    for (int q = 0; q < Powers; ++q) powers[q].sums->re[v] = pr[q];
#pragma GCC unroll 4
    for (int q = 0; q < Crosses; ++q) {
      crosses[q].sums->re[v] = cr[q];
      crosses[q].sums->im[v] = ci[q];
    }
  }
}

// Products summed in one pass at most: two powers and two others keep every sum of a
// vector of gates in registers.
constexpr int kMaxPowers = 2;
constexpr int kMaxCrosses = 2;

void accumulate_group(const Terms* powers, int power_count, const Terms* crosses,
                      int cross_count, Index count) {
  if (count <= 0) return;
  switch (power_count * 3 + cross_count) {
    case 1: accumulate<0, 1>(powers, crosses, count); break;
    case 2: accumulate<0, 2>(powers, crosses, count); break;
    case 3: accumulate<1, 0>(powers, crosses, count); break;
    case 4: accumulate<1, 1>(powers, crosses, count); break;
    case 5: accumulate<1, 2>(powers, crosses, count); break;
    case 6: accumulate<2, 0>(powers, crosses, count); break;
    case 7: accumulate<2, 1>(powers, crosses, count); break;
    case 8: accumulate<2, 2>(powers, crosses, count); break;
    default: break;
  }
}

bool is_power(const LaggedProduct& product) {
  return product.first == product.second && product.lag == 0;
}

// Two windows per input: enough for both operands of a product whose lag is too long for
// one window to hold both.
class WindowCache {
 public:
  WindowCache(const IqView* inputs, std::size_t count) : inputs(inputs), slots(2 * count) {}

  // A window of input `which` holding [first, first + count) of the block; when none does,
  // slot `role` of that input is loaded with [load_first, load_first + load_count), or the
  // other slot where that one is `keep`, a window still in use.
  const Window& get(std::size_t which, int role, Index m0, Index gates, Index first,
                    Index count, Index load_first, Index load_count,
                    const Window* keep = nullptr) {
    const IqView* x = inputs + which;
    for (int r = 0; r < 2; ++r) {
      const Window& w = slots[2 * which + static_cast<std::size_t>(r)];
      if (w.holds(x, m0, first, count)) return w;
    }
    Window* target = &slots[2 * which + static_cast<std::size_t>(role)];
    if (target == keep) target = &slots[2 * which + static_cast<std::size_t>(1 - role)];
    target->load(x, m0, gates, load_first, load_count);
    return *target;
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

// The sums of a block into the results, through the reference path for a gate that met a
// NaN. A power's imaginary sum is +0 while its real sum is finite, NaN otherwise.
void write_results(const IqView* inputs, const LaggedProduct& product, Sums& sums, Index m0,
                   Index gates) {
  const IqView& X1 = inputs[product.first];
  const IqView& X2 = inputs[product.second];
  const Overlap o = overlap_of(product.lag, X1.cols());
  const bool power = is_power(product);
  const double pulses = static_cast<double>(X1.cols());
  CorrelationView result = product.result;
  for (Index g = 0; g < gates; ++g) {
    const double re = sums.re[g / kLanes][g % kLanes];
    const double im = power ? (std::isfinite(re) ? 0.0 : std::nan("")) : sums.im[g / kLanes][g % kLanes];
    std::complex<double> sum(re, im);
    if (std::isnan(re) || std::isnan(im)) sum = gate_reference(X1, X2, m0 + g, o);
    result(m0 + g) = sum / pulses;
  }
}

Terms terms_of(const Window& wa, Index a, const Window& wb, Index b, Sums* sums) {
  return {wa.re_at(a), wa.im_at(a), wb.re_at(b), wb.im_at(b), sums};
}

// One product whose lag is too long to share a window pass with others.
void correlate_block(const IqView* inputs, WindowCache& cache, const LaggedProduct& product,
                     Index m0, Index gates) {
  const Overlap o = overlap_of(product.lag, inputs[product.first].cols());
  Sums sums;
  for (Index c0 = 0; c0 < o.count; c0 += kWindow) {
    const Index n = std::min(kWindow, o.count - c0);
    const Index a = o.a0 + c0, b = o.b0 + c0;
    const Window& wa = cache.get(product.first, 0, m0, gates, a, n, a, n);
    const Window& wb = cache.get(product.second, 1, m0, gates, b, n, b, n, &wa);
    const Terms terms = terms_of(wa, a, wb, b, &sums);
    accumulate_group(nullptr, 0, &terms, 1, n);
  }
  write_results(inputs, product, sums, m0, gates);
}

// Products whose lags are at most kWindow, summed side by side: each input's window covers
// [c0, c0 + kWindow + longest lag), holding both operands of every product's terms
// c0 ... c0 + kWindow - 1.
void correlate_group(const IqView* inputs, WindowCache& cache, const LaggedProduct* const* group,
                     int count, Index m0, Index gates) {
  const Index pulses = inputs[group[0]->first].cols();
  Index longest_lag = 0, most_terms = 0;
  Overlap overlaps[kMaxPowers + kMaxCrosses];
  Sums sums[kMaxPowers + kMaxCrosses];
  for (int k = 0; k < count; ++k) {
    const long long lag = group[k]->lag;
    longest_lag = std::max<Index>(longest_lag, lag < 0 ? -lag : lag);
    overlaps[k] = overlap_of(lag, pulses);
    most_terms = std::max(most_terms, overlaps[k].count);
  }
  for (Index c0 = 0; c0 < most_terms; c0 += kWindow) {
    const Index span = std::min(pulses, c0 + kWindow + longest_lag) - c0;
    Terms powers[kMaxPowers], crosses[kMaxCrosses];
    Index terms[kMaxPowers + kMaxCrosses];
    int power_count = 0, cross_count = 0;
    Index shortest = kWindow;
    for (int k = 0; k < count; ++k) {
      const LaggedProduct& product = *group[k];
      const Window& wa = cache.get(product.first, 0, m0, gates, c0, span, c0, span);
      const Window& wb = cache.get(product.second, 0, m0, gates, c0, span, c0, span);
      const Terms t = terms_of(wa, overlaps[k].a0 + c0, wb, overlaps[k].b0 + c0, &sums[k]);
      (is_power(product) ? powers[power_count++] : crosses[cross_count++]) = t;
      terms[k] = std::clamp<Index>(overlaps[k].count - c0, 0, kWindow);
      shortest = std::min(shortest, terms[k]);
    }
    accumulate_group(powers, power_count, crosses, cross_count, shortest);
    // A product with more terms in this window than the shortest adds the rest alone.
    int p = 0, c = 0;
    for (int k = 0; k < count; ++k) {
      const bool power = is_power(*group[k]);
      Terms t = power ? powers[p++] : crosses[c++];
      const Index skip = shortest * kLanes;
      t = {t.xr + skip, t.xi + skip, t.yr + skip, t.yi + skip, t.sums};
      if (power) {
        accumulate_group(&t, 1, nullptr, 0, terms[k] - shortest);
      } else {
        accumulate_group(nullptr, 0, &t, 1, terms[k] - shortest);
      }
    }
  }
  for (int k = 0; k < count; ++k) write_results(inputs, *group[k], sums[k], m0, gates);
}

void correlate_products(const IqView* inputs, WindowCache& cache,
                        const LaggedProduct* products, std::size_t product_count, Index m0,
                        Index gates) {
  const LaggedProduct* group[kMaxPowers + kMaxCrosses];
  int count = 0, powers = 0, crosses = 0;
  auto flush = [&] {
    if (count > 0) correlate_group(inputs, cache, group, count, m0, gates);
    count = powers = crosses = 0;
  };
  for (std::size_t p = 0; p < product_count; ++p) {
    const LaggedProduct& product = products[p];
    if (product.lag > kWindow || product.lag < -kWindow) {
      correlate_block(inputs, cache, product, m0, gates);
      continue;
    }
    const bool power = is_power(product);
    if ((power && powers == kMaxPowers) || (!power && crosses == kMaxCrosses)) flush();
    group[count++] = &product;
    (power ? powers : crosses) += 1;
  }
  flush();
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
    correlate_products(inputs, cache, products, product_count, m0, gates);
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

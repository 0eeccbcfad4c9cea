#include "proc/algs/bootstrap_dpsd/process_ray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/multiple_spectra.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

constexpr double kTiny = 1e-30;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bias of the averaged estimates, a property of the window (through x = 1 - r) and of K.
double bias_factor(double r, long long K) {
  const double x = 1.0 - r;
  const double c = K == 1 ? std::pow(x, -3.3) - 2.0 * std::pow(x, 1.1)
                          : std::pow(x, -4.5) - std::pow(x, -2.1);
  return -1.0 / (c * static_cast<double>(K));
}

}  // namespace

ProcessRayResult processRay_S(const IqView& iqh, const IqView& iqv, const WindowView& window,
                              double nBootstraps, long long K, long long NFT) {
  if (iqh.rows() != iqv.rows() || iqh.cols() != iqv.cols()) {
    throw std::invalid_argument("iqh and iqv must have equal shapes");
  }
  if (K < 1) throw std::invalid_argument("K must be positive");
  const Index M = iqh.cols(), NK = iqh.rows();
  if (M < 1 || window.size() != M) {
    throw std::invalid_argument("window must have one value per IQ pulse");
  }
  double w_sum = 0.0;
  for (Index m = 0; m < M; ++m) w_sum += window(m) * window(m);
  const double R = std::sqrt(w_sum / static_cast<double>(M));
  const double r = std::fma(-0.5, R, 0.5);
  const Index NFTe = NFT >= 2 ? NFT : M;

  const MultipleSpectraResult spectra =
      computeMultipleSpectra(iqh, iqv, window, NK, M, NFTe, nBootstraps, r);

  const Index G = NK / K;
  const double J = bias_factor(r, K);
  const double K_double = static_cast<double>(K);
  ProcessRayResult result;
  result.sHHdB.resize(G, NFTe);
  result.sVVdB.resize(G, NFTe);
  result.sZDRdB.resize(G, NFTe);
  result.sRhoHV.resize(G, NFTe);
  for (Index g = 0; g < G; ++g) {
    for (Index j = 0; j < NFTe; ++j) {
      double sH = 0.0, sV = 0.0, xr = 0.0, xi = 0.0;
      for (Index k = g * K; k < (g + 1) * K; ++k) {
        sH += spectra.sHH(k, j);
        sV += spectra.sVV(k, j);
        xr += spectra.sHV(k, j).real();
        xi += spectra.sHV(k, j).imag();
      }
      sH /= K_double;
      sV /= K_double;
      xr /= K_double;
      xi /= K_double;

      double Z = kNaN, rho = kNaN;
      if (!(sV < kTiny)) {
        Z = sH / sV;
        const double q = std::sqrt(sH * sV);
        if (!(q < kTiny)) rho = std::hypot(xr, xi) / q;
      }
      // std::max keeps a NaN rho: an undefined correlation leaves nothing to correct with.
      const double m2 = std::max(rho * rho, kTiny);
      const double u = 1.0 - m2;
      double Zc = Z * std::fma(J, u, 1.0);
      double rhoc = rho * std::fma(J, u * u / (4.0 * m2), 1.0);

      if (sH < 0.0) sH = kNaN;
      if (sV < 0.0) sV = kNaN;
      if (Zc < 0.0) Zc = kNaN;
      if (rhoc < 0.0) rhoc = 0.0;
      result.sHHdB(g, j) = 10.0 * std::log10(sH);
      result.sVVdB(g, j) = 10.0 * std::log10(sV);
      result.sZDRdB(g, j) = 10.0 * std::log10(Zc);
      result.sRhoHV(g, j) = rhoc;
    }
  }
  return result;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd

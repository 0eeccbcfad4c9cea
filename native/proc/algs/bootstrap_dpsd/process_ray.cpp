#include "proc/algs/bootstrap_dpsd/process_ray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/ray_estimates.hpp"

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
  // One group at a time, in passes over its bins: the arithmetic passes run in vector lanes,
  // the library calls (hypot, log10) in loops of their own.
  utils::ColumnArray<double> sH(NFTe), sV(NFTe), xr(NFTe), xi(NFTe), magnitude(NFTe);
  for (Index g = 0; g < G; ++g) {
    sH.setZero();
    sV.setZero();
    xr.setZero();
    xi.setZero();
    for (Index k = g * K; k < (g + 1) * K; ++k) {  // in gate order
      const double* hh = spectra.sHH.row(k).data();
      const double* vv = spectra.sVV.row(k).data();
      const double* hv = reinterpret_cast<const double*>(spectra.sHV.row(k).data());
      for (Index j = 0; j < NFTe; ++j) {
        sH(j) += hh[j];
        sV(j) += vv[j];
        xr(j) += hv[2 * j];
        xi(j) += hv[2 * j + 1];
      }
    }
    for (Index j = 0; j < NFTe; ++j) {
      sH(j) /= K_double;
      sV(j) /= K_double;
      xr(j) /= K_double;
      xi(j) /= K_double;
    }
    for (Index j = 0; j < NFTe; ++j) magnitude(j) = std::hypot(xr(j), xi(j));

    double* h_dB = result.sHHdB.row(g).data();
    double* v_dB = result.sVVdB.row(g).data();
    double* zdr_dB = result.sZDRdB.row(g).data();
    double* rho_out = result.sRhoHV.row(g).data();
    for (Index j = 0; j < NFTe; ++j) {
      const double h = sH(j), v = sV(j);
      double Z = kNaN, rho = kNaN;
      if (!(v < kTiny)) {
        Z = h / v;
        const double q = std::sqrt(h * v);
        if (!(q < kTiny)) rho = magnitude(j) / q;
      }
      // std::max keeps a NaN rho: an undefined correlation leaves nothing to correct with.
      const double m2 = std::max(rho * rho, kTiny);
      const double u = 1.0 - m2;
      const double Zc = Z * std::fma(J, u, 1.0);
      const double rhoc = rho * std::fma(J, u * u / (4.0 * m2), 1.0);
      h_dB[j] = h < 0.0 ? kNaN : h;
      v_dB[j] = v < 0.0 ? kNaN : v;
      zdr_dB[j] = Zc < 0.0 ? kNaN : Zc;
      rho_out[j] = rhoc < 0.0 ? 0.0 : rhoc;
    }
    for (Index j = 0; j < NFTe; ++j) {
      h_dB[j] = 10.0 * std::log10(h_dB[j]);
      v_dB[j] = 10.0 * std::log10(v_dB[j]);
      zdr_dB[j] = 10.0 * std::log10(zdr_dB[j]);
    }
  }
  return result;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd

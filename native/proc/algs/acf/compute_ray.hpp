#pragma once
// Lag-k correlation of two I/Q rays, one value per range gate.

#include <complex>

#include "utils/views.hpp"
#include "utils/worker_pool.hpp"

namespace qelv::proc::algs::acf {

using IqView = utils::ConstMatrixView<std::complex<float>>;
using CorrelationView = utils::VectorView<std::complex<double>>;
using Correlation = utils::ColumnArray<std::complex<double>>;

// result(m) = (1/N) * sum over the overlapping pulses of X1(m, n + lag) * conj(X2(m, n)),
// summed in increasing n in double precision; rows are range gates, columns pulses.
// Runs the gates on a pool of its own.
void compute_ray_m(const IqView& X1, const IqView& X2, CorrelationView result, long long lag);
Correlation compute_ray_m(const IqView& X1, const IqView& X2, long long lag);

// The same on a pool the caller owns (which must not be running this call's caller).
void compute_ray_m(const IqView& X1, const IqView& X2, CorrelationView result, long long lag,
                   utils::WorkerPool& pool);

}  // namespace qelv::proc::algs::acf

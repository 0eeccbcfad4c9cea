#include "proc/moments/standard/process_rays.hpp"

#include <stdexcept>
#include <string>

#include "proc/algs/acf/compute_ray.hpp"
#include "utils/worker_pool.hpp"

namespace qelv::proc::moments::standard {

namespace {

using utils::Index;

void require_output_shape(const OutputView& output, Index rows, Index cols, const char* name) {
  if (output.rows() != rows || output.cols() != cols) {
    throw std::invalid_argument(std::string(name) + " has an incorrect output shape");
  }
}

}  // namespace

void process_rays(const IqView& iqh, const IqView& iqv, const BoundaryView& pulseBoundaries,
                  const LagView& lags, const std::vector<OutputView>& RH, const OutputView& RV,
                  const OutputView& RX) {
  if (iqh.rows() != iqv.rows() || iqh.cols() != iqv.cols()) {
    throw std::invalid_argument("Two array shapes not equal.");
  }
  if (pulseBoundaries.cols() < 2) {
    throw std::invalid_argument("pulseBoundaries must have at least two columns");
  }
  if (static_cast<Index>(RH.size()) != lags.size()) {
    throw std::invalid_argument("RH output count must equal lag count");
  }
  const Index radials = pulseBoundaries.rows();
  const Index gates = iqh.rows();
  const Index pulses = iqh.cols();
  require_output_shape(RV, radials, gates, "RV");
  require_output_shape(RX, radials, gates, "RX");
  for (const auto& output : RH) require_output_shape(output, radials, gates, "RH");

  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  pool.pfor(0, radials, [&](long long r) {
    const long long first = pulseBoundaries(r, 0);
    const long long stop = pulseBoundaries(r, 1);
    if (first < 0 || stop < first || stop > pulses) {
      throw std::out_of_range("pulse boundary is outside the IQ matrix");
    }
    const auto h = utils::column_block(iqh, first, stop - first);
    const auto v = utils::column_block(iqv, first, stop - first);
    algs::acf::compute_ray_m(v, v, utils::row_view(RV, r), 0);
    algs::acf::compute_ray_m(h, v, utils::row_view(RX, r), 0);
    for (Index k = 0; k < lags.size(); ++k) {
      algs::acf::compute_ray_m(h, h, utils::row_view(RH[static_cast<size_t>(k)], r), lags(k));
    }
  });
}

}  // namespace qelv::proc::moments::standard

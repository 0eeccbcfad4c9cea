#include "proc/moments/standard/process_rays.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The gate loops of a radial run on a pool of their own (a task must not wait on its own
// pool). Starting a pool costs about as much as a radial's whole computation, so each
// radial worker makes one on its first radial and keeps it for the rest of this call;
// all of them are joined when this object goes, before process_rays returns.
class GatePools {
 public:
  utils::WorkerPool& for_this_thread() {
    const auto id = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [owner, pool] : pools) {
      if (owner == id) return *pool;
    }
    pools.emplace_back(id, std::make_unique<utils::WorkerPool>(
                               utils::WorkerPool::recommended_thread_count()));
    return *pools.back().second;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::unique_ptr<utils::WorkerPool>>> pools;
};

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

  GatePools gate_pools;
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  pool.pfor(0, radials, [&](long long r) {
    const long long first = pulseBoundaries(r, 0);
    const long long stop = pulseBoundaries(r, 1);
    if (first < 0 || stop < first || stop > pulses) {
      throw std::out_of_range("pulse boundary is outside the IQ matrix");
    }
    const auto h = utils::column_block(iqh, first, stop - first);
    const auto v = utils::column_block(iqv, first, stop - first);
    auto& gates_pool = gate_pools.for_this_thread();
    algs::acf::compute_ray_m(v, v, utils::row_view(RV, r), 0, gates_pool);
    algs::acf::compute_ray_m(h, v, utils::row_view(RX, r), 0, gates_pool);
    for (Index k = 0; k < lags.size(); ++k) {
      algs::acf::compute_ray_m(h, h, utils::row_view(RH[static_cast<size_t>(k)], r), lags(k),
                               gates_pool);
    }
  });
}

}  // namespace qelv::proc::moments::standard

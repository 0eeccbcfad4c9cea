#include "utils/masked.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace qelv::utils {

namespace {

// Mask elements are read as bytes: a NumPy bool array may hold any byte (a view of uint8
// data), and loading a byte other than 0 or 1 as a C++ bool is undefined.
const unsigned char* mask_row(const MaskView& mask, Index r) {
  return reinterpret_cast<const unsigned char*>(mask.data()) + r * mask.outerStride();
}

void check_same_shape(Index rows, Index cols, const MaskView& mask) {
  if (rows != mask.rows() || cols != mask.cols()) {
    throw std::invalid_argument("arr and mask must have the same shape");
  }
}

Index count_true(const MaskView& mask) {
  const Index cols = mask.cols(), stride = mask.innerStride();
  Index n = 0;
  for (Index r = 0; r < mask.rows(); ++r) {
    const unsigned char* m = mask_row(mask, r);
    if (stride == 1) {
      for (Index c = 0; c < cols; ++c) n += static_cast<Index>(m[c] != 0);
    } else {
      for (Index c = 0; c < cols; ++c) n += static_cast<Index>(m[c * stride] != 0);
    }
  }
  return n;
}

// The bytes [begin, end) spanned by a strided block of at least one element.
struct ByteSpan {
  std::uintptr_t begin, end;
};

template <class T>
ByteSpan span_of(const T* data, Index rows, Index cols, Index outer, Index inner) {
  Index low = 0, high = 0;
  for (const Index reach : {(rows - 1) * outer, (cols - 1) * inner}) {
    (reach < 0 ? low : high) += reach;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const auto size = static_cast<Index>(sizeof(T));
  return {base - static_cast<std::uintptr_t>(-low * size),
          base + static_cast<std::uintptr_t>((high + 1) * size)};
}

bool overlap(ByteSpan a, ByteSpan b) { return a.begin < b.end && b.begin < a.end; }

// Element k of src goes to masked element k of arr, for k < count; count is the number of
// true mask elements and src holds at least that many. Every index is bounded by count
// whatever the mask holds, so a mask changed under the call cannot send a read or a write
// out of bounds.
template <class T>
void scatter(MatrixView<T>& arr, const MaskView& mask, const T* src, Index src_stride,
             Index count) {
  const Index cols = arr.cols(), as = arr.innerStride(), ms = mask.innerStride();
  Index k = 0;
  T sink;
  for (Index r = 0; r < arr.rows() && k < count; ++r) {
    const unsigned char* m = mask_row(mask, r);
    T* a = arr.data() + r * arr.outerStride();
    if (count - k >= cols) {
      // Even a row of nothing but hits reads inside src: read for every element and store
      // the misses into a sink, with no branch on the mask.
      for (Index c = 0; c < cols; ++c) {
        const Index hit = static_cast<Index>(m[c * ms] != 0);
        T* const target[2] = {&sink, a + c * as};
        *target[hit] = src[k * src_stride];
        k += hit;
      }
    } else {
      for (Index c = 0; c < cols && k < count; ++c) {
        if (m[c * ms]) a[c * as] = src[k++ * src_stride];
      }
    }
  }
}

template <class T, class Better>
long long nan_arg_extreme(const ConstVectorView<T>& v, Better better) {
  Index best = -1;
  T best_value = T(0);
  for (Index i = 0; i < v.size(); ++i) {
    const T x = v(i);
    if (std::isnan(x)) continue;
    if (best < 0 || better(x, best_value)) {
      best = i;
      best_value = x;
    }
  }
  if (best < 0) throw std::invalid_argument("All-NaN slice encountered");
  return best;
}

}  // namespace

long long unwrap_i64(std::optional<long long> opt, long long default_value) {
  return opt.value_or(default_value);
}

template <class T>
ColumnArray<T> get_masked_float2d(const ConstMatrixView<T>& arr, const MaskView& mask) {
  check_same_shape(arr.rows(), arr.cols(), mask);
  const Index n = count_true(mask);
  ColumnArray<T> out(n);
  T* dst = out.data();
  const Index cols = arr.cols(), as = arr.innerStride(), ms = mask.innerStride();
  Index k = 0;
  for (Index r = 0; r < arr.rows() && k < n; ++r) {
    const unsigned char* m = mask_row(mask, r);
    const T* a = arr.data() + r * arr.outerStride();
    if (n - k >= cols) {
      // Even a row of nothing but hits stays inside out: store every element and advance
      // past the hits only, with no branch on the mask.
      for (Index c = 0; c < cols; ++c) {
        dst[k] = a[c * as];
        k += static_cast<Index>(m[c * ms] != 0);
      }
    } else {
      for (Index c = 0; c < cols && k < n; ++c) {
        if (m[c * ms]) dst[k++] = a[c * as];
      }
    }
  }
  return out;
}

template <class T>
void set_masked_float2d_scalar(MatrixView<T> arr, const MaskView& mask, T value) {
  check_same_shape(arr.rows(), arr.cols(), mask);
  const Index cols = arr.cols(), as = arr.innerStride(), ms = mask.innerStride();
  for (Index r = 0; r < arr.rows(); ++r) {
    const unsigned char* m = mask_row(mask, r);
    T* a = arr.data() + r * arr.outerStride();
    for (Index c = 0; c < cols; ++c) {
      if (m[c * ms]) a[c * as] = value;
    }
  }
}

template <class T>
void set_masked_float2d_array(MatrixView<T> arr, const MaskView& mask,
                              const ConstVectorView<T>& val) {
  check_same_shape(arr.rows(), arr.cols(), mask);
  const Index n = count_true(mask);
  if (val.size() < n) throw std::invalid_argument("val does not contain enough elements");
  if (n == 0) return;
  const ByteSpan written =
      span_of(arr.data(), arr.rows(), arr.cols(), arr.outerStride(), arr.innerStride());
  const ByteSpan read = span_of(val.data(), n, 1, val.innerStride(), 0);
  if (overlap(written, read)) {
    // val is a view of arr's memory: read it whole before the first write.
    const ColumnArray<T> copy = val.head(n);
    scatter(arr, mask, copy.data(), 1, n);
  } else {
    scatter(arr, mask, val.data(), val.innerStride(), n);
  }
}

template <class T>
long long nanargmax(const ConstVectorView<T>& v) {
  return nan_arg_extreme(v, [](T x, T best) { return x > best; });
}

template <class T>
long long nanargmin(const ConstVectorView<T>& v) {
  return nan_arg_extreme(v, [](T x, T best) { return x < best; });
}

#define QELV_INSTANTIATE(T)                                                          \
  template ColumnArray<T> get_masked_float2d<T>(const ConstMatrixView<T>&, const MaskView&); \
  template void set_masked_float2d_scalar<T>(MatrixView<T>, const MaskView&, T);             \
  template void set_masked_float2d_array<T>(MatrixView<T>, const MaskView&,                  \
                                            const ConstVectorView<T>&);                      \
  template long long nanargmax<T>(const ConstVectorView<T>&);                                \
  template long long nanargmin<T>(const ConstVectorView<T>&);

QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)

#undef QELV_INSTANTIATE

}  // namespace qelv::utils

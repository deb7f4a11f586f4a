// The lumivox module: the function table, in its fixed order.  Arguments are
// positional only (no names, no defaults); the doc strings are the table's.
#include <climits>
#include <tuple>
#include <utility>
#include <vector>

#include <torch/extension.h>

at::Tensor stratified_sampling_cuda(float near, float far, int num_points);
at::Tensor positional_encoding_cuda(at::Tensor input, int num_frequencies);
at::Tensor uniform_sampling_cuda(float near, float far, int num_points);
at::Tensor hierarchical_sampling_cuda(at::Tensor depths, at::Tensor sample_weights,
                                      int num_samples);
at::Tensor inverse_transform_sampling_cuda(at::Tensor sample_weights, int num_samples);
at::Tensor volume_rendering_cuda(at::Tensor densities, at::Tensor colors, at::Tensor deltas);
at::Tensor mlp_network_cuda(at::Tensor input_a, at::Tensor input_b,
                            std::vector<at::Tensor> weights);
at::Tensor rendering_loss_cuda(at::Tensor rendered_image, at::Tensor ground_truth_image);
std::tuple<at::Tensor, at::Tensor> generate_rays_cuda(at::Tensor intrinsics, int height,
                                                      int width);

namespace lumivox {

// An int argument: a Python int or any object that is an integer (has
// __index__: NumPy and PyTorch integer scalars, a one-element integer
// tensor), within 32 bits.  Objects that are only convertible to an int,
// such as numpy.float32(3.7) or a float tensor, are refused rather than
// truncated, as a Python float is.
struct Int {
  int value;
};

// A sequence of tensors, read element by element without reserving room
// for the length it claims first (range(2**62) is refused at its first
// element, not by the allocator).
struct TensorList {
  std::vector<at::Tensor> tensors;
};

}  // namespace lumivox

namespace pybind11::detail {

template <>
struct type_caster<lumivox::Int> {
  // Shown as "int" in signatures, as the plain int caster is.
  PYBIND11_TYPE_CASTER(lumivox::Int, make_caster<int>::name);

  bool load(handle src, bool) {
    if (PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX) {
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<int>(v);
    return true;
  }
};

template <>
struct type_caster<lumivox::TensorList> {
  PYBIND11_TYPE_CASTER(lumivox::TensorList, make_caster<std::vector<at::Tensor>>::name);

  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src) ||
        PyByteArray_Check(src.ptr()))
      return false;
    value.tensors.clear();
    for (const handle item : reinterpret_borrow<sequence>(src)) {
      make_caster<at::Tensor> tensor;
      if (!tensor.load(item, convert)) return false;
      value.tensors.push_back(cast_op<at::Tensor&&>(std::move(tensor)));
    }
    return true;
  }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(lumivox, m) {
  using lumivox::Int;
  m.def(
      "stratified_sampling_cuda",
      [](float near, float far, Int num_points) {
        return stratified_sampling_cuda(near, far, num_points.value);
      },
      "Stratified Sampling CUDA");
  m.def(
      "positional_encoding_cuda",
      [](at::Tensor input, Int num_frequencies) {
        return positional_encoding_cuda(std::move(input), num_frequencies.value);
      },
      "Positional Encoding CUDA");
  m.def(
      "uniform_sampling_cuda",
      [](float near, float far, Int num_points) {
        return uniform_sampling_cuda(near, far, num_points.value);
      },
      "Uniform Sampling CUDA");
  m.def(
      "hierarchical_sampling_cuda",
      [](at::Tensor depths, at::Tensor sample_weights, Int num_samples) {
        return hierarchical_sampling_cuda(std::move(depths), std::move(sample_weights),
                                          num_samples.value);
      },
      "Hierarchical Sampling CUDA");
  m.def(
      "inverse_transform_sampling_cuda",
      [](at::Tensor sample_weights, Int num_samples) {
        return inverse_transform_sampling_cuda(std::move(sample_weights), num_samples.value);
      },
      "Inverse Transform Sampling CUDA");
  m.def("volume_rendering_cuda", &volume_rendering_cuda, "Volume Rendering CUDA");
  m.def(
      "mlp_network_cuda",
      [](at::Tensor input_a, at::Tensor input_b, lumivox::TensorList weights) {
        return mlp_network_cuda(std::move(input_a), std::move(input_b),
                                std::move(weights.tensors));
      },
      "MLP Network using CUDA");
  m.def("rendering_loss_cuda", &rendering_loss_cuda, "MSE loss for rendering using CUDA");
  m.def(
      "generate_rays_cuda",
      [](at::Tensor intrinsics, Int height, Int width) {
        return generate_rays_cuda(std::move(intrinsics), height.value, width.value);
      },
      "Generate rays using CUDA");
}

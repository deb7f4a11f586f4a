// Holds grid_field's paths to the same bits: its host path (AVX2, and
// AVX-512 on CPUs that have it) against the composed operators' plain
// x86-64 build, which is what the operator runs on other CPUs and (as
// kernels) on a GPU, for the outputs and every gradient, at 1 and 2
// threads.  Row counts cover a single row, the networks' blocks (128), the
// encoding's (1,024), the weight sums' chunks (256) and groups (2,048);
// with and without a given encoding, and with no colour network.
// Prints "N passed, N failed" and exits non-zero on a failure.
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include "runtime/lumivox_runtime.h"

// Declared by hand here, so the parameter types must match the definition exactly or the test
// fails to link. With every_layer set, run() relies on the order of the result: the encoding first
// if none was given, then the layers.
std::vector<at::Tensor> grid_field(const at::Tensor& points, const at::Tensor& table,
                                   double base_resolution, double per_level_scale,
                                   at::TensorList density_weights, const at::Tensor& colour_input,
                                   at::TensorList colour_weights,
                                   const std::optional<at::Tensor>& encoded, bool every_layer);
// The results come back as the table's gradient, the density weights' gradients, the colour
// input's gradient and the colour weights' gradients, the order in which run() unpacks them.
std::tuple<at::Tensor, std::vector<at::Tensor>, at::Tensor, std::vector<at::Tensor>>
grid_field_backward(const at::Tensor& grad_density, const at::Tensor& grad_colour,
                    const at::Tensor& points, const at::Tensor& table, double base_resolution,
                    double per_level_scale, at::TensorList density_weights,
                    const at::Tensor& colour_input, at::TensorList colour_weights,
                    const at::Tensor& encoded, at::TensorList layers,
                    std::array<bool, 3> output_mask);
at::Tensor hash_grid_encoding(const at::Tensor& points, const at::Tensor& table,
                              double base_resolution, double per_level_scale);

static int passed = 0, failed = 0;

// Sizes are compared first, so memcmp cannot read past the shorter tensor, and empty tensors match
// without touching their data. The comparison is on raw bytes: 0 and -0 differ, and so do two NaNs
// with different payloads.
static bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() &&
         (a.numel() == 0 || std::memcmp(a.contiguous().data_ptr<float>(),
                                        b.contiguous().data_ptr<float>(),
                                        sizeof(float) * a.numel()) == 0);
}

// Adds one pass or one failure per call, however many tensors are compared. The size check comes
// first, so want[i] stays in range.
static void expect_same(const std::vector<at::Tensor>& got, const std::vector<at::Tensor>& want,
                        const std::string& what) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = same_bits(got[i], want[i]);
  same ? ++passed : ++failed;
  if (!same) std::printf("FAILED %s\n", what.c_str());
}

// Fills in index order and advances the caller's generator, so each tensor's values depend on
// every draw made before it.
static at::Tensor random_tensor(std::initializer_list<int64_t> shape, std::mt19937& gen,
                                float lo, float hi) {
  at::Tensor t = at::empty(shape, at::kFloat);
  std::uniform_real_distribution<float> uniform(lo, hi);
  float* p = t.data_ptr<float>();
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = uniform(gen);
  return t;
}

// Every output and gradient of one call and its backward.
static std::vector<at::Tensor> run(int64_t M, bool given, bool colour, bool every_layer) {
  // The seed depends on the case alone, never on the build or thread count, so repeated runs of a
  // case get identical inputs. For M = 129 with both flags set it is 903 + 3 + 1 = 907.
  std::mt19937 gen(unsigned(M) * 7 + given * 3 + colour);
  // The range runs past 0 and 1 on both sides, so coordinates outside the unit interval are
  // exercised too.
  const at::Tensor points = random_tensor({M, 3}, gen, -0.1f, 1.1f);
  const at::Tensor table = random_tensor({4, 1 << 10, 2}, gen, -1.0f, 1.0f);
  // Each matrix is [inputs, outputs]. The table's 4 * 2 = 8 values match the first one's 8 rows.
  // Braced lists evaluate left to right, which keeps the draws in a fixed order.
  const std::vector<at::Tensor> density{random_tensor({8, 64}, gen, -0.5f, 0.5f),
                                        random_tensor({64, 16}, gen, -0.3f, 0.3f)};
  // Without a colour network the input is still a defined tensor, of shape [M, 0], and the weight
  // list stays empty. With one, the first colour matrix has 15 + 16 = 31 rows.
  const int Kb = colour ? 16 : 0;
  const at::Tensor input = random_tensor({M, Kb}, gen, -1.0f, 1.0f);
  std::vector<at::Tensor> colour_weights;
  if (colour)
    colour_weights = {random_tensor({15 + Kb, 64}, gen, -0.4f, 0.4f),
                      random_tensor({64, 64}, gen, -0.3f, 0.3f),
                      random_tensor({64, 3}, gen, -0.3f, 0.3f)};
  const double scale = 2.0;
  std::optional<at::Tensor> encoded;
  // Computed inside run(), hence under the same flags and thread count as the call that receives
  // it.
  if (given) encoded = hash_grid_encoding(points, table, 4.0, scale);
  std::vector<at::Tensor> out =
      grid_field(points, table, 4.0, scale, density, input, colour_weights, encoded, every_layer);
  // The backward call needs the kept layers, so a results-only run ends here.
  if (!every_layer) return out;
  // A given encoding is not repeated in the output, so out then starts directly with the layers;
  // otherwise its first element is the encoding and must be skipped.
  const at::Tensor enc = given ? *encoded : out.front();
  const std::vector<at::Tensor> layers(out.begin() + (given ? 0 : 1), out.end());
  const at::Tensor gd = random_tensor({M, 16}, gen, -1.0f, 1.0f);
  const at::Tensor gc = random_tensor({M, colour ? 3 : 0}, gen, -1.0f, 1.0f);
  auto [grad_table, grad_dw, grad_input, grad_cw] =
      grid_field_backward(gd, gc, points, table, 4.0, scale, density, input, colour_weights, enc,
                          layers, {true, true, true});
  // Gradients are appended in a fixed order because expect_same pairs tensors by position.
  out.push_back(grad_table);
  out.insert(out.end(), grad_dw.begin(), grad_dw.end());
  out.push_back(grad_input);
  out.insert(out.end(), grad_cw.begin(), grad_cw.end());
  return out;
}

int main() {
  const bool avx2 = lumivox::use_avx2, avx512 = lumivox::use_avx512;
  // Each count leaves a remainder: 129 = 128 + 1, 1100 = 1024 + 76, 2300 = 2048 + 252. The loops
  // make 4 * 2 * 2 * 2 = 32 cases, each compared twice per available build.
  for (const int64_t M : {1, 129, 1100, 2300}) {
    for (const bool given : {false, true}) {
      for (const bool colour : {true, false}) {
        for (const bool every_layer : {true, false}) {
          const std::string what = "M " + std::to_string(M) + (given ? ", encoding given" : "") +
                                   (colour ? "" : ", no colour") +
                                   (every_layer ? "" : ", results only");
          at::set_num_threads(1);
          // The reference is the plain build on one thread; all runs below are held to it,
          // including a plain repeat on one thread.
          lumivox::use_avx2 = false;
          const std::vector<at::Tensor> want = run(M, given, colour, every_layer);
          for (const int threads : {1, 2}) {
            at::set_num_threads(threads);
            lumivox::use_avx2 = false;
            expect_same(run(M, given, colour, every_layer), want,
                        "plain, " + std::to_string(threads) + " threads, " + what);
            if (!avx2) continue;
            lumivox::use_avx2 = true;
            // Switched off explicitly, so that the AVX2 path is measured by itself even where
            // AVX-512 is available.
            lumivox::use_avx512 = false;
            expect_same(run(M, given, colour, every_layer), want,
                        "AVX2, " + std::to_string(threads) + " threads, " + what);
            if (avx512) {
              lumivox::use_avx512 = true;
              expect_same(run(M, given, colour, every_layer), want,
                          "AVX-512, " + std::to_string(threads) + " threads, " + what);
            }
          }
          lumivox::use_avx2 = avx2;
          lumivox::use_avx512 = avx512;
        }
      }
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

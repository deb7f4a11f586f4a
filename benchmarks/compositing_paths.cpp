// The host backend's compositing paths timed against the kernels they stand
// in for, in one process: for each operation the kernel (through the launch,
// its AVX2 build, as a CPU without the operation's vector path runs it) and
// the AVX2 path take turns, one call each per round, and the medians of the
// wall time and of the process's CPU time (all threads) are printed with
// their ratios.  Built and run by benchmarks/compositing_paths.py.
//
//   compositing_paths [--threads T] [--rays N] [--samples S] [--longest L]
//                     [--reps R] [--only NAME]...
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "operators/composite.cu"
#include "operators/composite_backward.cu"
#include "operators/composite_packed.cu"
#include "operators/composite_packed_backward.cu"
#include "operators/volume_rendering_backward.cu"

// volume_rendering.cu's paths, from compositing_paths_forward.cpp (their
// helpers' names are the same as composite.cu's, so they live in a unit of
// their own).
void volume_rendering_kernel_launch(const float* densities, const float* colors,
                                    const float* deltas, int N, int S, float* result);
// The parameter types must match the definition exactly: C++ encodes them in the symbol, so a
// changed signature on one side shows up only when linking.
void volume_rendering_avx2_path(const float* densities, const float* colors, const float* deltas,
                                int N, int S, float* result);

// Only the difference of two readings of the same clock is used.
static double seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Takes its vector by value, so sorting leaves the caller's order alone. Needs at least one value;
// an even count averages the two middle ones, so {4, 1, 3, 2} gives 2.5.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The kernel and the path, one call each per round, `reps` rounds after one
// warm-up call each.
static void race(const char* name, const std::string& size, int reps,
                 const std::function<void()>& kernel, const std::function<void()>& path) {
  // Index 0 is the kernel and 1 the path, here and in wall and cpu below.
  const std::function<void()>* sides[2] = {&kernel, &path};
  std::vector<double> wall[2], cpu[2];
  // Untimed, so that one-time costs such as first page touches and thread start-up stay out of the
  // medians.
  for (const auto* side : sides) (*side)();
  // Alternating within a round spreads slow drift, such as clock-frequency changes, over both
  // sides instead of charging it to one.
  for (int r = 0; r < reps; ++r)
    for (int k = 0; k < 2; ++k) {
      // The wall clock is read first here and last after the call, so the CPU interval lies inside
      // the wall interval.
      const double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
      (*sides[k])();
      cpu[k].push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - c0);
      wall[k].push_back(seconds(CLOCK_MONOTONIC) - w0);
    }
  const double kw = median(wall[0]) * 1e3, pw = median(wall[1]) * 1e3;
  // CPU time adds up over threads, so it can exceed wall time: four threads busy for 10 ms count
  // as about 40 ms.
  const double kc = median(cpu[0]) * 1e3, pc = median(cpu[1]) * 1e3;
  // Ratios are kernel over path, so above 1 the path is faster: 12 ms against 4 ms prints 3.00.
  std::printf("%-26s %-26s kernel %9.3f ms (cpu %9.3f)  path %9.3f ms (cpu %9.3f)  "
              "ratio wall %5.2f cpu %5.2f\n",
              name, size.c_str(), kw, kc, pw, pc, kw / pw, kc / pc);
  // Stdout is fully buffered when piped; flushing hands each result to the reader as soon as its
  // race ends.
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  int threads = 1, N = 65536, S = 192, longest = 128, reps = 9;
  std::vector<std::string> only;
  // Arguments are consumed two at a time, so each flag needs a value after it.
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string flag = argv[a];
    // Converted for every flag; for --only the number is ignored and the text itself is kept.
    const int value = std::atoi(argv[a + 1]);
    if (flag == "--threads") threads = value;
    else if (flag == "--rays") N = value;
    else if (flag == "--samples") S = value;
    else if (flag == "--longest") longest = value;
    else if (flag == "--reps") reps = value;
    else if (flag == "--only") only.push_back(argv[a + 1]);
    else {
      std::fprintf(stderr, "compositing_paths: unknown flag %s\n", argv[a]);
      return 2;
    }
  }
  // Tested after the flags, so an unknown flag still returns 2, while a CPU with nothing to time
  // counts as success.
  if (!lumivox::use_avx2) {
    std::printf("this CPU has no AVX2/FMA: there are no vector paths to time\n");
    return 0;
  }
  // Without --only everything runs; otherwise a name must match exactly, and repeated flags add
  // up.
  const auto wanted = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  at::set_num_threads(threads);
  std::printf("%d thread(s), %s vectors\n", threads, lumivox::use_avx512 ? "AVX-512" : "AVX2");

  // Rays of S samples, values as the benchmark suite's compositing.
  std::mt19937 gen(0);
  // All inputs draw from the one fixed-seed generator, so adding or moving a draw changes every
  // later input, the packed ray lengths included.
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Widened before multiplying, so that a large N * S does not overflow int.
  const size_t n = size_t(N) * S;
  std::vector<float> sigma(n), colors(3 * n), delta(n, 0.02f), z(n);
  for (float& v : sigma) v = 3.0f * unit(gen);
  for (float& v : colors) v = unit(gen);
  // k % S restarts the depths on each ray: with S = 192, sample 191 is at about 5.82 and sample
  // 192 is back at 2.0, in steps equal to delta.
  for (size_t k = 0; k < n; ++k) z[k] = 2.0f + 0.02f * float(k % S);
  std::vector<float> g_color(3 * N), g_opacity(N), g_depth(N), g_weights(n);
  // Shifted to [-0.5, 0.5) so that the incoming gradients have both signs.
  for (auto* v : {&g_color, &g_opacity, &g_depth, &g_weights})
    for (float& x : *v) x = unit(gen) - 0.5f;
  // Shared by both sides and by several races; the contents are never compared here, only the
  // times.
  std::vector<float> out_color(3 * N), out_opacity(N), out_depth(N), out_weights(n);
  std::vector<float> grad_a(n), grad_b(3 * n), grad_c(n);
  const std::string dense = "N " + std::to_string(N) + ", S " + std::to_string(S);
  const dim3 grid(lumivox::num_blocks(N)), block(lumivox::kThreadsPerBlock);

  if (wanted("volume_rendering_cuda"))
    race("volume_rendering_cuda", dense, reps,
         [&] {
           volume_rendering_kernel_launch(sigma.data(), colors.data(), delta.data(), N, S,
                                          out_color.data());
         },
         [&] {
           volume_rendering_avx2_path(sigma.data(), colors.data(), delta.data(), N, S,
                                      out_color.data());
         });
  if (wanted("volume_rendering_backward"))
    race("volume_rendering_backward", dense, reps,
         [&] {
           LUMIVOX_LAUNCH(volume_rendering_backward_kernel, grid, block, g_color.data(),
                          sigma.data(), colors.data(), delta.data(), N, S, grad_a.data(),
                          grad_b.data(), grad_c.data());
         },
         [&] {
           volume_rendering_backward_avx2(g_color.data(), sigma.data(), colors.data(),
                                          delta.data(), N, S, grad_a.data(), grad_b.data(),
                                          grad_c.data());
         });
  if (wanted("composite"))
    race("composite", dense, reps,
         [&] {
           LUMIVOX_LAUNCH(composite_kernel, lumivox::per_ray_grid(N, false),
                          lumivox::per_ray_block(false), sigma.data(), colors.data(),
                          delta.data(), z.data(), N, S, out_color.data(), out_weights.data(),
                          out_opacity.data(), out_depth.data());
         },
         [&] {
           // Weights come second among the outputs here but last in composite_packed. All are
           // float pointers, so a swap would compile, yet out_weights holds N * S values and
           // out_opacity only N.
           composite_avx2(sigma.data(), colors.data(), delta.data(), z.data(), N, S,
                          out_color.data(), out_weights.data(), out_opacity.data(),
                          out_depth.data());
         });
  if (wanted("composite_backward"))
    race("composite_backward", dense, reps,
         [&] {
           LUMIVOX_LAUNCH(composite_backward_kernel, lumivox::per_ray_grid(N, false),
                          lumivox::per_ray_block(false), g_color.data(), g_weights.data(),
                          g_opacity.data(), g_depth.data(), sigma.data(), colors.data(),
                          delta.data(), z.data(), N, S, grad_a.data(), grad_b.data(),
                          grad_c.data());
         },
         [&] {
           composite_backward_avx2(g_color.data(), g_weights.data(), g_opacity.data(),
                                   g_depth.data(), sigma.data(), colors.data(), delta.data(),
                                   z.data(), N, S, grad_a.data(), grad_b.data(), grad_c.data());
         });

  // Packed rays of 0 ... longest samples, about N * longest / 2 in all.
  std::vector<int64_t> offsets{0};
  // N + 1 running sums: lengths 3, 0, 5 give 0, 3, 3, 8, an empty ray repeating its offset.
  for (int i = 0; i < N; ++i) offsets.push_back(offsets.back() + int64_t(gen() % (longest + 1)));
  const size_t M = size_t(offsets.back());
  std::vector<float> t0(M), t1(M), p_sigma(M), p_colors(3 * M), p_gw(M);
  for (size_t k = 0; k < M; ++k) {
    // Starts are drawn independently in [2, 6), so unlike z they are not sorted along a ray.
    t0[k] = 2.0f + 4.0f * unit(gen);
    t1[k] = t0[k] + 0.02f;
    p_sigma[k] = 3.0f * unit(gen);
    p_gw[k] = unit(gen) - 0.5f;
    for (int c = 0; c < 3; ++c) p_colors[3 * k + c] = unit(gen);
  }
  std::vector<float> p_weights(M), p_ga(M), p_gb(3 * M);
  const std::string packed = "N " + std::to_string(N) + ", 0 ... " + std::to_string(longest) +
                             " a ray, M " + std::to_string(M);
  // The per-ray outputs are reused because N is unchanged; the weights need their own buffer,
  // since M differs from N * S.
  if (wanted("composite_packed"))
    race("composite_packed", packed, reps,
         [&] {
           LUMIVOX_LAUNCH(composite_packed_kernel, grid, block, p_sigma.data(), p_colors.data(),
                          t0.data(), t1.data(), offsets.data(), N, out_color.data(),
                          out_opacity.data(), out_depth.data(), p_weights.data());
         },
         [&] {
           composite_packed_avx2(p_sigma.data(), p_colors.data(), t0.data(), t1.data(),
                                 offsets.data(), N, out_color.data(), out_opacity.data(),
                                 out_depth.data(), p_weights.data());
         });
  if (wanted("composite_packed_backward"))
    race("composite_packed_backward", packed, reps,
         [&] {
           // The weights' gradient follows the depth's here, whereas composite_backward takes it
           // second.
           LUMIVOX_LAUNCH(composite_packed_backward_kernel, grid, block, g_color.data(),
                          g_opacity.data(), g_depth.data(), p_gw.data(), p_sigma.data(),
                          p_colors.data(), t0.data(), t1.data(), offsets.data(), N, p_ga.data(),
                          p_gb.data());
         },
         [&] {
           composite_packed_backward_avx2(g_color.data(), g_opacity.data(), g_depth.data(),
                                          p_gw.data(), p_sigma.data(), p_colors.data(),
                                          t0.data(), t1.data(), offsets.data(), N, p_ga.data(),
                                          p_gb.data());
         });
  return 0;
}

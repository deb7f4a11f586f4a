// Ray marching with empty-space skipping: the samples of each ray whose
// midpoints fall in occupied cells of boolean grids over a box and over
// that box grown 2, 4, ... times (cascades), packed ray after ray.
//
// The rule, in float32 operations (each rounded to float32, no fused
// multiply-add), for ray r with origin o, direction d, bounds near <= far,
// step h, cone angle c >= 0 and largest step H >= h:
//   dt(t) = min(max(t * c, h), H)    the step at depth t (h when c = 0)
//   u     = 0, or with jitter the first uniform in (0, 1] of the ray's Philox
//           stream (subsequence offset * 2^32 + r, as stratified_depths;
//           with the rays in runs, the run's offset and r's index in it);
//   the starts t_0 < t_1 < ... run in up to three phases, the ray starting
//   in the one its near falls in:
//   A (t * c < h, always when c = 0): t_k = near + (float(k) + u) * h;
//   B (h <= t * c < H): t_{b+j} = float(double(t_b) * G_j), where t_b is
//      the first start of phase A with t * c >= h (near + u * (near * c)
//      when the ray starts in B), and G_j = (1 + c)^j in float64, the product
//      of P_i = (1 + c)^(2^i) (P_0 = 1 + double(c), P_i = P_{i-1} * P_{i-1})
//      over the bits i of j, lowest first;
//   C (t * c >= H): t_{a+j} = t_a + (float(j) + v) * H, where t_a is the
//      first start of phase B (or A) with t * c >= H and v = 0 (near and
//      v = u when the ray starts in C);
//   e_k  = min(t_k + dt(t_k), far)   sample k exists while t_k < far
//   m_k  = 0.5 * t_k + 0.5 * e_k     its interval's midpoint
//   p    = o + m_k * d               per axis
//   x    = (p - lo) * s,  s = float(R) / (hi - lo), in cells of grid 0.
// Grid 0 covers the box lo ... hi: a point is in it when lo <= p <= hi on
// every axis, its cell there min(max(floor(x), 0), R - 1) (the clamp
// compared exactly, in integers: float32 cannot hold every R - 1 past
// 2^24).  Grid l >= 1 covers the box grown 2^l times about its centre: a
// point is in it when -w_l <= x <= R + w_l on every axis, w_l =
// float(R (2^l - 1) / 2), and its cell there is
// min(max(floor((x + w_l) * 2^-l), 0), R - 1).  A sample is kept when its
// midpoint lies in the largest box and its cell in the finest grid that
// holds it is occupied.
// Every step is monotonic in k, so along a ray each axis's coordinate, its
// in-box tests and its cell indices change monotonically: the samples in
// one box, or one cell (or one block of cells) of one grid, are a run of
// consecutive k.  A ray's walk therefore finds the run of each box and cell
// it crosses by a short search started from the real-arithmetic crossing
// point and checked with the float32 rule itself, so the result is the
// rule's bit for bit.  Empty space is crossed in large jumps: a pyramid of
// coarser grids over each grid (each cell the OR of 2 x 2 x 2 finer cells)
// says how large a block around the current cell is empty, and the walk
// leaves that whole block in one search.  A cell or block the walk leaves
// within a few samples is left by testing those samples one by one.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#if defined(__CUDACC__)
#include <c10/macros/Macros.h>
#endif

#if defined(__x86_64__) && !defined(__CUDACC__)
#include <ATen/Parallel.h>
#endif

#include "runtime/lumivox_checks.h"
#include "runtime/lumivox_per_ray.h"
#include "runtime/lumivox_philox.h"
#include "runtime/lumivox_runtime.h"

namespace {

constexpr int kMaxLevels = 32;
// Grids of one call: grid l covers the box grown 2^l times, up to 2^15.
constexpr int kMaxGrids = 16;
// Sample indices are searched in 0 ... 2^62; a ray with more steps than
// that ahead of its far bound is cut there (its samples could not be held
// anyway).
constexpr int64_t kMaxStep = int64_t(1) << 62;
// A phase that never starts.
constexpr int64_t kNever = INT64_MAX;
// The smallest positive cone angle: below it, steps growing by less than a
// millionth would have their growth lost in rounding.
constexpr float kMinCone = 1.0f / 1048576.0f;

// The occupancy grids and their coarser levels: level l has dims[l] cells
// per axis, cell (a, b, c) of level l covering the level-0 cells whose
// indices shifted right by l are (a, b, c); its byte is nonzero when any of
// them is occupied.  Level 0 of grid 0 is the occupancy tensor itself;
// grid g's level l starts at level[l] + g * cells[l].
struct MarchPyramid {
  const uint8_t* level[kMaxLevels];
  int64_t cells[kMaxLevels];
  int dims[kMaxLevels][3];
  int levels;
  int grids;
  // Grid g >= 1 on each axis, in cells of grid 0: its box is -grow ...
  // upper (grow = w_g = R (2^g - 1) / 2, upper = R + w_g); shrink = 2^-g.
  float grow[kMaxGrids][3], upper[kMaxGrids][3], shrink[kMaxGrids];
};

// The steps: the shortest (min), the longest (max) and the cone angle.
struct MarchSteps {
  float min, max, cone;
};

// The jitter's draws: with `groups` G > 1 the N rays go in G runs of N / G
// (the last run also takes the N % G left over; all of them when N < G),
// ray j of run g drawing from subsequence (offset + g) * 2^32 + j, as a
// call per run with offset + g would.
struct MarchDraws {
  bool jitter;
  unsigned long long seed, offset;
  int groups, size;  // size = N / groups
};

struct MarchRay {
  float o[3], d[3];
  float near, far, step, max_step, cone, u;
  float lo[3], hi[3], scale[3];
  int res[3];
  // The phases of the starts: fixed steps `step` from near for k <
  // grow_begin, growing steps from grow_at for grow_begin <= k <
  // fixed_begin, fixed steps `max_step` from fixed_at (offset fixed_u)
  // after.
  int64_t grow_begin, fixed_begin;
  float grow_at, fixed_at, fixed_u;
  // For the searches' starting guesses, in real arithmetic: a cell of
  // grid 0 is `width` wide, and at least `cell_t` long along the ray.
  double width[3];
  double cell_t;
};

}  // namespace

// fminf(a, b) and fmaxf(a, b) for a b that is not NaN, as comparisons: a
// NaN a gives b, as fminf and fmaxf do.  The host's C library has no
// inline form of fminf and fmaxf (x86's min and max instructions treat NaN
// otherwise), and the walk evaluates these at every sample.
LUMIVOX_DEVICE float march_min(float a, float b) { return a < b ? a : b; }
LUMIVOX_DEVICE float march_max(float a, float b) { return a > b ? a : b; }

// Start j of the growing phase: grow_at * (1 + cone)^j, the power the
// product of P_i = (1 + cone)^(2^i) (P_0 = 1 + cone, P_i = P_{i-1} *
// P_{i-1}) over the bits i of j, lowest first.  A product past float32's
// range is infinity (an explicit test: converting such a double to float
// is undefined in C++).
LUMIVOX_DEVICE float march_grow(const MarchRay& r, int64_t j) {
  double g = 1.0, p = 1.0 + double(r.cone);
  for (; j != 0; j >>= 1) {
    if (j & 1) g = g * p;
    p = p * p;
  }
  const double t = double(r.grow_at) * g;
  return t < 0x1.ffffffp+127 ? static_cast<float>(t) : INFINITY;
}

// Sample k's start, as the rule above.
LUMIVOX_DEVICE float march_start(const MarchRay& r, int64_t k) {
  if (k < r.grow_begin) return r.near + (static_cast<float>(k) + r.u) * r.step;
  if (k < r.fixed_begin) return march_grow(r, k - r.grow_begin);
  return r.fixed_at + (static_cast<float>(k - r.fixed_begin) + r.fixed_u) * r.max_step;
}

// The step at depth t: min(max(t * cone, step), max_step).
LUMIVOX_DEVICE float march_dt(const MarchRay& r, float t) {
  return march_min(march_max(t * r.cone, r.step), r.max_step);
}

LUMIVOX_DEVICE float march_end(const MarchRay& r, float t) {
  return march_min(t + march_dt(r, t), r.far);
}

// Sample k's midpoint along the ray, and that point's coordinate on an axis.
LUMIVOX_DEVICE float march_mid(const MarchRay& r, int64_t k) {
  const float t = march_start(r, k);
  return 0.5f * t + 0.5f * march_end(r, t);
}

LUMIVOX_DEVICE float march_point(const MarchRay& r, int64_t k, int axis) {
  return r.o[axis] + march_mid(r, k) * r.d[axis];
}

// Coordinate p on an axis in cells of grid 0: x = (p - lo) * s.
LUMIVOX_DEVICE float march_x(const MarchRay& r, float p, int axis) {
  return (p - r.lo[axis]) * r.scale[axis];
}

// The cell of a floored coordinate c, clamped to 0 ... R - 1.  The clamp
// to R - 1 is done in integers: in float32, R - 1 rounds to R or R - 2 on
// axes of more than 2^24 cells.  A NaN or negative c gives cell 0.
LUMIVOX_DEVICE int march_clamp(const MarchRay& r, float c, int axis) {
  c = march_max(c, 0.0f);
  const int last = r.res[axis] - 1;
  // 2^31 and above (inf included) is past every cell.
  if (c >= 2147483648.0f) return last;
  const int64_t cell = static_cast<int64_t>(c);
  return cell < last ? static_cast<int>(cell) : last;
}

// Grid 0's cell of coordinate p on an axis (p inside the box).
LUMIVOX_DEVICE int march_cell(const MarchRay& r, float p, int axis) {
  return march_clamp(r, floorf((p - r.lo[axis]) * r.scale[axis]), axis);
}

// Grid g's cell of coordinate p on an axis.
LUMIVOX_DEVICE int march_cell_in(const MarchRay& r, const MarchPyramid& pyramid, int g, float p,
                                 int axis) {
  if (g == 0) return march_cell(r, p, axis);
  return march_clamp(
      r, floorf((march_x(r, p, axis) + pyramid.grow[g][axis]) * pyramid.shrink[g]), axis);
}

// The sample index, in real arithmetic, whose midpoint is at depth m: a
// starting guess for the searches.
LUMIVOX_DEVICE double march_guess_at(const MarchRay& r, double m) {
  double k = (m - double(r.near)) / double(r.step) - 0.5 - double(r.u);
  if (k >= double(r.grow_begin)) {
    const double c = double(r.cone);
    k = double(r.grow_begin) + log(m / (double(r.grow_at) * (1.0 + 0.5 * c))) / log1p(c);
    if (k >= double(r.fixed_begin))
      k = double(r.fixed_begin) + (m - double(r.fixed_at)) / double(r.max_step) - 0.5 -
          double(r.fixed_u);
  }
  return ceil(k);
}

// The guess for the sample whose midpoint reaches world coordinate x on an
// axis with d != 0.
LUMIVOX_DEVICE double march_guess(const MarchRay& r, int axis, double x) {
  return march_guess_at(r, (x - double(r.o[axis])) / double(r.d[axis]));
}

// The first k in [lo, hi] where at(k) holds, at(k) being false then true
// along [lo, hi) and taken as true at hi; the search starts at the guess and
// gallops outwards, so a close guess costs two evaluations.
template <typename Pred>
LUMIVOX_DEVICE int64_t march_first(Pred at, int64_t lo, int64_t hi, double guess) {
  int64_t g = lo;
  if (guess >= double(hi)) g = hi;
  else if (guess > double(lo)) g = static_cast<int64_t>(guess);
  auto holds = [&](int64_t k) { return k >= hi || at(k); };
  int64_t b;
  if (holds(g)) {
    b = g;
    // The strides stop doubling at 2^61, so they never overflow.
    for (int64_t s = 1; b > lo; s = s < kMaxStep / 2 ? 2 * s : s) {
      const int64_t a = b - s > lo ? b - s : lo;
      if (!holds(a)) {
        lo = a + 1;
        break;
      }
      b = a;
    }
    if (b == lo) return b;
  } else {
    int64_t a = g;
    for (int64_t s = 1;; s = s < kMaxStep / 2 ? 2 * s : s) {
      b = hi - a > s ? a + s : hi;
      if (holds(b)) break;
      a = b;
    }
    lo = a + 1;
  }
  while (lo < b) {
    const int64_t mid = lo + (b - lo) / 2;
    if (holds(mid)) b = mid;
    else lo = mid + 1;
  }
  return b;
}

// The world coordinate, in real arithmetic, of grid g's cell boundary
// `edge` (in its cells) on an axis.
LUMIVOX_DEVICE double march_edge(const MarchRay& r, const MarchPyramid& pyramid, int g, int axis,
                                 double edge) {
  const double x = g == 0 ? edge : ldexp(edge, g) - double(pyramid.grow[g][axis]);
  return double(r.lo[axis]) + x * r.width[axis];
}

// The first k in (k0, hi] where the axis's cell index in grid g, shifted
// right by `level`, leaves `cell` (hi when it stays).
LUMIVOX_DEVICE int64_t march_leave(const MarchRay& r, const MarchPyramid& pyramid, int g,
                                   int axis, int level, int cell, int64_t k0, int64_t hi) {
  const float d = r.d[axis];
  if (d == 0.0f) return hi;
  auto at = [&](int64_t k) {
    return march_cell_in(r, pyramid, g, march_point(r, k, axis), axis) >> level;
  };
  if (d > 0.0f) {
    const double x = march_edge(r, pyramid, g, axis, ldexp(double(cell) + 1.0, level));
    return march_first([&](int64_t k) { return at(k) > cell; }, k0 + 1, hi,
                       march_guess(r, axis, x));
  }
  const double x = march_edge(r, pyramid, g, axis, ldexp(double(cell), level));
  return march_first([&](int64_t k) { return at(k) < cell; }, k0 + 1, hi,
                     march_guess(r, axis, x));
}

// Whether sample k's midpoint lies in the block of level `box` of grid g
// that holds that grid's cell `cell`.
LUMIVOX_DEVICE bool march_in_box(const MarchRay& r, const MarchPyramid& pyramid, int g, int64_t k,
                                 const int cell[3], int box) {
  const float m = march_mid(r, k);
  for (int axis = 0; axis < 3; ++axis)
    if ((march_cell_in(r, pyramid, g, r.o[axis] + m * r.d[axis], axis) >> box) !=
        (cell[axis] >> box))
      return false;
  return true;
}

// Narrows [begin, end) to the samples whose midpoints lie in grid g's box:
// the intersection of the runs inside each axis's slab.
LUMIVOX_DEVICE void march_box_run(const MarchRay& r, const MarchPyramid& pyramid, int g,
                                  int64_t& begin, int64_t& end) {
  for (int axis = 0; axis < 3 && begin < end; ++axis) {
    const float d = r.d[axis];
    // The slab: lo <= p <= hi for grid 0, -w_g <= x <= R + w_g beyond.
    const float lo = g == 0 ? r.lo[axis] : -pyramid.grow[g][axis];
    const float hi = g == 0 ? r.hi[axis] : pyramid.upper[g][axis];
    auto q = [&](float p) { return g == 0 ? p : march_x(r, p, axis); };
    if (d == 0.0f) {
      // p = o + m * 0 = o for every sample.
      const float v = q(r.o[axis]);
      if (!(lo <= v && v <= hi)) end = begin;
      continue;
    }
    auto p = [&](int64_t k) { return q(march_point(r, k, axis)); };
    const double x_lo = g == 0 ? double(lo) : march_edge(r, pyramid, 0, axis, double(lo));
    const double x_hi = g == 0 ? double(hi) : march_edge(r, pyramid, 0, axis, double(hi));
    int64_t first, last;
    if (d > 0.0f) {
      first = march_first([&](int64_t k) { return p(k) >= lo; }, begin, end,
                          march_guess(r, axis, x_lo));
      last = march_first([&](int64_t k) { return p(k) > hi; }, first, end,
                         march_guess(r, axis, x_hi));
    } else {
      first = march_first([&](int64_t k) { return p(k) <= hi; }, begin, end,
                          march_guess(r, axis, x_hi));
      last = march_first([&](int64_t k) { return p(k) < lo; }, first, end,
                         march_guess(r, axis, x_lo));
    }
    begin = first;
    end = last;
  }
}

// Samples tested one by one before the walk searches for where it leaves a
// cell or block.
constexpr int64_t kStepped = 4;

// Walks ray r's samples inside the largest box and calls emit(k_begin,
// k_end) for runs of consecutive samples whose midpoints lie in occupied
// cells, in increasing k.  Returns false, having emitted nothing, for a ray
// whose samples cannot all be searched: more than 2^62 of them before far,
// and still inside the largest box (or not yet in it) at the 2^62nd.  Such
// a ray holds too many samples, whether it starts inside the box or
// outside.
template <typename Emit>
LUMIVOX_DEVICE bool march_walk(const MarchRay& r, const MarchPyramid& pyramid, Emit emit) {
  // Samples exist for k in [0, count).
  const int64_t count = march_first([&](int64_t k) { return march_start(r, k) >= r.far; }, 0,
                                    kMaxStep, march_guess_at(r, double(r.far)) + 1.0);
  // The runs of samples inside each grid's box, nested: [first[g], last[g]).
  const int grids = pyramid.grids;
  int64_t first[kMaxGrids], last[kMaxGrids];
  int64_t begin = 0, end = count;
  for (int g = grids - 1; g >= 0; --g) {
    march_box_run(r, pyramid, g, begin, end);
    first[g] = begin;
    last[g] = end;
    if (g == grids - 1 && end == kMaxStep && march_start(r, kMaxStep) < r.far) return false;
  }

  // leave[l][axis]: the first k after the one it was found at where the
  // axis's cell at level l of grid seen_grid[l][axis] leaves seen[l][axis];
  // it holds for every later k in that cell, so a step into the next cell
  // searches again only on the axes it crossed, and a walk that climbs or
  // descends reuses what it found on the levels it comes back to.
  constexpr int kKept = 8;
  int64_t leave[kKept][3];
  int seen[kKept][3], seen_grid[kKept][3];
  for (int l = 0; l < kKept; ++l)
    for (int axis = 0; axis < 3; ++axis) seen[l][axis] = -1;
  for (int64_t k = first[grids - 1]; k < last[grids - 1];) {
    // The finest grid holding sample k, and where the walk leaves it: at
    // the end of its box, or where it enters the finer box ahead.
    int g = 0;
    while (!(first[g] <= k && k < last[g])) ++g;
    int64_t cap = last[g];
    if (g > 0 && first[g - 1] < last[g - 1] && k < first[g - 1]) cap = first[g - 1];
    const float t = march_start(r, k);
    const float m = 0.5f * t + 0.5f * march_end(r, t);
    int cell[3];
    for (int axis = 0; axis < 3; ++axis)
      cell[axis] = march_cell_in(r, pyramid, g, r.o[axis] + m * r.d[axis], axis);
    const int* dims0 = pyramid.dims[0];
    const bool occupied =
        pyramid.level[0][g * pyramid.cells[0] +
                         (int64_t(cell[0]) * dims0[1] + cell[1]) * dims0[2] + cell[2]] != 0;
    // Without an occupied cell here, climb to the largest empty block of
    // cells around it.
    int box = 0;
    if (!occupied) {
      while (box + 1 < pyramid.levels) {
        const int l = box + 1;
        const int* dims = pyramid.dims[l];
        const int64_t index =
            (int64_t(cell[0] >> l) * dims[1] + (cell[1] >> l)) * dims[2] + (cell[2] >> l);
        if (pyramid.level[l][g * pyramid.cells[l] + index] != 0) break;
        box = l;
      }
    }
    // Where the walk leaves the cell (or block).  At the usual steps a cell
    // holds a couple of samples: testing the next few samples is cheaper
    // than searching, which runs only when those are all still inside (or
    // at once where the ray's steps are short beside the block).
    const double across = ldexp(r.cell_t, g + box) / double(march_dt(r, t));
    const int64_t probes = across <= double(kStepped) ? kStepped : 1;
    int64_t j = k + 1;
    while (j < cap && j - k < probes && march_in_box(r, pyramid, g, j, cell, box)) ++j;
    int64_t next = j;
    if (j < cap && j - k == probes && march_in_box(r, pyramid, g, j, cell, box)) {
      next = cap;
      for (int axis = 0; axis < 3; ++axis) {
        const int c = cell[axis] >> box;
        int64_t out;
        if (box < kKept && seen[box][axis] == c && seen_grid[box][axis] == g &&
            leave[box][axis] > k) {
          out = leave[box][axis];
        } else {
          out = march_leave(r, pyramid, g, axis, box, c, k, cap);
          if (box < kKept) {
            seen[box][axis] = c;
            seen_grid[box][axis] = g;
            leave[box][axis] = out;
          }
        }
        next = out < next ? out : next;
      }
    }
    if (occupied) emit(k, next);
    k = next;
  }
  return true;
}

LUMIVOX_DEVICE MarchRay march_ray(const float* origins, const float* directions, const float* near,
                                  const float* far, const float* aabb, const int* res,
                                  const MarchSteps& steps, const MarchDraws& draws, int i) {
  MarchRay r;
  // In 64 bits: 3 * i passes 2^31 - 1 from i = 715,827,883 on.
  const int64_t row = 3 * int64_t(i);
  for (int axis = 0; axis < 3; ++axis) {
    r.o[axis] = origins[row + axis];
    r.d[axis] = directions[row + axis];
    r.lo[axis] = aabb[axis];
    r.hi[axis] = aabb[3 + axis];
    r.res[axis] = res[axis];
    r.scale[axis] = float(res[axis]) / (r.hi[axis] - r.lo[axis]);
  }
  r.near = near[i];
  r.far = far[i];
  r.step = steps.min;
  r.max_step = steps.max;
  r.cone = steps.cone;
  r.u = 0.0f;
  if (draws.jitter) {
    int group = draws.groups - 1;
    if (draws.size > 0 && i / draws.size < group) group = i / draws.size;
    lumivox::PhiloxState state;
    lumivox::philox_init(
        draws.seed,
        lumivox::philox_ray_subsequence(draws.offset + group, i - group * draws.size), 0ull,
        &state);
    r.u = lumivox::philox_uniform(&state);
  }
  // The phases: with cone 0, fixed steps throughout.
  r.grow_begin = r.fixed_begin = kNever;
  r.grow_at = r.fixed_at = r.fixed_u = 0.0f;
  if (r.cone > 0.0f) {
    const float at_near = r.near * r.cone;
    const double c = double(r.cone);
    if (at_near < r.step) {
      r.grow_begin = march_first(
          [&](int64_t k) {
            return (r.near + (static_cast<float>(k) + r.u) * r.step) * r.cone >= r.step;
          },
          0, kMaxStep, ceil((double(r.step) / c - double(r.near)) / double(r.step) - double(r.u)));
      r.grow_at = r.near + (static_cast<float>(r.grow_begin) + r.u) * r.step;
    } else if (at_near < r.max_step) {
      r.grow_begin = 0;
      r.grow_at = r.near + r.u * at_near;
    } else {
      r.grow_begin = r.fixed_begin = 0;
      r.fixed_at = r.near;
      r.fixed_u = r.u;
    }
    if (r.fixed_begin == kNever) {
      const int64_t j = march_first(
          [&](int64_t j) { return march_grow(r, j) * r.cone >= r.max_step; }, 0,
          kMaxStep - r.grow_begin,
          ceil(log(double(r.max_step) / (c * double(r.grow_at))) / log1p(c)));
      r.fixed_begin = r.grow_begin + j;
      r.fixed_at = march_grow(r, j);
    }
  }
  r.cell_t = 1e300;
  for (int axis = 0; axis < 3; ++axis) {
    r.width[axis] = (double(r.hi[axis]) - double(r.lo[axis])) / double(r.res[axis]);
    if (r.d[axis] != 0.0f) r.cell_t = fmin(r.cell_t, fabs(r.width[axis] / double(r.d[axis])));
  }
  return r;
}

// Whether ray i's inputs are those the walk relies on: finite origin,
// direction, near and far, near <= far, and a box that is finite and not
// empty.  On a GPU a thread that finds them wrong stops the kernel with a
// device-side assert naming the operator and the rule, which the next wait
// (or read) reports as "device-side assert triggered"; the host backend,
// where reading the inputs costs no wait, refuses them before launching with
// the same words as a ValueError (march_check_inputs).  Either way such a
// ray gets no samples.
LUMIVOX_DEVICE bool march_finite(float x) { return fabsf(x) <= FLT_MAX; }

LUMIVOX_DEVICE bool march_inputs_ok(const float* origins, const float* directions,
                                    const float* near, const float* far, const float* aabb,
                                    int i) {
  const int64_t row = 3 * int64_t(i);
  bool box = true, o = true, d = true;
  for (int axis = 0; axis < 3; ++axis) {
    box = box && march_finite(aabb[axis]) && march_finite(aabb[3 + axis]) &&
          aabb[axis] < aabb[3 + axis];
    o = o && march_finite(origins[row + axis]);
    d = d && march_finite(directions[row + axis]);
  }
  const bool n = march_finite(near[i]), f = march_finite(far[i]);
  const bool order = near[i] <= far[i];
#if defined(__CUDACC__)
  CUDA_KERNEL_ASSERT_MSG(box, "march_rays: aabb = (x0, y0, z0, x1, y1, z1) must be finite with "
                              "x0 < x1, y0 < y1 and z0 < z1 (a box that is not empty)");
  CUDA_KERNEL_ASSERT_MSG(o, "march_rays: origins must be finite");
  CUDA_KERNEL_ASSERT_MSG(d, "march_rays: directions must be finite");
  CUDA_KERNEL_ASSERT_MSG(n, "march_rays: near must be finite");
  CUDA_KERNEL_ASSERT_MSG(f, "march_rays: far must be finite");
  CUDA_KERNEL_ASSERT_MSG(order, "march_rays: near must not exceed far");
#endif
  return box && o && d && n && f && order;
}

// Pass 1, one thread per ray: counts[i + 1] = ray i's sample count, held at
// 2^31 at most (a larger total is refused after the pass).
LUMIVOX_GLOBAL void march_rays_count_kernel(const float* origins,     // [N, 3]
                                            const float* directions,  // [N, 3]
                                            const float* near,        // [N]
                                            const float* far,         // [N]
                                            const float* aabb,        // [6]
                                            MarchPyramid pyramid, MarchSteps steps,
                                            MarchDraws draws, int N,
                                            int64_t* counts) {        // [N + 1]
  const int64_t thread = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (thread >= N) return;
  const int i = static_cast<int>(thread);
  int64_t n = 0;
  bool complete = true;
  if (march_inputs_ok(origins, directions, near, far, aabb, i)) {
    const MarchRay r =
        march_ray(origins, directions, near, far, aabb, pyramid.dims[0], steps, draws, i);
    complete = march_walk(r, pyramid, [&](int64_t a, int64_t b) { n += b - a; });
  }
  counts[i + 1] = complete && n <= lumivox::kMaxCount ? n : lumivox::kMaxCount + 1;
}

// Pass 2, one thread per ray: the same walk, writing each kept sample's
// interval at the ray's offset.
LUMIVOX_GLOBAL void march_rays_kernel(const float* origins,     // [N, 3]
                                      const float* directions,  // [N, 3]
                                      const float* near,        // [N]
                                      const float* far,         // [N]
                                      const float* aabb,        // [6]
                                      MarchPyramid pyramid, MarchSteps steps, MarchDraws draws,
                                      int N,
                                      const int64_t* ray_offsets,  // [N + 1]
                                      float* t_starts,             // [M]
                                      float* t_ends) {             // [M]
  const int64_t thread = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (thread >= N) return;
  const int i = static_cast<int>(thread);
  if (!march_inputs_ok(origins, directions, near, far, aabb, i)) return;
  const MarchRay r =
      march_ray(origins, directions, near, far, aabb, pyramid.dims[0], steps, draws, i);
  int64_t out = ray_offsets[i];
  march_walk(r, pyramid, [&](int64_t a, int64_t b) {
    for (int64_t k = a; k < b; ++k, ++out) {
      const float t = march_start(r, k);
      t_starts[out] = t;
      t_ends[out] = march_end(r, t);
    }
  });
}

// One thread per cell of a level, over every grid: the OR of its (up to)
// 2 x 2 x 2 cells on the level below.
LUMIVOX_GLOBAL void march_rays_pyramid_kernel(const uint8_t* fine, int fx, int fy, int fz,
                                              int cx, int cy, int cz, int grids,
                                              uint8_t* coarse) {
  const int64_t cells = int64_t(cx) * cy * cz;
  const int64_t i = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= cells * grids) return;
  const int64_t g = i / cells, e = i % cells;
  // In 64 bits: 2 * a + 2 passes 2^31 - 1 on an axis of 2^30 coarse cells.
  const int64_t a = e / (int64_t(cy) * cz), b = (e / cz) % cy, c = e % cz;
  const uint8_t* grid = fine + g * (int64_t(fx) * fy * fz);
  uint8_t any = 0;
  for (int64_t x = 2 * a; x < 2 * a + 2 && x < fx; ++x)
    for (int64_t y = 2 * b; y < 2 * b + 2 && y < fy; ++y)
      for (int64_t z = 2 * c; z < 2 * c + 2 && z < fz; ++z)
        any |= grid[(x * fy + y) * fz + z];
  coarse[i] = any != 0;
}

#if defined(__x86_64__) && !defined(__CUDACC__)
namespace {

// The host's path (x86-64, with the vectorised host paths on): one walk per
// ray instead of the kernels' two.  Rays go in blocks of kHostRays; a
// block's walk keeps its rays' runs of kept samples, and once the offsets
// are known the block writes its samples from those runs, each with the
// kernel's arithmetic (march_start, march_end), so the results are the
// kernels' bits.  The inputs were checked before (march_check_inputs).
constexpr int64_t kHostRays = 256;

struct MarchBlock {
  std::vector<int64_t> runs;     // (k_begin, k_end) pairs, ray after ray
  std::vector<size_t> ray_ends;  // each ray's end in `runs`
};

__attribute__((target("avx2,fma"))) void march_host_walk(
    const float* origins, const float* directions, const float* near, const float* far,
    const float* aabb, const MarchPyramid& pyramid, const MarchSteps& steps,
    const MarchDraws& draws, int64_t begin, int64_t end, MarchBlock& block, int64_t* counts) {
  for (int64_t i = begin; i < end; ++i) {
    const MarchRay r =
        march_ray(origins, directions, near, far, aabb, pyramid.dims[0], steps, draws, int(i));
    const size_t first_run = block.runs.size();
    int64_t n = 0;
    const bool complete = march_walk(r, pyramid, [&](int64_t a, int64_t b) {
      n += b - a;
      if (block.runs.size() > first_run && block.runs.back() == a) block.runs.back() = b;
      else block.runs.insert(block.runs.end(), {a, b});
    });
    block.ray_ends.push_back(block.runs.size());
    counts[i + 1] = complete && n <= lumivox::kMaxCount ? n : lumivox::kMaxCount + 1;
  }
}

__attribute__((target("avx2,fma"))) void march_host_write(
    const float* origins, const float* directions, const float* near, const float* far,
    const float* aabb, const MarchPyramid& pyramid, const MarchSteps& steps,
    const MarchDraws& draws, int64_t begin, int64_t end, const MarchBlock& block,
    const int64_t* ray_offsets, float* t_starts, float* t_ends) {
  size_t run = 0;
  for (int64_t i = begin; i < end; ++i) {
    const MarchRay r =
        march_ray(origins, directions, near, far, aabb, pyramid.dims[0], steps, draws, int(i));
    int64_t out = ray_offsets[i];
    for (; run < block.ray_ends[i - begin]; run += 2)
      for (int64_t k = block.runs[run]; k < block.runs[run + 1]; ++k, ++out) {
        const float t = march_start(r, k);
        t_starts[out] = t;
        t_ends[out] = march_end(r, t);
      }
  }
}

}  // namespace
#endif  // defined(__x86_64__) && !defined(__CUDACC__)

namespace {

#if !defined(__CUDACC__)
// The host backend's check of the contiguous inputs before a launch, in the
// words of the kernels' asserts (and, where it helps, the values).
void march_check_inputs(const float* origins, const float* directions, const float* near,
                        const float* far, const float* aabb, int64_t N, const char* fn) {
  bool box = true;
  for (int axis = 0; axis < 3; ++axis)
    box = box && march_finite(aabb[axis]) && march_finite(aabb[3 + axis]) &&
          aabb[axis] < aabb[3 + axis];
  TORCH_CHECK_VALUE(box, fn, ": aabb = (x0, y0, z0, x1, y1, z1) must be finite with x0 < x1, "
                    "y0 < y1 and z0 < z1 (a box that is not empty), got (", aabb[0], ", ",
                    aabb[1], ", ", aabb[2], ", ", aabb[3], ", ", aabb[4], ", ", aabb[5], ")");
  auto finite = [](const float* v, int64_t n) {
    for (int64_t k = 0; k < n; ++k)
      if (!march_finite(v[k])) return false;
    return true;
  };
  TORCH_CHECK_VALUE(finite(origins, 3 * N), fn, ": origins must be finite");
  TORCH_CHECK_VALUE(finite(directions, 3 * N), fn, ": directions must be finite");
  TORCH_CHECK_VALUE(finite(near, N), fn, ": near must be finite");
  TORCH_CHECK_VALUE(finite(far, N), fn, ": far must be finite");
  for (int64_t i = 0; i < N; ++i)
    TORCH_CHECK_VALUE(near[i] <= far[i], fn, ": near must not exceed far, got near ", near[i],
                      " and far ", far[i], " on ray ", i);
}
#endif

void march_check_occupancy(const at::Tensor& occupancy, const char* fn) {
  lumivox::check_tensor(occupancy, fn, "occupancy");
  TORCH_CHECK_TYPE(occupancy.scalar_type() == at::kBool, fn,
                   ": occupancy must be a bool tensor, got ", occupancy.scalar_type());
  TORCH_CHECK_VALUE((occupancy.dim() == 3 || (occupancy.dim() == 4 && occupancy.size(0) <= kMaxGrids))
                        && occupancy.numel() > 0,
                    fn, ": occupancy must be a non-empty 3-D grid [Rx, Ry, Rz], or a stack of "
                    "L <= ", kMaxGrids, " of them [L, Rx, Ry, Rz] (grid l over the box grown 2^l "
                    "times), got shape ", occupancy.sizes());
  lumivox::check_elements(occupancy, fn, "occupancy");
}

// The pyramids' layout for an occupancy grid (or stack): level 0 is each
// grid itself, then halve until one cell.  The coarser levels live in one
// byte tensor of `total` bytes, level l >= 1 from byte level_start[l - 1];
// the level pointers are left for the caller to set.
MarchPyramid march_layout(const at::Tensor& occupancy, std::vector<int64_t>& level_start,
                          int64_t& total) {
  const int grids = occupancy.dim() == 4 ? int(occupancy.size(0)) : 1;
  const int first_axis = occupancy.dim() - 3;
  MarchPyramid pyramid{};
  pyramid.grids = grids;
  total = 0;
  int dims[3];
  for (int a = 0; a < 3; ++a) dims[a] = int(occupancy.size(first_axis + a));
  for (int g = 1; g < grids; ++g) {
    pyramid.shrink[g] = std::ldexp(1.0f, -g);
    for (int a = 0; a < 3; ++a) {
      const double w = double(dims[a]) * (std::ldexp(1.0, g) - 1.0) / 2.0;
      pyramid.grow[g][a] = static_cast<float>(w);
      pyramid.upper[g][a] = static_cast<float>(double(dims[a]) + w);
    }
  }
  for (int l = 0; l < kMaxLevels; ++l) {
    for (int a = 0; a < 3; ++a) pyramid.dims[l][a] = dims[a];
    pyramid.cells[l] = int64_t(dims[0]) * dims[1] * dims[2];
    pyramid.levels = l + 1;
    if (l > 0) {
      level_start.push_back(total);
      total += grids * pyramid.cells[l];
    }
    if (dims[0] == 1 && dims[1] == 1 && dims[2] == 1) break;
    for (int a = 0; a < 3; ++a) dims[a] = dims[a] / 2 + dims[a] % 2;  // no overflow at 2^31 - 1
  }
  return pyramid;
}

// The coarser levels' tensor (at least one byte) of a contiguous occupancy
// grid, built level after level into `pyramid`'s pointers.
at::Tensor march_build_levels(const at::Tensor& occupancy_c, MarchPyramid& pyramid,
                              const std::vector<int64_t>& level_start, int64_t total,
                              const char* fn) {
  lumivox::check_host_memory(total, fn, "the occupancy grid's coarser levels");
  // A grid of one cell has no coarser level: one zero byte stands for them.
  const auto bytes = occupancy_c.options().dtype(at::kByte);
  at::Tensor coarse = total > 0 ? at::empty({total}, bytes) : at::zeros({1}, bytes);
  pyramid.level[0] = reinterpret_cast<const uint8_t*>(occupancy_c.data_ptr<bool>());
  for (int l = 1; l < pyramid.levels; ++l) {
    uint8_t* level = coarse.data_ptr<uint8_t>() + level_start[l - 1];
    pyramid.level[l] = level;
    const int* f = pyramid.dims[l - 1];
    const int* c = pyramid.dims[l];
    const int items = lumivox::checked_work_items(pyramid.grids * pyramid.cells[l], fn,
                                                  "the occupancy grids' coarser cells");
    LUMIVOX_LAUNCH(march_rays_pyramid_kernel, dim3(lumivox::num_blocks(items)),
                   dim3(lumivox::kThreadsPerBlock), pyramid.level[l - 1], f[0], f[1], f[2], c[0],
                   c[1], c[2], pyramid.grids, level);
  }
  return coarse;
}

}  // namespace

at::Tensor march_rays_pyramid(const at::Tensor& occupancy) {
  constexpr const char* fn = "march_rays_pyramid";
  march_check_occupancy(occupancy, fn);
  const lumivox::DeviceGuard guard(occupancy.device());
  const at::Tensor occupancy_c = occupancy.contiguous();
  std::vector<int64_t> level_start;
  int64_t total = 0;
  MarchPyramid pyramid = march_layout(occupancy_c, level_start, total);
  at::Tensor coarse = march_build_levels(occupancy_c, pyramid, level_start, total, fn);
  lumivox::raise_pending_error();
  return coarse;
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> march_rays(
    const at::Tensor& origins, const at::Tensor& directions, const at::Tensor& near,
    const at::Tensor& far, const at::Tensor& occupancy, const at::Tensor& aabb, double step_size,
    bool jitter, int64_t seed, int64_t offset, double cone_angle,
    std::optional<double> max_step_size, int64_t groups,
    const std::optional<at::Tensor>& pyramid_levels) {
  constexpr const char* fn = "march_rays";
  lumivox::check_float_tensor(origins, fn, "origins");
  TORCH_CHECK_VALUE(origins.dim() == 2 && origins.size(1) == 3, fn,
                    ": origins must be 2-D [N, 3], got shape ", origins.sizes());
  const int64_t rays = origins.size(0);
  lumivox::check_shape(directions, fn, "directions", {rays, 3}, "[N, 3]");
  lumivox::check_shape(near, fn, "near", {rays}, "[N]");
  lumivox::check_shape(far, fn, "far", {rays}, "[N]");
  lumivox::check_shape(aabb, fn, "aabb", {6}, "[6]");
  march_check_occupancy(occupancy, fn);
  lumivox::check_same_device(directions, fn, "directions", origins, "origins");
  lumivox::check_same_device(near, fn, "near", origins, "origins");
  lumivox::check_same_device(far, fn, "far", origins, "origins");
  lumivox::check_same_device(occupancy, fn, "occupancy", origins, "origins");
  lumivox::check_same_device(aabb, fn, "aabb", origins, "origins");
  TORCH_CHECK_VALUE(step_size > 0.0 && float(step_size) > 0.0f && std::isfinite(float(step_size)),
                    fn, ": step_size must be a positive finite float32, got ", step_size);
  const float cone = static_cast<float>(cone_angle);
  TORCH_CHECK_VALUE(std::isfinite(cone) && (cone == 0.0f || cone >= kMinCone), fn,
                    ": cone_angle must be 0 or a finite float32 of at least 2^-20 (smaller steps' "
                    "growth is lost in rounding), got ", cone_angle);
  float longest = FLT_MAX;
  if (max_step_size.has_value()) {
    longest = static_cast<float>(*max_step_size);
    TORCH_CHECK_VALUE(std::isfinite(longest) && longest >= float(step_size), fn,
                      ": max_step_size must be a finite float32 of at least step_size (",
                      step_size, "), got ", *max_step_size);
  }
  const int N = lumivox::checked_work_items(rays, fn, "the number of rays N");
  const uint64_t stream_offset = lumivox::checked_stream_offset(offset, fn);
  TORCH_CHECK_VALUE(groups >= 1 && groups - 1 <= int64_t(UINT32_MAX) - offset, fn,
                    ": groups must be at least 1, with offset + groups - 1 in 0 ... 2^32 - 1 = "
                    "4294967295 (run g draws with offset + g), got groups ", groups,
                    " and offset ", offset);
  const lumivox::DeviceGuard guard(origins.device());
  const at::Tensor origins_c = lumivox::float_input(origins, fn, "origins");
  const at::Tensor directions_c = lumivox::float_input(directions, fn, "directions");
  const at::Tensor near_c = lumivox::float_input(near, fn, "near");
  const at::Tensor far_c = lumivox::float_input(far, fn, "far");
  const at::Tensor aabb_c = lumivox::float_input(aabb, fn, "aabb");
  const at::Tensor occupancy_c = occupancy.contiguous();
  const float *o = origins_c.data_ptr<float>(), *d = directions_c.data_ptr<float>(),
              *n0 = near_c.data_ptr<float>(), *n1 = far_c.data_ptr<float>(),
              *box = aabb_c.data_ptr<float>();
#if !defined(__CUDACC__)
  march_check_inputs(o, d, n0, n1, box, N, fn);
#endif

  // The pyramids: the caller's (march_rays_pyramid of this occupancy, built
  // once per grid), or built here.
  std::vector<int64_t> level_start;
  int64_t total = 0;
  MarchPyramid pyramid = march_layout(occupancy_c, level_start, total);
  at::Tensor coarse;
  if (pyramid_levels.has_value()) {
    const at::Tensor& given = *pyramid_levels;
    lumivox::check_tensor(given, fn, "pyramid");
    lumivox::check_same_device(given, fn, "pyramid", origins, "origins");
    const int64_t bytes = total > 0 ? total : 1;
    TORCH_CHECK_VALUE(given.scalar_type() == at::kByte && given.dim() == 1 &&
                          given.size(0) == bytes,
                      fn, ": pyramid must be march_rays_pyramid(occupancy), a uint8 tensor [",
                      bytes, "] for occupancy of shape ", occupancy.sizes(), ", got ",
                      given.scalar_type(), " of shape ", given.sizes());
    coarse = given.contiguous();
    pyramid.level[0] = reinterpret_cast<const uint8_t*>(occupancy_c.data_ptr<bool>());
    for (int l = 1; l < pyramid.levels; ++l)
      pyramid.level[l] = coarse.data_ptr<uint8_t>() + level_start[l - 1];
  }

  const auto float_options = origins.options();
  at::Tensor counts = at::zeros({int64_t(N) + 1}, float_options.dtype(at::kLong));
  if (N == 0)
    return {counts, at::empty({0}, float_options), at::empty({0}, float_options)};
  if (!pyramid_levels.has_value())
    coarse = march_build_levels(occupancy_c, pyramid, level_start, total, fn);

  MarchSteps steps{};
  steps.min = static_cast<float>(step_size);
  steps.max = longest;
  steps.cone = cone;
  MarchDraws draws{};
  draws.jitter = jitter;
  draws.seed = static_cast<unsigned long long>(seed);
  draws.offset = static_cast<unsigned long long>(stream_offset);
  if (groups <= N) {
    draws.groups = int(groups);
    draws.size = N / draws.groups;
  } else {  // every run but the last is empty: all rays draw as run groups - 1
    draws.groups = 1;
    draws.size = N;
    draws.offset += static_cast<unsigned long long>(groups - 1);
  }
#if defined(__x86_64__) && !defined(__CUDACC__)
  const bool host = lumivox::use_avx2;
  std::vector<MarchBlock> blocks(host ? size_t((N + kHostRays - 1) / kHostRays) : 0);
  if (host) {
    int64_t* count = counts.data_ptr<int64_t>();
    at::parallel_for(0, int64_t(blocks.size()), 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b)
        march_host_walk(o, d, n0, n1, box, pyramid, steps, draws, b * kHostRays,
                        std::min<int64_t>(N, (b + 1) * kHostRays), blocks[b], count);
    });
  }
#else
  constexpr bool host = false;
#endif
  if (!host) {
    LUMIVOX_LAUNCH(march_rays_count_kernel, dim3(lumivox::num_blocks(N)),
                   dim3(lumivox::kThreadsPerBlock), o, d, n0, n1, box, pyramid, steps, draws, N,
                   counts.data_ptr<int64_t>());
    lumivox::raise_pending_error();
  }
  at::Tensor ray_offsets = at::cumsum(counts, 0);
  // The one value the host must read: the sample count M, to allocate the
  // results (this waits for the count pass).
  const int64_t M = ray_offsets[N].item<int64_t>();
  TORCH_CHECK_VALUE(M <= lumivox::kMaxCount, fn, ": the rays hold ", M,
                    " samples or more, above lumivox's limit of 2^31 - 1 = ", lumivox::kMaxCount,
                    "; use a larger step_size or fewer rays per call");
  // Refused here, from the count, rather than killed while writing.
  lumivox::check_host_memory(2 * M * int64_t(sizeof(float)), fn,
                             "the samples' t_starts and t_ends");
  at::Tensor t_starts = at::empty({M}, float_options);
  at::Tensor t_ends = at::empty({M}, float_options);
  if (M == 0) return {ray_offsets, t_starts, t_ends};
#if defined(__x86_64__) && !defined(__CUDACC__)
  if (host) {
    const int64_t* offsets = ray_offsets.data_ptr<int64_t>();
    float *starts = t_starts.data_ptr<float>(), *ends = t_ends.data_ptr<float>();
    at::parallel_for(0, int64_t(blocks.size()), 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b)
        march_host_write(o, d, n0, n1, box, pyramid, steps, draws, b * kHostRays,
                         std::min<int64_t>(N, (b + 1) * kHostRays), blocks[b], offsets, starts,
                         ends);
    });
    return {ray_offsets, t_starts, t_ends};
  }
#endif
  LUMIVOX_LAUNCH(march_rays_kernel, dim3(lumivox::num_blocks(N)), dim3(lumivox::kThreadsPerBlock),
                 o, d, n0, n1, box, pyramid, steps, draws, N, ray_offsets.data_ptr<int64_t>(),
                 t_starts.data_ptr<float>(), t_ends.data_ptr<float>());
  lumivox::raise_pending_error();
  return {ray_offsets, t_starts, t_ends};
}

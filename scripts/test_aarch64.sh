#!/usr/bin/env bash
# Builds lumivox's host backend for aarch64 and runs tests on it under
# user-mode emulation:
#  - an arm64 Debian bookworm root (debootstrap) with CPython 3.11 and g++
#    (the tests compile small C++ programs), in the cache folder below;
#  - PyTorch's aarch64 CPU wheel from PyPI with the test tools, installed by
#    pip on this machine into the root's /opt/site;
#  - lumivox and its companion module lumivox_autograd._C cross-compiled
#    here with aarch64-linux-gnu-g++, using the sources and compiler flags of
#    setup.py;
#  - the tests run in the root with chroot, every aarch64 program going
#    through qemu-aarch64 (registered with the kernel's binfmt_misc).
# The root and the packages are kept in a cache folder outside the checkout
# ($LUMIVOX_AARCH64_CACHE, by default ~/.cache/lumivox-aarch64), so a fresh
# clone on the same machine reuses them; the
# module and the copied tests are rebuilt every time.  Each stage prints its
# time.
#
#   bash scripts/test_aarch64.sh [pytest arguments]   (default: the whole suite)
#
# LUMIVOX_AARCH64_TORCH sets the torch release.  The default is 2.8.0, whose
# aarch64 wheel on PyPI is a CPU build; PyPI's aarch64 wheel of 2.13.0 is a
# CUDA build that cannot be imported without NVIDIA's CUDA libraries, which
# the package registry here does not provide.  Last, the results of
# tests/platform_results.py on aarch64 are compared with this machine's, bit
# for bit.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$src"
work="${LUMIVOX_AARCH64_CACHE:-${HOME:-/root}/.cache/lumivox-aarch64}"
sysroot="$work/root"
torch_version="${LUMIVOX_AARCH64_TORCH:-2.8.0}"
site=/opt/site                # in the root
stage_start=0
stage() { stage_start=$(date +%s); echo "== aarch64: $1"; }
stage_done() { echo "== aarch64: $1 took $(( $(date +%s) - stage_start )) s"; }
mkdir -p "$work"

stage "host tools (qemu-user-static, debootstrap, aarch64-linux-gnu-g++)"
if ! command -v qemu-aarch64-static >/dev/null || ! command -v debootstrap >/dev/null ||
   ! command -v aarch64-linux-gnu-g++ >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static debootstrap \
    g++-aarch64-linux-gnu >/dev/null
fi
# aarch64 programs run through qemu: the handler that Debian's
# qemu-user-static ships, with the interpreter opened at registration so it
# works inside the root.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
fi
stage_done "host tools"

stage "arm64 Debian root"
if [ ! -e "$sysroot/.lumivox-root-ready" ]; then
  # A run stopped half-way may have left /proc and /sys mounted in the root.
  umount "$sysroot/proc" "$sysroot/sys" 2>/dev/null || true
  rm -rf --one-file-system "$sysroot"
  # The Debian archive this machine's apt already uses.
  mirror="${LUMIVOX_DEBIAN_MIRROR:-$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)}"
  [ -n "$mirror" ] || mirror="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
    /etc/apt/sources.list 2>/dev/null)"
  [ -n "$mirror" ] || { echo "no Debian archive in apt's sources: set LUMIVOX_DEBIAN_MIRROR" >&2; exit 1; }
  debootstrap --arch=arm64 --variant=minbase --include=python3.11,libpython3.11-dev,g++ \
    bookworm "$sysroot" "$mirror" >"$work/debootstrap.log" 2>&1 \
    || { tail -20 "$work/debootstrap.log"; exit 1; }
  touch "$sysroot/.lumivox-root-ready"
fi
stage_done "arm64 Debian root"
# torch reads the CPUs from /proc and /sys.
cleanup() { umount "$sysroot/proc" "$sysroot/sys" 2>/dev/null || true; }
trap cleanup EXIT
mountpoint -q "$sysroot/proc" || mount -t proc proc "$sysroot/proc"
mountpoint -q "$sysroot/sys" || mount -t sysfs sysfs "$sysroot/sys"
in_root() {
  chroot "$sysroot" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 \
    PYTHONPATH="/opt/lumivox:$site" PYTHONDONTWRITEBYTECODE=1 "$@"
}

stage "torch $torch_version (aarch64 wheel) and test tools"
# torch alone, then its dependencies and the test tools (setuptools for
# torch.utils.cpp_extension, which the tests' C++ builds use).
packages="torch==$torch_version filelock typing-extensions sympy networkx jinja2 fsspec"
packages+=" setuptools numpy pytest hypothesis"
marker="$sysroot$site/.lumivox-packages"
if [ "$(cat "$marker" 2>/dev/null)" != "$packages" ]; then
  bash scripts/setup_env.sh >/dev/null   # this machine's .venv gives pip and the build flags
  rm -rf "${sysroot:?}$site"
  pip_aarch64() {
    .venv/bin/python -m pip install --quiet --disable-pip-version-check --no-compile \
      --target "$sysroot$site" --platform manylinux_2_28_aarch64 --python-version 3.11 \
      --implementation cp --only-binary=:all: "$@"
  }
  # pip reads torch's dependency markers for this machine (x86-64), which
  # would pull CUDA packages: so torch without them, the rest by name.
  read -r torch_package other_packages <<<"$packages"
  pip_aarch64 --no-deps "$torch_package"
  # shellcheck disable=SC2086
  pip_aarch64 --upgrade $other_packages
  # The ABI that torch's own build gives pybind11 and libstdc++, so that
  # lumivox shares torch's pybind11 state (its exception translations too),
  # as torch's extension builder arranges.
  in_root python3.11 -c '
import torch
C = torch._C
names = ("COMPILER_TYPE", "STDLIB", "BUILD_ABI")
flags = ["-DPYBIND11_%s=\"%s\"" % (n, getattr(C, "_PYBIND11_" + n)) for n in names
         if getattr(C, "_PYBIND11_" + n, None) is not None]
flags.append("-D_GLIBCXX_USE_CXX11_ABI=%d" % C._GLIBCXX_USE_CXX11_ABI)
print(" ".join(flags))' 2>/dev/null >"$sysroot$site/.lumivox-abi-flags"
  echo "$packages" >"$marker"
fi
read -r -a abi_flags <"$sysroot$site/.lumivox-abi-flags"
stage_done "torch and test tools"

stage "cross-compile lumivox and lumivox_autograd for aarch64"
# setup.py's kernel sources and compiler flags, read from the file itself.
mapfile -t build_lines < <(.venv/bin/python - <<'PY'
import ast
tree = ast.parse(open("setup.py").read())
values = {t.id: ast.literal_eval(n.value) for n in tree.body if isinstance(n, ast.Assign)
          for t in n.targets if isinstance(t, ast.Name)
          and t.id in ("KERNEL_SOURCES", "CXX_FLAGS")}
print(" ".join(values["KERNEL_SOURCES"]))
print(" ".join(values["CXX_FLAGS"]))
PY
)
read -r -a kernels <<<"${build_lines[0]}"
read -r -a cxx_flags <<<"${build_lines[1]}"
runtime=(runtime/host_runtime.cpp runtime/host_random.cpp)
autograd=(operators/registration.cpp)
for source in "$src"/csrc/operators/*.cu; do autograd+=("operators/$(basename "$source")"); done
torch_dir="$sysroot$site/torch"
objects="$work/objects"
rm -rf "$objects"
mkdir -p "$objects/lumivox" "$objects/_C"
# compile MODULE SOURCE: one object of MODULE (lumivox or _C, whose objects
# are kept apart as setup.py keeps them).
# Through ccache where it is installed, paths hashed relative to the checkout.
ccache=()
if command -v ccache >/dev/null; then ccache=(env CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1 ccache); fi
compile() {
  # .cu kernel files are compiled as C++, as setup.py's one-line wrappers do.
  "${ccache[@]}" aarch64-linux-gnu-g++ -x c++ -std=c++20 -fPIC -DNDEBUG -DTORCH_API_INCLUDE_EXTENSION_H \
    -DTORCH_EXTENSION_NAME="$1" "${abi_flags[@]}" "${cxx_flags[@]}" -fopenmp -I "$src/csrc" \
    -isystem "$torch_dir/include" -isystem "$torch_dir/include/torch/csrc/api/include" \
    -isystem "$sysroot/usr/include/python3.11" -idirafter "$sysroot/usr/include" \
    -c "$src/csrc/$2" -o "$objects/$1/$(basename "$2").o"
}
jobs=()
for source in pybind_module.cpp "${runtime[@]}" "${kernels[@]}"; do jobs+=("lumivox $source"); done
for source in "${runtime[@]}" "${kernels[@]}" "${autograd[@]}"; do jobs+=("_C $source"); done
running=0
for job in "${jobs[@]}"; do
  # shellcheck disable=SC2086
  compile $job &
  running=$((running + 1))
  if [ "$running" -ge "${MAX_JOBS:-2}" ]; then wait -n; running=$((running - 1)); fi
done
wait
for job in "${jobs[@]}"; do
  read -r module source <<<"$job"
  [ -e "$objects/$module/$(basename "$source").o" ] ||
    { echo "failed to compile $source for $module" >&2; exit 1; }
done
module_dir="$sysroot/opt/lumivox"
rm -rf "$module_dir"
mkdir -p "$module_dir"
link() {
  aarch64-linux-gnu-g++ -shared -fopenmp "$objects/$1"/*.o -L "$torch_dir/lib" -lc10 -ltorch \
    -ltorch_cpu -ltorch_python -Wl,-rpath,"$site/torch/lib" -o "$2"
}
link lumivox "$module_dir/lumivox.cpython-311-aarch64-linux-gnu.so"
cp -r python/lumivox_autograd python/lumivox_app "$module_dir/"
link _C "$module_dir/lumivox_autograd/_C.cpython-311-aarch64-linux-gnu.so"
# What the tests read besides the modules: the tests, the sources they
# compile against, the example they run.
cp -r tests csrc examples "$module_dir/"
stage_done "cross-compile"

stage "tests under emulation"
[ "$#" -gt 0 ] || set -- tests
status=0
in_root /bin/sh -c 'cd /opt/lumivox && exec python3.11 -m pytest -p no:cacheprovider "$@"' \
  sh "$@" || status=$?
stage_done "tests under emulation"

stage "the same bits as x86-64 on fixed inputs"
# This machine's build (.venv, as scripts/test.sh makes it) against the
# aarch64 one, on the inputs of tests/platform_results.py.
bash scripts/setup_env.sh >/dev/null
.venv/bin/python tests/platform_results.py >"$work/results-x86_64.txt"
in_root python3.11 /opt/lumivox/tests/platform_results.py >"$work/results-aarch64.txt" \
  2> >(grep -v '^Error in cpuinfo' >&2)
.venv/bin/python tests/platform_results.py --compare "$work/results-x86_64.txt" \
  "$work/results-aarch64.txt" || status=1
stage_done "the same bits as x86-64"
exit "$status"

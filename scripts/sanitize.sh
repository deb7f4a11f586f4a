#!/usr/bin/env bash
# Builds the host backend (both modules, lumivox and lumivox_autograd) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the test suite against it, with the sanitizer
# runtimes preloaded into the interpreter.  Any report fails the run.
# -fno-wrapv undoes the -fwrapv of Python's compiler flags, which would make
# signed overflow defined and so hide it from UBSan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup_env.sh
py=.venv/bin/python
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
LUMIVOX_BACKEND=host LUMIVOX_HOST_SRC_DIR=build-asan/host_src \
  LUMIVOX_EXTRA_CFLAGS="$san -fno-wrapv -O1 -g" LUMIVOX_EXTRA_LDFLAGS="$san" \
  "$py" setup.py -q build_py --build-lib build-asan/lib \
  build_ext --build-temp build-asan/temp --build-lib build-asan/lib
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export LD_PRELOAD="$preload"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:exitcode=86:detect_odr_violation=0:alloc_dealloc_mismatch=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export PYTHONMALLOC=malloc
export LUMIVOX_SANITIZED=1
export PYTHONPATH="$root/build-asan/lib"
if [ "$#" -eq 0 ]; then set -- tests; fi
# LeakSanitizer's leak check at a process's exit stops its threads with a
# tracer; now and then that tracer itself crashes ("LeakSanitizer has
# encountered a fatal error", after the process's work has finished), which
# says nothing of the code under test.  A test failing with exactly that
# message runs once more; any other report fails the run at once.
exec "$py" -m pytest -q -p no:cacheprovider --reruns 1 \
  --only-rerun "LeakSanitizer has encountered a fatal error" "$@"

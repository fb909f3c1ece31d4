#!/usr/bin/env bash
# The tunnel's and the certificate tool's tests (unit, process, end-to-end with real servers) in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/. The control
# panel and the benchmarks are left out. Any sanitizer report fails the test that saw it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-sanitize"
targets=(veltrak veltrak-certs
         veltrak_config_tests veltrak_cli_tests veltrak_e2e_tests veltrak_bridge_tests veltrak_client_cert_tests
         veltrak_record_live_tests platform_tests certstore_tests veltrak_upstream_tests certtool_tests
         gostcrypto_tests gostrecord_tests gostrecord_live_tests)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAK_SANITIZE=ON \
  -DVELTRAK_BUILD_GUI=OFF -DVELTRAK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# The GOST engine's ASN.1 parameter code asks malloc for SIZE_MAX and treats the null it gets as a
# failure; without allocator_may_return_null ASan stops the process there.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
cd "$build"
# Targets outside the list above register a placeholder test that only says they were not built.
ctest --output-on-failure --timeout 900 -E '_NOT_BUILT' -j"$(nproc)"

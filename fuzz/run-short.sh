#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan, libFuzzer) into build-fuzz/ and runs each one
# briefly from the seed corpus. FUZZ_SECONDS sets the time per target (default 45).
# Exits non-zero when a target crashes, hangs, leaks or fails to build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-45}"
targets=(profile_reader_fuzz record_open_fuzz cert_file_reader_fuzz failure_classifier_fuzz pkcs11_uri_fuzz)

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRAK_BUILD_FUZZ=ON -DVELTRAK_BUILD_TESTS=OFF -DVELTRAK_BUILD_GUI=OFF -DVELTRAK_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  dict=()
  if [ -f "$root/fuzz/$t.dict" ]; then dict=(-dict="$root/fuzz/$t.dict"); fi
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" >"$build/$t.log" 2>&1; then
    echo "fuzz: $t FAILED; last lines of $build/$t.log:"
    tail -n 60 "$build/$t.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$build/$t.log" || true
    echo "fuzz: $t passed"
  fi
done
exit $status

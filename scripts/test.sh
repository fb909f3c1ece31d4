#!/usr/bin/env bash
# Installs what is missing, builds the Debian packages and checks them (contents, hardening,
# maintainer scripts, lintian), builds everything, runs the short fuzz runs, the whole test suite and
# then the tunnel's and the certificate tool's suites under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# SoftHSM with GOST (Debian's lacks it) for the token tests; cached after the first build.
bash scripts/build-softhsm.sh
# veltrak first, then veltrak-gui; built apart from the test build, in build-deb.
built=$(bash scripts/package.sh)
mapfile -t debs <<<"$built"
# The first two are ours; a third, on Debian 13, is the engine backport.
bash packaging/tests/check-package.sh "${debs[0]}" "${debs[1]}"
bash scripts/build.sh
# Fuzz targets (clang, ASan + UBSan, libFuzzer): a short run of each from the seed corpus.
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash fuzz/run-short.sh
(cd build && ctest --output-on-failure --timeout 600 -j"$(nproc)")
# The tunnel's and the certificate tool's suites again under ASan + UBSan (not the panel).
bash scripts/test-sanitized.sh

#!/usr/bin/env bash
# Fuzzes one target of fuzz/ with libFuzzer for a given time:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# Builds with Debian's clang-16 (address and undefined-behaviour sanitizers) into build-fuzz/
# (or $FUZZ_BUILD_DIR). The corpus grows in <build>/fuzz-corpus/TARGET, seeded from
# fuzz/corpus/TARGET; inputs that fail are written to <build>/fuzz-findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]; targets: $(cd fuzz/corpus && echo *)" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "no fuzz target $target; targets: $(cd fuzz/corpus && echo *)" >&2
  exit 2
fi

scripts/install-deps.sh
scripts/install-deps.sh clang-16 libclang-rt-16-dev

build="${FUZZ_BUILD_DIR:-build-fuzz}"
# clang 16 announces concepts as not quite complete, which hides std::expected in libstdc++ 12.
flags="-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DPANTOGRAPH_LIBFUZZER=ON -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" "fuzz_$target"

corpus="$build/fuzz-corpus/$target"
findings="$build/fuzz-findings/$target"
mkdir -p "$corpus" "$findings"
exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
  "$@" "$corpus" "fuzz/corpus/$target"

#!/usr/bin/env bash
# Runs every fuzz target of a build for a while: its seeds, its saved
# regression inputs and its corpus, then mutants until the time is spent.
# Usage: run-fuzz.sh <build-dir> <seconds per target> [target name pattern]
# A failing input is saved as <build-dir>/fuzz/artifacts/crash-<target>.bin;
# the script goes on with the other targets and fails at the end.
set -uo pipefail
build=${1:?usage: run-fuzz.sh <build-dir> <seconds> [pattern]}
secs=${2:?usage: run-fuzz.sh <build-dir> <seconds> [pattern]}
pattern=${3:-.}
root="$(cd "$(dirname "$0")/.." && pwd)"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
failed=()
ran=0
for t in "$build"/fuzz/fuzz_*; do
  [[ -x "$t" ]] || continue
  name=$(basename "$t"); name=${name#fuzz_}
  [[ "$name" =~ $pattern ]] || continue
  ran=$((ran + 1))
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if ! "$t" --time "$secs" --artifacts "$artifacts" --corpus "$corpus" \
      "$root/fuzz/regressions/$name"; then
    failed+=("$name")
  fi
done
if ((ran == 0)); then
  echo "run-fuzz: no fuzz target in $build/fuzz" >&2
  exit 1
fi
if ((${#failed[@]})); then
  echo "run-fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "run-fuzz: $ran targets passed"

#!/usr/bin/env bash
# Installs what is needed, builds everything with the sanitizers, runs every test, then runs each
# fuzz target briefly over its seed corpus. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/install-deps.sh
# No include may run from a lower floor of the house to a higher one.
./scripts/check-floors.sh

# The leak check's own tracking of dynamic TLS (intercept_tls_get_addr) guesses a block's bounds from
# the 16 bytes before it when the block starts 16 bytes into a page; a heap block there has allocator
# metadata in them, and the check then scans a made-up range and crashes after the tests passed
# ("Tracer caught signal 11"; one run in ten to sixteen, sixteen at once). Off, those blocks are still found through the
# thread's DTV like any heap memory.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
jobs="$(nproc)"

# First what a user's ./scripts/run.sh builds, in the same configuration (Release, static, with the
# benchmarks): a link error there fails the run before any test.
source scripts/app-build.sh
qv_build_app

# Shared libraries: statically linked, each of the many test programs carried its own copy of every
# library, and the build outgrew the disk of a CI machine.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DBUILD_SHARED_LIBS=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build/test -j "$jobs"
# The stages that need no test tree run beside the tests, which leave cores idle while they wait on
# servers and windows. They run at a lower priority, each in a process group of its own (ended with the
# script), and write their own log. The tests must hold under such load anyway.
beside="build/beside"
rm -rf "$beside"
mkdir -p "$beside"
beside_pids=()
beside_names=()
trap 'for pid in "${beside_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
run_beside() {
  local name="$1"; shift
  set -m
  ( set -euo pipefail; renice -n 10 -p "$BASHPID" >/dev/null; "$@" ) >"$beside/$name.log" 2>&1 &
  set +m
  beside_pids+=("$!")
  beside_names+=("$name")
}

# The audio engine's hand-over between the main and the real-time thread, under ThreadSanitizer.
tsan_stage() {
  cmake -S tests/platform/audio/engine/tsan -B build/tsan -G Ninja >/dev/null
  cmake --build build/tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1" build/tsan/tsan_audio_engine
}

# The benchmarks as they are measured (Release), each run once briefly so they cannot rot. Their
# numbers never fail the run; a benchmark that fails does: a program that exits with an error, a
# benchmark that reports one, or a ratio the program declares (--list_ratios) missing from its
# output. The output of a failed one is shown; of the others, their ratio lines. A display for the
# one that times the application's window, looked for from 200 up, clear of the tests' own.
bench_stage() {
xvfb-run -a -n 200 -s "-screen 0 1920x1080x24" bash -c '
  set -euo pipefail
  logs="$1/bench-smoke"
  mkdir -p "$logs"
  failed=0
  for b in "$1"/bench/*/bench_*; do
    [ -x "$b" ] || continue
    name="$(basename "$b")"
    log="$logs/$name.log"
    echo "== $name (smoke run)"
    status=0
    "$b" --benchmark_min_time=0.01 >"$log" 2>&1 || status=$?
    problems=()
    [ "$status" -eq 0 ] || problems+=("it exited with status $status")
    if grep -q "ERROR OCCURRED" "$log"; then problems+=("a benchmark reported an error"); fi
    declared="$("$b" --list_ratios 2>&1 | sed -n "s/^ratio \([^ ]*\)\$/\1/p")" || true
    [ -n "$declared" ] || problems+=("it declares no ratio")
    for ratio in $declared; do
      grep -Eq "^ratio $ratio [-+0-9.eE]+\$" "$log" || problems+=("ratio $ratio not printed")
    done
    if [ "${#problems[@]}" -eq 0 ]; then
      grep "^ratio " "$log" || true
    else
      cat "$log"
      for p in "${problems[@]}"; do echo "$name: $p" >&2; done
      # A full disk fails benchmarks in ways that look like their own faults.
      df -h . "${TMPDIR:-/tmp}" >&2 || true
      failed=1
    fi
  done
  exit "$failed"' bench-smoke "$qv_app_build_dir"
}
run_beside bench bench_stage

fuzz_stage() {
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
seconds="${QV_FUZZ_SECONDS:-10}"
for f in build/fuzz/tests/fuzz/*/fuzz_*; do
  [ -x "$f" ] || continue
  name="$(basename "$f")"
  corpus="tests/fuzz/corpus/${name#fuzz_}"
  work="build/fuzz/corpus-${name}"
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "$work" "$corpus" 2>"build/fuzz/${name}.log" \
    || { tail -n 60 "build/fuzz/${name}.log"; exit 1; }
  tail -n 3 "build/fuzz/${name}.log"
done
}
# One after the other: two builds at once beside the tests would crowd a small machine's memory.
tsan_then_fuzz() {
  tsan_stage
  fuzz_stage
}
run_beside tsan-and-fuzz tsan_then_fuzz

# GUI tests need a display; run everything under a virtual one when xvfb-run is there. By default
# Xvfb resets whenever its last client leaves, and a test connecting during that reset is refused:
# -noreset keeps one server up for the whole run.
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  runner=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")
fi
# The keychain tests need a Secret Service: a private session bus with gnome-keyring around ctest.
"${runner[@]}" ./scripts/secret-service-session.sh \
  ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

# The stages beside the tests: each is waited for, and the log of one that failed is shown.
beside_failed=0
for i in "${!beside_pids[@]}"; do
  if wait "${beside_pids[$i]}"; then
    echo "== ${beside_names[$i]}: passed"
    cat "$beside/${beside_names[$i]}.log"
  else
    echo "== ${beside_names[$i]}: FAILED" >&2
    tail -n 200 "$beside/${beside_names[$i]}.log" >&2
    beside_failed=1
  fi
done
[ "$beside_failed" -eq 0 ]

# The application a user starts: a new user's empty home, its window on the X server, the welcome song
# played for a second, Ctrl+Q; it must exit cleanly and leave no crash report.
xvfb-run -a -s "-screen 0 1920x1080x24" ./scripts/secret-service-session.sh \
  ./scripts/smoke-app.sh "$qv_app_binary" "$qv_app_build_dir/smoke"

echo "all tests passed"

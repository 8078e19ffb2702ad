# The tally of scripts/test, sourced by it: what passed, what failed, and what
# this machine cannot run at all (tests that need 32-bit x86 execution when
# the kernel has none), so that those are named once and counted apart.

passed=0
failed=0
not_run=0
problems=()

# The words that conftest.py's skip reason for such tests starts with.
BRX_IA32_SKIP="needs 32-bit x86 execution"

count() {  # count NAME PASSED FAILED
  passed=$((passed + $2)); failed=$((failed + $3))
  [ "$3" -eq 0 ] || problems+=("$1: $3 failed")
}

count_not_run() {  # count_not_run N: tests left out for want of 32-bit execution
  not_run=$((not_run + $1))
}

# ctest_registered BUILD_DIR: how many tests a CTest tree holds (0 when it
# cannot say, e.g. its build failed: that failure is counted on its own).
ctest_registered() {
  (cd "$1" 2>/dev/null && ctest -N 2>/dev/null) | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p' | tail -n 1 | grep . || echo 0
}

# pytest_tally NAME OUTPUT: counts one pytest run (run with -rs) from its
# output: its passes, its failures and errors (one failure when it printed no
# summary line), and its skips for want of 32-bit execution as not run.
pytest_tally() {
  local name=$1 out=$2 line p f s
  line=$(echo "$out" | grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|errors?)' | tail -n 1)
  p=$(echo "$line" | grep -oE '[0-9]+ passed' | awk '{s+=$1} END {print s+0}')
  f=$(echo "$line" | grep -oE '[0-9]+ (failed|errors?)' | awk '{s+=$1} END {print s+0}')
  [ -n "$line" ] || f=1
  # -rs lines: "SKIPPED [3] file.py:12: reason", one per place and reason.
  s=$(echo "$out" | grep -F "$BRX_IA32_SKIP" | sed -n 's/^SKIPPED \[\([0-9]*\)\].*/\1/p' | awk '{s+=$1} END {print s+0}')
  count "$name" "$p" "$f"
  count_not_run "$s"
}

# summary: the closing lines; returns non-zero on any failure.
summary() {
  local problem
  echo
  for problem in "${problems[@]}"; do echo "FAILED: $problem"; done
  if [ "$not_run" -gt 0 ]; then
    echo "not run on this machine: win32 execution ($not_run tests) — the kernel runs no 32-bit code"
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

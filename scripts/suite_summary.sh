# How scripts/test sums up a tree's ctest log in one line. Sourced, not run.

# "TOTAL FAILED" from a ctest log's closing count, or nothing.
counts() {
  sed -n 's/.*, \([0-9]*\) tests failed out of \([0-9]*\)$/\2 \1/p' "$1" 2>/dev/null | tail -1
}

# The tests that ended in a ctest log, one line each: "M NAME RESULT" ("181 plain_x Passed"),
# from its lines such as "  12/181 Test  #40: plain_x ......   Passed    1.02 sec".
ended_tests() {
  sed -n 's/^ *[0-9]*\/\([0-9]*\) *Test *#[0-9]*: \([^ ]*\) [ .*]*\([A-Za-z][A-Za-z ]*\).*/\1 \2 \3/p' \
    "$1" 2>/dev/null
}

# summarize NAME LOG RC SECONDS [stopped]: one line from a ctest log: passed or failed, how many,
# the failed tests' names, and the time. "stopped": the run was interrupted (Ctrl-C), and the
# line says how far it came instead of blaming ctest's exit.
summarize() {
  local name=$1 log=$2 rc=$3 took="$(($4 / 60))m $(($4 % 60))s" stopped=${5:-}
  local total failed list
  if [ -n "$stopped" ]; then
    local ended of names
    ended=$(ended_tests "$log" | wc -l)
    of=$(ended_tests "$log" | sed -n '1s/ .*//p')
    names=$(ended_tests "$log" | awk '$3 != "Passed" { print $2 }' | paste -sd, - | sed 's/,/, /g')
    if [ "$ended" -eq 0 ]; then
      echo "== $name: stopped after $took, before any test ended =="
    elif [ -z "$names" ]; then
      echo "== $name: stopped after $ended of $of tests in $took, none failed =="
    else
      failed=$(ended_tests "$log" | awk '$3 != "Passed"' | wc -l)
      echo "== $name: stopped after $ended of $of tests in $took, $failed failed: $names =="
    fi
    return
  fi
  read -r total failed <<<"$(counts "$log")" || true
  if [ "$rc" -eq 0 ] && [ -n "$total" ] && [ "$total" -gt 0 ]; then
    echo "== $name: all $total tests passed in $took =="
  elif [ -n "$failed" ] && [ "$failed" -gt 0 ]; then
    list=$(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' \
      "$log" | paste -sd, - | sed 's/,/, /g')
    echo "== $name: FAILED: $failed of $total tests failed in $took: $list =="
  else
    echo "== $name: FAILED: ctest ended with exit $rc and no test results (log: $log) =="
  fi
}

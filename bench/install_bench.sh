#!/usr/bin/env bash
# Times whole silent installs against the local stand-ins, as scripts/demo runs them, and prints
# the wall time next to the waits the installer keeps on purpose: the package download manager
# sleeps 100 ms before each of its steps, and the application facade pauses 1 s at the end. What
# is left beyond those waits and the transfers themselves is the installer's own cost.
#   bash bench/install_bench.sh            (REPS=3 by default)
# Runs as root, like the demo. The build tree is the demo's (BUILD=build by default).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
reps=${REPS:-3}
if [ "$(id -u)" -ne 0 ]; then
  echo "install_bench: the installer runs as root; use: sudo bash bench/install_bench.sh" >&2
  exit 1
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j4 --target trell_demo >/dev/null
# The throw-away authority's certificates are short-lived: made afresh, as the demo does.
rm -rf "$build/demo-signing"
cmake --build "$build" --target demo_signing >/dev/null

work=$(mktemp -d /tmp/installbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"
for r in $(seq "$reps"); do
  root=$work/run$r
  mkdir -m 755 "$root"
  if ! env TRELL_ROOT="$root" TRELL_SOURCE_DIR="$here" TRELL_BINARY_DIR="$build" \
    "$build/tests/e2e/trell_demo" >"$work/out$r" 2>&1; then
    echo "install run $r failed:" >&2
    cat "$work/out$r" >&2
    exit 1
  fi
  log=$(find "$root/run" -name DLM.log | head -1)
  wall=$(sed -n 's/^Wall time: *\([0-9.]*\) s.*/\1/p' "$work/out$r")
  printf '%s\t%s\n' "$wall" "$log" >>"$results"
done

/usr/bin/python3 - "$results" <<'PY'
import re, statistics, sys
STEP, FACADE = 0.1, 1.0
rows = []
for line in open(sys.argv[1]):
    wall, log = line.rstrip("\n").split("\t")
    text = open(log, errors="replace").read()
    transfers = sum(float(t) for t in re.findall(r"Time Taken:([0-9.]+) millisecond", text)) / 1000
    steps = 0
    # One run of the package download manager per "start of Download" ... "End" block. Its
    # manager sleeps once before its first step, and then after each: one step per state of its
    # workflow, and two more per download (starting it, and seeing it end). A run of one file
    # walks three states (download, signature check, end); a package run seven (manifest and its
    # parse, validation list and its parse, the asset, its actions, end).
    for block in text.split("start of Download")[1:]:
        downloads = block.count("Starting download.")
        states = 7 if "manifest.xml" in block else 3
        steps += 1 + states + 2 * downloads
    waits = FACADE + STEP * steps
    rows.append((float(wall), transfers, steps, waits, float(wall) - transfers - waits))
med = lambda i: statistics.median(r[i] for r in rows)
print(f"{'case':24} {'wall s':>8} {'transfers s':>12} {'steps':>6} {'waits s':>8} {'left s':>7}")
print(f"{'silent-install':24} {med(0):8.3f} {med(1):12.3f} {med(2):6.0f} {med(3):8.3f} {med(4):7.3f}"
      f"   (medians of {len(rows)}; waits: {FACADE:.0f} s at the end + {STEP * 1000:.0f} ms a step)")
PY

#!/usr/bin/env bash
# Times whole silent installs against the local stand-ins, as scripts/demo runs them, and splits
# the wall time into the waits the installer keeps on purpose and what is left:
#   - the package download manager sleeps 100 ms before each of its steps;
#   - its caller polls it every 100 ms, so it sees the manager's end one poll later;
#   - the silent run's loop sleeps 10 ms before each pass of the state machine;
#   - the telemetry sender's stop polls every 10 ms;
#   - the application facade pauses 1 s when it closes.
# Transfers run on the engine's threads while the manager sleeps between steps, so they are shown
# but not subtracted. What is left is split into start-up (process start to the log's first
# line), the run itself beyond its waits, and the end (the log's last line to the exit).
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
  hxa=$(find "$root/run" -name Hxa.log | head -1)
  wall=$(sed -n 's/^Wall time: *\([0-9.]*\) s.*/\1/p' "$work/out$r")
  started=$(sed -n 's/^Started at: *\([0-9.]*\) .*/\1/p' "$work/out$r")
  printf '%s\t%s\t%s\t%s\n' "$wall" "$started" "$log" "$hxa" >>"$results"
done

/usr/bin/python3 - "$results" <<'PY'
import datetime, re, statistics, sys
STEP, PASS, FACADE, SENDER_STOP = 0.1, 0.01, 1.0, 0.01
# Passes of the silent loop in a successful first install, one per state stepped: system check,
# product information, the bootstrapper, own and deployment locks, the applications list, its
# parse, the install-manager library's download, its loading, the install's start, and the pass
# that sees the install's end.
PASSES = 11

def stamp(line):
    # "MM/DD/YY HH:MM:SS:mmm | ..." in local time.
    m = re.match(r"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d):(\d{3})", line)
    return datetime.datetime.strptime(m.group(1), "%m/%d/%y %H:%M:%S").timestamp() + int(m.group(2)) / 1000

rows = []
for line in open(sys.argv[1]):
    wall, started, log, hxa = line.rstrip("\n").split("\t")
    wall, started = float(wall), float(started)
    text = open(log, errors="replace").read()
    transfers = sum(float(t) for t in re.findall(r"Time Taken:([0-9.]+) millisecond", text)) / 1000
    steps = downloads = 0
    # One run of the package download manager per "start of Download" ... "End" block. Its
    # manager sleeps once before its first step, and then after each: one step per state of its
    # workflow, and two more per file (starting it, and seeing it end). A run of one file walks
    # three states (download, signature check, end); a package run seven (manifest and its parse,
    # validation list and its parse, the asset, its actions, end).
    for block in text.split("start of Download")[1:]:
        files = block.count("Starting download.")
        states = 7 if "manifest.xml" in block else 3
        steps += 1 + states + 2 * files
        downloads += 1
    waits = FACADE + STEP * steps + STEP * downloads + PASS * PASSES + SENDER_STOP
    lines = [l for l in open(hxa, errors="replace") if re.match(r"\d\d/", l)]
    first, last = stamp(lines[0]), stamp(lines[-1])
    startup = first - started
    end = started + wall - last
    run = last - first - waits
    rows.append((wall, transfers, steps, downloads, waits, wall - waits, startup, run, end))
med = lambda i: statistics.median(r[i] for r in rows)
print(f"{'case':16} {'wall s':>7} {'transfers s':>11} {'steps':>5} {'waits s':>7} {'left s':>7}"
      f" {'start-up':>8} {'run':>6} {'end':>6}")
print(f"{'silent-install':16} {med(0):7.3f} {med(1):11.3f} {med(2):5.0f} {med(4):7.3f} {med(5):7.3f}"
      f" {med(6):8.3f} {med(7):6.3f} {med(8):6.3f}")
print(f"(medians of {len(rows)}; waits: {FACADE:.0f} s facade pause + {STEP * 1000:.0f} ms a manager"
      f" step + {STEP * 1000:.0f} ms a caller poll per package ({med(3):.0f}) + {PASS * 1000:.0f} ms"
      f" a silent pass ({PASSES}) + {SENDER_STOP * 1000:.0f} ms sender stop; left = wall - waits ="
      f" start-up + run + end)")
PY

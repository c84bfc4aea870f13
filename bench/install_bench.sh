#!/usr/bin/env bash
# Times whole silent installs against the local stand-ins, as scripts/demo runs them, and splits
# the wall time into the waits the installer keeps on purpose and what is left:
#   - the package download manager sleeps 100 ms before each of its steps;
#   - its caller polls it every 100 ms, so it sees the manager's end one poll later;
#   - the silent run's loop sleeps 10 ms before each pass of the state machine;
#   - the telemetry sender's stop polls every 10 ms;
#   - the application facade pauses 1 s when it closes;
#   - the demo's stand-in library takes 1 s over its install (ten steps 100 ms apart).
# Transfers run on the engine's threads while the manager sleeps between steps, so they are shown
# but not subtracted. What is left is split into start-up (process start to the log's first
# line), the run itself beyond its waits, and the end (the log's last line to the exit).
# A second table times the start-up alone, over more starts: a silent run of the built bundle,
# from the exec until its log has its first line, then ended (STARTS=20 by default). The root
# program loads no GUI toolkit, which that figure shows.
# A third times the windowed start: whole installs with the window on a private Xvfb, from the
# log's line that starts the window program to the workflow's first line, to the window being up
# (its own line) and to the install's start (WINDOWED=3 by default; 0 skips them).
#   bash bench/install_bench.sh            (REPS=3 by default)
# Runs as root, like the demo. The build tree is the demo's (BUILD=build by default).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
reps=${REPS:-3}
starts=${STARTS:-20}
windowed=${WINDOWED:-3}
if [ "$(id -u)" -ne 0 ]; then
  echo "install_bench: the installer runs as root; use: sudo bash bench/install_bench.sh" >&2
  exit 1
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=1
# Configured as the test command's plain tree, so neither reconfigures the other's.
source "$here/scripts/trees.sh"
configure_tree "$here" "$build" plain >/dev/null
cmake --build "$build" -j4 --target trell_demo >/dev/null

work=$(mktemp -d /tmp/installbench.XXXXXX)
# The windowed runs' window is a program of the console user (nobody here): it must reach them.
chmod 755 "$work"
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
  # "MM/DD/YY HH:MM:SS:mmm", the logs' own stamp.
  started=$(sed -n 's/^Started at: *\([0-9/]* [0-9:]*\) .*/\1/p' "$work/out$r")
  printf '%s\t%s\t%s\t%s\n' "$wall" "$started" "$log" "$hxa" >>"$results"
done

/usr/bin/python3 - "$results" <<'PY'
import datetime, re, statistics, sys
STEP, PASS, FACADE, SENDER_STOP, INSTALL = 0.1, 0.01, 1.0, 0.01, 1.0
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
    wall, started = float(wall), stamp(started)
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
    waits = FACADE + STEP * steps + STEP * downloads + PASS * PASSES + SENDER_STOP + INSTALL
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
      f" a silent pass ({PASSES}) + {SENDER_STOP * 1000:.0f} ms sender stop + {INSTALL:.0f} s the"
      f" stand-in's install; left = wall - waits = start-up + run + end)")
PY

# Start-up alone: each start under a fresh root prefix with a copy of the bundle, timed from the
# exec to the first line of its log (polled every millisecond), then ended.
/usr/bin/python3 - "$build/app/TrellInstaller.app" "$work" "$starts" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, time
bundle, work, starts = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for i in range(starts):
    root = os.path.join(work, "start%d" % i)
    os.makedirs(os.path.join(root, "tmp"))
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    copy = os.path.join(root, "media", "TrellInstaller.app")
    shutil.copytree(bundle, copy, symlinks=True)
    log = os.path.join(root, "root/.local/state/log/Nimbrel/Hxa/Hxa.log")
    env = {"PATH": "/usr/bin:/bin", "TRELL_ROOT": root}
    begun = time.monotonic()
    p = subprocess.Popen([os.path.join(copy, "Contents/MacOS/TrellInstaller"), "--mode=silent"],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    seen = None
    while time.monotonic() - begun < 60:
        try:
            if os.path.getsize(log) > 0:
                seen = time.monotonic() - begun
                break
        except OSError:
            pass
        if p.poll() is not None:
            break
        time.sleep(0.001)
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    if seen is not None:
        times.append(seen)
if not times:
    sys.exit("install_bench: no start reached its first log line")
print()
print(f"{'case':16} {'starts':>6} {'median s':>8} {'min s':>6} {'max s':>6}")
print(f"{'start-up':16} {len(times):6d} {statistics.median(times):8.3f} {min(times):6.3f}"
      f" {max(times):6.3f}")
print("(process start to the first line of Hxa.log, a silent run of the built bundle)")
PY

# The windowed start, from the window program's start in the log.
[ "$windowed" -gt 0 ] || exit 0
: >"$work/windowed.tsv"
for r in $(seq "$windowed"); do
  root=$work/win$r
  mkdir -m 755 "$root"
  if ! env -u DISPLAY TRELL_ROOT="$root" TRELL_SOURCE_DIR="$here" TRELL_BINARY_DIR="$build" \
    "$build/tests/e2e/trell_demo" --window >"$work/wout$r" 2>&1; then
    echo "windowed run $r failed:" >&2
    cat "$work/wout$r" >&2
    exit 1
  fi
  find "$root/run" -name Hxa.log | head -1 >>"$work/windowed.tsv"
done
/usr/bin/python3 - "$work/windowed.tsv" <<'PY'
import datetime, re, statistics, sys

def stamp(line):
    m = re.match(r"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d):(\d{3})", line)
    return datetime.datetime.strptime(m.group(1), "%m/%d/%y %H:%M:%S").timestamp() + int(m.group(2)) / 1000

first, up, install = [], [], []
for hxa in open(sys.argv[1]).read().split():
    lines = [l for l in open(hxa, errors="replace") if re.match(r"\d\d/", l)]
    start = next(i for i, l in enumerate(lines) if "Started the installer window" in l)
    t0 = stamp(lines[start])
    # The workflow's first line: the first after the start that the window's own code did not write.
    first.append(next(stamp(l) for l in lines[start + 1:] if "| WindowProcess |" not in l) - t0)
    shown = [stamp(l) for l in lines if "The installer window is up" in l]
    if shown:
        up.append(shown[0] - t0)
    install.append(next(stamp(l) for l in lines if "Installing latest Tovin Nimbrel" in l) - t0)
print()
print(f"{'from the window start to':26} {'runs':>4} {'median s':>8} {'min s':>6} {'max s':>6}")
for name, values in (("the workflow's first line", first), ("the window up", up),
                     ("the install's start", install)):
    if values:
        print(f"{name:26} {len(values):4d} {statistics.median(values):8.3f} {min(values):6.3f}"
              f" {max(values):6.3f}")
print("(windowed installs on a private Xvfb, from Hxa.log's \"Started the installer window\")")
PY

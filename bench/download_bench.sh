#!/usr/bin/env bash
# Side-by-side download benchmark on loopback: the engine's driver (dle_fetch) against
# aria2c -xN -sN -k<segment> and curl -o, served by nginx. Reports medians of wall time, CPU
# time and peak memory, and their ratios; every output is checked by sha256. The throttled cases
# run against two throttling servers, each holding a connection to L bytes/s across its
# requests: ours in C++ (a token bucket) and tests/servers/throttle_server.py, written as an
# outside tester would (a thread per connection, a sleep between pieces); each tool's rate is
# given as a multiple of N x L. The sizes case counts requests at eight connections for files
# of several sizes; the small cases compare whole processes with curl, beside the two round trips
# of the size request and the range probe (measured by curl on the same server). The last table
# holds each goal, what was measured and whether it was met.
#   bash bench/download_bench.sh            (REPS=3 by default; REPS=5 for steadier medians)
#   CASES="latency small" bash bench/download_bench.sh
#                                  (unlimited, throttled, sizes, latency, small)
# The latency cases put tests/servers/delay_proxy.py in front of nginx: 20 ms and 80 ms round
# trips, as a user's network has them; LINK_RATE=BYTES_PER_SECOND also makes each direction one
# link of that rate, shared by the connections (default: unlimited, where the proxy itself sets
# the pace and a fixed round trip weighs far more than on a user's link). Each row also gives the
# requests the tool made (from nginx's access log, or the throttling server's). The tools of a
# case take turns within each repetition, so that a machine whose load changes meanwhile weighs
# on each of them alike; the load average at the start and the end is printed. Pin the whole run
# to spare cores (taskset -c 6,7 bash bench/download_bench.sh) for steadier figures.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-bench}
reps=${REPS:-3}
segment=${SEGMENT:-1048576}
cases=${CASES:-unlimited throttled sizes latency small}
link_rate=${LINK_RATE:-0}
want() { [[ " $cases " == *" $1 "* ]]; }

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target dle_fetch throttle_server >/dev/null
fetch=$build/bench/dle_fetch
py=/usr/bin/python3
for tool in nginx aria2c curl $py; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/dlebench.XXXXXX)
nginx_pid=
throttle_pid=
throttlepy_pid=
proxy_pids=()
cleanup() {
  for p in "${proxy_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ -n $throttle_pid ]] && kill "$throttle_pid" 2>/dev/null && wait "$throttle_pid" 2>/dev/null || true
  [[ -n $throttlepy_pid ]] && kill "$throttlepy_pid" 2>/dev/null && wait "$throttlepy_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/slow" "$work/out" "$work/root"
chmod 755 "$work" "$work/www"
export TRELL_ROOT=$work/root

echo "preparing files in $work ..." >&2
if want unlimited; then head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/f1g"; fi
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/f256m"
if want latency || want sizes; then head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/www/f64m"; fi
if want sizes; then
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/www/f4m"
  head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/www/f16m"
fi
head -c 10240 /dev/urandom >"$work/www/f10k"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/f1m"
chmod 644 "$work/www/"*
# Throttled: L bytes/s per connection, N connections, a file that takes 12 s at N x L.
limit=$((4 * 1024 * 1024))
throttled_ns=(4 8 12)
if want throttled; then
  for n in "${throttled_ns[@]}"; do head -c $((n * limit * 12)) /dev/urandom >"$work/slow/t$n"; done
  chmod 644 "$work/slow/"*
fi
chmod 755 "$work/slow"
declare -A sums
for f in f1g f256m f64m f16m f4m f1m f10k; do
  [[ -f $work/www/$f ]] && sums[$f]=$(sha256sum "$work/www/$f" | cut -d' ' -f1)
done
for n in "${throttled_ns[@]}"; do
  [[ -f $work/slow/t$n ]] && sums[t$n]=$(sha256sum "$work/slow/t$n" | cut -d' ' -f1)
done

port=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
error_log $work/error.log;
pid $work/nginx.pid;
daemon off;
events { worker_connections 512; }
http {
  log_format requests '\$request_method \$status';
  access_log $work/access.log requests;
  sendfile on;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/f10k" && break
  sleep 0.05
done

"$build/tests/servers/throttle_server" --root "$work/slow" --rate "$limit" \
  --port-file "$work/throttle.port" --log "$work/throttle.log" &
throttle_pid=$!
"$py" "$here/tests/servers/throttle_server.py" --root "$work/slow" --rate "$limit" \
  --port-file "$work/throttlepy.port" --log "$work/throttlepy.log" &
throttlepy_pid=$!
for _ in $(seq 100); do [[ -s $work/throttle.port && -s $work/throttlepy.port ]] && break; sleep 0.05; done
throttle_port=$(cat "$work/throttle.port")
throttlepy_port=$(cat "$work/throttlepy.port")

results=$work/results.tsv
: >"$results"
cut -d' ' -f1-3 /proc/loadavg >"$work/load.start"

# start_delay ONE_WAY_MS: a delaying proxy in front of nginx; sets proxy_port.
start_delay() {
  local pf=$work/delay$1.port
  "$py" "$here/tests/servers/delay_proxy.py" --port-file "$pf" --target-port "$port" \
    --delay-ms "$1" --rate "$link_rate" 2>>"$work/delay.log" &
  proxy_pids+=($!)
  for _ in $(seq 100); do [[ -s $pf ]] && break; sleep 0.05; done
  proxy_port=$(cat "$pf")
}

# Requests served so far by nginx and by the throttling servers.
requests() {
  local a b c
  a=$(cat "$work/access.log" 2>/dev/null | wc -l)
  b=$(grep -c '^REQUEST' "$work/throttle.log" 2>/dev/null || true)
  c=$(grep -c '^REQUEST' "$work/throttlepy.log" 2>/dev/null || true)
  echo $((a + ${b:-0} + ${c:-0}))
}
# Connections the throttling servers accepted so far.
connections() {
  local b c
  b=$(grep -c '^CONNECTION' "$work/throttle.log" 2>/dev/null || true)
  c=$(grep -c '^CONNECTION' "$work/throttlepy.log" 2>/dev/null || true)
  echo $((${b:-0} + ${c:-0}))
}

# runs CASE FILE N URLPATH PORT TOOL...: every repetition runs each tool once, in turn.
runs() {
  local case=$1 file=$2 n=$3 path=$4 via=$5
  shift 5
  for r in $(seq "$reps"); do
    for tool in "$@"; do run "$case" "$tool" "$file" "$n" "$path" "$via" "$r"; done
  done
}

# run CASE TOOL FILE N URLPATH PORT REPETITION
run() {
  local case=$1 tool=$2 file=$3 n=$4 path=$5 via=$6 r=$7
  local url="http://127.0.0.1:$via/$path"
  local before reqs_before
  before=$(connections)
  reqs_before=$(requests)
  rm -f "$work/out/"*
  sync
  local cmd
  case $tool in
    dle) cmd=("$fetch" "$url" "$work/out" out.bin "$n" "$segment") ;;
    aria2c) cmd=(aria2c -q -x"$n" -s"$n" -k"$segment" --file-allocation=falloc
                 --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o out.bin
                 "$url") ;;
    curl) cmd=(curl -s -o "$work/out/out.bin" "$url") ;;
  esac
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${cmd[@]}"; then
    echo "$case $tool run $r failed" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  local got
  got=$(sha256sum "$work/out/out.bin" | cut -d' ' -f1)
  if [[ $got != "${sums[$file]}" ]]; then
    echo "$case $tool run $r: sha256 mismatch" >&2
    exit 1
  fi
  read -r wall user sys mem <"$work/time"
  # time(1) counts wall time in hundredths: too coarse for the small file.
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  local after
  after=$(connections)
  # nginx logs a request once it has ended: the tool has ended, so it is there or nearly.
  local reqs_after
  for _ in $(seq 20); do
    reqs_after=$(requests)
    [[ $reqs_after -gt $reqs_before ]] && break
    sleep 0.05
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case" "$tool" "$wall" "$user" "$sys" "$mem" \
    "$((${after:-0} - ${before:-0}))" "$((reqs_after - reqs_before))" >>"$results"
}

if want unlimited; then
  for n in 1 4 8 12; do
    # One curl run serves every N.
    if [[ $n == 1 ]]; then runs "1GiB-N$n" f1g "$n" f1g "$port" dle aria2c curl
    else runs "1GiB-N$n" f1g "$n" f1g "$port" dle aria2c; fi
  done
fi
# curl has one connection whatever N is: its figures stand beside each N.
if want throttled; then
  for n in "${throttled_ns[@]}"; do
    runs "throttled-N$n" "t$n" "$n" "t$n" "$throttle_port" dle aria2c
    runs "throttled-py-N$n" "t$n" "$n" "t$n" "$throttlepy_port" dle aria2c
  done
fi
if want sizes; then
  for size in 4 16 64; do runs "${size}MiB-N8" "f${size}m" 8 "f${size}m" "$port" dle aria2c; done
fi
if want latency; then
  for oneway in 10 40; do
    start_delay "$oneway"
    runs "256MiB-rtt$((2 * oneway))-N1" f256m 1 f256m "$proxy_port" dle aria2c curl
    runs "256MiB-rtt$((2 * oneway))-N8" f256m 8 f256m "$proxy_port" dle aria2c
    runs "64MiB-rtt$((2 * oneway))-N1" f64m 1 f64m "$proxy_port" dle curl
  done
fi
if want small; then
  runs 10KiB f10k 1 f10k "$port" dle aria2c curl
  runs 1MiB f1m 1 f1m "$port" dle aria2c curl
  # The engine's two extra round trips, as curl sees them on the same server: a HEAD and a
  # two-byte range, each from the request's first byte out to the answer's first byte in.
  for _ in $(seq $((reps * 3))); do
    curl -s -o /dev/null -w '%{time_pretransfer} %{time_starttransfer}\n' -I \
      "http://127.0.0.1:$port/f10k"
    curl -s -o /dev/null -w '%{time_pretransfer} %{time_starttransfer}\n' -r 10238-10239 \
      "http://127.0.0.1:$port/f10k"
  done | awk '{print $2 - $1}' >"$work/roundtrips"
fi

cut -d' ' -f1-3 /proc/loadavg >"$work/load.end"
$py - "$results" "$limit" "$link_rate" "$work/roundtrips" "$work/load.start" "$work/load.end" <<'PY'
import collections, os, statistics, sys
rows = collections.defaultdict(list)
conns = collections.defaultdict(list)
requests = collections.defaultdict(list)
limit = int(sys.argv[2])
link_rate = float(sys.argv[3])
for line in open(sys.argv[1]):
    case, tool, wall, user, sys_, mem, used, reqs = line.split("\t")
    rows[(case, tool)].append((float(wall), float(user) + float(sys_), int(mem), float(sys_)))
    conns[(case, tool)].append(int(used))
    requests[(case, tool)].append(int(reqs))
def med(case, tool):
    v = rows.get((case, tool))
    if not v: return None
    return tuple(statistics.median(x[i] for x in v) for i in range(4))
curl1g = med("1GiB-N1", "curl")
def reqs(case, tool):
    v = requests.get((case, tool)) or (requests.get(("1GiB-N1", "curl"), [])
                                       if case.startswith("1GiB") and tool == "curl" else [])
    return statistics.median(v) if v else 0
def load(path):
    return open(path).read().strip() if os.path.exists(path) else "?"
print(f"load average (1, 5, 15 min): {load(sys.argv[5])} at the start, {load(sys.argv[6])} at the end")
if any("-rtt" in c for c, _ in rows):
    print("delayed link: " + (f"{link_rate/2**20:.0f} MiB/s each way, shared" if link_rate else
                              "rate unlimited (LINK_RATE unset)"))
print(f"{'case':24} {'tool':7} {'wall s':>8} {'cpu s':>7} {'peak MiB':>9} {'reqs':>5}"
      "   ratios (dle / peer)")
for case in dict.fromkeys(c for c, _ in rows):
    d = med(case, "dle")
    for tool in ("dle", "aria2c", "curl"):
        m = med(case, tool) or (curl1g if case.startswith("1GiB") and tool == "curl" else None)
        if not m: continue
        line = (f"{case:24} {tool:7} {m[0]:8.3f} {m[1]:7.3f} {m[2]/1024:9.1f}"
                f" {reqs(case, tool):5.0f}")
        if tool != "dle" and d:
            line += (f"   wall {d[0]/max(m[0],1e-3):.2f}  cpu {d[1]/max(m[1],1e-3):.2f}"
                     f"  mem {d[2]/max(m[2],1):.2f} (+{(d[2]-m[2])/1024:.1f} MiB)")
        if case.startswith("throttled"):
            n = int(case.split("N")[-1])
            rate = n * limit * 12 / m[0]
            line += (f"   {rate/2**20:.1f} MiB/s = {rate/(n*limit):.2f} x N x L,"
                     f" connections {statistics.median(conns[(case, tool)]):.0f}")
        if tool == "curl" and case in ("10KiB", "1MiB") and d:
            line += f"   wall diff {1000*(d[0]-m[0]):+.1f} ms"
        # One connection on a delayed link: the size request and the range probe cost two round
        # trips curl does not make; what is left beyond them is the engine's own cost.
        if tool == "curl" and "-rtt" in case and case.endswith("-N1") and d:
            rtt = int(case.split("-rtt")[1].split("-")[0]) / 1000
            line += (f"   2 RTT {2*rtt:.2f} s: ours - 2 RTT {d[0]-2*rtt:.3f} s"
                     f" = {(d[0]-2*rtt)/max(m[0],1e-3):.2f} x curl")
        print(line)
    # At N > 1 on a delayed link the single connection of curl is no peer; show it anyway.
    if "-rtt" in case and not case.endswith("-N1") and d:
        c = med(case.rsplit("-N", 1)[0] + "-N1", "curl")
        if c:
            print(f"{case:24} {'curl@N1':7} {c[0]:8.3f} {c[1]:7.3f} {c[2]/1024:9.1f} {'':5}"
                  f"   wall {d[0]/max(c[0],1e-3):.2f}")
    # System time run by run: a mode that takes far more of it than the rest shows here.
    if case == "1GiB-N1":
        for tool in ("dle", "aria2c", "curl"):
            v = sorted(x[3] for x in rows.get((case, tool), []))
            if v:
                print(f"{case:24} {tool:7} system time per run: " + " ".join(f"{x:.2f}" for x in v))

# The goals, each with what was measured.
goals = []
def goal(name, value, text, met):
    goals.append((name, text, value, "met" if met else "MISSED"))
for prefix in ("throttled-N12", "throttled-py-N12"):
    d, a = med(prefix, "dle"), med(prefix, "aria2c")
    if d and a:
        r = d[1] / max(a[1], 1e-3)
        goal(f"{prefix} cpu / aria2c", f"{r:.2f}", "<= 1.00", r <= 1.0)
cases = list(dict.fromkeys(c for c, _ in rows))
for case in [c for c in cases if c.startswith("throttled")]:
    d, a = med(case, "dle"), med(case, "aria2c")
    if not d:
        continue
    n = int(case.split("N")[-1])
    x = n * limit * 12 / d[0] / (n * limit)
    if "-py-" in case and a:
        # The outside-style server itself falls short of N x L on a busy machine: the peer's
        # rate through it is the measure.
        y = n * limit * 12 / a[0] / (n * limit)
        goal(f"{case} dle rate / aria2c's", f"{x/y:.2f}", ">= 0.95", x >= 0.95 * y)
    else:
        goal(f"{case} dle rate", f"{x:.2f} x N x L", ">= 0.95", x >= 0.95)
for case in cases:
    if case.endswith("-N8") and not case.startswith("throttled"):
        r = reqs(case, "dle")
        goal(f"{case} dle requests", f"{r:.0f}", "<= N + 2 = 10", r <= 10)
for case in [c for c in cases if c.startswith("1GiB-N") and c != "1GiB-N1"]:
    d, a = med(case, "dle"), med(case, "aria2c")
    if d and a:
        extra = (d[2] - a[2]) / 1024
        goal(f"{case} peak memory - aria2c", f"{extra:+.1f} MiB", "<= +1 MiB", extra <= 1.0)
d, a = med("1GiB-N1", "dle"), med("1GiB-N1", "aria2c")
if d and a:
    goal("1GiB-N1 cpu / aria2c", f"{d[1]/max(a[1],1e-3):.2f}", "below 1", d[1] < a[1])
    v = sorted(x[3] for x in rows[("1GiB-N1", "dle")])
    goal("1GiB-N1 dle system time, largest / median", f"{v[-1]/max(statistics.median(v),1e-3):.2f}",
         "<= 1.5 (no second mode)", v[-1] <= 1.5 * statistics.median(v))
for case in [c for c in cases if c.startswith("256MiB-rtt") and c.endswith("-N1")]:
    d, c = med(case, "dle"), med(case, "curl")
    if d and c:
        rtt = int(case.split("-rtt")[1].split("-")[0]) / 1000
        r = (d[0] - 2 * rtt) / max(c[0], 1e-3)
        goal(f"{case} (wall - 2 RTT) / curl", f"{r:.2f}", "<= 1.10", r <= 1.10)
for case in [c for c in cases if c.startswith("256MiB-rtt") and c.endswith("-N8")]:
    d, a = med(case, "dle"), med(case, "aria2c")
    if d and a:
        goal(f"{case} wall / aria2c", f"{d[0]/max(a[0],1e-3):.2f}", "< 1.00", d[0] < a[0])
trips = [float(x) for x in open(sys.argv[4])] if os.path.exists(sys.argv[4]) else []
if trips:
    two = 2 * statistics.median(trips)
    for case in ("10KiB", "1MiB"):
        d, c = med(case, "dle"), med(case, "curl")
        if d and c:
            left = (d[0] - c[0]) - two
            goal(f"{case} wall - curl - 2 round trips ({1000*two:.1f} ms)", f"{1000*left:+.1f} ms",
                 "<= 2 ms", left <= 0.002)
if goals:
    print()
    print(f"{'goal':58} {'wanted':>24} {'measured':>16}")
    for name, text, value, verdict in goals:
        print(f"{name:58} {text:>24} {value:>16}  {verdict}")
PY

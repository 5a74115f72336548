#!/usr/bin/env bash
# A soak run of the relay as it is deployed, for MINUTES (default 60): two
# simulated video servers (vidara-sim; station 0 on 127.0.0.2 stays healthy,
# station 1 on 127.0.0.3 takes the faults), stationhub with --http, four
# relay clients (every channel of both stations), two segmenting recorders
# (reelkeep --segment, station 0 and station 1, channel 0) and an uplink
# (voxcast to station 0, its microphone ALSA's file plugin reading a tone).
#
# A fault comes every few minutes (every MINUTES/5 for short runs, at most
# every 2 minutes), in turn: station 1's simulator killed and started again,
# stopped and continued (SIGSTOP, SIGCONT), video fragments dropped (SIGUSR2),
# and a relay client killed and started again.
#
# Every 5 s the relay's memory (RSS), descriptors, threads and CPU are sampled,
# with the uplink packets it passed on; each client prints its frames once a
# second, and each simulator logs every frame it sends. At the end a verdict:
#   growth   the relay's RSS per hour (least squares after the warm-up), and
#            its descriptors and threads at the end against the start
#   relinks  station 1 links again after each fault that cut it off; station 0
#            never loses its link
#   clients  no second without frames and no lost frame, but during a fault
#            (and the 30 s after it) of their station or of the client itself
#   records  every segment reads (ffprobe); every frame the simulator sent
#            while the recorder ran is recorded, in order, once, but for the
#            frames of a fault (and the 30 s after it); no frame is unknown
#   uplink   the relay passed on the uplink's packets in every sample
# and exit code 1 on growth or loss, 0 when everything held.
#
# The run takes fixed ports (UDP 25500-25516, 127.0.0.2-3:8000-8002 and TCP
# 8100, HTTP 127.0.0.1:8550), so it runs in a private network namespace of its
# own when one can be made (unshare -n, or -rn without root), and else on this
# machine's loopback, where those ports must be free.
#
#   scripts/soak.sh [MINUTES] [--bin DIR] [--keep] [--need-namespace]
#     --bin DIR          the programs (default build/bin)
#     --keep             keep the run's folder (logs, samples, recordings) also
#                        when the verdict is a pass; it is kept on a failure
#     --need-namespace   exit 77 (skipped) where no namespace can be made
set -uo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/.."

args=("$@")
minutes=60
bin=build/bin
keep=0
need_namespace=0
while (($#)); do
  case $1 in
    --bin)
      (($# >= 2)) || { echo "soak: --bin needs a folder" >&2; exit 2; }
      bin=$2
      shift
      ;;
    --keep) keep=1 ;;
    --need-namespace) need_namespace=1 ;;
    -h | --help)
      sed -n '2,37p' "$script" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      if [[ $1 =~ ^[1-9][0-9]*$ ]]; then
        minutes=$1
      else
        echo "soak: not a number of minutes or an option: $1 (see scripts/soak.sh --help)" >&2
        exit 2
      fi
      ;;
  esac
  shift
done
bin=$(readlink -f "$bin")

if [[ ${SOAK_INSIDE:-} != 1 ]]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      exec env SOAK_INSIDE=1 unshare "$flags" bash "$script" "${args[@]}"
    fi
  done
  if ((need_namespace)); then
    echo "soak: no private network namespace here (unshare -n and -rn refused)" >&2
    exit 77
  fi
  echo "soak: no private network namespace here: on this machine's loopback" >&2
else
  ip link set lo up || { echo "soak: cannot bring the namespace's loopback up" >&2; exit 1; }
fi

for program in stationhub vidara-sim relay-client reelkeep voxcast; do
  [[ -x $bin/$program ]] || { echo "soak: $bin/$program is missing (build it first)" >&2; exit 2; }
done
for tool in ffprobe ffmpeg python3 curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/stationhub-soak.XXXXXX")
mkdir -p "$work/rec"
total=$((minutes * 60))
period=$((total / 5))
((period > 120)) && period=120
# Faults stop a period before the end, so that the last one has recovered.
sample_every=5
http=127.0.0.1:8550

now() { # seconds since the start, with milliseconds
  local t=$EPOCHREALTIME
  echo "$(((${t/./} - t0) / 1000))"
}
t0=${EPOCHREALTIME/./}
secs() { # now() in seconds, as a decimal
  local ms
  ms=$(now)
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}
note() { echo "[$(secs)] $*" | tee -a "$work/events.log"; }

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The stations and the relay --------------------------------------------------------------
cfg=$work/Stationhub.cfg
"$bin/stationhub" config --config "$cfg" set 0 address=127.0.0.2 used=1 mode=pal \
  channels=0,1 >/dev/null || { echo "soak: stationhub config failed" >&2; exit 1; }
"$bin/stationhub" config --config "$cfg" set 1 address=127.0.0.3 used=1 mode=ntsc \
  channels=0,1 >/dev/null || { echo "soak: stationhub config failed" >&2; exit 1; }

declare -A sim_pid sim_run
start_sim() { # start_sim STATION: a new run of the station's simulator, its own frame log
  local s=$1 address=127.0.0.$((2 + $1))
  sim_run[$s]=$((${sim_run[$s]:-0} + 1))
  local name=$work/sim-$s-${sim_run[$s]}
  "$bin/vidara-sim" --bind "$address" --frame-log "$name.frames" --mp3-out "$name.mp3" \
    >"$name.out" 2>&1 &
  sim_pid[$s]=$!
  pids+=("$!")
  echo "$(secs) $s ${sim_run[$s]}" >>"$work/sim-runs.txt"
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$name.out" 2>/dev/null && return 0
    kill -0 "${sim_pid[$s]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$name.out" >&2
  echo "soak: the simulator of station $s did not start (its ports on $address taken?)" >&2
  exit 1
}
start_sim 0
start_sim 1

"$bin/stationhub" --headless --config "$cfg" --log "$work/Stationhub.log" --http "$http" \
  >"$work/stationhub.out" 2>&1 &
relay=$!
pids+=("$relay")
links() { # the relay's links so far
  local n
  n=$(grep -c 'Link to Station' "$work/Stationhub.log" 2>/dev/null)
  echo "${n:-0}"
}
for _ in $(seq 1 200); do
  (($(links) >= 2)) && break
  kill -0 "$relay" 2>/dev/null || break
  sleep 0.1
done
if (($(links) < 2)); then
  cat "$work/stationhub.out" "$work/Stationhub.log" >&2 2>/dev/null
  echo "soak: the relay did not link both stations within 20 s" >&2
  exit 1
fi
note "relay $relay linked both stations; run folder $work"

# --- Clients, recorders, uplink --------------------------------------------------------------
declare -A client_pid client_run
clients=("0 0" "0 1" "1 0" "1 1")
start_client() { # start_client K: a new run of client K of $clients
  local k=$1 station channel
  read -r station channel <<<"${clients[$k]}"
  client_run[$k]=$((${client_run[$k]:-0} + 1))
  local out=$work/client-$station-$channel-${client_run[$k]}.out
  "$bin/relay-client" 127.0.0.1 "$station" "$channel" >"$out" 2>&1 &
  client_pid[$k]=$!
  pids+=("$!")
  echo "$(secs) $station $channel ${client_run[$k]}" >>"$work/client-runs.txt"
}
for k in 0 1 2 3; do start_client "$k"; done

segment=$((total / 6))
((segment < 20)) && segment=20
((segment > 300)) && segment=300
for s in 0 1; do
  "$bin/reelkeep" --relay 127.0.0.1 --station "$s" --channel 0 --segment "$segment" --quiet \
    --file "$work/rec/s$s-c0-%Y%m%d-%H%M%S.avi" >"$work/reelkeep-$s.out" 2>&1 &
  pids+=("$!")
  echo "$(secs) $s 0" >>"$work/recorder-runs.txt"
done

# The microphone: ALSA's file plugin reading a 440 Hz tone, in real time.
python3 - "$work/mic.raw" <<'EOF'
import math, struct, sys
rate = 44100
samples = (int(8000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate * 30))
open(sys.argv[1], "wb").write(b"".join(struct.pack("<h", s) for s in samples))
EOF
cat >"$work/asound.conf" <<EOF
pcm.soak_mic {
  type file
  slave.pcm null
  file "/dev/null"
  infile "$work/mic.raw"
  format raw
}
EOF
ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$work/asound.conf" \
  "$bin/voxcast" --relay 127.0.0.1 --station 0 --audio-in soak_mic >"$work/voxcast.out" 2>&1 &
pids+=("$!")

# --- Faults --------------------------------------------------------------------------------
# Pending actions, each "TIME_MS COMMAND": run by the main loop when due.
actions=()
later() { actions+=("$(($(now) + $1 * 1000)) $2"); }
fault_start() { echo "$(secs) $1 $2 start" >>"$work/faults.txt"; note "fault: $3"; }
fault_end() { echo "$(secs) $1 $2 end" >>"$work/faults.txt"; note "fault over: $3"; }

fault_number=0
next_client=0
fault() {
  case $((fault_number % 4)) in
    0)
      fault_start kill 1 "station 1's simulator killed"
      kill -KILL "${sim_pid[1]}"
      wait "${sim_pid[1]}" 2>/dev/null
      later 8 "start_sim 1; fault_end kill 1 \"station 1's simulator started again\""
      ;;
    1)
      fault_start stop 1 "station 1's simulator stopped"
      kill -STOP "${sim_pid[1]}"
      later 8 "kill -CONT ${sim_pid[1]}; fault_end stop 1 \"station 1's simulator continued\""
      ;;
    2)
      fault_start drop 1 "station 1's video fragments dropped"
      for i in 0 1 2 3 4; do later "$i" "kill -USR2 ${sim_pid[1]}"; done
      later 5 "fault_end drop 1 \"no more fragments dropped\""
      ;;
    3)
      local k=$next_client station channel
      read -r station channel <<<"${clients[$k]}"
      next_client=$(((next_client + 1) % 4))
      fault_start client "$station-$channel" "client of station $station channel $channel killed"
      kill -KILL "${client_pid[$k]}"
      wait "${client_pid[$k]}" 2>/dev/null
      later 3 "start_client $k; fault_end client $station-$channel \"client started again\""
      ;;
  esac
  fault_number=$((fault_number + 1))
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$relay/stat" 2>/dev/null || echo 0; }
sample() {
  local rss threads fds uplink
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$relay/status" 2>/dev/null)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$relay/status" 2>/dev/null)
  fds=$(find "/proc/$relay/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  uplink=$(curl -s --max-time 5 "http://$http/metrics" |
    sed -n 's/^stationhub_uplink_packets_total{station="0",result="accepted"} //p')
  echo "$(secs) ${rss:-0} ${fds:-0} ${threads:-0} $(cpu_ticks) ${uplink:-0}" >>"$work/samples.txt"
}
frame_positions() { # where each simulator's frame log stands, for the frames' times
  local s
  for s in 0 1; do
    echo "$(secs) $s ${sim_run[$s]} $(stat -c %s "$work/sim-$s-${sim_run[$s]}.frames" 2>/dev/null ||
      echo 0)" >>"$work/frame-positions.txt"
  done
}

note "soak for $minutes min: a fault every $period s, segments of $segment s"
next_fault=$((period * 1000))
next_sample=0
end_ms=$((total * 1000))
status=0
while :; do
  t=$(now)
  ((t >= end_ms)) && break
  if ! kill -0 "$relay" 2>/dev/null; then
    note "the relay ended during the run"
    status=1
    break
  fi
  if ((t >= next_sample)); then
    sample
    next_sample=$((next_sample + sample_every * 1000))
  fi
  frame_positions
  if ((t >= next_fault)); then
    ((next_fault + period * 1000 <= end_ms)) && fault
    next_fault=$((next_fault + period * 1000))
  fi
  remaining=()
  for action in "${actions[@]}"; do
    if ((${action%% *} <= t)); then
      eval "${action#* }"
    else
      remaining+=("$action")
    fi
  done
  actions=("${remaining[@]}")
  sleep 1
done
sample
note "run over: stopping the programs"
cleanup
sleep 1

python3 - "$work" "$total" "$sample_every" "$(getconf CLK_TCK)" "$status" <<'EOF'
import bisect, glob, os, re, subprocess, sys

work, total, sample_every, clk_tck, status = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                              int(sys.argv[4]), int(sys.argv[5]))
RECOVERY = 30.0   # seconds after a fault in which its losses still count as its own
BEFORE = 2.0      # and before it (the times of frames are known to a second or so)
WARMUP = max(60.0, total * 0.1)
problems = []
lines = []
def say(text):
    lines.append(text)

def read(name):
    try:
        return open(os.path.join(work, name)).read().splitlines()
    except FileNotFoundError:
        return []

# --- Faults: windows in which a station's (or a client's) losses are allowed.
windows = {}   # target -> [(start, end)]
started = {}
counts = {}
for line in read("faults.txt"):
    t, kind, target, what = line.split()
    if what == "start":
        started[(kind, target)] = float(t)
        counts[kind] = counts.get(kind, 0) + 1
    else:
        windows.setdefault(target, []).append((started.pop((kind, target)) - BEFORE,
                                               float(t) + RECOVERY))
for (kind, target), t in started.items():  # a fault the end of the run cut short
    windows.setdefault(target, []).append((t - BEFORE, total + RECOVERY))

def in_window(target, t):
    return any(a <= t <= b for a, b in windows.get(target, []))

# --- Growth.
samples = [list(map(float, l.split())) for l in read("samples.txt") if len(l.split()) == 6]
steady = [s for s in samples if s[0] >= WARMUP]
say("soak of %.0f min: faults %s" % (total / 60, ", ".join(
    "%s %d" % (k, counts[k]) for k in sorted(counts)) or "none"))
if len(steady) >= 3:
    xs = [s[0] for s in steady]
    ys = [s[1] / 1024 for s in steady]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / max(1e-9, sum((x - mx) ** 2 for x in xs))
    per_hour = slope * 3600
    quarter = max(1, len(ys) // 4)
    rise = sorted(ys[-quarter:])[quarter // 2] - sorted(ys[:quarter])[quarter // 2]
    fds0, fds1 = steady[0][2], sorted(s[2] for s in steady[-3:])[1 if len(steady) >= 3 else 0]
    thr0, thr1 = steady[0][3], sorted(s[3] for s in steady[-3:])[1 if len(steady) >= 3 else 0]
    span = samples[-1][0] - samples[0][0]
    cpu = (samples[-1][4] - samples[0][4]) / clk_tck / max(1, span) * 100
    cpu_max = max(((b[4] - a[4]) / clk_tck / max(1e-3, b[0] - a[0]) * 100
                   for a, b in zip(samples, samples[1:])), default=0)
    say("relay memory: RSS %.1f MB after warm-up, %.1f MB at the end, growth %+.2f MB/h "
        "(least squares), %+.2f MB from the first to the last quarter" %
        (ys[0], ys[-1], per_hour, rise))
    say("relay descriptors %d -> %d, threads %d -> %d, CPU %.1f%% on average, %.1f%% at most" %
        (fds0, fds1, thr0, thr1, cpu, cpu_max))
    # Growth: a steady climb that also shows as memory gained, not the noise of
    # a short run; descriptors or threads left over from the faults.
    if per_hour > 16 and rise > 4:
        problems.append("the relay's memory grows by %.1f MB/h" % per_hour)
    if fds1 > fds0 + 4:
        problems.append("the relay's descriptors grew from %d to %d" % (fds0, fds1))
    if thr1 > thr0 + 2:
        problems.append("the relay's threads grew from %d to %d" % (thr0, thr1))
    uplink = [(b[0], b[5] - a[5]) for a, b in zip(steady, steady[1:])]
    idle = [t for t, n in uplink if n <= 0]
    say("uplink: %d packets passed on to station 0 in %.0f s after the warm-up (%.1f a second)" %
        (steady[-1][5] - steady[0][5], steady[-1][0] - steady[0][0],
         (steady[-1][5] - steady[0][5]) / max(1, steady[-1][0] - steady[0][0])))
    if idle:
        problems.append("the uplink passed nothing on in %d samples (first at %.0f s)" %
                        (len(idle), idle[0]))
else:
    problems.append("too few samples of the relay after the warm-up")

# --- Relinks.
log = read("Stationhub.log")
links = {s: sum("Link to Station %d" % s in l for l in log) for s in (0, 1)}
downs = {s: sum("Station %d: Server Down" % s in l for l in log) for s in (0, 1)}
cutting = counts.get("kill", 0) + counts.get("stop", 0)
say("relinks: station 0 linked %d time(s), down %d; station 1 linked %d time(s), down %d, "
    "after %d faults that cut it off" % (links[0], downs[0], links[1], downs[1], cutting))
if links[0] != 1 or downs[0] != 0:
    problems.append("station 0 lost its link (it takes no fault)")
if links[1] < 1 + cutting:
    problems.append("station 1 did not link again after every fault")
last1 = [l for l in log if "Link to Station 1" in l or "Station 1: Server Down" in l]
if last1 and "Server Down" in last1[-1]:
    problems.append("station 1 was not linked at the end")

# --- Clients.
for run in read("client-runs.txt"):
    t, station, channel, n = run.split()
    start = float(t)
    out = read("client-%s-%s-%s.out" % (station, channel, n))
    seconds = [list(map(int, re.findall(r"-?\d+", l)))
               for l in out if l.startswith("video frames")]
    frames = sum(s[0] for s in seconds)
    lost = sum(s[2] for s in seconds)
    bad = []
    for i, s in enumerate(seconds):
        when = start + i + 1
        if when < WARMUP or when > total - 2:
            continue
        if (s[0] == 0 or s[2] > 0) and not (in_window(station, when) or
                                             in_window("%s-%s" % (station, channel), when)):
            bad.append(when)
    say("client station %s channel %s (run %s): %d frames in %d s, %d lost%s" %
        (station, channel, n, frames, len(seconds), lost,
         ", %d seconds short outside faults (first at %.0f s)" % (len(bad), bad[0]) if bad else ""))
    if bad:
        problems.append("client %s-%s (run %s) lost frames or had none outside the faults" %
                        (station, channel, n))

# --- Recordings.
positions = {}
for line in read("frame-positions.txt"):
    t, s, run, size = line.split()
    positions.setdefault((s, run), []).append((int(size), float(t)))

def frame_time(s, run, offset):
    p = positions.get((s, run), [])
    i = bisect.bisect_left(p, (offset, -1.0))
    return p[i][1] if i < len(p) else (p[-1][1] if p else 0.0)

runs = {}
for line in read("sim-runs.txt"):
    t, s, run = line.split()
    runs.setdefault(s, []).append(run)

for s in ("0", "1"):
    sent = []   # (size, md5, time) of channel 0's frames, every run of the simulator in turn
    for run in runs.get(s, []):
        offset = 0
        with open(os.path.join(work, "sim-%s-%s.frames" % (s, run)), "rb") as f:
            for raw in f:
                offset += len(raw)
                fields = raw.split()
                if len(fields) >= 5 and fields[0] == b"0":
                    sent.append((int(fields[3]), fields[4].decode(), frame_time(s, run, offset)))
    files = sorted(glob.glob(os.path.join(work, "rec", "s%s-c0-*.avi" % s)), key=os.path.getmtime)
    recorded = []
    unreadable = []
    for name in files:
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                "-of", "csv=p=0", name], capture_output=True, text=True)
        if probe.returncode != 0 or "video" not in probe.stdout:
            unreadable.append(os.path.basename(name))
            continue
        md5 = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", name, "-map", "0:v",
                              "-c", "copy", "-copyinkf", "-f", "framemd5", "-"],
                             capture_output=True, text=True).stdout
        for l in md5.splitlines():
            f = [x.strip() for x in l.split(",")]
            if l.startswith("#") or len(f) < 6:
                continue
            recorded.append((int(f[4]), f[5]))
    # Every recorded frame in the order sent; what lies between them unrecorded is a loss.
    i = 0
    matched = []
    unknown = 0
    for frame in recorded:
        j = i
        while j < len(sent) and sent[j][:2] != frame:
            j += 1
        if j == len(sent):
            unknown += 1
            continue
        matched.append(j)
        i = j + 1
    missing_in = missing_out = 0
    first_out = None
    if matched:
        have = set(matched)
        for j in range(matched[0], matched[-1] + 1):
            if j in have:
                continue
            if in_window(s, sent[j][2]):
                missing_in += 1
            else:
                missing_out += 1
                first_out = first_out if first_out is not None else sent[j][2]
    covered = (sent[matched[0]][2], sent[matched[-1]][2]) if matched else (0, 0)
    say("recording of station %s channel 0: %d files (%d unreadable), %d frames of %d sent, "
        "%.0f s to %.0f s; missing %d in faults, %d outside%s; %d unknown" %
        (s, len(files), len(unreadable), len(recorded), len(sent), covered[0], covered[1],
         missing_in, missing_out,
         " (first at %.0f s)" % first_out if first_out is not None else "", unknown))
    if not recorded:
        problems.append("station %s's recording holds no frame" % s)
    if unreadable:
        problems.append("unreadable recordings: %s" % ", ".join(unreadable))
    if missing_out:
        problems.append("station %s's recording lost %d frames outside the faults" %
                        (s, missing_out))
    if unknown:
        problems.append("station %s's recording holds %d frames no station sent" % (s, unknown))
    if matched and (covered[0] > WARMUP or covered[1] < total - RECOVERY - 30):
        problems.append("station %s's recording does not cover the run" % s)

if status:
    problems.append("the relay ended during the run")
for l in lines:
    print(l)
if problems:
    print("VERDICT: FAILED")
    for p in problems:
        print("  - " + p)
    sys.exit(1)
print("VERDICT: passed")
EOF
verdict=$?
if ((verdict != 0 || keep)); then
  echo "The run's logs, samples and recordings are in $work"
else
  rm -rf "$work"
fi
exit "$verdict"

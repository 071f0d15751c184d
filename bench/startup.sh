#!/usr/bin/env bash
# Start-up cost: many short runs of commands that do almost nothing, timed
# one by one and interleaved so that all candidates see the same machine.
# Prints the median and the 10th/90th percentiles of each, in milliseconds.
#
#   bench/startup.sh [--runs N] [--tar PATH]... [--busybox PATH]
#
# Each --tar adds a candidate (default: build/tar); the peer is BusyBox
# tar when the busybox command is there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=1000
tars=()
busybox=$(command -v busybox || true)
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --tar) tars+=("$(realpath "$2")"); shift 2 ;;
    --busybox) busybox=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#tars[@]} -gt 0 ] || tars=("$(realpath "$here/../build/tar")")

exec python3 - "$runs" "$busybox" "${tars[@]}" <<'PY'
import io, os, sys, tarfile, tempfile, time

runs, busybox, tars = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
work = tempfile.mkdtemp(prefix="tar-startup-")
one = os.path.join(work, "one.tar")
with tarfile.open(one, "w", format=tarfile.USTAR_FORMAT) as t:
    info = tarfile.TarInfo("hello")
    info.size = 6
    t.addfile(info, io.BytesIO(b"hello\n"))

commands = []
for path in tars:
    commands.append((f"{path} -tf one.tar", [path, "-tf", one]))
    commands.append((f"{path} --version", [path, "--version"]))
if busybox:
    commands.append(("busybox tar -tf one.tar", [busybox, "tar", "-tf", one]))

devnull = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
times = {name: [] for name, _ in commands}
for _ in range(runs):
    for name, argv in commands:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        os.waitpid(pid, 0)
        times[name].append((time.perf_counter_ns() - t0) / 1e6)

def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]

print(f"{'command':<60} {'median':>8} {'p10':>8} {'p90':>8}  (ms, {runs} runs)")
for name, _ in commands:
    v = times[name]
    print(f"{name:<60} {pct(v, .5):8.3f} {pct(v, .1):8.3f} {pct(v, .9):8.3f}")
os.remove(one)
os.rmdir(work)
PY

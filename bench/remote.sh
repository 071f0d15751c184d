#!/usr/bin/env bash
# Times remote archives over a real ssh on loopback, directly and through a
# relay of its own that delays each direction by 5 ms: create and extract of
# a SIZE MiB file at -b 1, -b 20 and -b 2048 beside `ssh host 'cat > file'`
# and `ssh host cat file` of the same bytes, and -r of that file onto a
# small archive and --delete of the small first member in front of it,
# beside the same runs on a local archive. A private sshd is started for
# the run: its own port, host key, client key and configuration in a
# temporary directory, stopped with the relay by their process ids at the
# end. Skipped, with the reason, when it cannot start.
#
#   bench/remote.sh [--tar PATH] [--before PATH] [--reps N] [--size MIB] [--delay MS]
#
# --before: a second archiver timed the same way (default /work/base-bin/tar
# when it exists); it talks to the velin beside it, else to the built one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
velin_bin=$here/../build/velin
before=/work/base-bin/tar
reps=3
size_mib=64
delay_ms=5
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --delay) delay_ms=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
tar_bin=$(realpath "$tar_bin")
velin_bin=$(realpath "$velin_bin")

skip() { echo "remote benchmark skipped: $*"; exit 0; }

sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
if [ ! -x "$sshd_bin" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y openssh-server >/dev/null 2>&1 ||
    skip "openssh-server is not installed and could not be installed"
  sshd_bin=/usr/sbin/sshd
fi
[ -x "$sshd_bin" ] || skip "no sshd after installing openssh-server"
command -v ssh >/dev/null || skip "no ssh client"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tar-bench-remote.XXXXXX")
sshd_pid=""
relay_pid=""
cleanup() {
  for pid in $relay_pid $sshd_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
StrictModes no
UsePAM no
CONF
mkdir -p /run/sshd 2>/dev/null || true
"$sshd_bin" -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
sshd_pid=$!

# The relay: each connection to its port is joined to the sshd, and every
# piece read in either direction is sent on DELAY ms after it came, so the
# line has that latency each way and no bandwidth limit of its own.
cat > "$dir/relay.py" <<'PY'
import queue, socket, sys, threading, time
listen_port, target_port, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
def pump(src, dst):
    line = queue.Queue()
    def send():
        while (item := line.get()) is not None:
            due, data = item
            if (wait := due - time.monotonic()) > 0:
                time.sleep(wait)
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    while data := src.recv(1 << 20):
        line.put((time.monotonic() + delay, data))
    line.put(None)
def serve(client):
    server = socket.create_connection(("127.0.0.1", target_port))
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(server, client), daemon=True).start()
    pump(client, server)
listener = socket.create_server(("127.0.0.1", listen_port))
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
PY
relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$dir/relay.py" "$relay_port" "$port" "$delay_ms" 2>"$dir/relay.log" &
relay_pid=$!

# The remote shells the archiver is given: ssh to the private server,
# directly and through the relay.
for path in direct relay; do
  p=$([ $path = direct ] && echo "$port" || echo "$relay_port")
  cat > "$dir/rsh-$path" <<SH
#!/bin/sh
exec ssh -F none -i "$dir/client_key" -p $p -o BatchMode=yes -o StrictHostKeyChecking=no \\
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@"
SH
  chmod +x "$dir/rsh-$path"
done
host=root@127.0.0.1
for path in direct relay; do
  ready=""
  for _ in $(seq 50); do
    if "$dir/rsh-$path" "$host" true 2>/dev/null; then ready=1; break; fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ready" ] || skip "ssh $path did not reach the private sshd: $(tail -n 3 "$dir/sshd.log" "$dir/relay.log" | tr '\n' ' ')"
done

mkdir "$dir/src"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$dir/src/big"
head -c 1000 /dev/urandom > "$dir/src/head"

. "$here/median.sh"

run_in() { (cd "$1" && shift && "$@"); }
fresh() { rm -rf "$dir/out"; mkdir "$dir/out"; }
extract() { fresh; run_in "$dir/out" "$@"; }
# -r and --delete start each run from a copy of their archive.
#   append|delete FILE ARCHIVE-NAME COMMAND...
append() { local archive=$2; cp "$dir/seed.tar" "$dir/$1"; shift 2; run_in "$dir/src" "$@" -rf "$archive" big; }
delete() { local archive=$2; cp "$dir/both.tar" "$dir/$1"; shift 2; "$@" --delete -f "$archive" head; }

"$tar_bin" -C "$dir/src" -cf "$dir/seed.tar" head
"$tar_bin" -C "$dir/src" -cf "$dir/both.tar" head big
ratio() { printf '%.2fx' "$(echo "$1 / $2" | bc -l)"; }

local_r=$(median append l.tar "$dir/l.tar" "$tar_bin")
local_d=$(median delete l.tar "$dir/l.tar" "$tar_bin")
echo "${size_mib} MiB; seconds, median of $reps; relay: ${delay_ms} ms each way"
printf '%-8s %-18s %8s %8s   %s\n' path run create extract "of ssh cat"
for path in direct relay; do
  rsh=$dir/rsh-$path
  create_cat=$(median sh -c "cat '$dir/src/big' | '$rsh' $host 'cat > $dir/cat.out'")
  extract_cat=$(median sh -c "'$rsh' $host cat '$dir/src/big' > '$dir/cat.in'")
  printf '%-8s %-18s %8.2f %8.2f\n' "$path" "ssh cat" "$create_cat" "$extract_cat"
  for bin in "$before" "$tar_bin"; do
    [ -x "$bin" ] || continue
    label=$([ "$bin" = "$tar_bin" ] && echo after || echo before)
    server=$velin_bin
    [ "$label" = before ] && [ -x "$(dirname "$bin")/velin" ] && server=$(dirname "$bin")/velin
    remote=(--rsh-command="$rsh" --velin-command="$server")
    for b in 1 20 2048; do
      c=$(median run_in "$dir/src" "$bin" "${remote[@]}" -b $b -cf "$host:$dir/r.tar" big)
      x=$(median extract "$bin" "${remote[@]}" -b $b -xf "$host:$dir/r.tar")
      cmp -s "$dir/out/big" "$dir/src/big" || { echo "$label -b $b: extracted data differs" >&2; exit 1; }
      printf '%-8s %-18s %8.2f %8.2f   %s %s\n' "$path" "$label -b $b" "$c" "$x" \
        "$(ratio "$c" "$create_cat")" "$(ratio "$x" "$extract_cat")"
    done
    r=$(median append r.tar "$host:$dir/r.tar" "$bin" "${remote[@]}")
    d=$(median delete r.tar "$host:$dir/r.tar" "$bin" "${remote[@]}")
    # The bound: twice the local run, plus moving the bytes (-r writes the
    # file once, --delete reads and writes it once).
    printf '%-8s %-18s %8.2f %8s   %.2f local, %.2f bound\n' "$path" "$label -r" "$r" "" "$local_r" \
      "$(echo "2 * $local_r + $create_cat" | bc -l)"
    printf '%-8s %-18s %8.2f %8s   %.2f local, %.2f bound\n' "$path" "$label --delete" "$d" "" "$local_d" \
      "$(echo "2 * $local_d + $create_cat + $extract_cat" | bc -l)"
  done
done

#!/usr/bin/env bash
# Times remote create and extract of a 256 MiB file over a real ssh on
# loopback, beside `ssh host 'cat > file'` and `ssh host cat file` of the
# same bytes. A private sshd is started for the run: its own port, host
# key, client key and configuration in a temporary directory, stopped by
# its process id at the end. Skipped, with the reason, when it cannot start.
#
#   bench/remote.sh [--tar PATH] [--before PATH] [--reps N] [--size MIB]
#
# --before: a second archiver timed the same way (default /work/base-bin/tar
# when it exists). Both talk to the built velin.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
velin_bin=$here/../build/velin
before=/work/base-bin/tar
reps=3
size_mib=256
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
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
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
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

# The remote shell the archiver is given: ssh to the private server.
cat > "$dir/rsh" <<SH
#!/bin/sh
exec ssh -F none -i "$dir/client_key" -p $port -o BatchMode=yes -o StrictHostKeyChecking=no \\
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "\$@"
SH
chmod +x "$dir/rsh"
host=root@127.0.0.1
ready=""
for _ in $(seq 50); do
  if "$dir/rsh" "$host" true 2>/dev/null; then ready=1; break; fi
  kill -0 "$sshd_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || skip "the private sshd did not start: $(tail -n 3 "$dir/sshd.log" | tr '\n' ' ')"

mkdir "$dir/src"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$dir/src/big"
rm -f "$dir/src.tar"

. "$here/median.sh"

run_in() { (cd "$1" && shift && "$@"); }
fresh() { rm -rf "$dir/out"; mkdir "$dir/out"; }
extract() { fresh; run_in "$dir/out" "$@"; }

remote=(--rsh-command="$dir/rsh" --velin-command="$velin_bin")
create_cat=$(median sh -c "cat '$dir/src/big' | '$dir/rsh' $host 'cat > $dir/cat.out'")
extract_cat=$(median sh -c "'$dir/rsh' $host cat '$dir/src/big' > '$dir/cat.in'")
printf '%-28s %8s %8s\n' "" create extract
printf '%-28s %8.2f %8.2f\n' "ssh cat" "$create_cat" "$extract_cat"
for bin in "$before" "$tar_bin"; do
  [ -x "$bin" ] || continue
  label=$([ "$bin" = "$tar_bin" ] && echo after || echo before)
  c=$(median run_in "$dir/src" "$bin" "${remote[@]}" -cf "$host:$dir/r.tar" big)
  x=$(median extract "$bin" "${remote[@]}" -xf "$host:$dir/r.tar")
  printf '%-28s %8.2f %8.2f   (%.2fx, %.2fx of ssh cat)\n' "$label: $(basename "$(dirname "$bin")")/$(basename "$bin")" \
    "$c" "$x" "$(echo "$c / $create_cat" | bc -l)" "$(echo "$x / $extract_cat" | bc -l)"
done
cmp -s "$dir/out/big" "$dir/src/big" || { echo "extracted data differs" >&2; exit 1; }

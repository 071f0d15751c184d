#!/usr/bin/env bash
# Times extraction by the built archiver over several runs and prints the
# median wall time of each case, beside copying the same tree with `cp -a`
# (or the one big file with `cat`), and beside other archivers when asked.
#
#   bench/extract.sh [--tar PATH] [--reps N] [--root DIR] [--peers LIST] [CASE...]
#
# Cases: small (50,000 small files in about 4,000 directories), include (a copy
# of /usr/include), big (one 1 GiB file). Peers (comma list, each skipped
# when missing): bsdtar, busybox, pax. Fixtures and their archives are
# built once under ROOT (default: a directory in /tmp); every run extracts
# into an empty directory that is removed outside the timing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
reps=5
root=${TMPDIR:-/tmp}/tar-bench-extract
peers=""
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --peers) peers=${2//,/ }; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(small include big)
tar_bin=$(realpath "$tar_bin")
mkdir -p "$root"
run=$root/run

# Median wall time in seconds of REPS runs of the command, each in a fresh
# empty directory $run; a warm-up run first.
median() {
  local times=() t0 t1
  for i in $(seq 0 "$reps"); do
    rm -rf "$run"; mkdir -p "$run"; sync
    t0=$(date +%s.%N)
    (cd "$run" && "$@" >/dev/null 2>&1) || true
    t1=$(date +%s.%N)
    [ "$i" -eq 0 ] || times+=("$(echo "$t1 - $t0" | bc)")
  done
  rm -rf "$run"
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# A tree and its archive (written by the tarfile module, so that no
# archiver under test writes what it reads).
fixture() {
  local name=$1 src=$root/$1 ref=$root/$1.tar
  if [ ! -d "$src" ]; then
    case $name in
      small) python3 - "$src" <<'PY'
import os, random, sys
random.seed(1)
top = sys.argv[1]
for i in range(50000):
    d = os.path.join(top, "d%d" % (i // 6250), "e%d" % (i // 625 % 10), "g%d" % (i // 12 % 52))
    os.makedirs(d, exist_ok=True)
    size = random.choice([0, random.randint(1, 1024), random.randint(1024, 16384)])
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(random.randbytes(size))
PY
        ;;
      include) mkdir -p "$src"; cp -a /usr/include/. "$src/" ;;
      big) mkdir -p "$src"; python3 - "$src/big.bin" <<'PY'
import random, sys
random.seed(2)
chunk = random.randbytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        f.write(chunk[i:] + chunk[:i])
PY
        ;;
    esac
  fi
  [ -f "$ref" ] || python3 - "$ref" "$src" <<'PY'
import sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:
    t.add(sys.argv[2], arcname=".")
PY
}

report() {  # label, seconds, baseline seconds
  printf '  %-10s %8.3fs   x%.2f\n' "$1" "$2" "$(echo "$2 / $3" | bc -l)"
}

for c in "${cases[@]}"; do
  case $c in small|include|big) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
  fixture "$c"
  src=$root/$c ref=$root/$c.tar
  cat "$ref" >/dev/null
  if [ "$c" = big ]; then
    base=$(median sh -c "cat '$src/big.bin' > big.bin")
    echo "$c (baseline: cat $(printf '%.3f' "$base")s)"
  else
    base=$(median cp -a "$src/." .)
    echo "$c (baseline: cp -a $(printf '%.3f' "$base")s)"
  fi
  report tar "$(median "$tar_bin" -xf "$ref")" "$base"
  for p in $peers; do
    case $p in
      bsdtar) command -v bsdtar >/dev/null && report bsdtar "$(median bsdtar -xf "$ref")" "$base" ;;
      busybox) command -v busybox >/dev/null &&
        report busybox "$(median busybox tar -xf "$ref")" "$base" ;;
      pax) command -v pax >/dev/null && report pax "$(median pax -r -pe -f "$ref")" "$base" ;;
      *) echo "unknown peer: $p" >&2; exit 2 ;;
    esac
  done
done

#!/usr/bin/env bash
# Times whole commands of the built archiver over several runs and prints
# the median wall time of each, beside a plain read of the same input.
#
#   bench/run.sh [--tar PATH] [--reps N] [--root DIR] [CASE...]
#
# Cases: list-small (50,000 small members), list-big (one 1 GiB member).
# Fixtures are built once under ROOT (default: a directory in /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
reps=5
root=${TMPDIR:-/tmp}/tar-bench
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(list-small list-big)
tar_bin=$(realpath "$tar_bin")
mkdir -p "$root"

. "$here/median.sh"

fixture_small() {
  local f=$root/small50k.tar
  [ -f "$f" ] || python3 - "$f" <<'PY'
import io, random, sys, tarfile
random.seed(1)
with tarfile.open(sys.argv[1], "w", format=tarfile.USTAR_FORMAT) as t:
    for i in range(50000):
        size = random.choice([0, random.randint(1, 1024), random.randint(1024, 16384)])
        info = tarfile.TarInfo("d%d/e%d/f%06d" % (i % 8, i % 64, i))
        info.size = size
        t.addfile(info, io.BytesIO(random.randbytes(size)))
PY
  echo "$f"
}

fixture_big() {
  local f=$root/big1g.tar
  [ -f "$f" ] || python3 - "$f" <<'PY'
import io, sys, tarfile
size = 1 << 30
with open(sys.argv[1], "wb") as out:
    info = tarfile.TarInfo("big.bin"); info.size = size
    out.write(info.tobuf(format=tarfile.USTAR_FORMAT))
    chunk = bytes(range(256)) * 4096
    for _ in range(size // len(chunk)):
        out.write(chunk)
    out.write(b"\0" * (10240 - 512))
PY
  echo "$f"
}

report() {  # name, baseline seconds, tar seconds
  printf '%-12s baseline %8.3fs   tar %8.3fs   x%.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"
}

for c in "${cases[@]}"; do
  case $c in
    list-small|list-big)
      if [ "$c" = list-small ]; then f=$(fixture_small); else f=$(fixture_big); fi
      cat "$f" >/dev/null
      base=$(median cat "$f")
      t=$(median "$tar_bin" -tf "$f")
      report "$c" "$base" "$t" ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done

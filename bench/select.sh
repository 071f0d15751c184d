#!/usr/bin/env bash
# Member selection against a large archive: listing all of it, plain and
# verbose, then listing it with -T naming 1,000 and 10,000 of its members
# (spread over the whole archive, one of them missing), and with -X excluding
# those 10,000, for each archiver given.
#
#   bench/select.sh [--reps N] [--members N] [--root DIR] [TAR...]
#
# Default archivers: /work/base-bin/tar (before) and build/tar (after).
# Prints the median wall time of each case in seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
reps=3
members=1000000
root=${TMPDIR:-/tmp}/tar-bench-select
tars=()
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --members) members=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    *) tars+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#tars[@]} -gt 0 ] || tars=(/work/base-bin/tar "$(realpath "$here/../build/tar")")
mkdir -p "$root"
archive=$root/members$members.tar

# Empty ustar members d<i%100>/e<i%10>/f<i>: the headers are all there is,
# so the run is dominated by reading headers and selecting names.
[ -f "$archive" ] || python3 - "$archive" "$members" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])

def header(name):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = h[116:124] = b"0000000\0"
    h[124:136] = b"00000000000\0"
    h[136:148] = b"14337245600\0"
    h[156] = ord("0")
    h[257:265] = b"ustar\x0000"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)

with open(path, "wb") as out:
    chunk = []
    for i in range(count):
        chunk.append(header(b"d%02d/e%d/f%07d" % (i % 100, i % 10, i)))
        if len(chunk) == 4096:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk) + bytes(1024))
PY

for n in 1000 10000; do
  list=$root/names$n
  [ -f "$list" ] || python3 - "$list" "$members" "$n" <<'PY'
import sys
path, count, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = count // n
with open(path, "w") as out:
    for i in range(0, count, step)[:n - 1]:
        out.write("d%02d/e%d/f%07d\n" % (i % 100, i % 10, i))
    out.write("missing/member\n")
PY
done

. "$here/median.sh"

printf '%-40s %10s %10s %10s %10s %10s\n' "archiver ($members members)" "list" "list -v" \
  "-T 1000" "-T 10000" "-X 10000"
for t in "${tars[@]}"; do
  printf '%-40s %10.3f %10.3f %10.3f %10.3f %10.3f\n' "$t" \
    "$(median "$t" -tf "$archive")" \
    "$(median "$t" -tvf "$archive")" \
    "$(median "$t" -tf "$archive" -T "$root/names1000")" \
    "$(median "$t" -tf "$archive" -T "$root/names10000")" \
    "$(median "$t" -tf "$archive" -X "$root/names10000")"
done

#!/usr/bin/env bash
# Times compressed archives through the built archiver against doing the
# same by hand with a pipe, and prints the medians over several runs with
# their ratio. The filter, not the archiver, should be the bottleneck: a
# ratio above the limit (default 1.10) is reported and fails the script.
#
#   bench/compress.sh [--tar PATH] [--reps N] [--root DIR] [--limit X] [--filter PROG]
#
# Cases: create (-czf against -cf - piped to gzip), list (-tzf against
# gzip -dc piped to -tf -), all with the built archiver. The source tree
# (about 40 MB of program text in 4000 files) is built once under ROOT.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
reps=5
root=${TMPDIR:-/tmp}/tar-bench
limit=1.10
filter=gzip
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
tar_bin=$(realpath "$tar_bin")
mkdir -p "$root"
cd "$root"

tree=src-tree
if [ ! -d "$tree" ]; then
  python3 - "$tree" <<'PY'
import os, random, sys
random.seed(7)
words = ("static int const char return if else for while struct void size_t "
         "buffer record block header archive name error status option value "
         "{ } ( ) ; = == != + - * / -> . , 0 1 2 512 10240").split()
for d in range(40):
    os.makedirs(f"{sys.argv[1]}/dir{d:02d}", exist_ok=True)
    for f in range(100):
        lines = []
        for _ in range(random.randint(100, 400)):
            lines.append("  " * random.randint(0, 4) +
                         " ".join(random.choice(words) for _ in range(random.randint(2, 12))))
        with open(f"{sys.argv[1]}/dir{d:02d}/file{f:03d}.c", "w") as out:
            out.write("\n".join(lines) + "\n")
PY
fi

# Median wall time in seconds of REPS runs of the shell command TEXT.
median() {
  local times=() t0 t1
  for _ in $(seq "$reps"); do
    t0=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

failed=0
report() {  # name, baseline seconds, tar seconds
  local ratio verdict=ok
  ratio=$(echo "$3 / $2" | bc -l)
  if [ "$(echo "$ratio > $limit" | bc -l)" = 1 ]; then verdict="SLOW (limit x$limit)"; failed=1; fi
  printf '%-8s by hand %8.3fs   tar %8.3fs   x%.2f  %s\n' "$1" "$2" "$3" "$ratio" "$verdict"
}

if "$tar_bin" -cf /dev/null "$tree" 2>&1 | grep -q "not supported by this build"; then
  echo "create: skipped, creation is not in this build"
else
  tar_q=$(printf %q "$tar_bin")
  base=$(median "$tar_q -cf - $tree | $filter > by-hand.out")
  t=$(median "$tar_q -cf through-tar.out -I $filter $tree")
  report create "$base" "$t"
fi

[ -f listed.in ] || { "$tar_bin" -cf - "$tree" 2>/dev/null || python3 -c "
import tarfile, sys
with tarfile.open(fileobj=sys.stdout.buffer, mode='w|', format=tarfile.USTAR_FORMAT) as t:
    t.add('$tree')
"; } | $filter > listed.in
tar_q=$(printf %q "$tar_bin")
base=$(median "$filter -dc listed.in | $tar_q -tf -")
t=$(median "$tar_q -tf listed.in -I $filter")
report list "$base" "$t"
exit $failed

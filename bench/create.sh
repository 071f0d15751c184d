#!/usr/bin/env bash
# Times archive creation with the built archiver over several runs and
# prints the median wall time of each case beside its floor: reading every
# file once, or copying the data with cat.
#
#   bench/create.sh [--tar PATH] [--reps N] [--root DIR] [CASE...]
#
# Cases:
#   small     a generated tree of 50,000 small files: -cf vs find|xargs cat
#   include   a copy of /usr/include: -cf vs find|xargs cat
#   big       one 1 GiB file: -cf vs cat to a file
#   null      the 50,000-file tree to /dev/null vs find|xargs cat
#   cold      the 50,000-file tree with its pages dropped before each run
#             (untimed), at --threads=1 and at the default, vs find|xargs cat
# Fixtures are built once under ROOT (default: a directory in /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tar_bin=$here/../build/tar
reps=5
root=${TMPDIR:-/tmp}/tar-bench-create
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --tar) tar_bin=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(small include big null)
tar_bin=$(realpath "$tar_bin")
mkdir -p "$root"
out=$root/out.tar

# Median wall time in seconds of REPS runs of the shell command text; the
# optional second text runs, untimed, before each.
median() {
  local times=() t0 t1
  for _ in $(seq "$reps"); do
    [ -z "${2:-}" ] || bash -c "$2"
    t0=$(date +%s.%N)
    bash -c "$1" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# The command text that drops the cached pages of the files under DIR:
# written-back pages can be dropped without privileges, file by file.
drop_pages() {
  printf '%s' "python3 -c '
import os, sys
for root, _, files in os.walk(sys.argv[1]):
    for n in files:
        fd = os.open(os.path.join(root, n), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)' '$1'"
}

tree_small() {
  local d=$root/small50k
  [ -d "$d" ] || python3 - "$d" <<'PY'
import os, random, sys
random.seed(1)
top = sys.argv[1]
for i in range(50000):
    sub = os.path.join(top, "d%d" % (i % 8), "e%d" % (i % 64), "g%d" % (i % 5))
    os.makedirs(sub, exist_ok=True)
    size = random.choice([0, random.randint(1, 1024), random.randint(1024, 16384)])
    with open(os.path.join(sub, "f%06d" % i), "wb") as f:
        f.write(random.randbytes(size))
PY
  echo "$d"
}

tree_include() {
  local d=$root/include
  [ -d "$d" ] || cp -a /usr/include "$d"
  echo "$d"
}

file_big() {
  local d=$root/big
  [ -f "$d/big.bin" ] || { mkdir -p "$d"; head -c $((1 << 30)) /dev/urandom > "$d/big.bin"; }
  echo "$d"
}

report() {  # name, floor seconds, tar seconds
  printf '%-8s floor %8.3fs   tar %8.3fs   x%.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"
}

read_floor() {  # DIR
  median "find '$1' -type f -print0 | xargs -0 cat > /dev/null"
}

for c in "${cases[@]}"; do
  case $c in
    small|include)
      if [ "$c" = small ]; then d=$(tree_small); else d=$(tree_include); fi
      base=$(read_floor "$d")
      t=$(median "cd '$(dirname "$d")' && '$tar_bin' -cf '$out' '$(basename "$d")'")
      report "$c" "$base" "$t"
      rm -f "$out"
      ;;
    big)
      d=$(file_big)
      cat "$d/big.bin" > /dev/null
      base=$(median "cat '$d/big.bin' > '$out'")
      t=$(median "cd '$d' && '$tar_bin' -cf '$out' big.bin")
      report big "$base" "$t"
      rm -f "$out"
      ;;
    cold)
      d=$(tree_small)
      sync
      base=$(median "find '$d' -type f -print0 | xargs -0 cat > /dev/null" "$(drop_pages "$d")")
      for threads in 1 default; do
        arg=; [ $threads = 1 ] && arg=--threads=1
        t=$(median "cd '$(dirname "$d")' && '$tar_bin' $arg -cf '$out' '$(basename "$d")'" \
                   "$(drop_pages "$d")")
        report "cold-$threads" "$base" "$t"
      done
      rm -f "$out"
      ;;
    null)
      d=$(tree_small)
      base=$(read_floor "$d")
      t=$(median "cd '$(dirname "$d")' && '$tar_bin' -cf /dev/null '$(basename "$d")'")
      report null "$base" "$t"
      ;;
    *)
      echo "create.sh: unknown case: $c" >&2
      exit 2
      ;;
  esac
done

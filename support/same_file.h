// Whether two descriptors are open on one file, as output through either
// lands in the same place.
#pragma once

#include <sys/stat.h>

inline bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

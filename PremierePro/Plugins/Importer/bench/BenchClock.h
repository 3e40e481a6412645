// Seconds from the performance counter, for the benchmarks.
#pragma once
#include <windows.h>

inline double BenchNow() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

// Preload library for the suite: the wall clock steps back one hour after
// the first reading, as an NTP step on a board without a real-time clock
// does right after boot. The monotonic clock is left alone.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

const time_t kStep = 3600;
bool stepped = false;

template <class Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) {
  static auto real = next<int (*)(clockid_t, struct timespec *)>("clock_gettime");
  const int result = real(clock, ts);
  if (result == 0 && clock == CLOCK_REALTIME) {
    if (stepped) ts->tv_sec -= kStep;
    stepped = true;
  }
  return result;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz) {
  static auto real = next<int (*)(struct timeval *, void *)>("gettimeofday");
  const int result = real(tv, tz);
  if (result == 0 && tv != nullptr) {
    if (stepped) tv->tv_sec -= kStep;
    stepped = true;
  }
  return result;
}

// libFuzzer entry for vorlith: the tool's own source unit, built without its
// main and without the sampling pause, run on one simulated board per input.
//
// An input is up to six fields separated by the byte 0x1e: the -t text, then
// the contents of the status report, the frequency table, the current
// frequency and the overflow and underflow counters. A field that is not
// there is a node that does not exist. The nodes lie at their real paths:
// the fuzzer runs in a private mount namespace with a tmpfs over /sys/class
// and /sys/kernel/debug, so nothing outside it is touched.
#define VORLITH_NO_MAIN
#define VORLITH_PAUSE_US 0
#include "../vorlith/vor_lith.cpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <initializer_list>

namespace {

const char kMonitorDir[] = "/sys/kernel/debug/zarn_pub_monitor";
const char kGovernor[] = "/sys/class/devfreq/scene-frequency/zarn_governor";
const char *const kNodes[] = {
    "/sys/kernel/debug/zarn_pub_monitor/status",
    "/sys/class/devfreq/scene-frequency/zarn_governor/ddrinfo_freq_table",
    "/sys/class/devfreq/scene-frequency/zarn_governor/ddrinfo_cur_freq",
    "/sys/class/devfreq/scene-frequency/zarn_governor/scaling_overflow",
    "/sys/class/devfreq/scene-frequency/zarn_governor/scaling_underflow",
};
const unsigned char kSeparator = 0x1e;

void fail(const char *what) {
  perror(what);
  abort();
}

void write_id_map(const char *file, unsigned id) {
  char map[64];
  const int n = snprintf(map, sizeof map, "0 %u 1", id);
  const int fd = open(file, O_WRONLY);
  if (fd < 0 || write(fd, map, static_cast<size_t>(n)) != n) fail(file);
  close(fd);
}

// Root gets a mount namespace directly; anyone else through a user namespace.
void enter_private_board() {
  if (unshare(CLONE_NEWNS) != 0) {
    const unsigned uid = getuid(), gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
    const int fd = open("/proc/self/setgroups", O_WRONLY);
    if (fd >= 0) {
      if (write(fd, "deny", 4) != 4) fail("setgroups");
      close(fd);
    }
    write_id_map("/proc/self/uid_map", uid);
    write_id_map("/proc/self/gid_map", gid);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount /");
  if (mount("tmpfs", "/sys/class", "tmpfs", 0, "size=64m") != 0) fail("mount /sys/class");
  if (mount("tmpfs", "/sys/kernel/debug", "tmpfs", 0, "size=64m") != 0)
    fail("mount /sys/kernel/debug");
  for (const char *dir : {"/sys/class/devfreq", "/sys/class/devfreq/scene-frequency",
                          kGovernor, kMonitorDir})
    if (mkdir(dir, 0755) != 0) fail(dir);
}

void lay_node(const char *path, const uint8_t *data, size_t size, bool present) {
  unlink(path);
  if (!present) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail(path);
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) fail(path);
  close(fd);
}

}  // namespace

// The reports are not looked at (scripts/fuzz closes the target's stdout
// and stderr); printing them still runs every format.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_private_board();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *field[6] = {};
  size_t length[6] = {};
  size_t fields = 0;
  for (size_t start = 0; fields < 6;) {
    const void *end = memchr(data + start, kSeparator, size - start);
    const size_t stop = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - data) : size;
    field[fields] = data + start;
    length[fields++] = stop - start;
    if (end == nullptr) break;
    start = stop + 1;
  }

  char timeArg[64] = {};
  memcpy(timeArg, field[0], length[0] < sizeof timeArg - 1 ? length[0] : sizeof timeArg - 1);
  const int seconds = parse_duration(timeArg);
  if (seconds < 1 || seconds > kMaxDuration) abort();

  for (size_t n = 0; n < 5; n++)
    lay_node(kNodes[n], field[n + 1], length[n + 1], n + 1 < fields);

  // Monitor mode's reports on a fresh table, then a one-second sampling
  // run (500 samples, no pause), as main runs them.
  memset(info1, 0, sizeof info1);
  report_monitor();
  if (freqLine > kInfoRows || stateLine > kInfoRows) abort();
  run_sampling(1);
  fflush(stdout);
  return 0;
}

// vorlith: measures for a given number of seconds how the DDR memory bus
// divided its time among its frequencies and power states.
//
// With the kernel's DDR bus monitor (debugfs) the tool switches the monitor
// on, waits, reads its status report and prints the shares per frequency and
// per state. Without it, the tool samples the devfreq governor's current
// frequency about every 2 ms and prints how often each frequency was seen.
//
// Every node is read with open/read/close into a fixed buffer: the tool
// measures the memory bus it runs on, so a sample must cost as little as a
// kernel node read can. Output goes through printf.
#include "vor_lith.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// ---------------------------------------------------------------------------
// Kernel nodes and fixed values

static const char kSwitchNode[] = "/sys/kernel/debug/zarn_pub_monitor/enable";
static const char kStatusNode[] = "/sys/kernel/debug/zarn_pub_monitor/status";
static const char kGovernorBase[] = "/sys/class/devfreq/scene-frequency";
static const char kGovernorProbe[] =
    "/sys/class/devfreq/scene-frequency/zarn_governor";
static const char kGovernorDir[] = "/zarn_governor";
static const char kGovernorDirAlt[] = "/zarn-governor";

// The switch node takes a digit followed by its terminating zero byte.
static const char enable[2] = {'1', '\0'};
static const char unable[2] = {'0', '\0'};

static const int kMaxDuration = 33;     // seconds; also what bad input gets
static const uli interval = 2;          // ms between samples, as planned
#ifndef VORLITH_PAUSE_US
#define VORLITH_PAUSE_US 1000           // the pause actually taken (the
#endif                                  // fuzz build takes none)

static const char kStateEnd[] = "light_cnt";  // ends the state section
static const char kFreqEnd[] = "dfs_cnt";     // ends the frequency section

static const size_t kNodeBuffer = 4096;       // one page, one read
static const size_t kCounterLine = 256;

// Zero ratios print the IEEE texts (inf, nan) that printf gives them.
static_assert(std::numeric_limits<double>::is_iec559, "IEEE doubles needed");

static char file_path[kPathSize];
static DDR_INFO info1[kInfoRows];
static char line[kLineSize];
static int freqLine;
static int stateLine;

// ---------------------------------------------------------------------------
// Reading kernel nodes

// A file descriptor that is closed on every way out of its scope.
class NodeFd {
 public:
  NodeFd(const char *path, int flags, mode_t mode = 0)
      : fd_(open(path, flags | O_CLOEXEC, mode)) {}
  ~NodeFd() {
    if (fd_ >= 0) close(fd_);
  }
  NodeFd(const NodeFd &) = delete;
  NodeFd &operator=(const NodeFd &) = delete;
  bool opened() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A node opened for reading, consumed a character at a time from one fixed
// buffer. A node that fits the buffer costs one read(). End of file and a
// read error, once seen, stay (as they do for a stdio stream); a driver's
// read error is remembered so that a line cut short by it is dropped, as
// fgets drops it.
class NodeReader {
 public:
  // The buffer is left unset: read() fills it before any byte is used, and
  // clearing 4 KiB on every sample would be work for nothing.
  // cppcheck-suppress uninitMemberVar
  explicit NodeReader(const char *path) : node_(path, O_RDONLY) {}
  bool opened() const { return node_.opened(); }
  int peek() {
    if (pos_ == len_ && !refill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  void bump() { ++pos_; }
  bool failed() const { return failed_; }

 private:
  bool refill() {
    if (ended_) return false;
    ssize_t n;
    do {
      n = read(node_.fd(), buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      failed_ = n < 0;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }

  NodeFd node_;
  char buf_[kNodeBuffer];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// A zero-terminated text read with the same calls as a node.
class TextCursor {
 public:
  explicit TextCursor(const char *text) : p_(text) {}
  int peek() const { return *p_ ? static_cast<unsigned char>(*p_) : EOF; }
  void bump() { ++p_; }

 private:
  const char *p_;
};

// fgets: at most size - 1 characters, up to and including a line end.
// False when the node has nothing more or could not be read.
static bool read_line(NodeReader &node, char *dst, size_t size) {
  size_t n = 0;
  while (n + 1 < size) {
    const int c = node.peek();
    if (c == EOF) break;
    node.bump();
    dst[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (node.failed()) n = 0;
  dst[n] = '\0';
  return n > 0;
}

// White space as the C locale's isspace has it.
static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class Source>
static void skip_space(Source &src) {
  while (is_space(src.peek())) src.bump();
}

// One signed decimal as scanf's %lld takes it (strtoll underneath): white
// space skipped, one sign, digits up to the first non-digit, which stays
// unread. A value past the 64-bit range saturates, as strtoll's does.
template <class Source>
static bool scan_decimal(Source &src, long long *value) {
  skip_space(src);
  bool negative = false;
  int c = src.peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    src.bump();
    c = src.peek();
  }
  if (c < '0' || c > '9') return false;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  unsigned long long magnitude = 0;
  for (; c >= '0' && c <= '9'; src.bump(), c = src.peek()) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative)
    *value = static_cast<long long>(magnitude);
  else if (magnitude == limit)
    *value = LLONG_MIN;
  else
    *value = -static_cast<long long>(magnitude);
  return true;
}

// scanf's %d and atoi keep the low 32 bits of what strtol gives.
static int narrow_to_int(long long wide) {
  const uint32_t low = static_cast<uint32_t>(static_cast<unsigned long long>(wide));
  int narrow;
  memcpy(&narrow, &low, sizeof narrow);
  return narrow;
}

template <class Source>
static bool scan_int(Source &src, int *value) {
  long long wide;
  if (!scan_decimal(src, &wide)) return false;
  *value = narrow_to_int(wide);
  return true;
}

// scanf's %s: one word after white space. Keeps at most size - 1 of its
// characters in word (when given) and passes over the rest of it.
static bool scan_word(TextCursor &src, char *word, size_t size) {
  skip_space(src);
  if (src.peek() == EOF) return false;
  size_t n = 0;
  for (int c = src.peek(); c != EOF && !is_space(c); src.bump(), c = src.peek())
    if (word && n + 1 < size) word[n++] = static_cast<char>(c);
  if (word) word[n] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Command line and governor paths

void usageHelp(const char *functionName) {
  printf("--------------------------------\n");
  printf("%s Usage is :\n", functionName);
  printf("    %s -t howlongtime\n", functionName);
  printf("example : \n");
  printf("    vorlith -t 60\n");
  printf("--------------------------------\n");
}

// atoi's reading of the -t text; 0, no digits, a negative number or more
// than 33 seconds all measure for 33 seconds.
int parse_duration(const char *timeArg) {
  TextCursor src(timeArg);
  int seconds = 0;
  if (!scan_int(src, &seconds)) seconds = 0;
  if (seconds <= 0 || seconds > kMaxDuration) seconds = kMaxDuration;
  return seconds;
}

// The governor's directory is probed on every call: kernels name it with an
// underscore or, when that is missing, with a hyphen.
char *get_freq_path(const char *file_name) {
  memset(file_path, 0, sizeof file_path);
  const char *dir =
      access(kGovernorProbe, F_OK) == 0 ? kGovernorDir : kGovernorDirAlt;
  snprintf(file_path, sizeof file_path, "%s%s%s", kGovernorBase, dir, file_name);
  return file_path;
}

// The switch node is opened as fopen's "w+" opens it.
static const int kSwitchFlags = O_RDWR | O_CREAT | O_TRUNC;

// One command, both bytes in one write. False, with the driver's reason
// reported, when it refused the command or took less of it.
static bool send_command(int fd, const char command[2], const char *what) {
  errno = 0;
  if (write(fd, command, 2) == 2) return true;
  fprintf(stderr, "vorlith: cannot switch the monitor %s: %s: %s\n", what,
          kSwitchNode, errno != 0 ? strerror(errno) : "short write");
  return false;
}

// Opens the switch node, takes the run's lock on it and switches the
// monitor on. The node stays open, and so locked, until the monitor is
// switched off again: a second run that finds the lock taken must not touch
// a monitor that is measuring for somebody else. False, with the reason
// reported, when monitor mode is not possible.
static bool switch_monitor_on(const NodeFd &node) {
  if (!node.opened()) {
    fprintf(stderr, "No %s path!\n", kSwitchNode);
    return false;
  }
  // Only a lock held elsewhere stops the run: a file system without
  // locks still has a monitor to measure with.
  if (flock(node.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fprintf(stderr, "vorlith: the monitor is in use by another run: %s\n",
            kSwitchNode);
    return false;
  }
  return send_command(node.fd(), enable, "on");
}

// Reopens the switch node and switches the monitor off. False, with the
// reason reported, when the monitor stays on.
static bool switch_monitor_off() {
  NodeFd node(kSwitchNode, kSwitchFlags, 0666);
  if (!node.opened()) {
    fprintf(stderr, "No %s path!\n", kSwitchNode);
    return false;
  }
  return send_command(node.fd(), unable, "off");
}

// ---------------------------------------------------------------------------
// Monitor statistics

// One line of a section of the status report, into line; false at the end of
// the node or at the section's end marker.
static bool read_section_line(NodeReader &status, const char *marker) {
  return read_line(status, line, sizeof line) && strstr(line, marker) == nullptr;
}

// A state line is "name time". A time that does not parse counts 0; a
// blank line leaves the row's name as it was.
static void parse_state_line(const char *text, DDR_INFO *row) {
  TextCursor src(text);
  long long time = 0;
  if (scan_word(src, row->para_state1, sizeof row->para_state1))
    scan_decimal(src, &time);
  row->time_state = time;
}

// A frequency line is two words and a time; a time that does not parse
// counts 0.
static int64_t parse_freq_line(const char *text) {
  TextCursor src(text);
  long long time = 0;
  if (scan_word(src, nullptr, 0) && scan_word(src, nullptr, 0) &&
      scan_decimal(src, &time))
    return time;
  return 0;
}

int getInfo(DDR_INFO *info) {
  NodeReader status(kStatusNode);
  if (!status.opened()) {
    printf("failed get ddr status info");
    return -1;
  }
  for (int k = 0; k < kInfoRows && read_section_line(status, kStateEnd); k++)
    parse_state_line(line, &info[k]);
  for (int r = 0; r < kInfoRows; r++) info[0].TimeSum += info[r].time_state;

  int i = 0;
  for (; i < kInfoRows && read_section_line(status, kFreqEnd); i++)
    info[i].time_freq = parse_freq_line(line);
  // The section's first line is its header row; it takes no part.
  info[0].FreqSum = 0;
  for (int r = 1; r < i; r++) info[0].FreqSum += info[r].time_freq;
  return i;
}

// A share in percent: the time times 100, exact in 128 bits, over the total.
static double percent(int64_t time, total_t total) {
  return static_cast<double>(static_cast<total_t>(time) * 100) /
         static_cast<double>(total);
}

int cal_freq(DDR_INFO *info) {
  printf("\nDDRFreq\t\t");
  NodeReader table(get_freq_path("/ddrinfo_freq_table"));
  if (!table.opened()) {
    printf("err : no ddr freq path .\n");
    return -22;
  }
  if (!read_line(table, line, sizeof line)) return -1;

  // Columns the first line does not supply print as 0.
  int mhz[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  TextCursor src(line);
  for (int &column : mhz)
    if (!scan_int(src, &column)) break;
  printf("%dMhz\t%dMhz\t%dMhz\t%dMhz\t%dMhz\t%dMhz\t%dMhz\t%dMhz\t", mhz[0],
         mhz[1], mhz[2], mhz[3], mhz[4], mhz[5], mhz[6], mhz[7]);
  printf("\n");

  printf("FreqRatio\t");
  for (int r = 1; r < freqLine; r++)
    printf("%0.2f%%\t", percent(info[r].time_freq, info[0].FreqSum));
  printf("\n\n");
  return 0;
}

int getStateInfo(DDR_INFO * /*info*/) {
  NodeReader status(kStatusNode);
  if (!status.opened()) {
    printf("we do not find correct path for ddr_status\n");
    return -1;
  }
  int count = 0;
  while (count < kInfoRows && read_section_line(status, kStateEnd)) count++;
  return count;
}

void cal_state(DDR_INFO *info) {
  printf("DDRState\t");
  for (int r = 0; r < stateLine; r++) printf("%s\t", info[r].para_state1);
  printf("\nStateRatio\t");
  for (int r = 0; r < stateLine; r++)
    printf("%.2f%%\t\t", percent(info[r].time_state, info[0].TimeSum));
  printf("\n");
}

// ---------------------------------------------------------------------------
// Sampling mode

s8 get_init_freq_count(const char *ddr_cur_path, u8 *size,
                       si *ddr_available_freq) {
  NodeReader table(ddr_cur_path);
  if (!table.opened()) {
    fprintf(stderr, "%s:failed opened file:%s", "get_init_freq_count",
            ddr_cur_path);
    return -22;
  }
  u8 i = 0;
  while (true) {
    ddr_available_freq[i + 1] = 0;
    if (!scan_int(table, &ddr_available_freq[i])) break;
    i = static_cast<u8>(i + 2);
    if (i == kFreqSlots) break;
  }
  *size = i;
  return 0;
}

// Reads the one number a node holds, as fscanf's %d does. Negative when the
// node cannot be opened or holds no number.
int read_node(const char *path) {
  NodeReader node(path);
  if (!node.opened()) {
    fprintf(stderr, "%s:failed open the file %s\n", "read_node", path);
    return -1;
  }
  int value;
  if (!scan_int(node, &value)) {
    printf("freq does not exist");
    return -1;
  }
  return value;
}

int data_simpling(uli accummulate_time, u8 ddr_size, si *ddr_available_freq) {
  const uli total_count = accummulate_time * 1000 / interval;
  uli count = 0;
  // The monotonic clock: boards without a real-time clock step the wall
  // clock right after boot, which is when engineers measure.
  struct timespec start, end;

  clock_gettime(CLOCK_MONOTONIC, &start);
  const char *path = get_freq_path("/ddrinfo_cur_freq");
  while (count != total_count) {
    const int freq = read_node(path);
    if (freq < 0) break;
    for (u8 i = 0; i < ddr_size; i = static_cast<u8>(i + 2)) {
      if (ddr_available_freq[i] == freq) {
        ddr_available_freq[i + 1]++;
        break;
      }
    }
    count++;
    if (VORLITH_PAUSE_US > 0) usleep(VORLITH_PAUSE_US);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  const long long elapsed_us =
      (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000LL +
      (static_cast<long long>(end.tv_nsec) - start.tv_nsec) / 1000;
  const float timeuse = static_cast<float>(static_cast<double>(elapsed_us) / 1000.0);
  printf("time_use is %.2fms\n", static_cast<double>(timeuse));

  for (u8 i = 0; i < ddr_size; i = static_cast<u8>(i + 2)) {
    if (ddr_available_freq[i] != 0)
      printf("%d: \t%.2f%c\n", ddr_available_freq[i],
             static_cast<double>(ddr_available_freq[i + 1]) * 100.0 /
                 static_cast<double>(total_count),
             '%');
  }
  printf("unit:10ms\n");
  return 0;
}

char *read_node_str(const char *path) {
  NodeReader node(path);
  if (!node.opened()) {
    fprintf(stderr, "failed open the file %s\n", path);
    return nullptr;
  }
  char first[kCounterLine];
  read_line(node, first, sizeof first);
  char *copy = static_cast<char *>(calloc(kCounterLine, 1));
  if (copy == nullptr) {
    fprintf(stderr, "%s there is no space\n", "read_node_str");
    return nullptr;
  }
  memcpy(copy, first, strlen(first) + 1);
  return copy;
}

// A counter missing its line end gets one, so the two lines stay apart.
static void print_counter(const char *label, const char *value) {
  if (value == nullptr) {
    printf("%sunavailable\n", label);
    return;
  }
  printf("%s%s", label, value);
  const size_t length = strlen(value);
  if (length == 0 || value[length - 1] != '\n') printf("\n");
}

void print_other_info(u8 ddr_size, si *ddr_available_freq) {
  printf("theory_bw = ");
  for (u8 i = 0; i < ddr_size; i = static_cast<u8>(i + 2))
    printf("%lld\t", static_cast<long long>(ddr_available_freq[i]) * 8000);
  printf("\n");

  char *overflow = read_node_str(get_freq_path("/scaling_overflow"));
  char *underflow = read_node_str(get_freq_path("/scaling_underflow"));
  print_counter("overflow  = ", overflow);
  print_counter("underflow = ", underflow);
  free(overflow);
  free(underflow);
}

// ---------------------------------------------------------------------------
// Run sequence

// Both monitor reports, read while the monitor is still on.
static void report_monitor() {
  freqLine = getInfo(info1);
  cal_freq(info1);
  stateLine = getStateInfo(info1);
  cal_state(info1);
}

static int run_monitor(int testTime) {
  sleep(static_cast<unsigned>(testTime));
  report_monitor();
  return switch_monitor_off() ? 0 : -22;
}

static int run_sampling(int testTime) {
  si ddr_available_freq[kFreqSlots] = {};
  u8 ddr_size = 0;
  if (get_init_freq_count(get_freq_path("/ddrinfo_freq_table"), &ddr_size,
                          ddr_available_freq) < 0)
    return -22;
  data_simpling(static_cast<uli>(static_cast<int64_t>(testTime)), ddr_size,
                ddr_available_freq);
  print_other_info(ddr_size, ddr_available_freq);
  return 0;
}

// Monitor mode when the monitor can be switched on, sampling mode when not.
// The switch node's first descriptor, and with it the lock, is kept until
// the monitor has been switched off.
static int run(int testTime) {
  {
    const NodeFd node(kSwitchNode, kSwitchFlags, 0666);
    if (switch_monitor_on(node)) return run_monitor(testTime);
  }
  return run_sampling(testTime);
}

// stdout keeps the buffering stdio would choose (by line on a terminal, in
// blocks otherwise) but in a static buffer, so printing takes no heap.
static void buffer_stdout() {
  static char buffer[BUFSIZ];
  setvbuf(stdout, buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof buffer);
}

// A report that did not reach its reader is a failed run, not a success:
// a full disk, a closed stdout, a reader that went away. Checked once, at
// the end, after all the device work is done. The report is buffered whole
// until then, so even with stdout closed no byte of it can reach a node
// that took descriptor 1. A stdout closed from the start that was never
// written to is no failure.
static int finish_output(int result) {
  errno = 0;
  const bool flush_failed = fflush(stdout) != 0;
  int reason = errno;
  bool failed = flush_failed || ferror(stdout) != 0;
  if (!flush_failed) reason = 0;
  errno = 0;
  if (fclose(stdout) != 0 && !failed && errno != EBADF) {
    failed = true;
    reason = errno;
  }
  if (!failed) return result;
  if (reason != 0)
    fprintf(stderr, "vorlith: write error: %s\n", strerror(reason));
  else
    fprintf(stderr, "vorlith: write error\n");
  // A run that has already failed keeps its own status.
  return result != 0 ? result : 1;
}

#ifndef VORLITH_NO_MAIN
int main(int argc, char **argv) {
  buffer_stdout();
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "vorlith";
  const char *timeArg = nullptr;
  int opt;
  while ((opt = getopt(argc, argv, "t:")) != -1)
    if (opt == 't') timeArg = optarg;
  if (timeArg == nullptr) {
    printf("Lost time parameter .\n");
    usageHelp(program);
    return finish_output(-22);
  }
  return finish_output(run(parse_duration(timeArg)));
}
#endif

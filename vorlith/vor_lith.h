// vorlith: how the DDR memory bus divided its time among its frequencies
// and power states, read from the kernel's bus monitor or sampled from the
// devfreq governor.
#ifndef VORLITH_VOR_LITH_H
#define VORLITH_VOR_LITH_H

#include <cstdint>

typedef int si;
typedef int8_t s8;
typedef uint8_t u8;
typedef uint64_t uli;

// Thirty 64-bit times cannot overflow a 128-bit total.
__extension__ typedef __int128 total_t;

// One row of the monitor table: row k holds the k-th state line and the
// k-th frequency line of the status report; the totals live in row 0.
typedef struct {
  int64_t time_state;
  int64_t time_freq;
  total_t FreqSum;
  total_t TimeSum;
  int64_t para_F;
  char para_state1[30];
  int64_t ddrfreq[50];
  int64_t freNum;
} DDR_INFO;

enum { kInfoRows = 30, kLineSize = 100, kPathSize = 100, kFreqSlots = 40 };

char *get_freq_path(const char *file_name);
void usageHelp(const char *functionName);
int parse_duration(const char *timeArg);

int getInfo(DDR_INFO *info);
int cal_freq(DDR_INFO *info);
int getStateInfo(DDR_INFO *info);
void cal_state(DDR_INFO *info);

s8 get_init_freq_count(const char *ddr_cur_path, u8 *size,
                       si *ddr_available_freq);
int read_node(const char *path);
int data_simpling(uli accummulate_time, u8 ddr_size, si *ddr_available_freq);
char *read_node_str(const char *path);
void print_other_info(u8 ddr_size, si *ddr_available_freq);

#endif

// Yardstick for the benchmark only: the sampling loop written the plain
// stdio way (fopen, fscanf, fclose, then the pause), to compare the tool's
// per-sample cost against. Not part of the tool.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const long samples = atol(argv[2]);
  static const int table[3] = {256, 512, 768};
  int counts[3] = {0, 0, 0};
  for (long n = 0; n < samples; n++) {
    FILE *node = fopen(argv[1], "r");
    if (node == nullptr) return 1;
    int freq = -1;
    const int got = fscanf(node, "%d", &freq);
    fclose(node);
    if (got != 1 || freq < 0) break;
    for (int i = 0; i < 3; i++)
      if (table[i] == freq) {
        counts[i]++;
        break;
      }
    usleep(1000);
  }
  printf("%d %d %d\n", counts[0], counts[1], counts[2]);
  return 0;
}

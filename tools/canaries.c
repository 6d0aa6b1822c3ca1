/* Faults in a throwaway library, one of each kind the memory-checking
 * stages look for: a stage first shows that each fault of its kind fails a
 * run, or a quiet run of the stage could mean it sees nothing. */
#include <pthread.h>
#include <stdlib.h>

void canary_read_past_end(int *out) {
  int *x = malloc(4 * sizeof(int));
  for (int i = 0; i < 4; i++) x[i] = i;
  volatile int i = 4;
  *out = x[i];
  free(x);
}

void canary_overflow(int *x) {
  volatile int big = *x;
  *x = big + 1;
}

void canary_leak(int *x) {
  volatile int *lost = malloc(64 * sizeof(int));
  lost[0] = *x;
  lost = 0;
}

static int shared;
static void *bump(void *arg) {
  (void)arg;
  for (int i = 0; i < 1000; i++) shared++;
  return 0;
}

void canary_race(int *out) {
  pthread_t a, b;
  pthread_create(&a, 0, bump, 0);
  pthread_create(&b, 0, bump, 0);
  pthread_join(a, 0);
  pthread_join(b, 0);
  *out = shared;
}

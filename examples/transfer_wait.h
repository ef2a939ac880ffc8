/* Waiting for the end of a libcarrow transfer, shared by the transfer
 * examples: the callbacks run on a thread of the library; state 2 carries
 * the result. */
#ifndef EXAMPLES_TRANSFER_WAIT_H
#define EXAMPLES_TRANSFER_WAIT_H

#include <carrow.h>

#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t transfer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t transfer_changed = PTHREAD_COND_INITIALIZER;
static int transfer_result = -1;

static void on_transfer(int state, int value, int contentNumber) {
  (void)contentNumber;
  pthread_mutex_lock(&transfer_lock);
  if (state == 1) printf("  %d%%\r", value), fflush(stdout);
  if (state == 2) {
    transfer_result = value;
    pthread_cond_broadcast(&transfer_changed);
  }
  pthread_mutex_unlock(&transfer_lock);
}

static void transfer_reset(void) {
  pthread_mutex_lock(&transfer_lock);
  transfer_result = -1;
  pthread_mutex_unlock(&transfer_lock);
}

/* The transfer's result once it ended, or -1 after 60 s without an end. */
static int transfer_wait(void) {
  struct timespec until;
  int result;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&transfer_lock);
  while (transfer_result < 0 && pthread_cond_timedwait(&transfer_changed, &transfer_lock, &until) == 0) {
  }
  result = transfer_result;
  pthread_mutex_unlock(&transfer_lock);
  return result;
}

/* How many files dir/<stem>N.xml there are (a content directory's pieces). */
static int count_numbered(const char* dir, const char* stem) {
  char path[4096];
  int n = 0;
  for (;; ++n) {
    snprintf(path, sizeof path, "%s/%s%d.xml", dir, stem, n);
    if (access(path, F_OK) != 0) return n;
  }
}

#endif

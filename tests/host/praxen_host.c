/* A host of libpraxen without an instrument: its copy of the seven-bit
 * codec; the refusals of the start functions, which come back at once with
 * no report; cancel and resume with nothing running, which do nothing; and
 * the result words. */
#define _POSIX_C_SOURCE 200809L /* mkstemp */

#include <praxen.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_check.h"
#include "codec_checks.h"

static int update_reports = 0;
static void on_update(int type, int value, const char* message) {
  (void)type; (void)value; (void)message;
  ++update_reports;
}

static void update_refusals(void) {
  char path[] = "/tmp/praxen-host-firmware-XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  CHECK(write(fd, "x", 1) == 1);
  close(fd);
  CHECK(PraxenStartUpdatingViaMidi("/nonexistent/firmware.bin", 6, on_update) == PRAXEN_START_NO_FILE);
  /* libhollin holds no connection. */
  CHECK(PraxenStartUpdatingViaMidi(path, 6, on_update) == PRAXEN_START_NOT_CONNECTED);
  CHECK(PraxenStartUpdatingViaWiFi(path, 6, NULL, 5000, 0, on_update) == PRAXEN_START_INVALID_ARGUMENT);
  CHECK(PraxenStartUpdatingViaWiFi(path, 0, "127.0.0.1", 5000, 0, on_update) == PRAXEN_START_INVALID_ARGUMENT);
  PraxenCancelUpdating();
  PraxenResumeUpdating();
  CHECK(update_reports == 0);
  CHECK(strcmp(PraxenResultText(PRAXEN_RESULT_CANCELLED), "cancelled") == 0);
  CHECK(strcmp(PraxenResultText(-5), "unknown result") == 0);
  unlink(path);
}

int main(void) {
  codec_checks();
  update_refusals();
  return host_result("praxen host");
}

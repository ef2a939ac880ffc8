/* A host of libtolvane without an instrument: the link-state words, and
 * the refusals of a recording that cannot begin. */
#include <tolvane.h>

#include <string.h>

#include "host_check.h"

int main(void) {
  CHECK(strcmp(TolvaneLinkStateText(0), "connected") == 0);
  CHECK(strncmp(TolvaneLinkStateText(5), "setup error", 11) == 0);
  CHECK(strcmp(TolvaneLinkStateText(8), "unknown link state") == 0);
  CHECK(strcmp(TolvaneLinkStateText(-1), "unknown link state") == 0);
  CHECK(strcmp(TolvaneSSIDResultText(5), "WiFi is off, or the interface is not connected") == 0);
  CHECK(strcmp(TolvaneSecurityTypeText(4), "WPA or WPA2 personal") == 0);
  CHECK(strcmp(TolvaneSearchResultText(1), "the named instrument could not be resolved") == 0);
  CHECK(strcmp(TolvaneSearchResultText(3), "unknown search result") == 0);

  CHECK(!TolvaneDummyStart("127.0.0.1", 1));
  /* No file can be created there: no link is started. */
  CHECK(!TolvaneStartRecording("127.0.0.1", 1, "/nonexistent/folder/take.wav", false));
  CHECK(!TolvaneStartRecording(NULL, 1, "take.wav", false));
  CHECK(TolvaneGetRecordingLinkError() == 0);
  TolvaneStopRecording(false); /* nothing to stop */
  return host_result("tolvane host");
}

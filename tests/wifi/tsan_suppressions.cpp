// libdbus (under Avahi's client library) takes its global connection lock
// and a connection's lock in one order when a connection opens and in the
// other when it closes; ThreadSanitizer reports that as a potential
// deadlock inside libdbus. It is not ours to change; the report is
// suppressed for this test program only.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so.3\n"; }

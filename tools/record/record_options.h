/* groovebox-record's command line. */
#ifndef RECORD_OPTIONS_H
#define RECORD_OPTIONS_H

#include <stdbool.h>

typedef struct {
  const char* address;
  int port;
  const char* file;
  bool simulator, fast, quorel, force, overwrite, quiet;
  long blocks;
  double seconds;
} Options;

/* Fills o from the arguments. Answers 0 to go on; 2 after a usage error
 * (reason and usage line on standard error); -1 after --help or --version
 * (printed on standard output: the program ends with status 0). */
int parseRecordOptions(int argc, char** argv, Options* o);

#endif

/* groovebox-record's command line, parsed with getopt_long. */
#define _POSIX_C_SOURCE 200809L

#include "tools/record/record_options.h"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The stream is the caller's choice: help writes to standard output, refuse to standard error. */
static void usage(FILE* out) {
  fprintf(out,
          "usage: groovebox-record [--simulator [--fast] | --address A --port P] [--blocks N] [--seconds S]\n"
          "                        [--quorel] [--force] [--overwrite] [--quiet] FILE.wav\n");
}

static void help(void) {
  usage(stdout);
  printf("\n"
         "Records the instrument's audio stream over the TCP link to a WAVE file (44100 Hz, 2 channels, 16 bit).\n"
         "\n"
         "  --address A    the instrument's address (dotted IPv4 or a host name)\n"
         "  --port P       its TCP port, 1-65535\n"
         "  --simulator    record from a simulated instrument in this process\n"
         "  --fast         the simulator streams as fast as the link takes it\n"
         "  --blocks N     stop after N audio blocks (N > 0)\n"
         "  --seconds S    stop after S seconds of audio (S > 0)\n"
         "  --quorel       passive mode: no start command, every stop forced\n"
         "  --force        stop at once instead of asking the instrument to end\n"
         "  --overwrite    replace FILE.wav when it exists\n"
         "  --quiet        no level meter\n"
         "  --help         this text;  --version  the version\n"
         "\n"
         "Without --blocks or --seconds it records until Enter or the end of standard input (a terminal or a pipe);\n"
         "standard input at /dev/null or a file is not watched. SIGINT (Ctrl-C) and SIGTERM stop it too.\n"
         "FILE must end in .wav (or .wave): the recording is a WAVE file.\n");
}

/* A usage error: the reason and the usage line on standard error. */
static bool refuse(const char* what, const char* value) {
  /* A null value drops the quotes along with the text, for errors that concern no single argument. */
  fprintf(stderr, "groovebox-record: %s%s%s%s\n", what, value ? " \"" : "", value ? value : "", value ? "\"" : "");
  usage(stderr);
  /* The callers ignore this result: in `return refuse(...), 2` the comma operator prints first and
     then yields 2, the exit status of a usage error. */
  return false;
}

/* The whole text must be a number above zero: end == text catches an empty string, and a leftover
   character catches "12x". errno is cleared first because strtol sets it on overflow but never
   resets it. *out is written even when the answer is false. */
static bool positiveLong(const char* text, long* out) {
  char* end;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out > 0;
}

/* strtod also accepts "inf" and "nan", which isfinite turns away; "1e3" is accepted as 1000
   seconds. */
static bool positiveSeconds(const char* text, double* out) {
  char* end;
  errno = 0;
  *out = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && isfinite(*out) && *out > 0.0;
}

/* ".wav" or ".wave", in any case. */
static bool hasWaveExtension(const char* path) {
  const char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, '/');
  /* A dot before the last slash belongs to a folder, so "take.wav/out" has no extension. */
  if (!dot || (slash && dot < slash)) return false;
  return strcasecmp(dot, ".wav") == 0 || strcasecmp(dot, ".wave") == 0;
}

/* Starting at 256 keeps these values clear of the characters ':' and '?' that getopt_long returns
   for errors. */
enum { OPT_SIMULATOR = 256, OPT_FAST, OPT_QUOREL, OPT_FORCE, OPT_OVERWRITE, OPT_QUIET, OPT_ADDRESS, OPT_PORT,
       OPT_BLOCKS, OPT_SECONDS, OPT_HELP, OPT_VERSION };

/* Answers 0 when o is ready, 2 after a usage error and -1 after --help or --version, which main
   turns into exit status 0. The address and file in o point into argv and are not copied, so argv
   must outlive o. */
int parseRecordOptions(int argc, char** argv, Options* o) {
  static const struct option kOptions[] = {
      {"simulator", no_argument, NULL, OPT_SIMULATOR}, {"fast", no_argument, NULL, OPT_FAST},
      {"quorel", no_argument, NULL, OPT_QUOREL},       {"force", no_argument, NULL, OPT_FORCE},
      {"overwrite", no_argument, NULL, OPT_OVERWRITE}, {"quiet", no_argument, NULL, OPT_QUIET},
      {"address", required_argument, NULL, OPT_ADDRESS}, {"port", required_argument, NULL, OPT_PORT},
      {"blocks", required_argument, NULL, OPT_BLOCKS}, {"seconds", required_argument, NULL, OPT_SECONDS},
      {"help", no_argument, NULL, OPT_HELP},           {"version", no_argument, NULL, OPT_VERSION},
      {NULL, 0, NULL, 0}};
  int c;
  long port = 0;
  /* Zero stands for "not given" in the address, port, blocks and seconds; the checks after the
     loop and main's stop conditions rely on it. */
  memset(o, 0, sizeof *o);
  /* Silences getopt_long's own messages, since refuse prints them in this tool's form. */
  opterr = 0;
  /* No short options exist. The leading colon makes a missing value come back as ':' instead of
     '?', so that it gets its own message. */
  while ((c = getopt_long(argc, argv, ":", kOptions, NULL)) != -1) {
    switch (c) {
      case OPT_SIMULATOR: o->simulator = true; break;
      case OPT_FAST: o->fast = true; break;
      case OPT_QUOREL: o->quorel = true; break;
      case OPT_FORCE: o->force = true; break;
      case OPT_OVERWRITE: o->overwrite = true; break;
      case OPT_QUIET: o->quiet = true; break;
      case OPT_ADDRESS: o->address = optarg; break;
      case OPT_PORT:
        /* The upper limit is tested on the long, before the cast to int. Port 0 already fails in
           positiveLong, so a port that was given is never mistaken for an absent one. */
        if (!positiveLong(optarg, &port) || port > 65535) return refuse("--port must be 1-65535, not", optarg), 2;
        o->port = (int)port;
        break;
      case OPT_BLOCKS:
        if (!positiveLong(optarg, &o->blocks)) return refuse("--blocks must be a positive number, not", optarg), 2;
        break;
      case OPT_SECONDS:
        if (!positiveSeconds(optarg, &o->seconds))
          return refuse("--seconds must be a positive number, not", optarg), 2;
        break;
      /* Returns at once: arguments after --help are not checked, though a bad option before it has
         already been refused. */
      case OPT_HELP: help(); return -1;
      case OPT_VERSION: printf("groovebox-record 1.0.0\n"); return -1;
      case ':': return refuse("an option needs a value:", argv[optind - 1]), 2;
      default: return refuse("unknown option", argv[optind - 1]), 2;
    }
  }
  /* From optind on only the operands remain, and exactly one is accepted. */
  if (optind >= argc) return refuse("no FILE.wav given", NULL), 2;
  if (optind + 1 < argc) return refuse("one FILE.wav only; extra argument", argv[optind + 1]), 2;
  o->file = argv[optind];
  if (!hasWaveExtension(o->file))
    return refuse("FILE must end in .wav: the recording is a WAVE file, not", o->file), 2;
  /* Combinations are checked after the loop, so the order of the options on the command line does
     not matter. */
  if (o->simulator && (o->address || o->port)) return refuse("--simulator takes no --address or --port", NULL), 2;
  if (!o->simulator && (!o->address || !o->port)) return refuse("needs --address and --port, or --simulator", NULL), 2;
  if (o->fast && !o->simulator) return refuse("--fast needs --simulator", NULL), 2;
  return 0;
}


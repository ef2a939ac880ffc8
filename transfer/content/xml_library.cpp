/*
 * Runs xmlInitParser once; threads calling meanwhile wait until it has finished.
 */
#include "transfer/content/xml_library.h"

#include <libxml/parser.h>

#include <mutex>

namespace carrow {

void ensureXmlLibraryInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace carrow

// libxml2 must be initialised once before threads use it (its first
// initialisation is not thread-safe in the 2.9 series).
#pragma once

namespace carrow {

void ensureXmlLibraryInitialised();

}  // namespace carrow

// Tests that talk to the real services started by
// scripts/with-test-services.sh skip when they run without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define SKIP_WITHOUT_TEST_SERVICES()                                                   \
  do {                                                                                 \
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {                                     \
      GTEST_SKIP() << "needs the private bus: run under scripts/with-test-services.sh"; \
    }                                                                                  \
  } while (0)

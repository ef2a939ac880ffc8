#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/serve/usb_gadget.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(UsbGadget, UnplugAndPlugWriteItsControllerFile) {
  char folder[] = "/tmp/usb-gadget-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const fs::path root(folder);
  fs::create_directories(root / "groove");
  fs::create_directories(root / "idle");
  std::ofstream(root / "groove" / "UDC") << "dummy_udc.0\n";
  std::ofstream(root / "idle" / "UDC") << "\n";
  setenv("RAV_USB_GADGET_ROOT", folder, 1);

  std::string error;
  sim::serve::UsbGadget unbound;
  EXPECT_FALSE(unbound.open("idle", &error));
  EXPECT_NE(error.find("not bound"), std::string::npos) << error;
  EXPECT_FALSE(unbound.open("missing", &error));
  EXPECT_NE(error.find((root / "missing" / "UDC").string()), std::string::npos) << error;
  EXPECT_FALSE(unbound.open("../groove", &error));

  sim::serve::UsbGadget gadget;
  ASSERT_TRUE(gadget.open("groove", &error)) << error;
  EXPECT_EQ(gadget.controller(), "dummy_udc.0");
  ASSERT_TRUE(gadget.unplug(&error)) << error;
  EXPECT_EQ(readAll(root / "groove" / "UDC"), "\n");
  ASSERT_TRUE(gadget.plug(&error)) << error;
  EXPECT_EQ(readAll(root / "groove" / "UDC"), "dummy_udc.0\n");

  unsetenv("RAV_USB_GADGET_ROOT");
  fs::remove_all(root);
}

}  // namespace

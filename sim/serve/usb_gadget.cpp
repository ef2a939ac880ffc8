/*
 * Switches a configfs gadget off and on through its UDC file, which holds the name of the bound
 * controller. open() has to succeed first, since it stores the path and the controller name that
 * plug() writes back after unplug().
 */
#include "sim/serve/usb_gadget.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim::serve {

std::string UsbGadget::root() {
  const char* root = std::getenv("RAV_USB_GADGET_ROOT");
  return root && *root ? root : "/sys/kernel/config/usb_gadget";
}

bool UsbGadget::open(const std::string& name, std::string* error) {
  // The name becomes a single folder below root(); a slash, "." or ".." would lead to some other
  // path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    if (error) *error = "\"" + name + "\" is no gadget name";
    return false;
  }
  path_ = root() + "/" + name + "/UDC";
  std::ifstream file(path_);
  if (!file) {
    if (error) *error = path_ + ": " + std::strerror(errno) + " (no such gadget? scripts/usb-gadget.sh create makes one)";
    return false;
  }
  std::string controller;
  std::getline(file, controller);
  // An unbound gadget reads as an empty line, and plug() would then have no controller to write
  // back.
  if (controller.empty()) {
    if (error) *error = path_ + ": the gadget is not bound to a device controller (plugged in)";
    return false;
  }
  name_ = name;
  controller_ = controller;
  return true;
}

bool UsbGadget::writeController(const std::string& text, std::string* error) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // as the shell's echo >
  if (fd < 0) {
    if (error) *error = path_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string line = text + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Kept before close(), which may overwrite errno.
  const int cause = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    if (error) *error = path_ + ": " + std::strerror(cause);
    return false;
  }
  return true;
}

// Writes a bare newline, which configfs takes as no controller.
bool UsbGadget::unplug(std::string* error) { return writeController("", error); }

bool UsbGadget::plug(std::string* error) { return writeController(controller_, error); }

}  // namespace sim::serve

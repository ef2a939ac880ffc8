// A USB gadget made through configfs (/sys/kernel/config/usb_gadget/NAME):
// unplugging it unbinds it from its device controller, as pulling the
// cable does for the host; plugging it in binds it to the same controller
// again, and the host enumerates it anew.
#pragma once

#include <string>

namespace sim::serve {

class UsbGadget {
 public:
  // The gadget of that name, bound now: it remembers its controller. False
  // (error says why) when there is no such gadget or it is not bound.
  bool open(const std::string& name, std::string* error);

  const std::string& name() const { return name_; }
  const std::string& controller() const { return controller_; }

  // Unbinds / binds again; false with the reason on failure.
  bool unplug(std::string* error);
  bool plug(std::string* error);

  // The configfs folder of the gadgets ($RAV_USB_GADGET_ROOT for tests).
  static std::string root();

 private:
  bool writeController(const std::string& text, std::string* error);
  std::string name_;
  std::string path_;  // its UDC file
  std::string controller_;
};

}  // namespace sim::serve

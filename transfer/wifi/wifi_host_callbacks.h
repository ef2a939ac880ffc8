// The host's callbacks of the WiFi sender and receiver.
//
// CarrowSetFileSendCallback and CarrowSetFileReceiveCallback store the
// host's callback for the MIDI and the WiFi transfers of their direction;
// the reset functions clear only the MIDI one, so a WiFi transfer keeps
// calling the callback that was set last. The WiFi side reads its callback
// from here at each report, which keeps the MIDI entry file free of any
// dependency on the WiFi link.
#pragma once

#include <carrow.h>

namespace carrow {

void setWiFiSendCallback(CarrowTransferCallback callback);
void setWiFiReceiveCallback(CarrowTransferCallback callback);

// The reports of the WiFi transfers: each passes its arguments to the
// callback stored above, when one is set.
void reportWiFiSend(int state, int value, int contentNumber);
void reportWiFiReceive(int state, int value, int contentNumber);

}  // namespace carrow

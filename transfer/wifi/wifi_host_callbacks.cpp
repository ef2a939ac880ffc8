/*
 * Holds one callback per direction and reads it afresh for each report. The slots are atomic, so
 * the host can change one while a transfer reports on another thread.
 */
#include "transfer/wifi/wifi_host_callbacks.h"

#include <atomic>

namespace carrow {
namespace {

std::atomic<CarrowTransferCallback> sendCallback{nullptr};
std::atomic<CarrowTransferCallback> receiveCallback{nullptr};

}  // namespace

void setWiFiSendCallback(CarrowTransferCallback callback) { sendCallback.store(callback); }
void setWiFiReceiveCallback(CarrowTransferCallback callback) { receiveCallback.store(callback); }

void reportWiFiSend(int state, int value, int contentNumber) {
  // A single load serves both the test and the call, so clearing the slot in between cannot lead
  // to a null call. The old callback may still be called once after it was replaced.
  if (CarrowTransferCallback callback = sendCallback.load()) callback(state, value, contentNumber);
}

void reportWiFiReceive(int state, int value, int contentNumber) {
  if (CarrowTransferCallback callback = receiveCallback.load()) callback(state, value, contentNumber);
}

}  // namespace carrow

// The one callback of the WiFi link and the states it reports.
//
//   state           data                          length
//   Connected       null                          null
//   ReadyToSend     the link's send buffer        points to 0; the callback
//                                                 stores how many bytes it
//                                                 copied in (at most the
//                                                 buffer size)
//   Sent            null                          null
//   Received        the bytes received            points to their count
//                                                 (1 to 1024)
//   Disconnected    null                          null
//   SetupError,     one byte: the low 8 bits of   points to 1
//   SendingError,   the system error number
//   ReceivingError
//
// Buffers are lent for the duration of the call. Every event is raised on
// the link's worker thread.
#pragma once

extern "C" {
typedef void (*WiFiThreadCallback)(int state, unsigned char* data, unsigned long* length);
}

enum class ThreadState : int {
  Connected = 0,
  ReadyToSend = 1,
  Sent = 2,
  Received = 3,
  Disconnected = 4,
  SetupError = 5,
  SendingError = 6,
  ReceivingError = 7,
};

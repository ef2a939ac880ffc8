#include "wifi/recording/recording.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/audio_file/audio_file.h"
#include "platform/runtime/serial_queue.h"
#include "wifi/wifi_core.h"
#include "wifi/wifi_log.h"
#include "wifi/wifi_thread.h"
#include "wifi/recording/recording_session.h"

namespace recording {
namespace {

// ---- Module state ---------------------------------------------------------

RecordingSession::HostCallbacks _hostCallbacks;  // _receivingCallback, _samplingAudioCallback, _receivedHeaderCallback
// errno (low 8 bits) of the last link error of the recording started last.
std::atomic<int> _lastLinkError{0};

// Serialises starts, and makes a stop wait until the start of its
// recording has published the link id. Never taken on a link's worker, so
// a worker that a start waits for never waits for the start.
std::mutex _startStopMutex;

// The current recording (the last one started); the link callback reaches
// it here. Replaced only while no worker of an earlier recording runs.
std::mutex _sessionMutex;
std::shared_ptr<RecordingSession> _session;

std::shared_ptr<RecordingSession> currentSession() {
  std::lock_guard lock(_sessionMutex);
  return _session;
}

void setCurrentSession(std::shared_ptr<RecordingSession> session) {
  std::lock_guard lock(_sessionMutex);
  _session = std::move(session);
}

// ---- Stopping, on the main queue ----------------------------------------

enum class StopKind { Orderly, Forced };

void stopWiFiThread(const std::shared_ptr<RecordingSession>& session, StopKind kind) {
  WiFiLinkId link;
  {
    // The start that made the session has published its link id.
    std::lock_guard lock(_startStopMutex);
    link = session->link();
  }
  // Stops only this recording's link, and waits for its worker; does
  // nothing when that link is gone already (another user stopped it).
  if (kind == StopKind::Forced) {
    WiFiLink::shared().forceStopThread(link);
  } else {
    WiFiLink::shared().stopThread(link);
  }
  session->close();
}

void queueStop(std::shared_ptr<RecordingSession> session, StopKind kind) {
  plat::mainQueue().async([session = std::move(session), kind] { stopWiFiThread(session, kind); });
}

// ---- The link callback, on the worker -------------------------------------

// A name for the file being created beside path, in the same folder (so
// that the move onto path is a rename), that no one else uses.
std::string temporaryBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part";
}

bool isLinkError(ThreadState state) {
  return state == ThreadState::SetupError || state == ThreadState::SendingError ||
         state == ThreadState::ReceivingError;
}

int valueFor(ThreadState state, const unsigned long* length) {
  switch (state) {
    case ThreadState::Received:
      return length ? static_cast<int>(*length) : 0;
    case ThreadState::SetupError:
    case ThreadState::SendingError:
    case ThreadState::ReceivingError:
      return 1;
    default:
      return 0;
  }
}

extern "C" void ThreadCallback(int rawState, unsigned char* data, unsigned long* length) {
  const auto state = static_cast<ThreadState>(rawState);
  if (isLinkError(state) && data) _lastLinkError.store(data[0]);
  if (state != ThreadState::ReadyToSend) {
    if (auto callback = _hostCallbacks.receiving.load()) callback(rawState, valueFor(state, length));
  }
  const std::shared_ptr<RecordingSession> session = currentSession();
  if (!session) return;
  switch (state) {
    case ThreadState::ReadyToSend:
      session->command().copyForSending(data, length);
      break;
    case ThreadState::Sent:
      session->command().sent();
      break;
    case ThreadState::Received:
      if (data && length) {
        switch (session->received(data, *length)) {
          case StreamRecorder::Ending::None:
            break;
          case StreamRecorder::Ending::Orderly:
            queueStop(session, StopKind::Orderly);
            break;
          case StreamRecorder::Ending::Forced:
            queueStop(session, StopKind::Forced);
            break;
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

void setReceivingCallback(ReceivingCallback callback) { _hostCallbacks.receiving.store(callback); }
int lastLinkError() { return _lastLinkError.load(); }
void setSamplingCallback(SamplingCallback callback) { _hostCallbacks.sampling.store(callback); }
void setReceivedHeaderCallback(ReceivedHeaderCallback callback) { _hostCallbacks.receivedHeader.store(callback); }

bool startRecording(const char* address, int port, const char* filePath, bool quorel) {
  if (!address || !filePath || !*filePath) {
    WIFI_LOG("### TolvaneStartRecording: no address or no file path");
    return false;
  }
  if (WiFiThread::isWorkerThread()) {
    WIFI_LOG("### TolvaneStartRecording refused: called from a link callback");
    return false;
  }
  WiFiLink& core = WiFiLink::shared();
  std::lock_guard lock(_startStopMutex);
  // A running link (this library's recording, a transfer, an update) is
  // left alone, and so is the recording in progress with its file.
  if (core.currentThread() != 0) return false;

  // An earlier recording whose link has gone (an error, or another user
  // stopped it) may still hold its file open: wait for a stop of its link
  // still in progress, then complete the file before a new one is created,
  // possibly at the same path.
  if (const std::shared_ptr<RecordingSession> previous = currentSession(); previous && previous->isOpen()) {
    core.forceStopThread(previous->link());
    previous->close();
  }

  // The WAVE file is made under a name of its own beside the path and
  // takes the path only once the link has started: a start that answers
  // false leaves a file already at the path as it was.
  plat::audio_file::AudioFiles& files = plat::audio_file::audioFiles();
  const std::string temporary = temporaryBeside(filePath);
  std::string error;
  std::unique_ptr<plat::audio_file::AudioFileWriter> file = files.createWave(temporary, recordingFormat(), &error);
  if (!file) {
    WIFI_LOG("### TolvaneStartRecording: cannot create %s: %s", filePath, error.c_str());
    return false;
  }

  _lastLinkError.store(0);
  auto session = std::make_shared<RecordingSession>(std::move(file), quorel, _hostCallbacks);
  if (!quorel) session->placeCommand("STTR");
  // The session is current before the worker starts, so the link's first
  // event (Connected or SetupError) reaches it.
  const std::shared_ptr<RecordingSession> previous = currentSession();
  setCurrentSession(session);
  const WiFiLinkId link =
      core.startThreadWithIPAddress(address, port, kLinkBufferSize, WiFiLinkOwner::Recording, ThreadCallback);
  if (link == 0) {
    // Another user's link came up in between: this recording never began.
    setCurrentSession(previous);
    session->close();
    files.remove(temporary, nullptr);
    return false;
  }
  session->setLink(link);
  if (!files.rename(temporary, filePath, &error)) {
    WIFI_LOG("### TolvaneStartRecording: cannot create %s: %s", filePath, error.c_str());
    core.forceStopThread(link);
    session->close();
    files.remove(temporary, nullptr);
    return false;
  }
  return true;
}

void stopRecording(bool force) {
  // Takes no lock that a start holds while it waits for a link to end: a
  // host may call this from a callback of the very worker being waited for.
  std::shared_ptr<RecordingSession> session = currentSession();
  if (!session || !session->isOpen()) return;
  if (force || session->quorel()) {
    queueStop(std::move(session), StopKind::Forced);
    return;
  }
  // An orderly end is asked of the instrument; its "ENDW" (or "WFUL",
  // "FAIL") stops the link. Without this recording's link there is no one
  // to ask.
  if (WiFiLink::shared().currentThread() != session->link()) return;
  session->placeCommand("ENDR");
}

}  // namespace recording

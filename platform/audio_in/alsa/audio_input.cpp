#include <alsa/asoundlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/audio_in/alsa/audio_input.h"
#include "platform/audio_in/alsa/capture_stream.h"
#include "platform/runtime/log.h"

namespace plat::audio_in {
namespace {

struct Hint {
  std::string name;
  std::string description;
  bool captures = false;
};

// ALSA hands out an allocated string that the caller must free, or null when the hint lacks the
// field. present tells a missing field from an empty one, which matters for IOID.
std::string takeHint(void* hint, const char* field, bool* present = nullptr) {
  char* value = snd_device_name_get_hint(hint, field);
  if (present) *present = value != nullptr;
  if (!value) return {};
  std::string text(value);
  std::free(value);
  return text;
}

// A description's lines (card, then device) as one line.
std::string oneLine(const std::string& description) {
  std::string line;
  std::size_t start = 0;
  // Empty lines are skipped: "Card\n\nDevice" becomes "Card, Device". When no newline is left, end
  // is the size, so start passes it and the loop ends.
  while (start <= description.size()) {
    std::size_t end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    const std::string part = description.substr(start, end - start);
    if (!part.empty()) line += (line.empty() ? "" : ", ") + part;
    start = end + 1;
  }
  return line;
}

std::vector<Hint> pcmHints() {
  std::vector<Hint> hints;
  void** list = nullptr;
  if (snd_device_name_hint(-1, "pcm", &list) < 0 || !list) return hints;
  for (void** at = list; *at; ++at) {
    bool hasName = false;
    Hint hint;
    hint.name = takeHint(*at, "NAME", &hasName);
    if (!hasName || hint.name.empty()) continue;
    bool hasDescription = false;
    hint.description = oneLine(takeHint(*at, "DESC", &hasDescription));
    if (!hasDescription || hint.description.empty()) hint.description = hint.name;
    bool hasDirection = false;
    const std::string direction = takeHint(*at, "IOID", &hasDirection);
    // ALSA leaves IOID out for a PCM that works in both directions.
    hint.captures = !hasDirection || direction == "Input";
    hints.push_back(std::move(hint));
  }
  snd_device_name_free_hint(list);
  return hints;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool mentionsPlayback(const std::string& text) {
  return text.find("Output") != std::string::npos || text.find("output") != std::string::npos ||
         text.find("Playback") != std::string::npos || text.find("playback") != std::string::npos;
}

// What the default capture PCM is: the card it leads to, the default
// hint's description where it speaks of capture, or the sound server.
std::string defaultName(const std::vector<Hint>& hints) {
  routeAlsaErrorsToLog();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return {};
  snd_pcm_info_t* info = nullptr;
  snd_pcm_info_alloca(&info);
  int card = -1;
  if (snd_pcm_info(pcm, info) >= 0) card = snd_pcm_info_get_card(info);
  snd_pcm_close(pcm);
  std::string what;
  if (card >= 0) {
    char* name = nullptr;
    if (snd_card_get_name(card, &name) >= 0 && name) what = name;
    std::free(name);
  }
  for (const Hint& hint : hints) {
    if (!what.empty()) break;
    if (hint.name == "default" && hint.description != hint.name && !mentionsPlayback(hint.description))
      what = hint.description;
  }
  for (const Hint& hint : hints) {
    if (!what.empty()) break;
    if (hint.name == "pipewire") what = "PipeWire";
    if (hint.name == "pulse") what = "PulseAudio";
  }
  return what.empty() ? "Default input" : "Default input (" + what + ")";
}

}  // namespace

AlsaAudioInput::AlsaAudioInput() { routeAlsaErrorsToLog(); }

std::vector<InputDevice> AlsaAudioInput::inputDevices() {
  const std::vector<Hint> hints = pcmHints();
  std::vector<InputDevice> devices;
  std::map<std::string, int> uses;
  auto listed = [&](const std::string& name) {
    for (const Hint& hint : hints) {
      if (hint.name == name) return true;
    }
    return false;
  };
  for (const Hint& hint : hints) {
    if (!hint.captures || hint.name == "null") continue;
    // A hardware PCM opens through its converting twin, which is listed
    // itself.
    if (startsWith(hint.name, "hw:") && listed("plug" + hint.name)) continue;
    // What cannot capture in the stream format (a front: or dsnoop: PCM of
    // a card that has no float, a device in use) is not offered.
    if (!canCapture(hint.name, StreamConfig{})) continue;
    std::string name = hint.name == "default" ? defaultName(hints) : hint.description;
    ++uses[name];
    devices.push_back({std::move(name), hint.name});
  }
  // A card's devices often share one description; a name must choose one.
  for (InputDevice& device : devices) {
    if (uses[device.name] > 1) device.name += " (" + device.id + ")";
  }
  return devices;
}

std::string AlsaAudioInput::defaultInputName() { return defaultName(pcmHints()); }

std::string AlsaAudioInput::idForName(const std::string& name) {
  // Any PCM name ALSA knows: default, hw:1,0, plughw:CARD=X,DEV=0, pipewire,
  // pulse, one of the configuration's own.
  return !name.empty() && canCapture(name, StreamConfig{}) ? name : std::string();
}

std::unique_ptr<CaptureStream> AlsaAudioInput::open(const std::string& id, const StreamConfig& config,
                                                    BlockHandler handler, EndHandler ended, std::string* error) {
  return openAlsaCapture(id, config, std::move(handler), std::move(ended), error);
}

}  // namespace plat::audio_in

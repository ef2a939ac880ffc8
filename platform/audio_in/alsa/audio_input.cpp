/*
 * Lists ALSA's capture PCMs and finds the default one by reading the PCM name hints afresh on each
 * call. The hints become name, description and direction records, from which the device list and
 * the default's name are built. Opening a stream is passed on to openAlsaCapture.
 */
#include <alsa/asoundlib.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "platform/audio_in/alsa/audio_input.h"
#include "platform/audio_in/alsa/capture_stream.h"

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

}  // namespace

std::vector<InputDevice> AlsaAudioInput::inputDevices() {
  std::vector<InputDevice> devices;
  std::map<std::string, int> uses;
  for (Hint& hint : pcmHints()) {
    if (!hint.captures) continue;
    ++uses[hint.description];
    // The description is moved from here, so it has to be counted before this.
    devices.push_back({std::move(hint.description), std::move(hint.name)});
  }
  // A card's devices often share one description; a name must choose one.
  for (InputDevice& device : devices) {
    // Each name is looked up while it is still the bare description, the key it was counted under.
    // Two devices "Card, Analog" with ids hw:0 and hw:1 become "Card, Analog (hw:0)" and "Card,
    // Analog (hw:1)".
    if (uses[device.name] > 1) device.name += " (" + device.id + ")";
  }
  return devices;
}

std::string AlsaAudioInput::defaultInputName() {
  for (const Hint& hint : pcmHints()) {
    if (hint.name == "default") return hint.captures ? hint.description : std::string();
  }
  snd_pcm_t* pcm = nullptr;
  // This open only probes whether "default" can capture; non-blocking mode keeps it from waiting
  // for a busy device.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return {};
  snd_pcm_close(pcm);
  return "default";
}

std::unique_ptr<CaptureStream> AlsaAudioInput::open(const std::string& id, const StreamConfig& config,
                                                    BlockHandler handler, std::string* error) {
  return openAlsaCapture(id, config, std::move(handler), error);
}

}  // namespace plat::audio_in

// The audio-file backend of the process: the first real backend of the list
// unless a test has installed another (the in-memory one in virtual/).
#include "platform/audio_file/audio_file.h"
#include "platform/audio_file/sndfile/audio_files.h"
#include "platform/runtime/backend_list.h"
#include "platform/runtime/backend_slot.h"

namespace plat::audio_file {
namespace {

const BackendEntry<AudioFiles> kBackends[] = {
    {"sndfile", true, []() -> std::shared_ptr<AudioFiles> { return std::make_shared<SndfileAudioFiles>(); }},
};

BackendSlot<AudioFiles>& slot() {
  static auto* s = new BackendSlot<AudioFiles>(
      [] { return openBackend<AudioFiles>(kBackends, "audio file", "", nullptr, nullptr); });
  return *s;
}

}  // namespace

AudioFiles& audioFiles() { return slot().get(); }
void setAudioFilesForTesting(std::shared_ptr<AudioFiles> files) { slot().replace(std::move(files)); }

}  // namespace plat::audio_file

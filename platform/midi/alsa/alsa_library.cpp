#include "platform/midi/alsa/alsa_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/runtime/log.h"

namespace plat::midi::alsa {
namespace {

const Library* load() {
  void* handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    log::platform("rav.midi", "alsa", std::string("cannot load libasound.so.2: ") + dlerror());
    return nullptr;
  }
  auto* lib = new Library;  // kept for the process, like the library itself
  bool complete = true;
#define RAV_ALSA_RESOLVE(fn)                                                       \
  lib->fn = reinterpret_cast<decltype(&::fn)>(dlsym(handle, #fn));                 \
  if (!lib->fn) {                                                                  \
    log::platform("rav.midi", "alsa", std::string("libasound.so.2 lacks ") + #fn); \
    complete = false;                                                              \
  }
  RAV_ALSA_FUNCTIONS(RAV_ALSA_RESOLVE)
#undef RAV_ALSA_RESOLVE
#define RAV_ALSA_RESOLVE_OPTIONAL(fn) lib->fn = reinterpret_cast<decltype(&::fn)>(dlsym(handle, #fn));
  RAV_ALSA_OPTIONAL_FUNCTIONS(RAV_ALSA_RESOLVE_OPTIONAL)
#undef RAV_ALSA_RESOLVE_OPTIONAL
  if (!complete) {
    delete lib;
    dlclose(handle);
    return nullptr;
  }
  // alsa-lib's own error lines ("ALSA lib ...") go to the library's log,
  // not to the host's standard error. Set once, when the library is first
  // loaded: a host that installs its own handler afterwards keeps it.
  lib->snd_lib_error_set_handler(&log::alsaLibLine);
  return lib;
}

}  // namespace

const Library* library() {
  static const Library* loaded = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace plat::midi::alsa

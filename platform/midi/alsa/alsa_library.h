// libasound, loaded at run time. libhollin must load and fall back to the
// virtual MIDI system on machines without libasound.so.2, so the sequencer
// backend reaches alsa-lib only through this table of functions, filled by
// dlopen and dlsym once per process. The alsa-lib headers give the types.
#pragma once

#include <alsa/asoundlib.h>

namespace plat::midi::alsa {

#define RAV_ALSA_FUNCTIONS(X)         \
  X(snd_strerror)                     \
  X(snd_lib_error_set_handler)        \
  X(snd_seq_open)                     \
  X(snd_seq_close)                    \
  X(snd_seq_client_id)                \
  X(snd_seq_set_client_name)          \
  X(snd_seq_set_client_pool_input)    \
  X(snd_seq_set_input_buffer_size)    \
  X(snd_seq_poll_descriptors_count)   \
  X(snd_seq_poll_descriptors)         \
  X(snd_seq_event_input)              \
  X(snd_seq_event_output_direct)      \
  X(snd_seq_create_simple_port)       \
  X(snd_seq_delete_simple_port)       \
  X(snd_seq_connect_from)             \
  X(snd_seq_connect_to)               \
  X(snd_seq_disconnect_from)          \
  X(snd_seq_disconnect_to)            \
  X(snd_seq_client_info_malloc)       \
  X(snd_seq_client_info_free)         \
  X(snd_seq_client_info_set_client)   \
  X(snd_seq_client_info_get_client)   \
  X(snd_seq_client_info_get_name)     \
  X(snd_seq_client_info_get_type)     \
  X(snd_seq_client_info_get_card)     \
  X(snd_seq_query_next_client)        \
  X(snd_seq_port_info_malloc)         \
  X(snd_seq_port_info_free)           \
  X(snd_seq_port_info_set_client)     \
  X(snd_seq_port_info_set_port)       \
  X(snd_seq_port_info_get_port)       \
  X(snd_seq_port_info_get_name)       \
  X(snd_seq_port_info_get_capability) \
  X(snd_seq_query_next_port)          \
  X(snd_midi_event_new)               \
  X(snd_midi_event_free)              \
  X(snd_midi_event_no_status)         \
  X(snd_midi_event_reset_encode)      \
  X(snd_midi_event_encode_byte)       \
  X(snd_midi_event_decode)            \
  X(snd_ctl_open)                     \
  X(snd_ctl_close)                    \
  X(snd_ctl_card_info_malloc)         \
  X(snd_ctl_card_info_free)           \
  X(snd_ctl_card_info)                \
  X(snd_ctl_card_info_get_driver)     \
  X(snd_ctl_card_info_get_id)         \
  X(snd_ctl_card_info_get_longname)   \
  X(snd_rawmidi_open)                 \
  X(snd_rawmidi_close)                \
  X(snd_rawmidi_write)                \
  X(snd_rawmidi_poll_descriptors)

// Functions that older libraries lack; null when missing.
#define RAV_ALSA_OPTIONAL_FUNCTIONS(X) X(snd_seq_client_info_get_pid)

struct Library {
#define RAV_ALSA_POINTER(fn) decltype(&::fn) fn = nullptr;
  RAV_ALSA_FUNCTIONS(RAV_ALSA_POINTER)
  RAV_ALSA_OPTIONAL_FUNCTIONS(RAV_ALSA_POINTER)
#undef RAV_ALSA_POINTER
};

// The loaded library, or null when libasound.so.2 or one of the functions
// is missing (the reason is logged once).
const Library* library();

}  // namespace plat::midi::alsa

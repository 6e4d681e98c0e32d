/*
 * Maps host kinds and sample formats to their names, tells which formats streams can carry, and
 * opens hosts by kind or by preference.
 */
#include "platform/audio/audio.h"

#include "platform/audio/hosts.h"

namespace qb::audio {

std::string_view host_name(HostKind host) {
  return host == HostKind::Alsa ? "ALSA" : "PulseAudio";
}

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  // The switch covers every enumerator, so only a value cast from outside the enum gets here.
  return "?";
}

bool is_stream_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::I24:
    case SampleFormat::I32:
    case SampleFormat::F32:
      return true;
    default:
      return false;
  }
}

bool is_output_format(SampleFormat format) {
  // Narrower than is_stream_format: U16 and I24 pass there but not here.
  return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::F32;
}

Expected<std::unique_ptr<Host>> open_host(HostKind kind) {
  // Anything but Alsa opens PulseAudio, so a new HostKind needs its own branch here and in
  // host_name.
  return kind == HostKind::Alsa ? open_alsa_host() : open_pulse_host();
}

std::unique_ptr<Host> default_host() {
  // The list order is the preference; a silent PulseAudio server can hold up the ALSA attempt for
  // its 5000 ms reply limit.
  for (HostKind kind : {HostKind::PulseAudio, HostKind::Alsa}) {
    // A failed open's error is dropped here; open_host keeps it for the caller.
    if (auto host = open_host(kind)) return std::move(*host);
  }
  return nullptr;
}

}  // namespace qb::audio

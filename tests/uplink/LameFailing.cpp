// A LAME that opens streams and then fails: its first two encode calls give no
// bytes, every later one fails (-3, LAME's "internal error"), so that a test can
// watch what its owner does after an encoder error. Only the functions the
// encoder layer looks up are here, with LAME's calling convention.
#include <cstddef>

extern "C" {

struct FakeLame {
  int encodes = 0;
};

namespace {
FakeLame fake;
}

FakeLame* lame_init() {
  fake = FakeLame{};
  return &fake;
}
#define SETTER(name)         \
  int name(FakeLame*, int) { \
    return 0;                \
  }
SETTER(lame_set_num_channels)
SETTER(lame_set_in_samplerate)
SETTER(lame_set_out_samplerate)
SETTER(lame_set_mode)
SETTER(lame_set_brate)
SETTER(lame_set_VBR)
SETTER(lame_set_copyright)
SETTER(lame_set_original)
SETTER(lame_set_extension)
SETTER(lame_set_error_protection)
SETTER(lame_set_emphasis)
SETTER(lame_set_strict_ISO)
SETTER(lame_set_disable_reservoir)
SETTER(lame_set_bWriteVbrTag)
SETTER(lame_set_quality)
int lame_init_params(FakeLame*) {
  return 0;
}
int lame_get_version(const FakeLame*) {
  return 1;
}  // MPEG-1
int lame_get_framesize(const FakeLame*) {
  return 1152;
}
int lame_encode_buffer(FakeLame* l, const short*, const short*, int, unsigned char*, int) {
  return ++l->encodes <= 2 ? 0 : -3;
}
int lame_encode_buffer_interleaved(FakeLame* l, short*, int, unsigned char*, int) {
  return ++l->encodes <= 2 ? 0 : -3;
}
int lame_encode_flush(FakeLame*, unsigned char*, int) {
  return 0;
}
int lame_close(FakeLame*) {
  return 0;
}
struct FakeVersion {
  int major, minor, alpha, beta, psy_major, psy_minor, psy_alpha, psy_beta;
  const char* features;
};
void get_lame_version_numerical(FakeVersion* v) {
  *v = FakeVersion{3, 100, 0, 0, 1, 0, 0, 0, ""};
}
const char* get_lame_url() {
  return "";
}
size_t lame_get_lametag_frame(const FakeLame*, unsigned char*, size_t) {
  return 0;
}
}

// A library with LAME's function names but one: lame_get_lametag_frame, the
// function behind beWriteVBRHeader, is missing. The functions are never
// called; only their names are looked up.
extern "C" {
#define STUB(name) \
  void name() {}
STUB(lame_init)
STUB(lame_set_num_channels)
STUB(lame_set_in_samplerate)
STUB(lame_set_out_samplerate)
STUB(lame_set_mode)
STUB(lame_set_brate)
STUB(lame_set_VBR)
STUB(lame_set_copyright)
STUB(lame_set_original)
STUB(lame_set_extension)
STUB(lame_set_error_protection)
STUB(lame_set_emphasis)
STUB(lame_set_strict_ISO)
STUB(lame_set_disable_reservoir)
STUB(lame_set_bWriteVbrTag)
STUB(lame_set_quality)
STUB(lame_init_params)
STUB(lame_get_version)
STUB(lame_get_framesize)
STUB(lame_encode_buffer)
STUB(lame_encode_buffer_interleaved)
STUB(lame_encode_flush)
STUB(lame_close)
STUB(get_lame_version_numerical)
STUB(get_lame_url)
}

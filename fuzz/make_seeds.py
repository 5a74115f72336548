#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/NAME/.

Each seed is a small well-formed input in the target's record format (see
the comment at the top of fuzz/NAME_fuzzer.cpp), so that fuzzing starts from
the paths real traffic takes. The MPEG-4 frames of the media_sink seeds are
made by ffmpeg. Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# --- relay packets and requests ---------------------------------------------
def request(command, station, channel, param=b"\0\0\0\0"):
    return u16(command) + bytes([station, channel]) + param


def header_packet(video, header):
    body = bytes([1 if video else 0, 0]) + u16(len(header)) + header
    return u16(1) + u16(len(body)) + body


def data_packet(media, frame, index, count, key, payload):
    body = (bytes([media, 0, 0, 0]) + u32(frame) + bytes([index, count, key, 0]) +
            u16(len(payload)) + u16(0) + payload)
    return u16(2) + u16(len(body)) + body


def pacing_packet(interval):
    return u16(3) + u16(6) + u16(interval) + b"\0\0\0\0"


VIDEO_HEADER = u16(320) + u16(240) + b"\x01"
AUDIO_HEADER = u32(8000) + u32(32216) + b"\0"


def relay_requests():
    def req(client, payload):
        return bytes([0, client, len(payload)]) + payload

    def header(station, channel, video, data):
        return bytes([2, station, channel, 1 if video else 0, len(data)]) + data

    def frame(station, channel, video, size, fill):
        return bytes([3, station, channel, 1 if video else 0]) + u16(size) + bytes([fill])

    write("relay_requests", "login-headers-frames",
          header(0, 0, True, VIDEO_HEADER) + header(0, 0, False, AUDIO_HEADER) +
          req(0, request(1, 0, 0)) + req(1, request(1, 0, 0)) + frame(0, 0, True, 2500, 7) +
          frame(0, 0, False, 300, 9) + req(0, request(2, 0, 0)) + b"\x01\x01" +
          req(1, request(3, 0, 0)) + frame(0, 0, True, 1004, 1))
    write("relay_requests", "full-channel-and-uplink",
          b"".join(req(k, request(1, 3, 3)) for k in range(8)) + req(0, request(1, 3, 3)) +
          req(2, request(4, 1, 0, b"\x12\x34\x56\x78")) + req(3, request(2, 15, 3)) +
          req(4, b"\x01\x00\x10\x00\0\0\0\0") + req(5, b"\x01\x00\x00") + b"\x01" * 6)


def stream_client():
    def datagram(packet):
        return b"\0" + u16(len(packet)) + packet

    frame = [data_packet(1, 77, i, 3, 1, bytes([i]) * n)
             for i, n in enumerate((1004, 1004, 300))]
    write("stream_client", "headers-frame-audio",
          datagram(header_packet(True, VIDEO_HEADER)) + datagram(pacing_packet(40)) +
          datagram(header_packet(False, AUDIO_HEADER)) + datagram(frame[0]) +
          datagram(data_packet(0, 5, 0, 1, 0, b"\x55" * 256)) + datagram(frame[1]) +
          datagram(frame[2]) + b"\x04\x04\x07")
    write("stream_client", "loss-then-key-and-relogin",
          datagram(frame[0]) + datagram(frame[2]) +
          datagram(data_packet(1, 78, 0, 1, 0, b"\x10" * 40)) +
          datagram(data_packet(1, 79, 0, 1, 1, b"\x11" * 40)) + datagram(pacing_packet(33)) +
          b"\x04\x06\x19\x04\x06\x69\x05" + u16(10) + pacing_packet(40))


def device_stream():
    def sd(type_, kind, payload):
        return bytes([type_, kind]) + u16(len(payload)) + payload

    def fragment(kind, number, index, count, flags, data):
        return sd(0xD0, kind, bytes([number, index, count, flags]) + data)

    def rec(datagram):
        return u16(len(datagram)) + datagram

    frame = [fragment(1, 9, i, 2, 0x01, bytes([i + 1]) * n) for i, n in enumerate((1492, 700))]
    write("device_stream", "headers-and-frames",
          b"\x00\x11" + rec(sd(0xA0, 1, VIDEO_HEADER)) + rec(sd(0xA0, 2, AUDIO_HEADER)) +
          rec(frame[0]) + rec(frame[1]) + rec(fragment(2, 4, 0, 1, 0x00, b"\x22" * 256)) +
          rec(fragment(1, 10, 1, 2, 0x05, b"\x33" * 10)))
    link_request = b"\x7f\x00\x00\x01" + u16(24002) + u16(24001) + bytes([0x11, 0x2A, 0, 5, 4])
    write("device_stream", "link-request-and-edits",
          b"\x01" + u16(len(link_request)) + link_request +
          bytes([0, 0x40, 0, 0x41, 1, 0x40, 2, 3, 3, 63, 4, 5, 5, 31, 6, 7, 0, 0x42]))
    write("device_stream", "configure-command",
          b"\x01" + u16(6) + bytes([3, 0x11, 0x2A, 1, 5, 4]))


def control_records():
    head = u32(0) + u32(0x00010000) + u32(2540) + u32(1905) + u32(0)
    address = b"relay.local"
    write("control_records", "glimmet",
          b"\x00" + head + u16(2) + u16(1) + bytes([len(address)]) + address)
    ip = b"127.0.0.2"
    write("control_records", "vslink",
          b"\x01" + head + bytes([1, 0, 0, 0, 1, 0, 0, 0]) + u32(2) + u32(4) + u32(0) + u32(5) +
          u16(24002) + u16(24001) + bytes([len(ip)]) + ip)


def media_sink():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "v.m4v")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=10", "-frames:v", "4", "-c:v", "mpeg4",
                        "-g", "3", "-f", "m4v", out], check=True)
        stream = open(out, "rb").read()
    starts = [i for i in range(len(stream) - 3) if stream[i:i + 4] == b"\0\0\x01\xb6"]
    frames = [stream[(0 if k == 0 else s):(starts[k + 1] if k + 1 < len(starts) else len(stream))]
              for k, s in enumerate(starts)]

    def rec(op, data):
        return bytes([op]) + u16(len(data)) + data

    seed = rec(0, u16(64) + u16(48) + b"\x01") + rec(1, AUDIO_HEADER)
    for f in frames:
        seed += rec(2, f) + rec(3, b"\x08" * 256)
    seed += rec(4, b"")
    write("media_sink", "video-and-audio", seed)


def avi_writer():
    def create(kind, scale, rate, sample_size, rect):
        fields = (bytes([0, kind]) + u32(0x78766964 if kind == 0 else 0) + u32(0) + u32(scale) +
                  u32(rate))
        fields += b"\x00" if sample_size == 0 else b"\x01" + u16(sample_size)
        return fields + u32(0) + b"".join(u32(v) for v in rect)

    def set_format(stream, data):
        return bytes([1, stream + 2]) + u16(len(data)) + data

    def write_sample(stream, step, count, size, key):
        return bytes([2, stream + 2, step & 0xFF, count]) + u32(size) + (b"\x01" if key else b"\x00\x00")

    bitmap = u32(40) + u32(64) + u32(48) + u16(1) + u16(24) + u32(0x78766964) + u32(64 * 48 * 3)
    bitmap += u32(0) * 4
    wave = u16(0x11) + u16(1) + u32(8000) + u32(4055) + u16(256) + u16(4) + u16(2) + u16(505)
    seed = create(0, 1, 25, 0, (0, 0, 64, 48)) + set_format(0, bitmap)
    seed += write_sample(0, 0, 1, 3000, True) + write_sample(0, 0, 1, 800, False)
    seed += create(1, 505, 8000, 256, (0, 0, 0, 0)) + set_format(1, wave)
    seed += write_sample(1, 0, 2, 512, False) + b"\x05\x0f" + write_sample(0, 3, 1, 900, False)
    seed += b"\x04" + bytes([3, 2]) + write_sample(1, 0, 1, 256, True)
    write("avi_writer", "video-and-audio", seed)


def uplink_datagrams():
    token = b"\x12\x34\x56\x78"

    def register(station, sender, tok):
        return bytes([0, station, sender]) + tok

    def datagram(port, sender, payload):
        return bytes([1, port, sender]) + u16(len(payload)) + payload

    mp3 = b"\xff\xfb\x52\x64" + bytes(range(256)) * 1 + b"\x55" * 157
    write("uplink_datagrams", "registered-and-strangers",
          register(0, 1, token) + datagram(0, 1, token + mp3) + datagram(0, 2, token + mp3) +
          datagram(0, 1, b"\0\0\0\0" + mp3) + datagram(1, 1, token + mp3) +
          register(3, 0, token) + datagram(3, 0, token + mp3) + datagram(0, 1, token) +
          datagram(0, 1, b"\x12\x34") + datagram(0, 1, token + b"\x01" * 1021))
    write("uplink_datagrams", "two-stations",
          register(1, 2, b"\xaa\xbb\xcc\xdd") + register(2, 3, token) +
          datagram(1, 2, b"\xaa\xbb\xcc\xdd" + mp3) + datagram(2, 3, token + mp3[:418]) +
          register(1, 3, token) + datagram(1, 2, b"\xaa\xbb\xcc\xdd" + mp3))


def link_replies():
    def script(*datagrams):
        out = bytes([len(datagrams)])
        for stranger, keepalive, data in datagrams:
            out += bytes([(1 if stranger else 0) | (2 if keepalive else 0), len(data)]) + data
        return out

    def status(code):
        return b"\0\0\0\0" + bytes([code])

    record = bytes([0x11, 0x2A, 0, 5, 4])
    query_reply = b"\0\0\0\0\x01" + record
    config_reply = b"\0\0\0\0\x03\x00"
    video_header = bytes([0xA0, 1]) + u16(5) + VIDEO_HEADER
    frame = bytes([0xD0, 1]) + u16(4 + 300) + bytes([1, 0, 1, 0x01]) + b"\x42" * 300

    def stream(datagram):
        return b"\x06" + u16(len(datagram)) + datagram

    write("link_replies", "link-query-configure-keepalive",
          b"\x00" + script((False, True, b""), (True, False, status(0)), (False, False, status(0))) +
          b"\x02" + script((False, False, query_reply)) +
          b"\x01" + script((False, True, b""), (False, False, config_reply)) +
          b"\x03" + script((False, True, b"")) + stream(video_header) + stream(frame) +
          b"\x04" + script((False, False, status(255))) + b"\x05")
    write("link_replies", "refused-and-wrong-replies",
          b"\x00" + script((False, False, status(7))) + b"\x00" + script((False, False, b"\0" * 6)) +
          b"\x00" + script((False, False, b"\0" * 30)) + b"\x00" + script((False, False, status(0))) +
          b"\x02" + script((False, False, b"\0\0\0\0\x01" + bytes([0xFF] * 5))) +
          b"\x01" + script((False, False, b"\0\0\0\0\x03\xfe")) + b"\x00" + script())


def serial_bytes():
    text = b"CAM1 PAN LEFT\r\n"
    write("serial_bytes", "text-and-binary",
          b"\x02\x01" + b"\x00" + u16(len(text)) + text + b"\x01" + b"\x02\x00" +
          b"\x00" + u16(600) + bytes(range(256)) * 2 + bytes(88) + b"\x01" + b"\x03\x20" +
          b"\x04" + u16(20 + 0) + b"\x41" + u16(1) + b"\x04" + u16(21) + b"\x42" + u16(2))
    write("serial_bytes", "ring-overflow",
          b"".join(b"\x00" + u16(699) + bytes([i]) * 699 for i in range(4)) + b"\x01" +
          b"\x03\x3f" * 3 + b"\x02\x00" + b"\x00" + u16(3) + b"a\0b" + b"\x01\x03\x05")


def mpeg4_frames(width, height, count, gop):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "v.m4v")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc=size=%dx%d:rate=10" % (width, height), "-frames:v", str(count),
                        "-c:v", "mpeg4", "-g", str(gop), "-f", "m4v", out], check=True)
        stream = open(out, "rb").read()
    starts = [i for i in range(len(stream) - 3) if stream[i:i + 4] == b"\0\0\x01\xb6"]
    return [stream[(0 if k == 0 else s):(starts[k + 1] if k + 1 < len(starts) else len(stream))]
            for k, s in enumerate(starts)]


def snapshot_jpeg():
    frames = mpeg4_frames(64, 48, 3, 3)
    write("snapshot_jpeg", "key-and-two",
          u16(64) + u16(48) + b"".join(u16(len(f)) + f for f in frames))
    write("snapshot_jpeg", "header-size-differs",
          u16(80) + u16(48) + u16(len(frames[0])) + frames[0])


def sound_decoder():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "a.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=0.2", "-c:a",
                        "adpcm_ima_wav", "-block_size", "256", out], check=True)
        wav = open(out, "rb").read()
    data = wav[wav.index(b"data") + 8:]
    write("sound_decoder", "mono-256", b"\x01" + u16(8000) + u16(256) + data[:256 * 6 + 100])
    write("sound_decoder", "stereo-512", b"\x02" + u16(8000) + u16(512) + data[:256 * 4] * 2)


def file_player():
    with tempfile.TemporaryDirectory() as tmp:
        for name, ext, args in (
                ("avi-mpeg4-adpcm", 0, ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                        "-f", "lavfi", "-i", "sine=sample_rate=8000",
                                        "-t", "0.5", "-c:v", "mpeg4", "-c:a", "adpcm_ima_wav"]),
                ("mp4-h264-aac", 1, ["-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                                     "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "0.3",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                     "-b:a", "16k"]),
                ("wav-pcm", 3, ["-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", "0.2",
                                "-c:a", "pcm_s16le"])):
            out = os.path.join(tmp, name + [".avi", ".mp4", ".mkv", ".wav"][ext])
            subprocess.run(["ffmpeg", "-v", "error"] + args + [out], check=True)
            write("file_player", name, bytes([ext]) + open(out, "rb").read())


def status_http():
    requests = {
        "page": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "json-metrics-keepalive": b"GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n"
                                  b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "snapshots": b"GET /snapshot/0/0.jpg HTTP/1.1\r\n\r\nGET /snapshot/2/3.jpg HTTP/1.1\r\n\r\n"
                     b"GET /snapshot/99/1.jpg HTTP/1.1\r\n\r\n",
        "post-range-head": b"POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"
                           b"GET /status.json HTTP/1.1\r\nRange: bytes=10-20,5-\r\n\r\n"
                           b"HEAD / HTTP/1.0\r\n\r\n",
        "chunked-and-bad": b"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                           b"GET /%zz?a=%&b HTTP/1.1\r\n\r\nGARBAGE\r\n\r\n",
    }
    for name, data in requests.items():
        write("status_http", name, data)


def command_line():
    args = [b"--relay", b"10.0.0.5", b"--station=3", b"--relay-port", b"25500",
            b"--duration", b"2.5", b"--keep-bytes", b"512M", b"--tag", b"a", b"--quiet", b"f.avi"]
    write("command_line", "reelkeep-options", b"\x00" + b"\0".join(args))
    write("command_line", "bad-option", b"\x00" + b"\0".join([b"--station", b"16", b"--help"]))
    for name, limits, text in (("integer", b"\x00\x01", b"15"), ("negative", b"\xff\x02", b"-7"),
                               ("seconds", b"\x00\x01", b"0.5"), ("bytes", b"\x00\x01", b"16G"),
                               ("address", b"\x00\x01", b"127.0.0.1:8550"),
                               ("ipv6", b"\x00\x01", b"[::1]:8554")):
        write("command_line", "parse-" + name, b"\x01" + limits + text)
    write("command_line", "pattern", b"\x02" + u32(1765000000) + b"rec/cam0-%Y%m%d-%H%M%S.avi")
    write("command_line", "pattern-flags", b"\x02" + u32(1765000000) + b"cam-%_5d-%-m-%Ey.%p.avi")


def control_records_more():
    head = u32(0) + u32(0x00010000) + u32(2540) + u32(1905) + u32(0)

    def string(text):
        return bytes([len(text)]) + text

    write("control_records", "viewerctrl", b"\x02" + head + string(b"/tmp/rec.avi") + b"\x01")
    write("control_records", "mp3encoderctrl", b"\x03" + head + u32(1))
    write("control_records", "reelkeep",
          b"\x04" + head + u16(2) + u16(1) + string(b"127.0.0.1") + string(b"cam.avi"))
    write("control_records", "voxcast", b"\x05" + head + u16(3) + string(b"relay.local"))


if __name__ == "__main__":
    relay_requests()
    stream_client()
    device_stream()
    control_records()
    media_sink()
    avi_writer()
    uplink_datagrams()
    link_replies()
    serial_bytes()
    snapshot_jpeg()
    sound_decoder()
    file_player()
    status_http()
    command_line()
    control_records_more()

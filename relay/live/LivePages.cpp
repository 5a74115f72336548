/*
 * Builds the relay's two live HTML pages and serves two JavaScript sources as fixed strings. Both
 * pages embed the shared stylesheet and end with a script tag for /live/player.js. The player
 * finds its work through the markup: each video's data-stream URL, and on a channel page the
 * element ids "live", "sound", "talk" and "status" and the button's data-talk URL. The player
 * loads /live/talk-capture.js as an audio worklet by the name it registers, so routes, ids and
 * that name must change together in the C++ and the scripts.
 */
#include "relay/live/LivePages.h"

#include <cstdio>

namespace stationhub::relay::live {
namespace {

// Shared by both pages. The "one" body class fits the single video to the window, leaving 120px
// for the header and the button bar. The wall grid packs as many columns of at least 360px as fit.
// The red "button.on" rule is the look the player toggles on the talk button while the microphone
// is sent.
constexpr const char* kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0;background:#111;color:#eee}
header{padding:8px 16px;display:flex;gap:16px;align-items:center}
header a{color:#9cf}
h1{font-size:18px;margin:0}
.one video{width:100%;max-height:calc(100vh - 120px);background:#000}
.wall{display:grid;grid-template-columns:repeat(auto-fill,minmax(360px,1fr));gap:6px;padding:6px}
.tile{position:relative}
.tile video{width:100%;background:#000;display:block}
.tile a{position:absolute;left:6px;top:4px;color:#fff;text-shadow:0 0 3px #000}
.status{color:#aaa;font-size:13px}
button{font-size:16px;padding:10px 18px;border-radius:6px;border:0;background:#2d6cdf;color:#fff}
button.on{background:#c62828}
.bar{padding:8px 16px;display:flex;gap:12px;align-items:center}
)";

}  // namespace

// Builds the page in order: the fixed head, the formatted title, the style, then the body. The
// video starts muted so that browsers allow autoplay; the "Sound on" button unmutes it with a
// click.
std::string renderChannelPage(int station, int channel) {
  char head[512];
  // For station 2, channel 5 this gives "<title>Station 2 channel 5 - live</title>"; snprintf
  // writes at most sizeof(head) bytes, including the terminator.
  std::snprintf(head, sizeof(head), "<title>Station %d channel %d - live</title>\n", station,
                channel);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += head;
  out += "<style>";
  out += kStyle;
  out += "</style></head>\n<body class=\"one\">\n";
  char body[1024];
  // The six integers fill, in pairs, the heading, the stream URL and the talk URL. For station 1,
  // channel 3 this gives data-stream "/live/1/3/stream.mp4" and data-talk "/live/1/3/talk", to
  // which the player appends "?rate=" and its sound rate.
  std::snprintf(
      body, sizeof(body),
      "<header><h1>Station %d &middot; channel %d</h1><a href=\"/live\">wall</a>"
      "<a href=\"/\">status</a></header>\n"
      "<video id=\"live\" data-stream=\"/live/%d/%d/stream.mp4\" muted autoplay playsinline>"
      "</video>\n"
      "<div class=\"bar\"><button id=\"sound\" type=\"button\">Sound on</button>"
      "<button id=\"talk\" type=\"button\" data-talk=\"/live/%d/%d/talk\">Hold to talk</button>"
      "<span id=\"status\" class=\"status\"></span></div>\n",
      station, channel, station, channel, station, channel);
  out += body;
  // Placed last in the body so that every element before it already exists when the player queries
  // the document.
  out += "<script src=\"/live/player.js\"></script>\n</body></html>\n";
  return out;
}

// Makes one tile per entry, in the order given. An empty list shows a line of text instead. The
// wall has no "status" element, so the player drops its messages. It has no talk button either, so
// the script stops after starting the players.
std::string renderWall(const std::vector<WallTile>& tiles) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Stationhub live</title>\n<style>";
  out += kStyle;
  out +=
      "</style></head>\n<body>\n<header><h1>Stationhub live</h1><a href=\"/\">status</a>"
      "</header>\n<div class=\"wall\">\n";
  if (tiles.empty()) out += "<p class=\"status\">No station is linked.</p>\n";
  for (const WallTile& t : tiles) {
    char tile[512];
    // Each tile's link is labelled "S/C" and opens the channel page. For station 4, channel 0 this
    // is "4/0", linking to /live/4/0.
    std::snprintf(tile, sizeof(tile),
                  "<div class=\"tile\"><video data-stream=\"/live/%d/%d/stream.mp4\" muted "
                  "autoplay playsinline></video><a href=\"/live/%d/%d\">%d/%d</a></div>\n",
                  t.station, t.channel, t.station, t.channel, t.station, t.channel);
    out += tile;
  }
  out += "</div>\n<script src=\"/live/player.js\"></script>\n</body></html>\n";
  return out;
}

// The function-local static is built once, on the first call; C++ makes that initialisation
// thread-safe. The returned reference stays valid for the rest of the program.
const std::string& playerScript() {
  // Each video reconnects forever: when run() ends or throws, again() aborts the fetch and retries
  // after one second. The pump joins all queued chunks into one append while the SourceBuffer is
  // idle. When playback is more than 10s past the buffer's start, it first trims the buffer. For
  // example, with the start at 0 and currentTime 12, it removes 0 to 7 and keeps about 5s. The
  // 100ms timer holds the live edge: with the buffer ending at 3.5 and currentTime 3.2, the lag of
  // 0.3 exceeds 0.2, so the video jumps to 3.48. For talk, the session object lets a release
  // during the microphone prompt end start() cleanly. stop() flushes the last chunks with a final
  // POST before suspending the audio context.
  static const std::string script = R"JS('use strict';
// Plays each <video data-stream=URL> from the relay's fragmented MP4 through
// Media Source Extensions, holding the picture near the live edge; and, on a
// channel's page, sends the microphone while "Hold to talk" is held.
(function () {
  const status = document.getElementById('status');
  function say(text) { if (status) status.textContent = text; }
  // While the microphone is on, the status line is the talk's: the video's
  // own news would hide that the page is sending.
  let talking = false;
  function sayOfVideo(text) { if (!talking) say(text); }

  function play(video) {
    const url = video.dataset.stream;
    let abort = null;
    async function run() {
      const source = new MediaSource();
      video.src = URL.createObjectURL(source);
      await new Promise(r => source.addEventListener('sourceopen', r, { once: true }));
      abort = new AbortController();
      const res = await fetch(url, { cache: 'no-store', signal: abort.signal });
      if (!res.ok) throw new Error('stream: ' + res.status);
      const codecs = res.headers.get('X-Codecs') || 'avc1.64001f';
      const buffer = source.addSourceBuffer('video/mp4; codecs="' + codecs + '"');
      const queue = [];
      const pump = () => {
        if (buffer.updating || queue.length === 0) return;
        // Keep a few seconds behind the edge, no more.
        if (buffer.buffered.length && video.currentTime - buffer.buffered.start(0) > 10) {
          buffer.remove(0, video.currentTime - 5);
          return;
        }
        let size = 0;
        for (const part of queue) size += part.byteLength;
        const all = new Uint8Array(size);
        let at = 0;
        for (const part of queue) { all.set(part, at); at += part.byteLength; }
        queue.length = 0;
        buffer.appendBuffer(all);
      };
      buffer.addEventListener('updateend', pump);
      const reader = res.body.getReader();
      sayOfVideo('playing');
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        queue.push(value);
        pump();
      }
    }
    // At the live edge: a player that lags jumps forward.
    setInterval(() => {
      const b = video.buffered;
      if (!b.length) return;
      const end = b.end(b.length - 1);
      if (end - video.currentTime > 0.2) video.currentTime = end - 0.02;
      if (video.paused) video.play().catch(() => {});
    }, 100);
    const again = () => {
      if (abort) abort.abort();
      sayOfVideo('reconnecting');
      setTimeout(() => run().then(again, again), 1000);
    };
    run().then(again, again);
  }

  document.querySelectorAll('video[data-stream]').forEach(play);

  const sound = document.getElementById('sound');
  if (sound) sound.addEventListener('click', () => {
    const v = document.getElementById('live');
    v.muted = !v.muted;
    sound.textContent = v.muted ? 'Sound on' : 'Sound off';
  });

  // Hold to talk: 16-bit samples at the page's sound rate (taken by the
  // talk-capture worklet), posted every 100 ms while the button is held.
  const talk = document.getElementById('talk');
  if (!talk) return;
  let session = null;
  // One sound context and capture node for the page, made at load: loading
  // the worklet can take a second, which would cut the first words of the
  // first press. It stays suspended while nobody talks.
  let audio = null;
  function prepareAudio() {
    if (!audio) audio = (async () => {
      const context = new AudioContext();
      await context.audioWorklet.addModule('/live/talk-capture.js');
      // The node plays silence, connected so that every browser renders it.
      const node = new AudioWorkletNode(context, 'talk-capture');
      node.connect(context.destination);
      if (!session) await context.suspend();
      return { context, node };
    })();
    return audio;
  }
  prepareAudio().catch(() => {});
  async function start() {
    if (session) return;
    session = { chunks: [], stop: false };
    const s = session;
    // The button may be let go while the browser asks for the microphone:
    // s.stop then ends the start here.
    const release = () => {
      if (s.stream) s.stream.getTracks().forEach(t => t.stop());
      if (session === s) session = null;
    };
    try {
      s.stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      if (s.stop) return release();
      s.audio = await prepareAudio();
      await s.audio.context.resume();
      if (s.stop) return release();
    } catch (e) {
      say((s.stream ? 'no sound capture: ' : 'no microphone: ') + e.message);
      return release();
    }
    // The samples are taken on the audio thread and posted here as 16-bit.
    s.source = s.audio.context.createMediaStreamSource(s.stream);
    s.audio.node.port.onmessage = (ev) => s.chunks.push(ev.data);
    s.source.connect(s.audio.node);
    talk.classList.add('on');
    talking = true;
    say('talking');
    const url = talk.dataset.talk + '?rate=' + s.audio.context.sampleRate;
    s.timer = setInterval(() => send(s, url), 100);
  }
  function send(s, url) {
    if (!s.chunks.length) return;
    let size = 0;
    for (const c of s.chunks) size += c.length;
    const all = new Int16Array(size);
    let at = 0;
    for (const c of s.chunks) { all.set(c, at); at += c.length; }
    s.chunks = [];
    fetch(url, { method: 'POST', body: all.buffer,
                 headers: { 'Content-Type': 'application/octet-stream' } })
      .then(r => { if (!r.ok) say('talk refused: ' + r.status); }, () => say('talk failed'));
  }
  function stop() {
    const s = session;
    if (!s) return;
    session = null;
    s.stop = true;
    if (!s.timer) return;  // still starting: start() releases what it took
    clearInterval(s.timer);
    s.source.disconnect();
    s.audio.node.port.onmessage = null;
    send(s, talk.dataset.talk + '?rate=' + s.audio.context.sampleRate);
    s.stream.getTracks().forEach(t => t.stop());
    s.audio.context.suspend();
    talk.classList.remove('on');
    talking = false;
    say('playing');
  }
  talk.addEventListener('pointerdown', start);
  talk.addEventListener('pointerup', stop);
  talk.addEventListener('pointerleave', stop);
  talk.addEventListener('keydown', (e) => { if (e.key === ' ') start(); });
  talk.addEventListener('keyup', (e) => { if (e.key === ' ') stop(); });
})();
)JS";
  return script;
}

// Same once-built static as playerScript. The player loads it with addModule. The name passed to
// registerProcessor must match the one given to AudioWorkletNode there.
const std::string& talkCaptureScript() {
  // Converts the first input channel's floats to 16-bit: scale by 32767, round, clamp. So 0.5
  // becomes round(16383.5) = 16384, and 1.2 becomes 39320, clamped to 32767. The sample buffer is
  // transferred to the page rather than copied. process returns true so the node keeps running
  // while the microphone is disconnected.
  static const std::string script = R"JS('use strict';
// The microphone's first channel as 16-bit samples, posted to the page for
// every block the audio thread renders.
class TalkCapture extends AudioWorkletProcessor {
  process(inputs) {
    const f = inputs[0] && inputs[0][0];
    if (f && f.length) {
      const pcm = new Int16Array(f.length);
      for (let i = 0; i < f.length; ++i)
        pcm[i] = Math.max(-32768, Math.min(32767, Math.round(f[i] * 32767)));
      this.port.postMessage(pcm, [pcm.buffer]);
    }
    return true;
  }
}
registerProcessor('talk-capture', TalkCapture);
)JS";
  return script;
}

}  // namespace stationhub::relay::live

"""Drives headless Chromium through chromedriver (its W3C WebDriver HTTP
interface, with the standard library only) against the relay's live pages,
and prints what it saw as one JSON object.

Usage:
  live_browser.py play URL SECONDS        a channel's page: the video's time,
                                           a frame drawn to a canvas, delays
  live_browser.py wall URL SECONDS        the wall: every tile's video time
  live_browser.py talk URL SECONDS WAV    holds "Hold to talk" for SECONDS
                                           with WAV as the fake microphone
  live_browser.py shot URL SECONDS PNG    a screenshot after SECONDS

Everything runs on loopback; every wait is bounded.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = os.environ.get("STATIONHUB_CHROMIUM", "/usr/bin/chromium")
DRIVER = os.environ.get("STATIONHUB_CHROMEDRIVER", "/usr/bin/chromedriver")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, extra_args):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="live-browser-")
        self.proc = subprocess.Popen(
            [DRIVER, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                self.call("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--autoplay-policy=no-user-gesture-required",
                "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                "--window-size=1280,800", f"--user-data-dir={self.profile}"] + extra_args
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as res:
            return json.loads(res.read() or b"{}").get("value")

    def go(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def js(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)})

    def screenshot(self, path):
        png = self.call("GET", f"/session/{self.session}/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=10)


# Draws the page's first playing video to a canvas and reads it: how many
# distinct colours it has, and the time marker the simulator paints into its
# top rows (--time-marker: 24 bits of its clock in milliseconds, each a
# 14x14 block, the second row the first inverted as a check).
PROBE = r"""
const v = document.querySelector('video');
if (!v || !v.videoWidth) return null;
const c = document.createElement('canvas');
c.width = v.videoWidth; c.height = v.videoHeight;
const g = c.getContext('2d', { willReadFrequently: true });
g.drawImage(v, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
const colours = new Set();
for (let i = 0; i < d.length; i += 4 * 97) colours.add((d[i] >> 4) << 8 | (d[i + 1] >> 4) << 4 | (d[i + 2] >> 4));
const luma = (x, y) => { const i = 4 * (y * c.width + x); return (d[i] + d[i + 1] + d[i + 2]) / 3; };
let value = 0, valid = true;
for (let b = 0; b < 24; ++b) {
  const x = 8 + 14 * b + 7;
  const one = luma(x, 7) > 128, check = luma(x, 21) > 128;
  if (one === check) valid = false;
  value = value * 2 + (one ? 1 : 0);
}
return { colours: colours.size, time: v.currentTime, width: c.width, height: c.height,
         marker: valid ? value : null, now: Date.now() };
"""

# Collects, for each new picture the video presents, the delay from the
# simulator's marker to the presentation (requestVideoFrameCallback).
WATCH = r"""
const v = document.querySelector('video');
window.liveDelays = [];
const c = document.createElement('canvas');
const g = c.getContext('2d', { willReadFrequently: true });
const step = (now, meta) => {
  c.width = v.videoWidth; c.height = v.videoHeight;
  g.drawImage(v, 0, 0);
  const d = g.getImageData(0, 0, Math.min(c.width, 360), 32).data;
  const w = Math.min(c.width, 360);
  const luma = (x, y) => { const i = 4 * (y * w + x); return (d[i] + d[i + 1] + d[i + 2]) / 3; };
  let value = 0, valid = true;
  for (let b = 0; b < 24; ++b) {
    const x = 8 + 14 * b + 7;
    const one = luma(x, 7) > 128, check = luma(x, 21) > 128;
    if (one === check) valid = false;
    value = value * 2 + (one ? 1 : 0);
  }
  if (valid) {
    const shown = performance.timeOrigin + meta.expectedDisplayTime;
    const delay = (Math.round(shown) - value) & 0xffffff;
    window.liveDelays.push(delay);
  }
  v.requestVideoFrameCallback(step);
};
v.requestVideoFrameCallback(step);
return true;
"""


def play(url, seconds):
    d = Driver([])
    try:
        d.go(url)
        supported = d.js("return MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.64001f,mp4a.40.2\"')")
        first = None
        deadline = time.time() + 20
        while time.time() < deadline:
            first = d.js(PROBE)
            if first and first["time"] > 0:
                break
            time.sleep(0.2)
        d.js(WATCH)
        time.sleep(seconds)
        last = d.js(PROBE)
        delays = d.js("return window.liveDelays")
        status = d.js("const s = document.getElementById('status'); return s ? s.textContent : ''")
        print(json.dumps({"supported": supported, "first": first, "last": last,
                          "delays": delays, "status": status}))
    finally:
        d.close()


def wall(url, seconds):
    d = Driver([])
    try:
        d.go(url)
        time.sleep(seconds)
        tiles = d.js("return [...document.querySelectorAll('video')].map("
                     "v => ({stream: v.dataset.stream, time: v.currentTime, width: v.videoWidth}))")
        time.sleep(1)
        later = d.js("return [...document.querySelectorAll('video')].map(v => v.currentTime)")
        print(json.dumps({"tiles": tiles, "later": later}))
    finally:
        d.close()


def talk(url, seconds, wav):
    d = Driver([f"--use-file-for-fake-audio-capture={wav}%noloop"])
    try:
        d.go(url)
        time.sleep(1)
        d.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerdown'))")
        time.sleep(seconds)
        d.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerup'))")
        time.sleep(1)
        status = d.js("return document.getElementById('status').textContent")
        print(json.dumps({"status": status}))
    finally:
        d.close()


def shot(url, seconds, png):
    d = Driver([])
    try:
        d.go(url)
        time.sleep(seconds)
        d.screenshot(png)
        print(json.dumps({"saved": png}))
    finally:
        d.close()


if __name__ == "__main__":
    mode, url, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if mode == "play":
        play(url, seconds)
    elif mode == "wall":
        wall(url, seconds)
    elif mode == "talk":
        talk(url, seconds, sys.argv[4])
    elif mode == "shot":
        shot(url, seconds, sys.argv[4])
    else:
        sys.exit(f"unknown mode {mode}")

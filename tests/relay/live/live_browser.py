"""Drives headless Chromium through chromedriver (its W3C WebDriver HTTP
interface, with the standard library only), or with STATIONHUB_BROWSER=firefox
headless Firefox through Marionette, against the relay's live pages, and
prints what it saw as one JSON object.

Usage:
  live_browser.py play URL SECONDS        a channel's page: the video's time,
                                           a frame drawn to a canvas, delays
  live_browser.py wall URL SECONDS        the wall: every tile's video time
  live_browser.py talk URL SECONDS WAV    holds "Hold to talk" for SECONDS
                                           with WAV as the fake microphone
                                           (Firefox's is its own 1 kHz tone)
  live_browser.py shot URL SECONDS PNG    a screenshot after SECONDS

Everything runs on loopback; every wait is bounded.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = os.environ.get("STATIONHUB_CHROMIUM", "/usr/bin/chromium")
DRIVER = os.environ.get("STATIONHUB_CHROMEDRIVER", "/usr/bin/chromedriver")
FIREFOX = os.environ.get("STATIONHUB_FIREFOX", "/usr/bin/firefox-esr")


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
            shutil.rmtree(self.profile, ignore_errors=True)


class FirefoxDriver:
    """Headless Firefox through Marionette, its own remote protocol (JSON
    messages, each prefixed by its length and a colon, on a TCP port), which
    every Firefox has built in: no geckodriver needed. The same calls as
    Driver. `fake_audio` gives the page Firefox's fake microphone (a steady
    tone) without a permission prompt."""

    def __init__(self, fake_audio=False):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="live-firefox-")
        prefs = {
            "marionette.port": self.port,
            "media.autoplay.default": 0,
            "media.autoplay.blocking_policy": 0,
            "media.autoplay.block-webaudio": False,
            "media.navigator.permission.disabled": True,
            "media.navigator.streams.fake": fake_audio,
            # Sound goes to the private PulseAudio started below.
            "media.cubeb.backend": "pulse",
            "browser.shell.checkDefaultBrowser": False,
            "browser.startup.homepage_override.mstone": "ignore",
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "app.update.disabledForTesting": True,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
            "browser.safebrowsing.update.enabled": False,
            "extensions.getAddons.cache.enabled": False,
        }
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        log = os.environ.get("STATIONHUB_BROWSER_LOG")
        self.log = open(log, "w") if log else subprocess.DEVNULL
        env = dict(os.environ, MOZ_HEADLESS="1", MOZ_HEADLESS_WIDTH="1280",
                   MOZ_HEADLESS_HEIGHT="800")
        # Firefox runs Web Audio (the page's microphone path) only with a
        # sound server to play to: a private PulseAudio with a null sink.
        socket_path = os.path.join(self.profile, "pulse-native")
        self.pulse = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=no", "-L", "module-null-sink sink_name=null",
             "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket_path}"],
            stdout=subprocess.DEVNULL, stderr=self.log,
            env=dict(os.environ, XDG_RUNTIME_DIR=self.profile, HOME=self.profile))
        deadline = time.time() + 20
        while not os.path.exists(socket_path):
            if time.time() > deadline or self.pulse.poll() is not None:
                self.pulse.kill()
                self.pulse.wait(timeout=10)
                shutil.rmtree(self.profile, ignore_errors=True)
                raise OSError("PulseAudio did not start")
            time.sleep(0.1)
        env["PULSE_SERVER"] = f"unix:{socket_path}"
        self.proc = subprocess.Popen(
            [FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", self.profile,
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        self.sock = None
        try:
            deadline = time.time() + 60
            while True:
                try:
                    self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
                    break
                except OSError:
                    if time.time() > deadline or self.proc.poll() is not None:
                        raise
                    time.sleep(0.2)
            self.buffer = b""
            self.next_id = 0
            self.read()  # the server's greeting
            self.command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
                "acceptInsecureCerts": True}}})
        except BaseException:
            self.end()
            raise

    def read(self):
        while b":" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("Marionette closed the connection")
            self.buffer += chunk
        length, rest = self.buffer.split(b":", 1)
        while len(rest) < int(length):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("Marionette closed the connection")
            rest += chunk
        self.buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def command(self, name, params):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            message = self.read()
            if message[0] == 1 and message[1] == self.next_id:
                if message[2]:
                    raise RuntimeError(f"{name}: {message[2]}")
                return message[3]

    def go(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def js(self, script, *args):
        result = self.command("WebDriver:ExecuteScript", {"script": script, "args": list(args)})
        return result.get("value") if isinstance(result, dict) else result

    def screenshot(self, path):
        png = self.command("WebDriver:TakeScreenshot", {"full": False})
        with open(path, "wb") as f:
            f.write(base64.b64decode(png.get("value") if isinstance(png, dict) else png))

    def close(self):
        try:
            self.command("WebDriver:DeleteSession", {})
        except (OSError, RuntimeError):
            pass
        finally:
            self.end()

    def end(self):
        if self.sock is not None:
            self.sock.close()
        for proc in (self.proc, self.pulse):
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)


def browser(chromium_args=(), fake_audio=False):
    """The browser STATIONHUB_BROWSER names (chromium, the default, or
    firefox)."""
    if os.environ.get("STATIONHUB_BROWSER", "chromium") == "firefox":
        return FirefoxDriver(fake_audio=fake_audio)
    return Driver(list(chromium_args))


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
    d = browser()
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
    d = browser()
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
    d = browser([f"--use-file-for-fake-audio-capture={wav}%noloop"], fake_audio=True)
    try:
        d.go(url)
        time.sleep(1)
        # Held as a person holds it: pressed, and SECONDS from the moment the
        # button lights up (the browser may first ask for the microphone and
        # open its sound device); the status line must then say "talking".
        pressed = time.time()
        d.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerdown'))")
        on = False
        while not on and time.time() - pressed < 15:
            time.sleep(0.05)
            on = d.js("return document.getElementById('talk').classList.contains('on')")
        ready = time.time() - pressed
        status = d.js("return document.getElementById('status').textContent")
        time.sleep(seconds)
        d.js("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerup'))")
        time.sleep(1)
        after = d.js("return document.getElementById('status').textContent")
        print(json.dumps({"talking": status, "ready": ready, "status": after}))
    finally:
        d.close()


def shot(url, seconds, png):
    d = browser()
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

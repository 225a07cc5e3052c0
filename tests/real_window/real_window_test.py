#!/usr/bin/env python3
"""Three people use the real Tressel window, in three walks (--part) that run side by side.

sharing: alice registers (the verification code read from the local server's
console, a PIN, the terms, a folder), seals a whole file and a CSV for bob,
with the CSV's "ssn" column in a layer bob does not hold, and signs out. bob
signs up on her device, in the same application, typing his address at once;
his first PIN lease runs out while he types an address on a form, key after
key: the keys that come while the prompt opens are no PIN and spend no
attempt, the PIN typed once he has seen it unlocks, and the keys are back in
the address field. He opens both files (the whole file byte for byte, the CSV
with its names and "[REDACTED]" for every ssn).

refused: alice registers and seals the same files for bob, and signs out;
carol signs up after her, in the same application, and her first PIN lease
runs out under the About card: she types her PIN without a click. She is refused both files,
and nothing is written for her.

desk: alice registers on a device of her own (the verification code asked
for a second time and typed without a click; she cancels "Choose another
folder" at sign-up: the keys stay on its button); a text file named like a
sealed file, picked with the mouse in the dialog Ctrl+O opens, is refused by
a card that holds the window's shortcuts and follows a resize; a named pipe
handed in by a second launch right after is refused within seconds by a card
that takes the first one's place, which Escape closes; she chooses a file
five times, picked with Enter in the dialog, and types an address at once,
the focus drawn where the keys land each time (the field's frame, the drop
pad's border: looked for in the picture); she presses Ctrl+O with the
settings panel open, and the form of the file comes on top with the keys;
she seals a Word document for bob, pressing Enter on the "Before baking this
document" notice. She signs out, comes back with her password mistyped, and
after the refusal types the right one over it and presses Enter without a
click.

The keys go where the focus should be: the e-mail field after a sign-out, the
code field after a resend, the drop pad on the home screen and after a card,
the address field of the form after a file is chosen, the session PIN prompt.

Everything runs on an X server of the walk's own (Xvfb). Every keystroke and
click goes through that X server (xdotool), at a person's pace: at least a
second between steps, so the verification code's countdown ticks between
them. The test never moves the keyboard focus: it clicks where a person
would, and checks that the keys it types land where they should. Where to
click comes from the window probe preloaded into the application
(window_probe.cpp), which finds widgets by their object name and reports what
they show.

Each walk has an X server, a local server (on a free port) and homes of its
own; each device has a home, a session bus and a keyring of its own.
Pictures of every step: <screens>/NN_<person>_<step>.png. Each line of the
log carries the clock and the seconds since the walk began.
"""

import argparse
import contextlib
import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

PACE = 1.2           # seconds between a person's steps
TYPING_DELAY_MS = 90  # between keystrokes
PASSWORD = "Quiet-Harbour-2047"
PIN = "4821"
# The first PIN leases (seconds from the PIN's setting): each runs out a
# little after what comes before it is done, with room for a slow machine
# (at a load of 20, bob's form comes about 15 s after his PIN is set,
# carol's About card about 12 s after hers).
CAROL_FIRST_LEASE = 40  # longer than the rest of her sign-up: runs out under the About card
BOB_FIRST_LEASE = 35    # runs out while he types an address on the form

# What marks the keyboard focus: the focus colour of field borders and button
# rings, and the accent of the drop pad's dashed border.
FOCUS_COLOURS = ((0xAC, 0x37, 0x00), (0xE8, 0x93, 0x50))
# A field that was refused draws its focus ring (2 px) in the error colour.
REFUSED_FOCUS_COLOURS = ((0x9E, 0x1D, 0x19),)

PEOPLE = {
    "alice": "alice@corp.example",
    "bob": "bob@corp.example",
    "carol": "carol@corp.example",
}


class Failure(Exception):
    pass


def write_word_document(path, text):
    """A one-paragraph Word document whose paragraph carries a revision identifier."""
    main = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/word/document.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<w:document xmlns:w="%s"><w:body><w:p w:rsidR="00A1B2C3"><w:r><w:t xml:space="preserve">%s</w:t>'
            '</w:r></w:p><w:sectPr><w:pgSz w:w="12240" w:h="15840"/></w:sectPr></w:body></w:document>' % (main, text),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)


def write_pdf(path, text):
    """A one-page PDF with one line of text in Helvetica."""
    stream = ("BT /F1 24 Tf 72 700 Td (%s) Tj ET" % text).encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


STARTED = time.monotonic()


def log(text):
    """A line of the walk's log, with the clock and the seconds since the start."""
    print("%s %6.1f %s" % (time.strftime("%H:%M:%S"), time.monotonic() - STARTED, text), flush=True)


# ---------------------------------------------------------------------------
# Processes: every one is started in a process group of its own, and a small
# watchdog ends those groups if this script dies without cleaning up.

class Processes:
    def __init__(self):
        self.groups = []
        read_end, self._write_end = os.pipe()
        watchdog = (
            "import os, signal, sys\n"
            "groups = set()\n"
            "for line in os.fdopen(int(sys.argv[1])):\n"
            "    if line[0] == '+': groups.add(int(line[1:]))\n"
            "    else: groups.discard(int(line[1:]))\n"
            "for g in groups:\n"
            "    try: os.killpg(g, signal.SIGKILL)\n"
            "    except OSError: pass\n")
        self._watchdog = subprocess.Popen([sys.executable, "-c", watchdog, str(read_end)],
                                          pass_fds=(read_end,), start_new_session=True)
        os.close(read_end)

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.groups.append(process.pid)
        os.write(self._write_end, b"+%d\n" % process.pid)
        return process

    def stop(self, process, grace=5.0):
        if process.poll() is None:
            with contextlib.suppress(OSError):
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left of its group (helpers it started).
        with contextlib.suppress(OSError):
            os.killpg(process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(5)
        if process.pid in self.groups:
            self.groups.remove(process.pid)
            os.write(self._write_end, b"-%d\n" % process.pid)

    def close(self):
        for group in self.groups:
            with contextlib.suppress(OSError):
                os.killpg(group, signal.SIGKILL)
        os.close(self._write_end)
        self._watchdog.wait(10)


def wait_until(what, condition, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


# ---------------------------------------------------------------------------

class Display:
    """Xvfb on a free display number (the server picks it: -displayfd)."""

    def __init__(self, processes, width=1440, height=900):
        read_end, write_end = os.pipe()
        self.process = processes.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env(), check=True, timeout=60)

    def move_pointer(self, x, y):
        # Not "--sync": it waits for a motion event, and moving to where the
        # pointer already is makes none.
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.15)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pixels(self):
        """The screen as it is drawn now: (width, height, RGB bytes)."""
        ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env(), check=True, timeout=60,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        # P6 <width> <height> <max>, one white space each, then the samples.
        fields = []
        at = 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            start = at
            while not ppm[at:at + 1].isspace():
                at += 1
            fields.append(ppm[start:at])
        if fields[0] != b"P6" or fields[3] != b"255":
            raise Failure("the screenshot is not an 8-bit PPM picture")
        width, height = int(fields[1]), int(fields[2])
        return width, height, ppm[at + 1:at + 1 + width * height * 3]


class LocalServer:
    def __init__(self, processes, bin_dir, folder, config=None):
        self.log_path = os.path.join(folder, "server.log")
        self._log = open(self.log_path, "w")
        extra = []
        if config:
            config_path = os.path.join(folder, "server-config.json")
            with open(config_path, "w") as f:
                json.dump(config, f)
            extra = ["--config", config_path]
        self.process = processes.start(
            [os.path.join(bin_dir, "tressel_local_server"), "--port", "0",
             "--db", os.path.join(folder, "server.db")] + extra,
            stdout=self._log, stderr=subprocess.STDOUT)
        line = wait_until("the local server's first line", lambda: self._first_line(), timeout=30)
        match = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
        if not match:
            raise Failure("the local server said: " + line)
        self.base = "http://" + match.group(1)

    def _first_line(self):
        if self.process.poll() is not None:
            raise Failure("the local server stopped: " + self.console())
        lines = self.console().splitlines()
        return lines[0] if lines else None

    def console(self):
        with open(self.log_path) as f:
            return f.read()

    def count(self, prefix):
        return sum(1 for line in self.console().splitlines() if line.startswith(prefix))

    def verification_code(self, email):
        """The newest code printed for `email`."""
        prefix = "verification code for %s: " % email

        def newest():
            codes = [line[len(prefix):].strip() for line in self.console().splitlines() if line.startswith(prefix)]
            return codes[-1] if codes else None
        return wait_until("a verification code for " + email, newest, timeout=20)


class Probe:
    """Questions to the window probe inside the application."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buffer = b""

    def connect(self, app_process, timeout=60):
        def attempt():
            if app_process.poll() is not None:
                raise Failure("the application ended at start (exit %s)" % app_process.returncode)
            if not os.path.exists(self.path):
                return False
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
            except OSError:
                s.close()
                return False
            self.sock = s
            return True
        wait_until("the window probe", attempt, timeout=timeout)
        self.sock.settimeout(20)

    def ask(self, question):
        self.sock.sendall(json.dumps(question).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise Failure("the application closed the probe (did it crash?)")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        if self.sock:
            self.sock.close()


class Person:
    """One person at the shared screen, with the application running in their session."""

    def __init__(self, name, test, device=None):
        self.name = name
        self.email = PEOPLE[name]
        self.test = test
        self.display = test.display
        self.downloads = os.path.join(test.work, name, "Downloads")
        os.makedirs(self.downloads, exist_ok=True)
        if device:
            # The same device (home, keyring, running application) as
            # someone who signed out before.
            self.home = device.home
            self.folder = device.folder  # unless the sign-up asks for a folder of one's own
            self.own_folder = os.path.join(test.work, name, "Documents")
            self.viewer_log = device.viewer_log
            self.app, self.probe, self.app_log, self._log = device.app, device.probe, device.app_log, device._log
            device.app = device.probe = None
            return
        self.home = os.path.join(test.work, name)
        self.folder = self.own_folder = os.path.join(self.home, "Documents")  # chosen at registration
        for path in (self.folder, os.path.join(self.home, "run"), os.path.join(self.home, "bin")):
            os.makedirs(path, exist_ok=True)
        os.chmod(os.path.join(self.home, "run"), 0o700)
        # The desktop's launcher: records what the application hands to the
        # default viewer and opens nothing.
        self.viewer_log = os.path.join(self.home, "viewer.log")
        launcher = os.path.join(self.home, "bin", "xdg-open")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.viewer_log)
        os.chmod(launcher, 0o755)
        self.app = None
        self.probe = None
        self.app_log = os.path.join(self.home, "application.log")

    # -- the application ----------------------------------------------------

    def environment(self):
        """The session of this person's device, without the probe."""
        env = self.display.env()
        for name in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL",
                     "SSH_AUTH_SOCK", "XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORMTHEME"):
            env.pop(name, None)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "PATH": os.path.join(self.home, "bin") + os.pathsep + os.environ.get("PATH", ""),
            "QT_QPA_PLATFORM": "xcb",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        })
        return env

    def launch(self):
        env = self.environment()
        probe_path = os.path.join(self.home, "run", "probe")
        # A launch after a quit: the last run's socket goes first.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(probe_path)
        env.update({
            "TRESSEL_TEST_PRELOAD": self.test.probe_library,
            "TRESSEL_WINDOW_PROBE": probe_path,
            "TRESSEL_PROBE_SERVER": self.test.server.base,
        })
        # A session bus and an unlocked keyring of this person's own; the
        # probe is preloaded into the application alone.
        session = ('eval "$(printf tressel | gnome-keyring-daemon --unlock --components=secrets)"; '
                   'export GNOME_KEYRING_CONTROL; LD_PRELOAD="$TRESSEL_TEST_PRELOAD" exec "$@"')
        self._log = open(self.app_log, "a")
        self.app = self.test.processes.start(
            ["dbus-run-session", "--", "sh", "-c", session, "session",
             os.path.join(self.test.bin_dir, "tressel")],
            env=env, stdout=self._log, stderr=subprocess.STDOUT, cwd=self.home)
        self.probe = Probe(probe_path)
        self.probe.connect(self.app)
        log("%s: the application is up" % self.name)

    def quit(self):
        if self.probe:
            self.probe.close()
            self.probe = None
        if self.app:
            self.test.processes.stop(self.app)
            self.app = None

    # -- what the window shows ---------------------------------------------

    def widgets(self, name, within=None, kind=None):
        question = {"find": name}
        if within:
            question["in"] = within
        if kind:
            question["class"] = kind
        return self.probe.ask(question).get("widgets", [])

    def shown(self, name, within=None):
        return [w for w in self.widgets(name, within) if w["visible"]]

    def text_of(self, name, within=None):
        found = self.shown(name, within)
        return found[0]["text"] if found else None

    def texts_of(self, name, within=None):
        """The texts of every shown widget of that name (cards lie over each other)."""
        return [w["text"] or "" for w in self.shown(name, within)]

    def focus(self):
        return self.probe.ask({"focus": True}).get("focus")

    def wait_shown(self, name, timeout=30, enabled=None, text=None, within=None):
        def ready():
            for w in self.shown(name, within):
                if enabled is not None and w["enabled"] != enabled:
                    continue
                if text is not None and not re.search(text, w["text"]):
                    continue
                return w
            return None
        try:
            return wait_until('"%s" on the screen' % name, ready, timeout=timeout)
        except Failure:
            self.shot("timeout_" + name)
            raise

    def wait_gone(self, name, timeout=30, within=None):
        wait_until('"%s" to go' % name, lambda: not self.shown(name, within), timeout=timeout)

    def wait_text(self, text, timeout=30):
        """A visible widget that shows exactly `text`."""
        def ready():
            found = [w for w in self.probe.ask({"text": text}).get("widgets", []) if w["visible"]]
            return found[0] if found else None
        try:
            return wait_until('"%s" on the screen' % text, ready, timeout=timeout)
        except Failure:
            self.shot("timeout_text")
            raise

    def shot(self, step):
        self.test.screen_number += 1
        path = os.path.join(self.test.screens, "%02d_%s_%s.png" % (self.test.screen_number, self.name, step))
        self.display.screenshot(path)
        log("%s: %s" % (self.name, os.path.basename(path)))

    # -- the person's hands -------------------------------------------------

    def pause(self, seconds=PACE):
        time.sleep(seconds)

    def scroll_into_view(self, w, again):
        """Turns the mouse wheel over the widget's scroll area until the
        widget is seen whole; `again` asks for the widget anew."""
        for _ in range(40):
            seen = w["seen"]
            if (seen[2] >= w["w"] and seen[3] >= w["h"]) or "scroll" not in w:
                return w
            sx, sy, sw, sh = w["scroll"]
            self.display.move_pointer(sx + sw // 2, sy + sh // 2)
            down = w["y"] + w["h"] / 2 > sy + sh / 2
            self.display.xdotool("click", "5" if down else "4")
            time.sleep(0.25)
            w = again()
            if w is None:
                raise Failure("%s: a widget went away while scrolling to it" % self.name)
            if w["seen"] == seen and seen[2] > 0 and seen[3] > 0:
                return w  # as far as it scrolls: the part in view is what a person clicks
        return w

    def click_widget(self, w, again=None):
        if again:
            w = self.scroll_into_view(w, again)
        x, y, width, height = w["seen"]
        if width <= 0 or height <= 0:
            raise Failure('%s: "%s" is hidden from view' % (self.name, w["name"] or w["class"]))
        self.display.move_pointer(x + width // 2, y + height // 2)
        self.display.xdotool("click", "1")

    def click(self, name, timeout=30, within=None):
        """Waits for the widget to be shown and enabled, scrolls it into view, and clicks its middle."""
        w = self.wait_shown(name, timeout=timeout, enabled=True, within=within)

        def again():
            found = [f for f in self.shown(name, within) if f["enabled"]]
            return found[0] if found else None
        self.click_widget(w, again)
        self.pause()
        return w

    def click_text(self, text, timeout=30):
        w = self.wait_text(text, timeout=timeout)
        self.click_widget(w)
        self.pause()

    def type(self, text):
        self.display.xdotool("type", "--delay", str(TYPING_DELAY_MS), "--", text)

    def key(self, *keys):
        for k in keys:
            self.display.xdotool("key", k)
            time.sleep(0.15)

    def expect_focus(self, name, why):
        def focused():
            f = self.focus()
            return f and f["name"] == name
        try:
            wait_until("the keyboard focus on " + name, focused, timeout=5)
        except Failure:
            self.shot("focus_" + name)
            f = self.focus()
            raise Failure("%s: %s, but the keyboard focus is on %s" %
                          (self.name, why, (f["name"] or f["class"]) if f else "nothing"))

    def expect_focus_drawn(self, name, why, colours=FOCUS_COLOURS):
        """The keys land on `name` and the window draws it so: Qt takes the
        window for active (the control has the focus, not only the one the
        window keeps), and the picture shows the focus colour along the
        control's edge. The pointer is moved off the control first (a pointer
        over the drop pad lights its border too)."""
        self.expect_focus(name, why)
        f = self.focus()
        # Just above the control, inside the window: without a window manager
        # the keys go to the window under the pointer.
        window = self.main_window()
        self.display.move_pointer(min(max(f["x"] + 12, window["x"] + 5), window["x"] + window["w"] - 5),
                                  min(max(f["y"] - 14, window["y"] + 5), window["y"] + window["h"] - 5))
        time.sleep(0.4)

        def drawn():
            answer = self.probe.ask({"focus": True})
            now = answer.get("focus")
            return (now and now["name"] == name and now["focus"] and not answer.get("kept")
                    and self.edge_shows_focus(now, colours))
        try:
            wait_until("the focus drawn on " + name, drawn, timeout=5)
        except Failure:
            self.shot("focus_not_drawn_" + name)
            answer = self.probe.ask({"focus": True})
            raise Failure("%s: %s; the keys land on %s but the window does not draw its focus (active window: %s, "
                          "kept only: %s)" % (self.name, why, name,
                                              (answer.get("active") or {}).get("name"), answer.get("kept", False)))

    def edge_shows_focus(self, w, colours=FOCUS_COLOURS):
        """Whether a band of 3 pixels along the widget's edge holds the focus colours."""
        width, height, data = self.display.pixels()
        x0, y0 = max(0, w["x"]), max(0, w["y"])
        x1, y1 = min(width, w["x"] + w["w"]), min(height, w["y"] + w["h"])
        if x1 - x0 < 8 or y1 - y0 < 8:
            return False
        marked = 0
        total = 0
        for y in range(y0, y1):
            band = y < y0 + 3 or y >= y1 - 3
            xs = range(x0, x1) if band else list(range(x0, x0 + 3)) + list(range(x1 - 3, x1))
            for x in xs:
                at = (y * width + x) * 3
                r, g, b = data[at], data[at + 1], data[at + 2]
                total += 1
                if any(abs(r - cr) + abs(g - cg) + abs(b - cb) < 60 for cr, cg, cb in colours):
                    marked += 1
        # A ring or a dashed border: a good part of the edge, not a stray pixel.
        return total > 0 and marked * 12 >= total

    def tab_to(self, wanted, why, limit=60, key="Tab"):
        """Presses Tab (or `key`) until the control with the keys is what
        `wanted` takes (given the probe's description of it); gives that
        description."""
        seen = []
        for _ in range(limit):
            f = self.focus()
            if f and wanted(f):
                return f
            seen.append((f["name"] or f["class"]) if f else "nothing")
            self.key(key)
        self.shot("tab_to")
        raise Failure("%s: %s, but %d presses of %s went %s" % (self.name, why, limit, key, " > ".join(seen[-12:])))

    def inside(self, f, name):
        """Whether the control `f` lies within the shown widget `name`."""
        return any(w["x"] <= f["x"] and w["y"] <= f["y"] and f["x"] + f["w"] <= w["x"] + w["w"] and
                   f["y"] + f["h"] <= w["y"] + w["h"] for w in self.shown(name))

    def restart_to_the_home_screen(self, path):
        """Quits and starts again with the session kept: the home screen comes
        straight up with the keys (no window manager hands them over), and
        Ctrl+O opens the file dialog."""
        self.quit()
        self.launch()
        self.wait_shown("file_select_button", timeout=60)
        self.pause()
        self.expect_focus_drawn("file_select_button", "a restart went straight to the home screen")
        self.key("ctrl+o")
        self.choose_in_file_dialog(path)
        self.wait_shown("permission_principal_input", timeout=30)
        self.shot("restart_home_ctrl_o")
        self.click("back_to_bench_button")
        self.wait_shown("file_select_button", timeout=20)
        log("%s: a restart straight to the home screen took the keyboard" % self.name)

    def fill(self, name, text):
        """Clicks into the field, types, and checks the field shows what was typed."""
        self.click(name)
        self.expect_focus(name, 'clicked into "%s"' % name)
        self.type_checked(name, text)

    def type_checked(self, name, text):
        """Types into the focused field and checks it shows what was typed."""
        self.type(text)
        try:
            wait_until('"%s" to show what was typed' % name, lambda: self.text_of(name) == text, timeout=5)
        except Failure:
            self.shot("typed_" + name)
            raise Failure('%s typed "%s" into %s, which shows "%s"' % (self.name, text, name, self.text_of(name)))
        self.pause()

    def choose_in_file_dialog(self, path, with_mouse=False):
        """Types the path into the open file dialog's name field and presses
        Enter; `with_mouse`: types the file's folder, then double-clicks the
        file in the dialog's list."""
        field = self.wait_shown("fileNameEdit", timeout=20)
        self.shot("file_dialog")
        if not field["focus"]:
            self.click_widget(field)
        self.expect_focus("fileNameEdit", "the file dialog is open")
        self.key("ctrl+a")
        self.type(os.path.dirname(path) if with_mouse else path)
        self.pause()
        self.key("Return")
        if with_mouse:
            name = os.path.basename(path)

            def item():
                # The dialog shows its files as a list or as a table of details.
                found = [i for view in ("listView", "treeView")
                         for i in self.probe.ask({"items": view}).get("items", []) if i["text"] == name]
                return found[0] if found else None
            try:
                row = wait_until('"%s" in the file dialog\'s list' % name, item, timeout=20)
            except Failure:
                self.shot("file_dialog_list")
                raise
            self.shot("file_dialog_list")
            self.display.move_pointer(row["x"] + min(row["w"], 120) // 2, row["y"] + row["h"] // 2)
            # A first click closes the name field's completions where they
            # show (and only selects the file otherwise); a double click opens it.
            self.display.xdotool("click", "1")
            self.pause(0.6)
            self.display.xdotool("click", "--repeat", "2", "--delay", "120", "1")
        wait_until("the file dialog to close", lambda: not self.shown("fileNameEdit"), timeout=20)
        self.pause()

    # -- roads --------------------------------------------------------------

    def register(self, resend=False, cancel_folder=False):
        """From the sign-in screen to the home screen: the steps this device
        still asks for, as the window shows them. `resend`: asks for a
        second verification code and types that one. `cancel_folder`: opens
        "Choose another folder" once the folder is chosen and cancels it."""
        server = self.test.server
        self.wait_shown("login_view", timeout=60)
        self.pause()
        self.shot("first_screen")
        # The screen takes the keys at once, also right after a sign-out, and
        # draws them there (frame and cursor) without a window manager: the
        # address is typed before anything is clicked, key after key.
        self.expect_focus_drawn("auth_email_field", "the sign-in screen is shown")
        if self.text_of("auth_email_field"):
            self.key("ctrl+a")  # the address of whoever signed in last
        self.type_checked("auth_email_field", self.email)
        if not self.shown("register_submit_button"):
            self.click("auth_mode_toggle_button")
        self.wait_shown("register_submit_button")
        if self.text_of("auth_email_field") != self.email:
            self.shot("sign_up_address")
            raise Failure("%s: the sign-up form shows the address %r" % (self.name, self.text_of("auth_email_field")))
        self.click("register_submit_button")
        self.wait_shown("auth_password_field", timeout=20)
        self.fill("auth_password_field", PASSWORD)
        self.wait_shown("password_strength_verdict", timeout=20)
        self.fill("auth_password_confirm_field", PASSWORD)
        self.shot("password")
        self.click("register_submit_button")

        # The code comes "by e-mail": here, on the server's console.
        self.wait_shown("verification_code_field", timeout=30)
        code = server.verification_code(self.email)
        self.pause()
        self.shot("verification")
        if resend:
            # A second code, asked for before typing the first: the code field
            # has the keys again once it is sent.
            sent = server.count("verification code for %s: " % self.email)
            self.click("resend_verification_button")
            self.wait_text("New code sent", timeout=20)
            wait_until("a second code for " + self.email,
                       lambda: server.count("verification code for %s: " % self.email) > sent, timeout=20)
            code = server.verification_code(self.email)
            self.pause()
            self.shot("verification_resent")
            self.expect_focus("verification_code_field", "a new code was sent")
            self.type_checked("verification_code_field", code)
        else:
            self.fill("verification_code_field", code)
        terms_before = server.count("GET /terms-of-service.txt")
        self.click("verify_button")

        steps = ("pin_input_field", "eula_text", "directory_select_button", "file_select_button")

        def step():
            return next((name for name in steps if self.shown(name)), None)
        done = []
        while True:
            shown = wait_until("the next step of the sign-up", step, timeout=30)
            if shown in done:
                # The step just finished has not gone yet.
                wait_until('"%s" to go once done' % shown, lambda: step() != shown, timeout=30)
                continue
            if shown == "file_select_button":
                break
            done.append(shown)
            if shown == "pin_input_field":
                self.choose_pin()
            elif shown == "eula_text":
                self.accept_terms(terms_before)
            else:
                self.choose_folder(cancel_folder)
        self.pause()
        self.shot("home")
        # The home screen takes the keys at once: the drop pad has them.
        self.expect_focus("file_select_button", "the sign-up is finished")
        fetched = server.count("GET /terms-of-service.txt") - terms_before
        if "eula_text" in done and fetched != 1:
            raise Failure("%s: the terms were fetched %d times during one visit of the step" % (self.name, fetched))
        if not os.path.isdir(os.path.join(self.folder, "Tressel", "baked")):
            raise Failure("%s: no Tressel folder in %s" % (self.name, self.folder))
        log("%s: registered (%s)" % (self.name, ", ".join(done) or "no further steps"))

    def choose_pin(self):
        # The PIN boxes take the keys at once, and hand on to the confirmation.
        self.pause()
        self.shot("pin")
        self.expect_focus("pin_input_field", "the PIN step is shown")
        self.type(PIN)
        self.pause()
        self.expect_focus("pin_confirm_input_field", "the PIN's fourth digit is typed")
        self.type(PIN)
        self.pause()
        self.click("save_pin_button")

    def accept_terms(self, terms_before):
        # The terms: read, ticked, accepted, while the countdown ticks on.
        server = self.test.server
        self.wait_shown("eula_text", timeout=30, text="local stand-in")
        self.pause()
        self.shot("terms")
        self.click("eula_checkbox")
        self.pause(2.5)
        box = self.shown("eula_checkbox")
        if not box or not box[0].get("checked"):
            self.shot("terms_ticked")
            raise Failure("%s: the terms' consent tick did not stay ticked (terms fetched %d times)" %
                          (self.name, server.count("GET /terms-of-service.txt") - terms_before))
        self.shot("terms_ticked")
        self.click("eula_accept_button", timeout=5)

    def choose_folder(self, cancel=False):
        # The folder where the files go: one's own.
        os.makedirs(self.own_folder, exist_ok=True)
        self.folder = self.own_folder
        self.click("directory_select_button")
        self.choose_in_file_dialog(self.folder)
        self.pause(2.5)  # a tick or two of the countdown
        self.wait_shown("directory_select_button", text="^Choose another folder$", timeout=5)
        self.shot("folder")
        if cancel:
            # "Choose another folder", and the dialog cancelled with Escape:
            # the keys and the ring are back on the button, not on the footer.
            self.click("directory_select_button")
            self.wait_shown("fileNameEdit", timeout=20)
            self.pause()
            self.key("Escape")
            wait_until("the folder dialog to close", lambda: not self.shown("fileNameEdit"), timeout=20)
            self.pause()
            self.expect_focus_drawn("directory_select_button", "the folder dialog was cancelled")
            self.shot("folder_dialog_cancelled")
            self.wait_shown("directory_select_button", text="^Choose another folder$", timeout=5)
        self.click("directory_finish_button", timeout=10)

    def sign_out(self):
        """Settings, "Sign out", confirmed: back on the sign-in screen."""
        self.click("app_account_button")
        self.click("settings_sign_out")
        self.wait_shown("settings_confirm_sign_out", timeout=10)
        self.shot("sign_out")
        self.click("settings_confirm_sign_out")
        self.wait_shown("login_view", timeout=30)
        self.pause()
        log("%s: signed out" % self.name)

    def written_files(self):
        """Every file under the folder chosen at registration."""
        found = set()
        for top, _, files in os.walk(self.folder):
            found.update(os.path.join(top, f) for f in files)
        return found

    def baked_files(self):
        folder = os.path.join(self.folder, "Tressel", "baked")
        return set(os.listdir(folder)) if os.path.isdir(folder) else set()

    def opened_files(self):
        folder = os.path.join(self.folder, "Tressel", "opened")
        return set(os.listdir(folder)) if os.path.isdir(folder) else set()

    def choose_file(self, path, by_keyboard=False):
        """The drop pad (clicked, or Space where it has the keys), then the file in the dialog."""
        if by_keyboard:
            self.expect_focus("file_select_button", "the home screen is shown")
            self.key("space")
        else:
            self.click("file_select_button")
        self.choose_in_file_dialog(path)

    def only_for(self, reader):
        """The form starts with everyone at the owner's domain: only `reader`
        stays. The address is typed at once: the form's address field has the keys."""
        domain = "Everyone at " + self.email.split("@")[1]
        self.wait_shown("permission-access-row-" + domain, timeout=20)
        self.wait_shown("permission_principal_input", timeout=20)
        self.expect_focus("permission_principal_input", "a file was chosen")
        self.type_checked("permission_principal_input", reader)
        self.key("Return")
        self.wait_shown("permission-access-row-" + reader, timeout=10)
        self.pause()
        self.click("permission-access-remove-" + domain)
        self.wait_gone("permission-access-row-" + domain, timeout=10)

    def finish_receipt(self, step):
        """Waits for the card's button, takes a picture and closes the card."""
        self.wait_shown("duzi_success_ok_button", timeout=120, enabled=True)
        self.pause()
        self.shot(step)
        self.click("duzi_success_ok_button")
        self.wait_gone("duzi_success_ok_button", timeout=20)
        self.pause()

    def new_baked_file(self, before):
        added = wait_until("a new file in the baked folder", lambda: self.baked_files() - before, timeout=30)
        if len(added) != 1:
            raise Failure("%s: the bake wrote %s" % (self.name, sorted(added)))
        return os.path.join(self.folder, "Tressel", "baked", added.pop())

    def choose_and_type_at_once(self, path, reader, times):
        """A file chosen, the address typed at once, back to the pad: the
        address field has the keys every time the form comes."""
        for round in range(times):
            # The file is picked with Enter in the dialog every time; the
            # focus is drawn where the keys land afterwards.
            self.choose_file(path, by_keyboard=round % 2 == 0)
            self.wait_shown("permission_principal_input", timeout=30)
            self.expect_focus_drawn("permission_principal_input",
                                    "a file was picked with Enter (%d of %d)" % (round + 1, times))
            self.type_checked("permission_principal_input", reader)
            self.click("back_to_bench_button")
            self.wait_shown("file_select_button", timeout=20)
            self.expect_focus_drawn("file_select_button",
                                    "the form went back to the pad (%d of %d)" % (round + 1, times))
        log("%s: chose a file and typed an address at once %d times" % (self.name, times))

    def open_from_settings(self, path, reader):
        """Ctrl+O with the settings panel open: the panel closes, the file
        dialog opens, and the chosen file's form comes on top with the keys
        (and the drawn focus) in its address field."""
        self.expect_focus("file_select_button", "the home screen is shown")
        self.click("app_account_button")
        self.wait_shown("settings_sign_out", timeout=10)
        self.pause()
        self.shot("settings_before_ctrl_o")
        self.key("ctrl+o")
        self.choose_in_file_dialog(path)
        self.wait_shown("permission_principal_input", timeout=30)
        try:
            self.wait_gone("settings_sign_out", timeout=10)
        except Failure:
            self.shot("settings_after_ctrl_o")
            raise Failure("%s: the form of the file chosen with Ctrl+O came behind the settings panel" % self.name)
        self.shot("form_after_ctrl_o")
        self.expect_focus_drawn("permission_principal_input", "a file was chosen with Ctrl+O from the settings")
        self.type_checked("permission_principal_input", reader)
        self.click("back_to_bench_button")
        self.wait_shown("file_select_button", timeout=20)
        self.expect_focus("file_select_button", "the form went back to the pad")
        log("%s: Ctrl+O from the settings panel showed the form on top" % self.name)

    def unlock_under_about(self):
        """The About card is open when the PIN's lease runs out: the prompt
        laid over it takes the PIN typed without a click; Escape then closes
        the card and the keys are back on the pad."""
        self.expect_focus("file_select_button", "the home screen is shown")
        self.click_text("Help")
        self.key("Up", "Return")
        self.wait_shown("about_dialog", timeout=20)
        self.pause()
        self.shot("about")
        self.wait_shown("session_pin_input", timeout=120)
        self.pause()
        self.shot("pin_over_about")
        self.expect_focus("session_pin_input", "the session PIN prompt came")
        self.type(PIN)
        self.wait_gone("session_pin_input", timeout=30)
        self.pause()
        self.key("Escape")
        self.wait_gone("about_dialog", timeout=10)
        self.pause()
        self.shot("unlocked")
        self.expect_focus("file_select_button", "the About card closed after the unlock")
        log("%s: unlocked under the About card without a click" % self.name)

    def sign_in_after_a_refusal(self):
        """Signs in again, the password mistyped first: after "Incorrect email
        or password" the keys are back in the password field, drawn; the
        right one typed over it (Ctrl+A first) and Enter sign in, no click."""
        server = self.test.server
        self.wait_shown("login_view", timeout=60)
        self.pause()
        self.expect_focus("auth_email_field", "the sign-in screen is shown")
        self.key("ctrl+a")
        self.type_checked("auth_email_field", self.email)
        self.key("Return")
        self.wait_shown("auth_password_field", timeout=20)
        self.expect_focus("auth_password_field", "the address was taken")
        self.type("Wrong-Harbour-1")
        self.pause()
        sent = server.count("POST /api/v1/stytch/authenticate")
        self.key("Return")
        self.wait_shown("auth_password_field_error", text="^Incorrect email or password$", timeout=20)
        self.pause()
        self.shot("password_refused")
        self.expect_focus_drawn("auth_password_field", "the password was refused", REFUSED_FOCUS_COLOURS)
        self.key("ctrl+a")
        self.type(PASSWORD)
        self.pause()
        self.key("Return")
        try:
            wait_until("the retyped password to reach the server",
                       lambda: server.count("POST /api/v1/stytch/authenticate 200") >= 1 and
                       server.count("POST /api/v1/stytch/authenticate") >= sent + 2, timeout=20)
        except Failure:
            self.shot("password_retyped")
            raise Failure("%s: the password retyped after the refusal never reached the server" % self.name)
        # The session asks for the PIN again: the boxes have the keys.
        shown = wait_until("the PIN or the home screen",
                           lambda: next((n for n in ("pin_input_field", "file_select_button") if self.shown(n)), None),
                           timeout=30)
        if shown == "pin_input_field":
            self.pause()
            self.expect_focus("pin_input_field", "the PIN is asked for after the sign-in")
            self.type(PIN)
        self.wait_shown("file_select_button", timeout=30)
        self.pause()
        self.shot("signed_in_again")
        log("%s: signed in again after a refused password, by keyboard alone" % self.name)

    def type_when_the_lease_ends(self, path, reader):
        """Types an address on the form of a file, key after key, when the
        PIN lease runs out: the keys that come while the prompt opens and
        right after are no PIN and spend no attempt; once the person has
        seen it, the PIN typed into it unlocks, and the keys are back in the
        address field, drawn, nothing typed anywhere else."""
        server = self.test.server
        self.choose_file(path, by_keyboard=True)
        self.wait_shown("permission_principal_input", timeout=30)
        self.expect_focus_drawn("permission_principal_input", "a file was chosen")
        attempts = server.count("POST /api/v1/auth/pin/authenticate")
        typed = ""
        address = "accounts.payable.2024-q3@corp.example "
        deadline = time.time() + BOB_FIRST_LEASE + 60
        while not self.shown("session_pin_input"):
            if time.time() > deadline:
                raise Failure("%s: the PIN lease never ran out" % self.name)
            if len(typed) == len(address):
                self.key("ctrl+a", "BackSpace")
                typed = ""
            self.type(address[len(typed)])
            typed = address[:len(typed) + 1]
            time.sleep(0.3)
        # Still typing: the person has not looked up yet. Digits, as in a path.
        self.type("2024")
        self.shot("pin_over_typing")
        self.pause(2.0)
        if self.text_of("session_pin_input"):
            raise Failure("%s: the keys typed under the PIN prompt went into it" % self.name)
        if server.count("POST /api/v1/auth/pin/authenticate") != attempts:
            raise Failure("%s: keys typed before the PIN prompt was seen were sent as a PIN" % self.name)
        self.expect_focus("session_pin_input", "the session PIN prompt came")
        self.type(PIN)
        self.wait_gone("session_pin_input", timeout=30)
        if server.count("POST /api/v1/auth/pin/authenticate") != attempts + 1:
            raise Failure("%s: the unlock took %d PIN attempts" %
                          (self.name, server.count("POST /api/v1/auth/pin/authenticate") - attempts))
        self.pause()
        self.shot("unlocked_while_typing")
        self.expect_focus_drawn("permission_principal_input", "the PIN prompt went")
        field = self.text_of("permission_principal_input") or ""
        if not address.startswith(field) or self.shown("settings_sign_out"):
            raise Failure("%s: after the unlock the field shows %r%s" %
                          (self.name, field, " and the settings panel is open" if self.shown("settings_sign_out") else ""))
        self.click("back_to_bench_button")
        self.wait_shown("file_select_button", timeout=20)
        log("%s: the lease ran out while typing; no key was taken as a PIN" % self.name)

    def seal_whole_file(self, path, reader, by_keyboard=False):
        before = self.baked_files()
        self.choose_file(path, by_keyboard)
        self.wait_shown("selected_duzi_setup", timeout=30)
        self.pause()
        self.only_for(reader)
        self.shot("whole_file_form")
        self.click("duzi_button", within="selected_duzi_setup")
        self.finish_receipt("whole_file_receipt")
        sealed = self.new_baked_file(before)
        log("%s: sealed %s as %s" % (self.name, os.path.basename(path), os.path.basename(sealed)))
        return sealed

    def seal_csv_with_a_layer(self, path, reader, hidden_field):
        """Bob in the basic access; the hidden field in Layer 1, which only its owner holds."""
        before = self.baked_files()
        self.choose_file(path)
        self.wait_shown("selected_duzi_setup", timeout=30)
        self.pause()
        self.only_for(reader)
        self.click("duzi_style_layered")
        self.click("layered_duzi_button_desktop")
        self.wait_shown("layered_duzi_view", timeout=30)
        field = "layer-membership-" + hidden_field
        self.wait_shown(field, timeout=30)
        self.pause()
        self.shot("layered_editor")
        # By keyboard alone: a layer added and removed, then the field ticked
        # in the list, whose arrows move from row to row.
        self.tab_to(lambda f: f["name"] == "add_layer_button", "the layers panel is on the screen")
        self.key("space")
        self.wait_shown("remove-layer-layer-2", timeout=10)
        self.pause()
        self.shot("layered_editor_layer_added")
        self.tab_to(lambda f: f["name"] == "remove-layer-layer-2", "an added layer can be removed")
        self.expect_focus_drawn("remove-layer-layer-2", "Tab reached the new layer's remove button")
        self.key("space")
        self.wait_gone("remove-layer-layer-2", timeout=10)
        self.pause()
        self.tab_to(lambda f: f["class"] == "QCheckBox" and self.inside(f, "layered_items_panel"),
                    "the list of fields is on the screen")
        self.tab_to(lambda f: self.inside(f, field), "the arrows move through the fields", limit=10, key="Down")
        self.key("space")
        self.pause()
        self.wait_shown("layer-count-layer-1", timeout=10, text="^1 FIELD$")
        self.shot("layered_editor_ticked")
        self.click("duzi_button", within="layered_duzi_view")
        self.finish_receipt("layered_receipt")
        sealed = self.new_baked_file(before)
        log("%s: sealed %s as %s" % (self.name, os.path.basename(path), os.path.basename(sealed)))
        return sealed

    def seal_word_after_the_notice(self, path, reader):
        """A Word document in the layered editor: its page fits the pane, and
        the "Before baking this document" notice (the document carries
        revision identifiers, which the bake removes) takes Enter for its
        "Continue" without a click or a Tab."""
        before = self.baked_files()
        self.choose_file(path)
        self.wait_shown("selected_duzi_setup", timeout=30)
        self.pause()
        self.only_for(reader)
        self.click("duzi_style_layered")
        self.click("layered_duzi_button_desktop")
        self.wait_shown("layered_duzi_view", timeout=30)
        self.wait_shown("docx-viewer-webview-visibility", timeout=60)
        self.pause(3)
        self.shot("word_editor")
        # A passage of the first line, selected with the keyboard and marked:
        # Tab into the page, the caret to its start, Shift+End, Tab to "Mark".
        self.tab_to(lambda f: self.inside(f, "docx-viewer-webview-visibility"), "the Word page is on the screen")
        self.key("ctrl+Home", "shift+End")
        self.pause(1)
        self.wait_shown("docx-viewer-mark-button", enabled=True, timeout=10)
        self.tab_to(lambda f: f["name"] == "docx-viewer-mark-button", "a passage was selected with the keyboard")
        self.key("space")
        self.wait_shown("duzi_button", within="layered_duzi_view", enabled=True, timeout=20)
        self.shot("word_editor_marked")
        self.click("duzi_button", within="layered_duzi_view")
        self.wait_shown("docx_strip_disclosure_dialog", timeout=60)
        self.pause()
        self.shot("before_baking_notice")
        self.key("Return")
        try:
            self.wait_gone("docx_strip_disclosure_dialog", timeout=10)
        except Failure:
            self.shot("before_baking_notice_after_enter")
            f = self.focus()
            raise Failure("%s: Enter did not press the notice's Continue (the keyboard focus is on %s)" %
                          (self.name, (f["name"] or f["class"]) if f else "nothing"))
        self.finish_receipt("word_receipt")
        sealed = self.new_baked_file(before)
        log("%s: sealed %s after Enter on the notice" % (self.name, os.path.basename(path)))
        return sealed

    def mark_pdf_area_by_keyboard(self, path, reader):
        """The area screen of a PDF by keyboard alone: Tab to the page, the
        outline moved and sized with the arrows, Enter marks it; going back to
        the setup asks before the area is dropped."""
        self.choose_file(path)
        self.wait_shown("selected_duzi_setup", timeout=30)
        self.pause()
        self.only_for(reader)
        self.click("duzi_style_dudiviv")
        self.click("dudiviv_button_desktop")
        self.wait_shown("pdf_redaction_overlay", timeout=60)
        self.wait_shown("pdf_marked_count", timeout=30, text="^0 MARKED$")
        self.pause(2)
        self.tab_to(lambda f: f["name"] == "pdf_redaction_overlay", "the PDF page is on the screen")
        self.expect_focus_drawn("pdf_redaction_overlay", "Tab reached the page")
        self.key("Right", "Right", "Down", "shift+Right", "shift+Down")
        self.pause()
        self.shot("pdf_area_outline")
        self.key("Return")
        self.wait_shown("pdf_marked_count", timeout=10, text="^1 MARKED$")
        self.shot("pdf_area_marked")
        self.click("pdf_back_button")
        self.wait_shown("pdf_leave_dialog", timeout=10)
        self.shot("pdf_leave_asks")
        self.click("pdf_leave_confirm")
        self.wait_gone("pdf_redaction_overlay", timeout=20)
        self.wait_shown("selected_duzi_setup", timeout=20)
        self.click("back_to_bench_button")
        self.wait_shown("file_select_button", timeout=20)
        log("%s: marked a PDF area with the keyboard" % self.name)

    def open_sealed(self, path, step):
        """Chooses a sealed file; gives the card that answered: "opened" or "denied"."""
        self.choose_file(path)

        def outcome():
            if self.shown("open_redacted_copy_button"):
                return "notice"
            if self.shown("opened_title"):
                return "opened"
            if self.shown("denied_title"):
                return "denied"
            if self.shown("alert_title"):
                return "alert"
            return None
        answer = wait_until("the open's answer", outcome, timeout=120)
        if answer == "notice":
            # The local server keeps no redacted copies waiting for their full
            # copy, so no open may offer one.
            self.shot(step + "_notice")
            raise Failure("%s: the open of %s offered a redacted copy" % (self.name, os.path.basename(path)))
        self.finish_receipt(step)
        return answer

    def key_requests(self):
        return self.test.server.count("POST /api/v1/get_keys")

    def close_refusal_with_escape(self, step, name):
        """The refusal card names the file and says nothing went anywhere;
        Escape closes it, as it closes every card."""
        self.pause()
        self.shot(step)
        messages = self.texts_of("alert_message")
        if not any(name in message and "Nothing was sent or copied" in message for message in messages):
            raise Failure('%s: the refusal of %s reads "%s"' % (self.name, name, " / ".join(messages)))
        # One card at a time: a refusal that came just before was replaced
        # by this one, not left below it.
        cards = len(self.shown("alert_card"))
        if cards != 1:
            self.shot(step + "_cards")
            raise Failure("%s: %d cards are shown for the refusal of %s" % (self.name, cards, name))
        self.expect_focus("alert_overlay", "the card refusing %s is shown" % name)
        self.key("Escape")
        try:
            wait_until("the card to close on Escape", lambda: not self.shown("alert_card"), timeout=5)
        except Failure:
            self.shot(step + "_after_escape")
            f = self.focus()
            raise Failure("%s: Escape did not close the card refusing %s (the keyboard focus is on %s)" %
                          (self.name, name, (f["name"] or f["class"]) if f else "nothing"))
        self.pause()
        self.shot(step + "_closed")
        # No card is left behind, and the keys are back on the pad.
        self.expect_focus("file_select_button", "the card refusing %s closed" % name)

    def main_window(self):
        found = [w for w in self.probe.ask({"windows": True}).get("windows", []) if w["name"] == "tressel_main_window"]
        if len(found) != 1:
            raise Failure("%s: %d main windows are shown" % (self.name, len(found)))
        return found[0]

    def resize_window(self, width, height):
        window = self.main_window()
        self.display.xdotool("windowsize", window["id"], str(width), str(height))
        wait_until("the window at %dx%d" % (width, height),
                   lambda: (lambda w: (w["w"], w["h"]) == (width, height))(self.main_window()), timeout=10)
        self.pause()

    def refuse_not_sealed(self, path, close=True):
        """Ctrl+O, the file picked with the mouse in the dialog: refused,
        nothing sent or written. The card holds the window's shortcuts and
        follows a resize, as every card does. `close`: Escape closes it."""
        written, asked = self.written_files(), self.key_requests()
        self.key("ctrl+o")
        self.choose_in_file_dialog(path, with_mouse=True)
        self.wait_shown("alert_title", text="^Not a sealed Tressel file$", timeout=30)
        self.pause()
        # A click on the card's title (with no window manager, the closed
        # dialog leaves no window active, and the window's shortcuts wait for
        # one), then the shortcut: the card holds it.
        self.click("alert_title")
        self.key("ctrl+o")
        self.pause()
        if self.shown("fileNameEdit"):
            self.shot("not_sealed_ctrl_o")
            self.key("Escape")
            raise Failure("%s: Ctrl+O opened a file dialog over the card" % self.name)
        window = self.main_window()
        before = (window["w"], window["h"])
        self.resize_window(1100, 800)

        def covers():
            card = self.shown("alert_overlay")
            w = self.main_window()
            return card and (card[0]["x"], card[0]["y"], card[0]["w"], card[0]["h"]) == (w["x"], w["y"], w["w"], w["h"])
        try:
            wait_until("the card to follow the window", covers, timeout=5)
        except Failure:
            self.shot("not_sealed_resized")
            card = self.shown("alert_overlay")
            raise Failure("%s: after a resize to 1100x800 the card covers %s" %
                          (self.name, [(c["x"], c["y"], c["w"], c["h"]) for c in card]))
        self.resize_window(*before)
        if close:
            self.close_refusal_with_escape("not_sealed", os.path.basename(path))
        if self.written_files() != written or self.key_requests() != asked:
            raise Failure("%s: the refused open of %s wrote or sent something" % (self.name, os.path.basename(path)))

    def refuse_pipe(self, pipe):
        """A named pipe handed in by a second launch, which gives it to the
        running application and ends: refused within a few seconds."""
        written, asked = self.written_files(), self.key_requests()
        # The second launch runs as the first does, against the test's server
        # (which names the instance's channel), without a probe socket.
        env = self.environment()
        env.update({"LD_PRELOAD": self.test.probe_library, "TRESSEL_PROBE_SERVER": self.test.server.base})
        launch = self.test.processes.start(
            [os.path.join(self.test.bin_dir, "tressel"), "--file-path", pipe], env=env,
            stdout=self._log, stderr=subprocess.STDOUT, cwd=self.home)
        handed = time.monotonic()
        try:
            launch.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("%s: the second launch did not end" % self.name)
        finally:
            self.test.processes.stop(launch)
        if launch.returncode != 0:
            raise Failure("%s: the second launch ended with %s" % (self.name, launch.returncode))
        name = os.path.basename(pipe)

        def answered():
            return self.shown("alert_card") and any(name in text for text in self.texts_of("alert_message"))
        try:
            wait_until("the refusal of " + name, answered, timeout=8)
        except Failure:
            self.shot("pipe_waiting")
            raise Failure('%s: %.0f s after the hand-off of %s the window shows "%s" and no refusal' %
                          (self.name, time.monotonic() - handed, name,
                           " / ".join(filter(None, (self.text_of("opening_vovi_title"), self.text_of("alert_message"))))))
        log("%s: %s refused %.1f s after the hand-off" % (self.name, name, time.monotonic() - handed))
        self.close_refusal_with_escape("pipe_refused", name)
        if self.written_files() != written or self.key_requests() != asked:
            raise Failure("%s: the refused open of %s wrote or sent something" % (self.name, name))

    def opened_file(self, before):
        """The one new file in the "opened" folder, which went to the desktop's viewer."""
        added = wait_until("a new file in the opened folder", lambda: self.opened_files() - before, timeout=30)
        if len(added) != 1:
            raise Failure("%s: the open wrote %s" % (self.name, sorted(added)))
        path = os.path.join(self.folder, "Tressel", "opened", added.pop())
        handed = wait_until("the hand-off to the viewer", lambda: os.path.exists(self.viewer_log) and
                            open(self.viewer_log).read().splitlines(), timeout=20)
        if not any(os.path.basename(path) in line for line in handed):
            raise Failure("%s: the viewer was handed %s, not %s" % (self.name, handed, path))
        return path



class RealWindowTest:
    def __init__(self, args):
        self.bin_dir = os.path.abspath(args.bin)
        self.probe_library = os.path.abspath(args.probe)
        self.screens = os.path.abspath(args.screens)
        shutil.rmtree(self.screens, ignore_errors=True)
        os.makedirs(self.screens)
        self.screen_number = 0
        self.work = tempfile.mkdtemp(prefix="tressel-real-window-")
        self.processes = Processes()
        self.display = None
        self.server = None
        self.people = []

    def person(self, name, device=None):
        p = Person(name, self, device)
        self.people.append(p)
        return p

    def run(self, part):
        self.display = Display(self.processes)
        # bob's and carol's first PIN leases are short: they run out while he
        # types on a form and while she reads the About card.
        self.server = LocalServer(self.processes, self.bin_dir, self.work,
                                  {"identity": {"pin_setup_lease_seconds": {PEOPLE["carol"]: CAROL_FIRST_LEASE,
                                                                            PEOPLE["bob"]: BOB_FIRST_LEASE}}})
        log("%s: display %s, server %s, work %s" % (part, self.display.name, self.server.base, self.work))

        # What alice shares: a small binary file and a CSV with a column bob may not read.
        originals = os.path.join(self.work, "originals")
        os.makedirs(originals)
        self.whole = os.path.join(originals, "quarterly-figures.dat")
        self.original_whole = bytes(range(256)) * 8 + "Q3 ✓ ünïcode\n".encode()
        with open(self.whole, "wb") as f:
            f.write(self.original_whole)
        self.table = os.path.join(originals, "staff.csv")
        with open(self.table, "w", newline="") as f:
            f.write("name,ssn,team\nAda Lovelace,123-45-6789,Research\nGrace Hopper,987-65-4321,Compilers\n")
        PARTS[part](self)
        log("%s: done" % part)

    def at_her_desk(self):
        """alice's own road: refusals, the file dialog, the settings panel, a Word document."""
        whole = self.whole
        alice = self.person("alice")
        alice.launch()
        alice.register(resend=True, cancel_folder=True)
        alice.restart_to_the_home_screen(whole)
        # What is not a sealed file is refused at once: a text file named like
        # one, picked in the dialog, and a named pipe handed in by a second launch.
        impostor = os.path.join(alice.downloads, "minutes.vovi")
        with open(impostor, "w") as f:
            f.write("Minutes of the Tuesday meeting, not sealed.\n")
        # Two refusals in a row: the second takes the first one's place; Escape closes it.
        alice.refuse_not_sealed(impostor, close=False)
        pipe = os.path.join(alice.downloads, "pipe.vovi")
        os.mkfifo(pipe)
        alice.refuse_pipe(pipe)
        alice.choose_and_type_at_once(whole, PEOPLE["bob"], times=5)
        alice.open_from_settings(whole, PEOPLE["bob"])
        letter = os.path.join(os.path.dirname(whole), "letter.docx")
        write_word_document(letter, "Dear Bob, the figures for the third quarter are attached. " * 6)
        alice.seal_word_after_the_notice(letter, PEOPLE["bob"])
        report = os.path.join(os.path.dirname(whole), "report.pdf")
        write_pdf(report, "Quarterly report: the figures are attached.")
        alice.mark_pdf_area_by_keyboard(report, PEOPLE["bob"])
        alice.sign_out()
        # She comes back and mistypes her password: the keys stay where the
        # correction goes.
        alice.sign_in_after_a_refusal()
        alice.quit()

    def alice_seals_for_bob(self):
        """alice registers, seals the whole file and the CSV for bob, and signs out."""
        alice = self.person("alice")
        alice.launch()
        alice.register()
        sealed = [alice.seal_whole_file(self.whole, PEOPLE["bob"], by_keyboard=True),
                  alice.seal_csv_with_a_layer(self.table, PEOPLE["bob"], "ssn")]
        alice.sign_out()
        return alice, sealed

    def sharing(self):
        """alice seals for bob, bob opens."""
        whole = self.whole
        alice, sealed = self.alice_seals_for_bob()
        # The sealed files reach bob (by mail, say). He signs up on alice's
        # device, in the application she signed out of.
        bob = self.person("bob", device=alice)
        delivered = [shutil.copy(p, bob.downloads) for p in sealed]

        bob.register()
        # His first lease runs out while he types an address on a form.
        note = os.path.join(bob.downloads, "note-to-alice.txt")
        with open(note, "w") as f:
            f.write("The figures arrived.\n")
        bob.type_when_the_lease_ends(note, PEOPLE["alice"])
        before = bob.opened_files()
        if bob.open_sealed(delivered[0], "open_whole_file") != "opened":
            raise Failure("bob could not open the whole file")
        opened = bob.opened_file(before)
        with open(opened, "rb") as f, open(whole, "rb") as g:
            if f.read() != g.read():
                raise Failure("bob's copy of the whole file differs from alice's original")
        before = bob.opened_files()
        if bob.open_sealed(delivered[1], "open_csv") != "opened":
            raise Failure("bob could not open the CSV")
        opened = bob.opened_file(before)
        with open(opened, newline="") as f:
            rows = list(csv.reader(f))
        expected = [["name", "ssn", "team"], ["Ada Lovelace", "[REDACTED]", "Research"],
                    ["Grace Hopper", "[REDACTED]", "Compilers"]]
        if rows != expected:
            raise Failure("bob's CSV reads %r" % rows)
        bob.quit()

    def refused(self):
        """alice seals for bob, carol is refused."""
        original_whole = self.original_whole
        alice, sealed = self.alice_seals_for_bob()
        # The sealed files reach carol too. She signs up on alice's device.
        carol = self.person("carol", device=alice)
        delivered = [shutil.copy(p, carol.downloads) for p in sealed]
        carol.register()
        carol.unlock_under_about()
        viewed_before = open(carol.viewer_log).read() if os.path.exists(carol.viewer_log) else ""
        opened_before = carol.opened_files()
        written_before = carol.written_files()
        releases_before = self.server.count("POST /api/v1/get_keys 200")
        refusals_before = self.server.count("POST /api/v1/get_keys 403")
        for path in delivered:
            answer = carol.open_sealed(path, "refused_" + os.path.basename(path).split(".")[0])
            if answer != "denied":
                raise Failure("carol's open of %s was answered %s" % (os.path.basename(path), answer))
        if (self.server.count("POST /api/v1/get_keys 200") != releases_before or
                self.server.count("POST /api/v1/get_keys 403") - refusals_before < 2):
            raise Failure("the server did not refuse carol's key requests")
        # Nothing opened, nothing handed to a viewer; what the open keeps of
        # a file from elsewhere (its sealed copy in "received") holds none of
        # the contents.
        viewed = open(carol.viewer_log).read() if os.path.exists(carol.viewer_log) else ""
        if carol.opened_files() != opened_before or viewed != viewed_before:
            raise Failure("carol was given %s" % sorted(carol.opened_files() - opened_before))
        for path in carol.written_files() - written_before:
            relative = os.path.relpath(path, carol.folder)
            if not relative.startswith(os.path.join("Tressel", "received")) or not re.search(r"\.vovi(\.pdf)?$", path):
                raise Failure("carol's refused opens wrote " + relative)
            with open(path, "rb") as f:
                content = f.read()
            for secret in (b"Ada Lovelace", b"123-45-6789", original_whole[:64]):
                if secret in content:
                    raise Failure("carol's %s holds the plain contents" % relative)
        carol.quit()

    def close(self, failed):
        for p in self.people:
            with contextlib.suppress(Exception):
                if failed and p.app and p.app.poll() is None:
                    p.shot("at_failure")
            p.quit()
        if self.server:
            self.processes.stop(self.server.process)
        if self.display:
            self.processes.stop(self.display.process)
        self.processes.close()
        if failed:
            printed = set()
            for p in self.people:
                if os.path.exists(p.app_log) and p.app_log not in printed:
                    printed.add(p.app_log)
                    print("---- %s's application log (last 60 lines)" % p.name)
                    with open(p.app_log, errors="replace") as f:
                        print("".join(f.readlines()[-60:]))
            if self.server:
                print("---- the local server's console (last 60 lines)")
                print("\n".join(self.server.console().splitlines()[-60:]))
        shutil.rmtree(self.work, ignore_errors=True)


# The walks, each run by a test of its own (on its own display, server and
# homes) beside the other.
PARTS = {
    "sharing": RealWindowTest.sharing,
    "refused": RealWindowTest.refused,
    "desk": RealWindowTest.at_her_desk,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--probe", required=True, help="libtressel_window_probe.so")
    parser.add_argument("--screens", required=True, help="where the pictures go")
    parser.add_argument("--part", required=True, choices=sorted(PARTS), help="which walk")
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool", "import", "dbus-run-session", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            print("missing %s (scripts/bootstrap installs it)" % tool)
            return 1
    test = RealWindowTest(args)
    failed = True
    try:
        test.run(args.part)
        failed = False
    except Failure as e:
        print("FAILED: %s" % e)
    except Exception:
        traceback.print_exc()
    finally:
        test.close(failed)
    print("pictures in " + test.screens)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

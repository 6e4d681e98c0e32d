"""The first-run setup in the real window of the running program, driven as a user drives it:
the first start opens the setup; the microphone check hears a voice in the PulseAudio virtual
microphone; the account is signed in with an e-mail code at the local test service; the
dictation language is picked; a first practice dictation hears no voice and the microphone
finder opens, hears the voice and returns; the second dictates into the practice box with the
real shortcut against the test service; Finish closes the window with the ready notice. A later start opens the settings,
not the setup.

The page is read and clicked through AT-SPI (tests/system/accessible.py). With
QB_SCREENSHOTS set to a folder, each screen is saved there as "setup-STEP.png" (the pictures
in docs/screenshots are made this way).

Usage: setup_wizard_test.py PROGRAM TEST_SERVICE, inside tests/harness/session --x11 --bus --pulse."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.service.test_service import TestService  # noqa: E402
from tests.support.session_audio import RoomNoise, play_into_microphone, spoken_clip, words_in_order  # noqa: E402
from tests.system.accessible import AccessibilityBus, Window, click, fill, text_of  # noqa: E402
from tests.system.program import (Notifications, Parts, Program, catalogue_text, close_until_gone, fail,  # noqa: E402
                                  settings_window, wait_for)
from tests.system.tray_panel import TrayPanel  # noqa: E402

SENTENCE = "the weather is nice today and the sun is shining"
LEAST_SCORE = 0.7
SIGN_IN_CODE = "424242"  # the one code the test service accepts
HOLD_S = 1.0  # how long the silent practice dictation lasts
SCREENSHOTS = os.environ.get("QB_SCREENSHOTS", "")


def t(key, **values):
    return catalogue_text(key, **values)


def no_motion():
    """GTK's animations and the blinking caret off: the pages prefer reduced motion (no fades,
    still rings), so a screen looks the same from one moment to the next."""
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=0\ngtk-cursor-blink=0\n")


def screenshot(step):
    """The window as it is drawn now, once two grabs in a row agree (painting has settled)."""
    if not SCREENSHOTS:
        return
    window = wait_for("the settings window", settings_window)
    target = os.path.join(SCREENSHOTS, f"setup-{step}.png")
    # The pointer goes to the window's top edge, so no button is drawn as under it (and the
    # keyboard focus, which follows the pointer on this desktop, stays in the window).
    subprocess.run(["xdotool", "mousemove", "--window", str(window), "--sync", "300", "6"], check=True, timeout=30)

    def grab():
        return subprocess.run(["import", "-silent", "-window", str(window), "png:-"], capture_output=True,
                              timeout=30).stdout

    previous = [grab()]

    def settled():
        now = grab()
        same = now == previous[0]
        previous[0] = now
        return same

    wait_for(f"the {step} screen to settle", settled)
    with open(target, "wb") as f:
        f.write(previous[0])


def microphone_open():
    """Whether a program records from the sound server now."""
    listed = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True, text=True, timeout=30)
    return listed.stdout.strip() != ""


def settings_json():
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "quorbell-desktop", "settings.json")) as f:
        return json.load(f)


def microphone_step(window):
    window.wait_heading(t("setup.mic.speak.title"))
    screenshot("mic")
    play_into_microphone(spoken_clip("check", "hello, this is a test of my microphone"))
    if SCREENSHOTS:
        window.wait_heading(t("setup.mic.good.title"))
        screenshot("mic-good")
        return
    # "Sounds good" stays 1.6 s before the step moves on to the account by itself, which only
    # that verdict does; reading the window may take longer than that on a loaded machine.
    good, account = t("setup.mic.good.title"), t("common.signIn")
    window.wait("the check's verdict", "heading", lambda name: name in (good, account))


def account_step(window):
    window.wait_heading(t("common.signIn"))
    screenshot("account")
    fill(window.wait("the e-mail field", "entry", t("settings.signin.emailLabel")), "ada@example.com")
    click(window.wait("the send button", "push button", t("desktop.setup.acct.sendCode")))
    code = window.wait("the code field", "entry", t("desktop.setup.acct.codeLabel"))
    screenshot("account-code")
    fill(code, SIGN_IN_CODE)
    click(window.wait("the sign-in button", "push button", t("common.signIn")))
    window.wait_heading(t("desktop.setup.acct.done"))
    screenshot("account-done")
    click(window.wait("Continue", "push button", t("common.continue")))


def language_step(window):
    window.wait_heading(t("setup.lang.title"))
    screenshot("lang")
    click(window.wait("the language menu", "combo box", t("lang.unknown")))
    click(window.wait("English in the menu", None, "English"))
    click(window.wait("Continue", "push button", t("common.continue")))
    wait_for("the language stored", lambda: settings_json().get("language") == "en")


def press_shortcut():
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True, timeout=30)


def streams_at_least(service, count):
    service.wait_for(f"{count} dictation streams", lambda r: len(r["streams"]) >= count)


def start_practice_dictation(window, service, streams_before):
    """Clicks into the practice box and starts a dictation with the shortcut."""
    window.wait_heading(t("setup.practice.click.title"))
    click(window.wait("the practice box", lambda role: role in ("entry", "text"), t("setup.practice.boxTag")))
    press = t("setup.practice.press.title", keys="")
    window.wait("the heading asking for the shortcut", "heading", lambda name: name.startswith(press))
    press_shortcut()
    window.wait_heading(t("setup.practice.talk.title"))
    streams_at_least(service, streams_before + 1)


def silent_practice(window, service):
    """A practice dictation that hears no voice opens the microphone finder, which hears the
    voice in the microphone and returns to the practice."""
    screenshot("practice")
    start_practice_dictation(window, service, 0)
    # The user stays silent for a while: a second press within half a second of the first
    # would cancel the dictation instead of ending it.
    started = time.monotonic()
    wait_for("a second of silence", lambda: time.monotonic() - started >= HOLD_S)
    press_shortcut()
    window.wait("the finder's microphone menu", "combo box", lambda name: name.startswith(t("mic.automatic")))
    window.wait_heading(t("setup.practice.silent.title"))
    screenshot("micfind")
    wait_for("the finder listening", microphone_open)
    play_into_microphone(spoken_clip("finder", "hello, can you hear me now? I am talking into my microphone"))
    # The finder says it heard the voice and returns to the practice 1.6 s later.
    window.wait_heading(t("setup.practice.click.title"))


def practice_step(window, service):
    start_practice_dictation(window, service, 1)
    screenshot("practice-talk")
    play_into_microphone(spoken_clip("practice", SENTENCE))
    press_shortcut()
    window.wait_heading(t("setup.practice.done.title"))
    box = window.wait("the practice box", lambda role: role in ("entry", "text"), t("setup.practice.boxTag"))
    words = wait_for("the words in the box", lambda: text_of(box).strip())
    score = words_in_order(SENTENCE, words)
    if score < LEAST_SCORE:
        fail(f"the practice box holds {words!r}: {score:.2f} of the spoken words")
    screenshot("practice-done")
    click(window.wait("Continue", "push button", t("common.continue")))


def ready_step(window, notifications):
    window.wait_heading(t("desktop.setup.ready.title"))
    window.wait("the tray picture", None, t("desktop.setup.ready.tray"))
    screenshot("ready")
    click(window.wait("Finish", "push button", t("desktop.setup.ready.finish")))
    wait_for("the window closed", lambda: not settings_window())
    wait_for("the ready notice", lambda: any(t("desktop.notify.ready") in line for line in notifications.shown()))
    stored = settings_json()
    if not stored.get("setup_done") or not stored.get("close_hint_shown"):
        fail(f"the finished setup is not stored: {stored}")


def later_start_shows_the_settings(program_path, env):
    program = Program(program_path, [], env)
    try:
        program.wait_on_bus()
        window = Window(program.pid)
        window.wait("the settings menu", None, t("settings.side.runSetup"))
        if window.nodes("heading", t("setup.mic.checking.title")) or window.nodes("heading", t("setup.mic.speak.title")):
            fail("a later start opened the setup again")
        close_until_gone(wait_for("the settings window", settings_window))
    finally:
        program.stop()


def run(program_path, service_path):
    no_motion()
    if SCREENSHOTS:
        os.makedirs(SCREENSHOTS, exist_ok=True)
    service = TestService(service_path, recognise=True)
    with Parts([service]) as parts:
        accessibility = AccessibilityBus()
        parts.append(accessibility)
        notifications = Notifications()
        parts.append(notifications)
        panel = TrayPanel()
        parts.append(panel)
        noise = RoomNoise()
        parts.append(noise)
        env = {"QUORBELL_API_BASE": service.base, "QUORBELL_TIMING": "1"}
        # The first start ever: no settings yet.
        program = Program(program_path, [], env)
        parts.append(program)
        program.wait_on_bus()
        wait_for("the settings window", settings_window)
        window = Window(program.pid)
        try:
            microphone_step(window)
            account_step(window)
            language_step(window)
            silent_practice(window, service)
            practice_step(window, service)
            ready_step(window, notifications)
        except SystemExit:
            print("the page showed:", window.texts(), file=sys.stderr)
            print(program.stderr(), file=sys.stderr)
            raise
        program.stop()
        parts.remove(program)
        later_start_shows_the_settings(program_path, env)
    print("ok")


if __name__ == "__main__":
    run(*sys.argv[1:3])

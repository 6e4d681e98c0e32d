"""One dictation through the real program on a private desktop: a GTK entry holds the focus,
a second start with "--toggle" starts the recording, a synthetic voice speaks into the
PulseAudio virtual microphone, a second "--toggle" stops it, and the local test service
recognises the words it receives. The start and stop chimes must be heard on the speaker,
and the dictation must end the way the service's faults of the variant leave open.

Usage: dictation_test.py PROGRAM TEST_SERVICE VARIANT, inside tests/harness/session --x11 --bus --pulse."""
import os
import sys
from dataclasses import dataclass
from functools import partial

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests.support.session_audio import (SpeakerMonitor, play_into_microphone, silent_clip, spoken_clip,  # noqa: E402
                                       words_in_order)
from tests.service.test_service import STREAM, UPLOAD, TestService, header, requests_to, text_frames  # noqa: E402
from tests.system.program import (FocusedEntry, Notifications, Parts, Program, catalogue_text, fail,  # noqa: E402
                                  wait_for, write_settings)
from tests.system.tray_panel import TrayPanel  # noqa: E402

SENTENCE = "the weather is nice today and the sun is shining"
LEAST_SCORE = 0.7  # pocketsphinx hears >= 0.8 of clean speech; silence or noise <= 0.33
FALLBACK_HEADER = "X-Quorbell-Stream-Fallback"


@dataclass
class Dictation:
    """What a check sees of one dictation."""
    service: TestService
    program: Program
    entry: FocusedEntry
    notifications: Notifications
    panel: TrayPanel


def ended_streams(record):
    return [stream for stream in record["streams"] if text_frames(stream, "end")]


def expect_pasted(dictation, transcript):
    """The entry holds the service's transcript as the program pastes it (trimmed, one
    space after it), and that is close enough to what was said."""
    pasted = transcript.strip() + " "
    text = dictation.entry.wait_for_text(lambda text: text == pasted)
    if text != pasted:
        fail(f"the entry holds {text!r}, expected {pasted!r}")
    score = words_in_order(SENTENCE, text)
    if score < LEAST_SCORE:
        fail(f"the entry holds {text!r}: {score:.2f} of the spoken words")
    print(f"pasted {text!r}: {score:.2f} of the spoken words")


def expect_nothing_pasted(dictation):
    if dictation.entry.text():
        fail(f"words were pasted: {dictation.entry.text()!r}")


def answered_by_stream(dictation):
    stream = dictation.service.wait_for("the stream's result",
                                        lambda r: [s for s in ended_streams(r) if text_frames(s, "result", sent_by="service")])[0]
    expect_pasted(dictation, stream["audio"]["transcript"])
    # A service slowed by a busy machine may get the full upload beside the stream, never instead of it.
    reasons = [header(u, FALLBACK_HEADER) for u in requests_to(dictation.service.log(), UPLOAD)]
    if any(reason != "hedged" for reason in reasons):
        fail(f"the stream answered, but a full upload was made for {reasons}")


def answered_by_upload(dictation, reason, line, pasted=None):
    """The whole file was uploaded with the fallback reason, the program said why, and the
    upload's transcript was pasted (or `pasted`, when the service answers a scripted text)."""
    upload = dictation.service.wait_for(
        f"the full upload with the reason {reason!r}",
        lambda r: [u for u in requests_to(r, UPLOAD) if header(u, FALLBACK_HEADER) == reason and "audio" in u])[0]
    expect_pasted(dictation, pasted or upload["audio"]["transcript"])
    if len(requests_to(dictation.service.log(), UPLOAD)) != 1:
        fail("more than one full upload was made")
    if line not in dictation.program.stderr():
        fail(f"no line {line!r} on standard error")


def kept_for_retry(dictation):
    title = catalogue_text("desktop.notify.unsent.title")
    body = catalogue_text("desktop.notify.unsent.text", retry=catalogue_text("desktop.tray.retry"))
    wait_for("the notice that the recording is kept",
             lambda: any(title in line and body in line for line in dictation.notifications.shown()))
    uploads = requests_to(dictation.service.log(), UPLOAD)
    if [u.get("status") for u in uploads] != [503] or header(uploads[0], FALLBACK_HEADER) != "connect":
        fail(f"expected one upload after the refused stream, answered 503: {uploads}")
    expect_nothing_pasted(dictation)


def retried_from_tray(dictation):
    """The recording kept when the service failed is sent again from the tray's Retry entry,
    and its words are pasted; Retry is off again afterwards."""
    retry = catalogue_text("desktop.tray.retry")
    kept_for_retry(dictation)
    dictation.panel.click(retry)
    upload = dictation.service.wait_for(
        "the kept recording sent again",
        lambda r: [u for u in requests_to(r, UPLOAD) if u.get("status") != 503 and "audio" in u])[0]
    expect_pasted(dictation, upload["audio"]["transcript"])
    wait_for("the Retry entry turned off", lambda: not dictation.panel.entry(retry)["enabled"])


def slow_notice_withdrawn(dictation):
    """The answer comes later than 4 s after the stop: the notice that it is slow shows, and
    is taken back once the words are pasted."""
    slow = catalogue_text("indicator.slow")
    notice = wait_for("the notice that the answer is slow",
                      lambda: [number for number, line in enumerate(dictation.notifications.shown(), 1) if slow in line])[0]
    if notice in dictation.notifications.withdrawn():
        fail("the slow notice was taken back before the words came")
    answered_by_stream(dictation)
    wait_for("the slow notice taken back", lambda: notice in dictation.notifications.withdrawn())


def nothing_sent(dictation):
    wait_for("the recording found without speech", lambda: dictation.program.timings("no speech heard: nothing sent"))
    record = dictation.service.log()
    if ended_streams(record) or requests_to(record, UPLOAD):
        fail("a recording without speech was sent")
    expect_nothing_pasted(dictation)


# A stream error code that would clear the terminal and forge a line of the program's own,
# and a transcript that would ring, escape and break a line where it is pasted.
FORGED_CODE = "\x1b[2J\x1b[Hwiped\r\n[quorbell] forged line\x07"
FORGED_ERROR_LINE = ("[quorbell] stream fell back to a full upload: server: "
                    "\\x1b[2J\\x1b[Hwiped\\r\\n[quorbell] forged line\\x07")
TRANSCRIPT_WITH_CONTROLS = "the weather\x1b is nice\x07 today\u0085 and the sun\x7f is shining"


def controls_kept_out(dictation):
    """The service's error code is written as one escaped line, and its transcript reaches
    the entry without the control characters."""
    answered_by_upload(dictation, "server", FORGED_ERROR_LINE, pasted=SENTENCE)
    stderr = dictation.program.stderr()
    if "\x1b" in stderr:
        fail("an escape character reached standard error")
    forged = [line for line in stderr.splitlines() if line.startswith("[quorbell] forged")]
    if forged:
        fail(f"the service's text made lines of their own: {forged}")


REFUSE_EVERY_STREAM = {"path": STREAM, "refuse": True, "times": 0}

# name: (the service's faults, what is said, how the dictation must end)
VARIANTS = {
    "streamed": ([], SENTENCE, answered_by_stream),
    # The stream takes everything but never answers: the full upload made beside it wins.
    "slow_stream": ([{"path": STREAM, "no_result": True}], SENTENCE,
                    partial(answered_by_upload, reason="hedged",
                            line="[quorbell] stream is slow, sending the full upload too")),
    # The stream's answer, and the upload's beside it, come long after the stop.
    "slow_answer": ([{"path": STREAM, "result_delay_ms": 8000}, {"path": UPLOAD, "delay_ms": 8000, "times": 0}],
                    SENTENCE, slow_notice_withdrawn),
    # No stream can be opened: the whole file is uploaded instead.
    "stream_refused": ([REFUSE_EVERY_STREAM], SENTENCE,
                       partial(answered_by_upload, reason="connect",
                               line="[quorbell] stream fell back to a full upload: connect: ")),
    # Neither the stream nor the upload gets through.
    "service_down": ([REFUSE_EVERY_STREAM, {"path": UPLOAD, "times": 0, "status": 503,
                                            "body": '{"error":"unavailable"}'}], SENTENCE, kept_for_retry),
    # The same, with the service back for the Retry chosen in the tray.
    "retry_from_tray": ([REFUSE_EVERY_STREAM, {"path": UPLOAD, "times": 1, "status": 503,
                                               "body": '{"error":"unavailable"}'}], SENTENCE, retried_from_tray),
    "silence": ([], None, nothing_sent),
    # The service's texts carry control characters: the stream's error code as soon as audio
    # comes (early, so a slow machine's hedged upload cannot come first), then the full
    # upload's transcript.
    "control_characters": ([{"path": STREAM, "error_after": 1, "error_code": FORGED_CODE},
                            {"path": UPLOAD, "text": TRANSCRIPT_WITH_CONTROLS}], SENTENCE, controls_kept_out),
}


def run(program_path, service_path, variant):
    faults, sentence, expect_ending = VARIANTS[variant]
    clip = spoken_clip(variant, sentence) if sentence else silent_clip(variant, 2.5)
    write_settings({"setup_done": True, "sounds": True})
    service = TestService(service_path, recognise=True)
    with Parts([service]) as parts:
        notifications = Notifications()
        parts.append(notifications)
        panel = TrayPanel()
        parts.append(panel)
        service.script(faults)
        # As the desktop starts it at login.
        program = Program(program_path, ["--hidden"], {"QUORBELL_API_BASE": service.base, "QUORBELL_TIMING": "1"})
        parts.append(program)
        program.wait_on_bus()
        entry = FocusedEntry("Dictation target")
        parts.append(entry)
        speaker = SpeakerMonitor(variant)
        parts.append(speaker)

        program.second_start("--toggle")
        service.wait_for("the recording's stream", lambda r: r["streams"])
        play_into_microphone(clip)
        program.second_start("--toggle")
        expect_ending(Dictation(service, program, entry, notifications, panel))

        heard = speaker.wait_for_chimes(["rising", "falling"])
        if heard != ["rising", "falling"]:
            fail(f"expected the rising start chime and the falling stop chime, heard {heard}")
    print("ok")


if __name__ == "__main__":
    run(*sys.argv[1:4])

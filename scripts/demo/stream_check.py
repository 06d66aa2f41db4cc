#!/usr/bin/python3
"""Judges what a streamed demo call left in its FLV, by ffprobe and ffmpeg
alone: the stream holds the call's length (each medium within TOLERANCE s of
SECONDS), audio and video stay in step, its first picture is a key (IDR)
picture, and the tone is there from the first tenth of a second.

usage: stream_check.py FILE SECONDS [TOLERANCE]
Prints one line per finding; exits 1 when any fails.
"""
import math
import struct
import subprocess
import sys

PATH, SECONDS = sys.argv[1], float(sys.argv[2])
TOLERANCE = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
# The sender's tone has an amplitude of 12000; silence or a late start is far below.
TONE_RMS = 3000
WINDOW = 0.1

failures = []


def check(ok, text):
    print(("ok:   " if ok else "FAIL: ") + text)
    if not ok:
        failures.append(text)


def run(args):
    return subprocess.run(args, check=True, capture_output=True).stdout


packets = {"audio": [], "video": []}
for line in run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,flags", "-of", "csv=p=0",
                 PATH]).decode().splitlines():
    fields = line.split(",")
    if len(fields) >= 3 and fields[0] in packets and fields[1] not in ("", "N/A"):
        packets[fields[0]].append((float(fields[1]), fields[2]))

spans = {}
for kind in ("audio", "video"):
    times = [t for t, _ in packets[kind]]
    check(len(times) > 0, "%s packets: %d" % (kind, len(times)))
    if not times:
        continue
    first, last = min(times), max(times)
    spans[kind] = (first, last)
    check(abs((last - first) - SECONDS) <= TOLERANCE,
          "%s spans %.3f s from %.3f s (the call sent %.1f s)" % (kind, last - first, first, SECONDS))

if len(spans) == 2:
    # Each sender starts on its own (ffmpeg's encoder takes longer on a busy
    # machine), so the media may begin apart; they must stay in step all along
    # (within what a late sender's own reports shift).
    drift = (spans["audio"][1] - spans["audio"][0]) - (spans["video"][1] - spans["video"][0])
    check(abs(drift) <= TOLERANCE, "audio and video spans differ by %.3f s" % drift)
    check("K" in packets["video"][0][1], "the first video packet is flagged key (%s)" % packets["video"][0][1])

frame = run(["ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
             "frame=key_frame,pict_type", "-of", "csv=p=0", PATH]).decode().split()
check(bool(frame) and frame[0].startswith("1,I"), "the first picture decodes as a key picture (%s)" %
      (frame[0] if frame else "none"))

# The tone from the audio's start: every tenth of its first second (the whole
# stream is decoded: a time limit would count from the file's start instead).
rate = 32000
pcm = run(["ffmpeg", "-v", "quiet", "-i", PATH, "-map", "0:a:0", "-ac", "1", "-ar", str(rate), "-f", "s16le", "-"])
samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
n = int(rate * WINDOW)
levels = []
for start in range(0, int(rate * 1.0) - n + 1, n):
    part = samples[start:start + n]
    levels.append(math.sqrt(sum(s * s for s in part) / len(part)) if part else 0.0)
check(len(levels) == 10 and min(levels) >= TONE_RMS,
      "tone level by tenth of the first second: %s" % " ".join("%.0f" % v for v in levels))

sys.exit(1 if failures else 0)

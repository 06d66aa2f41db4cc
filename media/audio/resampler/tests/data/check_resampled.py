#!/usr/bin/python3
"""Spectral check of resampled 1 kHz tones: peak at 1000 +- 2 Hz, nothing else
within 60 dB, and the length within the filter latency of R_out x 10 s.
File names are IN_OUT_REST.raw (REST: samples still queued, less than a read)."""
import glob
import os
import sys

import numpy as np


def spectrum(x, rate):
    w = np.hanning(len(x))
    s = np.abs(np.fft.rfft(x * w))
    f = np.fft.rfftfreq(len(x), 1.0 / rate)
    return f, 20 * np.log10(s + 1e-9)


def main(directory):
    failures = []
    checked = 0
    for path in sorted(glob.glob(os.path.join(directory, "*.raw"))):
        name = os.path.basename(path)[:-4]
        x = np.fromfile(path, dtype="<i2").astype(np.float64)
        if name.startswith("image_"):
            f, db = spectrum(x[4800:], 48000)
            peak = db.max()
            above = db[f > 4000].max()
            if peak - above < 60:
                failures.append("%s: image at %.1f dB below the tone" % (name, peak - above))
            checked += 1
            continue
        rin, rout, rest = (int(v) for v in name.split("_"))
        expected = rout * 10
        # latency of the quality-3 filter, plus what was left in the queue
        if abs(len(x) + rest - expected) > rout // 100 + 64:
            failures.append("%s: %d samples (+%d queued), expected about %d" % (name, len(x), rest, expected))
        seg = x[rout // 10:]  # skip the filter's start
        f, db = spectrum(seg, rout)
        k = int(np.argmax(db))
        if abs(f[k] - 1000) > 2:
            failures.append("%s: peak at %.2f Hz" % (name, f[k]))
        # Everything more than 20 Hz away from the tone (the Hann main lobe and leakage)
        far = np.abs(f - 1000) > 20
        spur = db[far].max()
        if db[k] - spur < 60:
            failures.append("%s: spur at %.1f Hz only %.1f dB down" % (name, f[far][np.argmax(db[far])], db[k] - spur))
        checked += 1
    print("checked %d" % checked)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

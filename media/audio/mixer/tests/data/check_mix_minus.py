#!/usr/bin/python3
# Mix-minus check: every output holds the other parties' tones at their input
# level and its own tone at least 60 dB below them.
# usage: check_mix_minus.py <input peak> <file:rate> ... (float32 mono, in party order)
import sys
import numpy as np

TONES = [500.0, 700.0, 900.0]


def tone_amplitude(x, rate, f):
    n = len(x)
    w = np.hanning(n)
    spectrum = np.abs(np.fft.rfft(x * w)) / (np.sum(w) / 2.0)
    k = int(round(f * n / rate))
    return spectrum[max(k - 3, 0):k + 4].max()


peak = float(sys.argv[1])
ok = True
for own, arg in enumerate(sys.argv[2:]):
    path, rate = arg.rsplit(':', 1)
    rate = int(rate)
    x = np.fromfile(path, dtype=np.float32).astype(np.float64)
    x = x[len(x) // 5:]  # past the FIFOs' settling
    amps = [tone_amplitude(x, rate, f) for f in TONES]
    others = [a for i, a in enumerate(amps) if i != own]
    db = [20 * np.log10(max(a, 1e-9) / peak) for a in amps]
    print(path, rate, ['%.1f dB' % d for d in db])
    for i, a in enumerate(amps):
        if i == own:
            if 20 * np.log10(max(a, 1e-12) / min(others)) > -60:
                print('own tone not removed', path)
                ok = False
        elif abs(20 * np.log10(a / peak)) > 1.0:
            print('tone', TONES[i], 'not at its mixed level in', path)
            ok = False
sys.exit(0 if ok else 1)

"""The demo's SVG chart: every pH sample and the moving mean with its
standard-error band, drawn with the standard library alone.

samples is a list of (sample number, pH) pairs, means a list of (sample
number, mean, standard error) tuples, one per step; NaN values break the
lines instead of being drawn. Each unbroken stretch of a series is one path,
so thousands of samples still make a small file.
"""

import math
from xml.sax.saxutils import escape


def nice_ticks(lo, hi, count):
    """Round tick values covering [lo, hi], about `count` of them, and their decimals."""
    span = hi - lo
    raw = span / max(count, 1)
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    first = math.floor(lo / step + 1e-9) * step
    last = math.ceil(hi / step - 1e-9) * step
    ticks = [round(first + i * step, 12) for i in range(round((last - first) / step) + 1)]
    decimals = max(0, -math.floor(math.log10(step) + 1e-9)) if step < 1 else 0
    if step == 2.5 * magnitude and step < 10:
        decimals += 1
    return ticks, decimals


def runs(entries, finite):
    """Splits the entries into runs where `finite(entry)` holds; a gap breaks a line."""
    current = []
    for entry in entries:
        if finite(entry):
            current.append(entry)
        elif current:
            yield current
            current = []
    if current:
        yield current


def write_chart(path, samples, means, window, subtitle):
    width, height = 800, 460
    left, right, top, bottom = 72, 24, 88, 64
    x0, x1, y0, y1 = left, width - right, top, height - bottom

    xs = [s[0] for s in samples] + [m[0] for m in means]
    finite = [y for s in samples for y in (s[1],) if math.isfinite(y)]
    finite += [y for m in means for y in (m[1] + m[2], m[1] - m[2]) if math.isfinite(y)]
    lo, hi = (min(finite), max(finite)) if finite else (0.0, 14.0)
    if hi - lo < 0.02:
        lo, hi = lo - 0.05, hi + 0.05
    y_ticks, y_decimals = nice_ticks(lo, hi, 6)
    lo, hi = y_ticks[0], y_ticks[-1]

    first, last = (min(xs), max(xs)) if xs else (0, 1)
    x_ticks, _ = nice_ticks(first, max(last, first + 1), 10)
    x_ticks = [t for t in x_ticks if first <= t <= last and float(t).is_integer()] or [first]
    # A little room at both ends, so the first and last points sit off the axes.
    pad = max(0.5, (last - first) * 0.02)
    first, last = first - pad, last + pad

    def sx(x):
        return x0 + (x - first) / (last - first) * (x1 - x0)

    def sy(y):
        return y1 - (y - lo) / (hi - lo) * (y1 - y0)

    def path_of(points):
        return "M" + " L".join(f"{sx(x):.1f},{sy(y):.1f}" for x, y in points)

    def ok(*values):
        return all(math.isfinite(v) for v in values)

    sample_lines = [path_of(r) for r in runs(samples, lambda s: ok(s[1]))]
    mean_lines = [path_of([(m[0], m[1]) for m in r]) for r in runs(means, lambda m: ok(m[1]))]
    # The band: along mean + se, back along mean - se, closed.
    band = [path_of([(m[0], m[1] + m[2]) for m in r] + [(m[0], m[1] - m[2]) for m in reversed(r)]) + " Z"
            for r in runs(means, lambda m: ok(m[1], m[2]))]

    out = []
    add = out.append
    add('<?xml version="1.0" encoding="UTF-8"?>')
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">')
    add(f"<title>pH samples and moving mean, {escape(subtitle)}</title>")
    add(f'<rect width="{width}" height="{height}" fill="white"/>')
    add(f'<text x="{width / 2:.0f}" y="26" text-anchor="middle" font-size="16" font-weight="bold">'
        "pH samples and moving mean</text>")
    add(f'<text x="{width / 2:.0f}" y="46" text-anchor="middle" fill="#555">{escape(subtitle)}</text>')

    # Grid, ticks and tick labels.
    add('<g id="axes" stroke="#222" fill="none">')
    for t in y_ticks:
        y = sy(t)
        add(f'<line x1="{x0}" y1="{y:.1f}" x2="{x1}" y2="{y:.1f}" stroke="#e4e4e4"/>')
        add(f'<line x1="{x0 - 5}" y1="{y:.1f}" x2="{x0}" y2="{y:.1f}"/>')
    for t in x_ticks:
        x = sx(t)
        add(f'<line x1="{x:.1f}" y1="{y1}" x2="{x:.1f}" y2="{y1 + 5}"/>')
    add(f'<line x1="{x0}" y1="{y1}" x2="{x1}" y2="{y1}"/>')
    add(f'<line x1="{x0}" y1="{y0}" x2="{x0}" y2="{y1}"/>')
    add("</g>")
    add('<g id="tick-labels" fill="#222">')
    for t in y_ticks:
        add(f'<text x="{x0 - 8}" y="{sy(t) + 4:.1f}" text-anchor="end">{t:.{y_decimals}f}</text>')
    for t in x_ticks:
        add(f'<text x="{sx(t):.1f}" y="{y1 + 20}" text-anchor="middle">{int(t)}</text>')
    add("</g>")
    add(f'<text x="{(x0 + x1) / 2:.0f}" y="{height - 18}" text-anchor="middle">sample</text>')
    add(f'<text transform="translate(20 {(y0 + y1) / 2:.0f}) rotate(-90)" text-anchor="middle">pH</text>')

    # The two series: the samples, then the moving mean with its band on top.
    add('<g id="ph-samples">')
    for d in sample_lines:
        add(f'<path class="line" d="{d}" fill="none" stroke="#1f5fa8" stroke-width="1"/>')
    if len(samples) <= 200:
        for x, ph in samples:
            if math.isfinite(ph):
                add(f'<circle cx="{sx(x):.1f}" cy="{sy(ph):.1f}" r="2.5" fill="#1f5fa8"/>')
    add("</g>")
    add('<g id="moving-mean">')
    for d in band:
        add(f'<path class="se-band" d="{d}" fill="#e8772e" fill-opacity="0.3" stroke="none"/>')
    for d in mean_lines:
        add(f'<path class="line" d="{d}" fill="none" stroke="#e8772e" stroke-width="2.5"/>')
    add("</g>")

    # Legend, in a row between the title and the plot, clear of the data.
    lx, ly = (width - 560) / 2, 66
    add(f'<g id="legend" transform="translate({lx:.0f} {ly})">')
    add('<line x1="0" y1="0" x2="24" y2="0" stroke="#1f5fa8" stroke-width="1.2"/>')
    add('<circle cx="12" cy="0" r="2.5" fill="#1f5fa8"/>')
    add('<text x="32" y="4">pH sample</text>')
    add('<line x1="150" y1="0" x2="174" y2="0" stroke="#e8772e" stroke-width="2.5"/>')
    add(f'<text x="182" y="4">moving mean (last {window})</text>')
    add('<rect x="360" y="-5" width="24" height="10" fill="#e8772e" fill-opacity="0.3"/>')
    add('<text x="392" y="4">mean ± standard error</text>')
    add("</g>")
    add("</svg>")
    path.write_text("\n".join(out) + "\n", encoding="utf-8")

#!/usr/bin/python3
"""The soak run's report: results.json, windows.csv, samples.csv, report.md and soak.png.

  soak_report.py RUN_DIR      writes them again from RUN_DIR/results.json's inputs

bench/soak calls write() at the end of a run, and progress() every 10 s (or every minute).
"""
import csv
import json
import os
import statistics
import sys

CLK_TCK = os.sysconf("SC_CLK_TCK")
FIRST_MINUTE = 60.0
EDGE = 300.0  # the first and the last 5 minutes, for the p99 trend
DIRECTIONS = {"up": "server → bridge → /ws_up → ROS", "down": "ROS → /ws_down → bridge → server"}


def slope(xs, ys):
    """Least-squares slope of ys over xs; None with fewer than 3 points."""
    pts = [(x, y) for x, y in zip(xs, ys) if x is not None and y is not None]
    if len(pts) < 3:
        return None
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sxx if sxx else None


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(v, pattern="{:,.0f}", none="n/a"):
    return none if v is None else pattern.format(v)


def length(seconds):
    return f"{seconds / 60:g} min" if seconds % 60 == 0 else f"{seconds:g} s"


def ms(us):
    return None if us is None else us / 1e3


def finals(lines):
    return next((x for x in lines if x.get("final")), None)


def windows_of(lines):
    return {x["window"]: x for x in lines if "window" in x}


def cpu_pct(a, b, name):
    """CPU of `name` between samples a and b, % of one core."""
    ta, tb = a.get(f"{name}_cpu_ticks"), b.get(f"{name}_cpu_ticks")
    dt = (b["mono_ns"] - a["mono_ns"]) / 1e9
    if ta is None or tb is None or dt <= 0:
        return None
    return (tb - ta) / CLK_TCK / dt * 100


def merge(duration, samples, ws_lines, ros_lines):
    """One row per 10-s window: both directions, the bridge's sample at the window's end.

    Arrivals, gaps, reordered, latency: by the window a message arrived in. Lost: by the window
    it was scheduled in, from the receiver's final count (so the windows add up to the total).
    """
    ws, ros = windows_of(ws_lines), windows_of(ros_lines)
    lost_by_window = {"up": ((finals(ros_lines) or {}).get("up") or {}).get("lost_by_window"),
                      "down": ((finals(ws_lines) or {}).get("down") or {}).get("lost_by_window")}
    timed = [s for s in samples if s["label"] in ("window", "end", "broken")]
    rows = []
    for k in sorted(set(ws) | set(ros)):
        w, r = ws.get(k, {}), ros.get(k, {})
        row = {"window": k, "start_s": 10.0 * k, "end_s": min(10.0 * (k + 1), duration)}
        for d, src, sent_src, sent_key in (("up", r, w, "up_sent"), ("down", w, r, "down_sent")):
            got = src.get(d, {})
            for key in ("received", "small", "large", "bytes", "gaps", "reordered", "duplicates",
                        "corrupted"):
                row[f"{d}_{key}"] = got.get(key)
            lost = lost_by_window[d]
            row[f"{d}_lost"] = lost[k] if lost is not None and k < len(lost) else None
            for kind in ("small", "large", "small_write"):
                lat = got.get(f"lat_{kind}", {})
                for q in ("p50", "p95", "p99", "max"):
                    row[f"{d}_{kind}_{q}_us"] = lat.get(f"{q}_us") if lat.get("n") else None
            sent = sent_src.get(sent_key, {})
            for key in ("sent", "late_max_us", "late_over_1ms", "own_late_max_us"):
                row[f"{d}_{key}"] = sent.get(key)
        diag = r.get("diagnostics", {})
        for key in ("reports", "warn", "error", "dropped_outbox_full", "dropped_invalid_layout",
                    "dropped_up_queue_full"):
            row[f"diag_{key}"] = diag.get(key)
        # The sample that ends this window, and the one before it.
        if k + 1 < len(timed):
            a, b = timed[k], timed[k + 1]
            for key in ("rss_kib", "hwm_kib", "fds", "threads"):
                row[f"bridge_{key}"] = b.get(f"bridge_{key}")
            for name in ("bridge", "soak_ws", "soak_ros"):
                row[f"{name}_cpu_pct"] = cpu_pct(a, b, name)
        rows.append(row)
    return rows


def analyse(info, samples, ws_lines, ros_lines, failures):
    duration = info["duration_s"]
    ws_final, ros_final = finals(ws_lines), finals(ros_lines)
    rows = merge(duration, samples, ws_lines, ros_lines)
    fail = list(failures)
    res = {"run": info, "windows": rows, "samples": samples}

    # Traffic, each way.
    traffic = {}
    for d, recv_final, recv_key, send_final, send_key, tool in (
            ("up", ros_final, "up", ws_final, "up_sent", "soak_ros"),
            ("down", ws_final, "down", ros_final, "down_sent", "soak_ws")):
        got = (recv_final or {}).get(recv_key)
        sent = (send_final or {}).get(send_key)
        t = {"sent": None, "expected": None, "late_max_us": None, "own_late_max_us": None}
        if sent:
            t.update(sent)
        if got:
            t.update({k: got.get(k) for k in ("unique", "lost", "reordered", "duplicates",
                                              "corrupted", "bytes", "lat_small", "lat_large",
                                              "lat_small_write", "lat_large_write")})
            t["received"] = got.get("unique")
        else:
            fail.append(f"{d}: no final count from {tool}")
        if sent and sent.get("sent") != sent.get("expected"):
            fail.append(f"{d}: sent {sent.get('sent')} of {sent.get('expected')}")
        for key in ("lost", "reordered", "duplicates", "corrupted"):
            if t.get(key):
                fail.append(f"{d}: {t[key]} {key}")
        traffic[d] = t
    res["traffic"] = traffic
    if ws_final and ws_final.get("link_ended"):
        fail.append(f"the link ended early: {ws_final['link_ended']}")

    # Exits: the server closes the link, the bridge ends with 0 as after any server's close.
    exits = info.get("exits", {})
    if exits.get("soak_ws") != 0:
        fail.append(f"soak_ws ended with status {exits.get('soak_ws')}")
    if "bridge" in info.get("broken", []):
        fail.append(f"the bridge ended during the run (status {exits.get('bridge')})")
    elif exits.get("bridge") != 0 or not info.get("bridge_ended_on_close", False):
        fail.append(f"the bridge did not end cleanly on the server's close (status "
                    f"{exits.get('bridge')})")

    # The bridge's process.
    timed = [s for s in samples if s["label"] in ("window", "end", "broken") and
             s.get("bridge_rss_kib") is not None]
    bridge = {}
    if timed:
        def at(t):
            return min(timed, key=lambda s: abs(s["t_s"] - t))
        end = timed[-1]
        one = at(FIRST_MINUTE) if duration >= FIRST_MINUTE + 10 else None
        bridge["rss_start_kib"] = timed[0]["bridge_rss_kib"]
        bridge["rss_1min_kib"] = one["bridge_rss_kib"] if one else None
        bridge["rss_end_kib"] = end["bridge_rss_kib"]
        bridge["rss_growth_after_1min_kib"] = (end["bridge_rss_kib"] - one["bridge_rss_kib"]
                                               if one else None)
        later = [s for s in timed if s["t_s"] >= FIRST_MINUTE - 1]
        sl = slope([s["t_s"] / 60 for s in later], [s["bridge_rss_kib"] for s in later])
        bridge["rss_slope_kib_per_min"] = sl
        bridge["hwm_end_kib"] = end.get("bridge_hwm_kib")
        for key in ("fds", "threads"):
            vals = [s[f"bridge_{key}"] for s in timed]
            bridge[f"{key}_min"], bridge[f"{key}_max"] = min(vals), max(vals)
        for name in ("bridge", "soak_ws", "soak_ros"):
            bridge_key = "cpu_mean_pct" if name == "bridge" else f"{name}_cpu_mean_pct"
            bridge[bridge_key] = cpu_pct(timed[0], end, name)
            per = [r.get(f"{name}_cpu_pct") for r in rows if r.get(f"{name}_cpu_pct") is not None]
            bridge[bridge_key.replace("mean", "max")] = max(per) if per else None
        bridge["soak_ws_rss_end_kib"] = end.get("soak_ws_rss_kib")
        bridge["soak_ros_rss_end_kib"] = end.get("soak_ros_rss_kib")
    res["bridge"] = bridge

    # Latency trend of the small messages' p99, each way.
    trend = {}
    for d in DIRECTIONS:
        pts = [((r["start_s"] + r["end_s"]) / 2, r.get(f"{d}_small_p99_us")) for r in rows]
        after = [(t, v) for t, v in pts if t >= FIRST_MINUTE and v is not None]
        first = [v for t, v in pts if t <= EDGE]
        last = [v for t, v in pts if t >= duration - EDGE]
        trend[d] = {
            "p99_slope_us_per_min": slope([t / 60 for t, _ in after], [v for _, v in after]),
            "p99_median_first_5min_us": median(first),
            "p99_median_last_5min_us": median(last),
            "p99_window_median_us": median([v for _, v in pts]),
            "p99_window_max_us": max((v for _, v in pts if v is not None), default=None),
            "overlap": duration < 2 * EDGE,
        }
    res["trend"] = trend

    diag = (ros_final or {}).get("diagnostics", {})
    res["diagnostics"] = diag
    for key in ("dropped_outbox_full", "dropped_invalid_layout", "dropped_up_queue_full"):
        if diag.get(key):
            fail.append(f"the bridge's /diagnostics: {key.replace('_', ' ')} {diag[key]}")
    res["failures"] = fail
    res["pass"] = not fail
    return res


# --- output --------------------------------------------------------------------------------------

def write_csv(path, rows):
    keys = []
    for r in rows:
        keys += [k for k in r if k not in keys]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        w.writerows(rows)


def markdown(res):
    info, t, b, trend, diag = (res["run"], res["traffic"], res["bridge"], res["trend"],
                               res["diagnostics"])
    dur = info["duration_s"]
    out = [f"# Soak run: {length(dur)}, queue_size {info['queue_size']}", ""]
    out.append(f"**{'PASS' if res['pass'] else 'FAIL'}**" +
               ("" if res["pass"] else ": " + "; ".join(res["failures"])))
    out += ["", f"Bridge `{info['bridge_bin']}`, started {info['started']} on {info['host']} "
            f"({info['cores']} cores; load {' '.join(info['load_before'])} before, "
            f"{' '.join(info.get('load_after', []))} after). Over TLS (wss, a CA made for the "
            "run), each way 1,000 msg/s of 64 B to 64 KiB (log-uniform) and one 1 MiB message a "
            "second, on a fixed schedule. The bridge's queues: queue_size "
            f"{info['queue_size']}; the load tools' ROS queues: {info.get('tool_queue', 1000)}.",
            ""]

    out += ["## Messages", "",
            "| | sent / scheduled | received | lost | reordered | duplicated | corrupted | MiB | "
            "sender late, max (its own delay) |",
            "|---|---|---|---|---|---|---|---|---|"]
    for d, name in DIRECTIONS.items():
        x = t.get(d, {})
        mib = x.get("bytes") / 2**20 if x.get("bytes") is not None else None
        out.append(f"| {d}: {name} | {fmt(x.get('sent'))} / {fmt(x.get('expected'))} | "
                   f"{fmt(x.get('received'))} | {fmt(x.get('lost'))} | {fmt(x.get('reordered'))} | "
                   f"{fmt(x.get('duplicates'))} | {fmt(x.get('corrupted'))} | {fmt(mib, '{:,.1f}')} | "
                   f"{fmt(ms(x.get('late_max_us')), '{:.2f} ms')} "
                   f"({fmt(ms(x.get('own_late_max_us')), '{:.2f} ms')}) |")
    out += ["", "Lost: scheduled messages that never arrived. Reordered: one that came after a "
            "later one. Corrupted: a byte, the size or the header not what the sequence number "
            "implies. \"Sender late\": how far behind its schedule the sending tool wrote a "
            "message: waiting for its previous write to be taken (up: soak_ws's TLS socket, so "
            "a bridge that reads slowly shows here; down: roscpp's publish, which queues and "
            "never waits for the bridge) plus, in parentheses, its own delay (woken late, "
            "descheduled: a busy machine, not the bridge).", ""]

    out += ["## Latency (whole run)", "",
            "| | messages | p50 | p95 | p99 | max | from the write: p50 / p99 / max |",
            "|---|---|---|---|---|---|---|"]
    for d in DIRECTIONS:
        for kind, label in (("small", "64 B–64 KiB"), ("large", "1 MiB")):
            lat = t.get(d, {}).get(f"lat_{kind}") or {}
            wr = t.get(d, {}).get(f"lat_{kind}_write") or {}
            out.append(f"| {d}, {label} | {fmt(lat.get('n'))} | "
                       + " | ".join(fmt(ms(lat.get(f"{q}_us")), "{:.2f} ms")
                                    for q in ("p50", "p95", "p99", "max")) + " | "
                       + " / ".join(fmt(ms(wr.get(f"{q}_us")), "{:.2f}")
                                    for q in ("p50", "p99", "max")) + " ms |")
    out += ["", "Latency: from the message's scheduled send time (the run's start + its slot) to "
            "the receiver's callback, through the bridge and both hops: what a user of a paced "
            "stream sees, a sender held up by a bridge that does not read included. \"From the "
            "write\": from the moment the tool wrote it, which leaves out any wait before; the "
            "difference is the sender's lateness above. From a histogram of 1% bins (each value "
            "at most 1% high). The 1 MiB messages (one a second) are kept apart: 10 in a window, "
            "so their p99 there is their max.", ""]

    out += ["## Latency trend (p99 of the small messages per 10-s window)", "",
            "| | median of windows | highest window | slope after 1 min | first 5 min (median) | "
            "last 5 min (median) |", "|---|---|---|---|---|---|"]
    for d in DIRECTIONS:
        x = trend[d]
        out.append(f"| {d} | {fmt(ms(x['p99_window_median_us']), '{:.2f} ms')} | "
                   f"{fmt(ms(x['p99_window_max_us']), '{:.2f} ms')} | "
                   f"{fmt(x['p99_slope_us_per_min'], '{:+.1f} µs/min')} | "
                   f"{fmt(ms(x['p99_median_first_5min_us']), '{:.2f} ms')} | "
                   f"{fmt(ms(x['p99_median_last_5min_us']), '{:.2f} ms')} |")
    if dur < 2 * EDGE:
        out += ["", f"(A run of {length(dur)}: the first and last 5 minutes overlap.)"]
    out.append("")

    kib = "{:,.0f} KiB"
    out += ["## The bridge's process (sampled every 10 s)", "",
            "| | |", "|---|---|",
            f"| RSS at the start / at 1 min / at the end | {fmt(b.get('rss_start_kib'), kib)} / "
            f"{fmt(b.get('rss_1min_kib'), kib)} / {fmt(b.get('rss_end_kib'), kib)} |",
            f"| RSS growth after the first minute | {fmt(b.get('rss_growth_after_1min_kib'), '{:+,.0f} KiB')} "
            f"(slope {fmt(b.get('rss_slope_kib_per_min'), '{:+,.1f} KiB/min')}) |",
            f"| peak RSS (VmHWM) | {fmt(b.get('hwm_end_kib'), kib)} |",
            f"| open fds, min–max | {fmt(b.get('fds_min'))}–{fmt(b.get('fds_max'))} |",
            f"| threads, min–max | {fmt(b.get('threads_min'))}–{fmt(b.get('threads_max'))} |",
            f"| CPU, mean (highest window) | {fmt(b.get('cpu_mean_pct'), '{:.1f}%')} "
            f"({fmt(b.get('cpu_max_pct'), '{:.1f}%')}) of one core |",
            f"| load tools' CPU, mean (highest window) | soak_ws {fmt(b.get('soak_ws_cpu_mean_pct'), '{:.1f}%')} "
            f"({fmt(b.get('soak_ws_cpu_max_pct'), '{:.1f}%')}), soak_ros "
            f"{fmt(b.get('soak_ros_cpu_mean_pct'), '{:.1f}%')} ({fmt(b.get('soak_ros_cpu_max_pct'), '{:.1f}%')}) |",
            "", "## The bridge's /diagnostics (last report)", "",
            f"dropped: outbox full **{fmt(diag.get('dropped_outbox_full'))}**, invalid layout "
            f"**{fmt(diag.get('dropped_invalid_layout'))}**, /ws_up subscriber queue full "
            f"**{fmt(diag.get('dropped_up_queue_full'))}**; messages up {fmt(diag.get('messages_up'))}, "
            f"down {fmt(diag.get('messages_down'))}; {fmt(diag.get('reports'))} reports, "
            f"{fmt(diag.get('warn'))} at WARN, {fmt(diag.get('error'))} at ERROR (the last "
            f"said \"{diag.get('message', 'n/a')}\").", ""]
    if res["failures"]:
        out += ["## Failures", ""] + [f"- {f}" for f in res["failures"]] + [""]

    out += ["## Windows", "",
            "| end (s) | up recv | up lost / reord. | up p50 / p99 (ms) | up sender late (own), "
            "ms | down recv | down lost / reord. | down p50 / p99 (ms) | down sender late (own), "
            "ms | RSS (KiB) | fds | threads | CPU |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in res["windows"]:
        def lat(d):
            return (f"{fmt(ms(r.get(f'{d}_small_p50_us')), '{:.2f}')} / "
                    f"{fmt(ms(r.get(f'{d}_small_p99_us')), '{:.2f}')}")

        def late(d):
            return (f"{fmt(ms(r.get(f'{d}_late_max_us')), '{:.1f}')} "
                    f"({fmt(ms(r.get(f'{d}_own_late_max_us')), '{:.1f}')})")

        def faults(d):
            return f"{fmt(r.get(f'{d}_lost'))} / {fmt(r.get(f'{d}_reordered'))}"
        out.append(f"| {r['end_s']:g} | {fmt(r.get('up_received'))} | {faults('up')} | "
                   f"{lat('up')} | {late('up')} | {fmt(r.get('down_received'))} | "
                   f"{faults('down')} | {lat('down')} | {late('down')} | "
                   f"{fmt(r.get('bridge_rss_kib'))} | {fmt(r.get('bridge_fds'))} | "
                   f"{fmt(r.get('bridge_threads'))} | {fmt(r.get('bridge_cpu_pct'), '{:.1f}%')} |")
    out += ["", "Received, reordered and latency: by the window a message arrived in (the last "
            "one until the run ended). Lost: by the window it was scheduled in, so the windows "
            "add up to the total. Sender late: the highest of the window, its own delay in "
            "parentheses.", "",
            "Files: `results.json` (everything), `windows.csv`, `samples.csv`, `soak.png`, "
            "`raw/` (the tools' lines), `logs/`.", ""]
    return "\n".join(out)


def plot(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    rows, samples = res["windows"], res["samples"]
    fig, ax = plt.subplots(3, 1, figsize=(10, 9), sharex=True)
    pts = [(s["t_s"] / 60, s["bridge_rss_kib"] / 1024) for s in samples
           if s.get("bridge_rss_kib") is not None]
    if pts:
        ax[0].plot(*zip(*pts), marker=".", color="tab:purple")
    ax[0].set_ylabel("bridge RSS (MiB)")
    ax[0].set_ylim(bottom=0)
    ax[0].grid(alpha=0.3)
    colours = {"up": "tab:blue", "down": "tab:orange"}
    for i, (kind, qs, title) in enumerate((("small", ("p50", "p99"), "64 B–64 KiB"),
                                           ("large", ("p50", "max"), "1 MiB"))):
        a = ax[i + 1]
        for d in DIRECTIONS:
            for q, style in zip(qs, ("-", "--")):
                xy = [(r["end_s"] / 60, r[f"{d}_{kind}_{q}_us"] / 1e3) for r in rows
                      if r.get(f"{d}_{kind}_{q}_us") is not None]
                if xy:
                    a.plot(*zip(*xy), style, color=colours[d], label=f"{d} {q}")
        a.set_yscale("log")
        a.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
        a.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
        a.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        a.set_ylabel(f"latency from schedule,\n{title} (ms)")
        a.grid(alpha=0.3, which="both")
        a.legend(loc="upper right", fontsize=8, ncol=4)
    ax[2].set_xlabel("minutes since the load started (window ends)")
    fig.suptitle(f"pelmar_bridge soak: {length(res['run']['duration_s'])} over TLS, "
                 f"{'PASS' if res['pass'] else 'FAIL'}")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def write(out, info, samples, ws_lines, ros_lines, failures):
    res = analyse(info, samples, ws_lines, ros_lines, failures)
    # The plot first: a failed plot fails the run, and the files below must say so.
    try:
        plot(res, os.path.join(out, "soak.png"))
    except Exception as e:  # noqa: BLE001 -- a missing plot must not hide the run's verdict
        res["failures"].append(f"no plot: {e}")
        res["pass"] = False
    with open(os.path.join(out, "inputs.json"), "w") as f:
        json.dump({"info": info, "samples": samples, "failures": failures}, f)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    write_csv(os.path.join(out, "windows.csv"), res["windows"])
    write_csv(os.path.join(out, "samples.csv"), samples)
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write(markdown(res))
    return res


def progress(row, samples, ws_lines, ros_lines, log):
    """One line while the run goes on: the bridge now and each direction so far."""
    ws, ros = windows_of(ws_lines), windows_of(ros_lines)
    prev = samples[-2] if len(samples) > 1 else row
    parts = [f"{row['t_s']:6.0f}s", f"RSS {fmt(row.get('bridge_rss_kib'))} KiB",
             f"fds {fmt(row.get('bridge_fds'))}", f"thr {fmt(row.get('bridge_threads'))}",
             f"CPU {fmt(cpu_pct(prev, row, 'bridge'), '{:.1f}%')}",
             f"tools {fmt(cpu_pct(prev, row, 'soak_ws'), '{:.0f}%')}"
             f"+{fmt(cpu_pct(prev, row, 'soak_ros'), '{:.0f}%')}"]
    for d, lines in (("up", ros), ("down", ws)):
        got = [w.get(d, {}) for w in lines.values()]

        def total(key):
            return sum(g.get(key, 0) for g in got)
        # Missing: numbers skipped and not (yet) come; a reordered message counts once, there.
        missing = total("gaps") - total("reordered")
        odd = total("reordered") + total("duplicates") + total("corrupted")
        last = lines[max(lines)].get(d, {}).get("lat_small", {}) if lines else {}
        parts.append(f"{d} {total('received'):,} (missing {missing}, reordered/dup/corrupt "
                     f"{odd}) p99 {fmt(ms(last.get('p99_us')), '{:.2f}')} ms")
    log(" | ".join(parts))


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[0]
    with open(os.path.join(out, "inputs.json")) as f:
        inputs = json.load(f)

    def lines(name):
        with open(os.path.join(out, "raw", name)) as f:
            return [json.loads(x) for x in f if x.startswith("{")]
    res = write(out, inputs["info"], inputs["samples"], lines("soak_ws.jsonl"),
                lines("soak_ros.jsonl"), inputs["failures"])
    print(markdown(res))
    return 0 if res["pass"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

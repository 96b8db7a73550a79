#!/usr/bin/python3
"""Turns the raw result lines of bench/run into report.md, results.csv and throughput.png.

  report.py REPORT_DIR SIZE...

Reads REPORT_DIR/raw/<scenario>_<size>.json (one JSON object each) and REPORT_DIR/raw/run.json.
"""
import csv
import json
import os
import sys

MIB = 1024 * 1024
TARGET_SHARE = 0.80        # bridge throughput / slower hop, at 4 KiB and above
TARGET_ADDED_US = 100.0    # added median round trip
SHARE_FROM_SIZE = 4096


def load(raw, name):
    try:
        with open(os.path.join(raw, name + ".json")) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    return json.loads(line)
    except (OSError, ValueError):
        pass
    return {}


def human(size):
    if size >= MIB and size % MIB == 0:
        return f"{size // MIB} MiB"
    if size >= 1024 and size % 1024 == 0:
        return f"{size // 1024} KiB"
    return f"{size} B"


def num(v, fmt="{:,.0f}"):
    return "n/a" if v is None else fmt.format(v)


def rate(r):
    return r.get("msg_per_s") if r and "error" not in r else None


def bound_kib(size):
    return 40 * 1024 + 10 * size // 1024


def main(argv):
    out = argv[1]
    sizes = [int(s) for s in argv[2:]]
    raw = os.path.join(out, "raw")
    run = load(raw, "run")
    rows = []
    for s in sizes:
        g = lambda name: load(raw, f"{name}_{s}")  # noqa: E731

        def flow(name):
            """The receiver's count, with loss against what the sender says it sent."""
            r = dict(g(name))
            sent = load(raw, f"{name}_{s}.sender").get("sent")
            r["sent"] = sent
            sender = load(raw, f"{name}_{s}.sender")
            secs = sender.get("seconds")
            r["sent_per_s"] = sent / secs if sent and secs else None
            if sent is not None and "unique" in r:
                r["lost"] = sent - r["unique"]
            else:
                r["lost"] = None
            return r

        ws_up, ws_down, ros = flow("ws_up"), flow("ws_down"), flow("ros_thr")
        ros_up = flow("ros_up")
        b_up, b_down = flow("bridge_up"), flow("bridge_down")
        ws_rtt, ros_rtt, b_rtt = g("ws_rtt"), g("ros_rtt"), g("bridge_rtt")
        mem_up, mem_down, rss_rtt = g("mem_up"), g("mem_down"), g("rss_rtt")

        def share(bridge, a, b):
            hops = [x for x in (rate(a), rate(b)) if x]
            if rate(bridge) is None or len(hops) < 2:
                return None
            return rate(bridge) / min(hops)

        def added(key):
            vals = [r.get(key) for r in (b_rtt, ws_rtt, ros_rtt)]
            if any(v is None or v == 0 for v in vals):
                return None
            return vals[0] - vals[1] - vals[2]

        row = {
            "size_bytes": s,
            "ws_up_msg_s": rate(ws_up),
            "ws_down_msg_s": rate(ws_down),
            "ros_msg_s": rate(ros),
            "ros_flood_msg_s": rate(ros_up),
            "bridge_up_msg_s": rate(b_up),
            "bridge_down_msg_s": rate(b_down),
            "up_share": share(b_up, ws_up, ros_up),
            "down_share": share(b_down, ws_down, ros),
            "bridge_up_offered_msg_s": b_up.get("sent_per_s"),
            "bridge_down_offered_msg_s": b_down.get("sent_per_s"),
            "bridge_up_lost": b_up.get("lost"),
            "bridge_up_reordered": b_up.get("reordered"),
            "bridge_up_sent": b_up.get("sent"),
            "bridge_down_lost": b_down.get("lost"),
            "bridge_down_reordered": b_down.get("reordered"),
            "bridge_down_sent": b_down.get("sent"),
            "ros_lost": ros.get("lost"),
            "ros_flood_lost": ros_up.get("lost"),
            "ws_up_lost": ws_up.get("lost"),
            "ws_down_lost": ws_down.get("lost"),
            "ws_rtt_median_us": ws_rtt.get("median_us"),
            "ws_rtt_p99_us": ws_rtt.get("p99_us"),
            "ros_rtt_median_us": ros_rtt.get("median_us"),
            "ros_rtt_p99_us": ros_rtt.get("p99_us"),
            "bridge_rtt_median_us": b_rtt.get("median_us"),
            "bridge_rtt_p99_us": b_rtt.get("p99_us"),
            "bridge_rtt_samples": b_rtt.get("samples"),
            "bridge_rtt_lost": b_rtt.get("lost"),
            "added_median_us": added("median_us"),
            "added_p99_us": added("p99_us"),
            "rss_low_rate_kib": rss_rtt.get("hwm_kib"),
            "rss_flood_up_kib": mem_up.get("hwm_kib"),
            "rss_flood_down_kib": mem_down.get("hwm_kib"),
            "flood_down_ended_by": mem_down.get("ended_by"),
            "flood_down_bridge_ms": mem_down.get("bridge_ms"),
            "rss_bound_kib": bound_kib(s),
        }
        for key in ("flood_up", "flood_down"):
            kib = row[f"rss_{key}_kib"]
            row[f"{key}_pass"] = None if not kib else kib <= row["rss_bound_kib"]
        rows.append(row)

    with open(os.path.join(out, "results.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        for r in rows:
            w.writerow({k: ("" if v is None else round(v, 3) if isinstance(v, float) else v)
                        for k, v in r.items()})

    def share_cell(r, key):
        v = r[key]
        if v is None:
            return "n/a"
        verdict = ""
        if r["size_bytes"] >= SHARE_FROM_SIZE:
            verdict = " pass" if v >= TARGET_SHARE else " FAIL"
        return f"{v * 100:.0f}%{verdict}"

    def loss_cell(lost, sent, reordered):
        if lost is None:
            return "n/a"
        share = f" ({lost / sent * 100:.1f}%)" if sent else ""
        return f"{lost:,} of {sent:,}{share} lost, {reordered} reord."

    def mib(kib):
        return "n/a" if kib is None else f"{kib / 1024:.1f}"

    lines = []
    lines.append("# pelmar_bridge benchmark\n")
    lines.append(
        f"Wall time {run.get('wall_seconds', '?')} s (install and build "
        f"{run.get('build_seconds', '?')} s) on "
        f"{run.get('cores', '?')} cores, load at the end {run.get('load', '?')}. "
        f"Paced ROS publishers keep {run.get('window', '?')} messages in flight "
        f"(acknowledged every {run.get('ack_every', '?')}); round trips: "
        f"{run.get('rtt_count', '?')} messages at {run.get('rtt_rate_hz', '?')} Hz, one in flight.\n")
    lines.append("## Throughput (delivered messages per second)\n")
    lines.append("| size | WS server→client | WS client→server | roscpp pub→sub | roscpp flood | bridge up "
                 "(server sent) | up share | up loss | bridge down (published) | down share | "
                 "down loss |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---|")
    for r in rows:
        lines.append(
            f"| {human(r['size_bytes'])} | {num(r['ws_up_msg_s'])} | {num(r['ws_down_msg_s'])} | "
            f"{num(r['ros_msg_s'])} | {num(r['ros_flood_msg_s'])} | {num(r['bridge_up_msg_s'])} "
            f"({num(r['bridge_up_offered_msg_s'])}) | {share_cell(r, 'up_share')} | "
            f"{loss_cell(r['bridge_up_lost'], r['bridge_up_sent'], r['bridge_up_reordered'])} | "
            f"{num(r['bridge_down_msg_s'])} ({num(r['bridge_down_offered_msg_s'])}) | "
            f"{share_cell(r, 'down_share')} | "
            f"{loss_cell(r['bridge_down_lost'], r['bridge_down_sent'], r['bridge_down_reordered'])} |")
    lines.append("")
    lines.append("Rates are messages delivered per second at the receiver, between its first and "
                 "last arrival; in brackets, the rate the sender got rid of them (the server as fast "
                 "as the bridge reads; the ROS publisher as fast as acknowledgements free its "
                 "window). Loss is sent minus received. Share: the bridge's rate over the slower of "
                 "its two hops measured alone (WebSocket and roscpp). Upstream, the roscpp hop is "
                 "\"roscpp flood\": a publisher that, like the bridge, publishes as fast as it can "
                 "through an outgoing queue of 5, so it loses what its I/O thread cannot write in "
                 "time; downstream it is the paced \"roscpp pub→sub\". Target: at least "
                 f"{TARGET_SHARE * 100:.0f}% from 4 KiB on.\n")
    baseline_loss = [f"{human(r['size_bytes'])} {label} {r[key]:,}"
                     for r in rows
                     for key, label in (("ws_up_lost", "WS server→client"),
                                        ("ws_down_lost", "WS client→server"),
                                        ("ros_lost", "roscpp"),
                                        ("ros_flood_lost", "roscpp flood"))
                     if r[key]]
    lines.append("Baseline loss: " + (", ".join(baseline_loss) if baseline_loss else "none") + ".\n")
    lines.append("## Round trip (µs)\n")
    lines.append("| size | WS echo median / p99 | roscpp echo median / p99 | bridge median / p99 | "
                 "added median | added p99 | bridge lost |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        am = r["added_median_us"]
        verdict = "" if am is None else (" pass" if am < TARGET_ADDED_US else " FAIL")
        lines.append(
            f"| {human(r['size_bytes'])} | {num(r['ws_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['ws_rtt_p99_us'], '{:.0f}')} | {num(r['ros_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['ros_rtt_p99_us'], '{:.0f}')} | {num(r['bridge_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['bridge_rtt_p99_us'], '{:.0f}')} | {num(am, '{:.0f}')}{verdict} | "
            f"{num(r['added_p99_us'], '{:.0f}')} | {num(r['bridge_rtt_lost'], '{}')} |")
    lines.append("")
    lines.append("Added: bridge round trip minus WebSocket echo round trip minus roscpp echo round "
                 "trip, for the median and for p99 (a difference of percentiles: on a busy machine "
                 "the p99 figure is mostly scheduling noise). Target: added median below "
                 f"{TARGET_ADDED_US:.0f} µs.\n")
    lines.append("## Peak memory of the bridge (VmHWM, MiB)\n")
    lines.append("| size | low-rate run | server floods, /ws_up stalled | /ws_down flooded, server "
                 "not reading | bound 40 MiB + 10 × size | link end (down flood) |")
    lines.append("|---|---:|---:|---:|---:|---|")
    for r in rows:
        def verdict(key):
            v = r[f"{key}_pass"]
            return "n/a" if v is None else f"{mib(r[f'rss_{key}_kib'])} {'pass' if v else 'FAIL'}"
        up, down = verdict("flood_up"), verdict("flood_down")
        end = r["flood_down_ended_by"] or "n/a"
        if r["flood_down_bridge_ms"] is not None:
            end += f" after {r['flood_down_bridge_ms'] / 1000:.1f} s"
        lines.append(f"| {human(r['size_bytes'])} | {mib(r['rss_low_rate_kib'])} | {up} | {down} | "
                     f"{mib(r['rss_bound_kib'])} | {end} |")
    lines.append("")
    lines.append("Files: results.csv (every figure), throughput.png, raw/ (one JSON line per run), "
                 "logs/ (every process's output).")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write(text)
    print(text)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)
        return 0
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    series = [
        ("ws_up_msg_s", "WS server→client", "C0", "--"),
        ("ws_down_msg_s", "WS client→server", "C1", "--"),
        ("ros_msg_s", "roscpp pub→sub (paced)", "C2", "--"),
        ("ros_flood_msg_s", "roscpp flood (queue 5)", "C3", "--"),
        ("bridge_up_msg_s", "bridge up (server→/ws_up)", "C0", "-"),
        ("bridge_down_msg_s", "bridge down (/ws_down→server)", "C1", "-"),
    ]
    for key, label, colour, style in series:
        pts = [(r["size_bytes"], r[key]) for r in rows if r[key]]
        if not pts:
            continue
        xs = [p[0] for p in pts]
        axes[0].plot(xs, [p[1] for p in pts], style, marker="o", color=colour, label=label)
        axes[1].plot(xs, [p[0] * p[1] / MIB for p in pts], style, marker="o", color=colour,
                     label=label)
    for ax, ylabel in ((axes[0], "messages / s"), (axes[1], "MiB / s")):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels([human(s) for s in sizes])
        ax.set_xlabel("message size")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=8)
    fig.suptitle("pelmar_bridge throughput against message size (delivered)")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "throughput.png"), dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

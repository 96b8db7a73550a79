#!/usr/bin/python3
"""Turns the raw result lines of bench/run into report.md, results.csv and throughput.png.

  report.py REPORT_DIR SIZE...

Reads REPORT_DIR/raw/<scenario>_<size>.json (one JSON object each) and REPORT_DIR/raw/run.json.
"""
import csv
import json
import os
import statistics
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


def median(xs):
    xs = sorted(x for x in xs if x is not None)
    return statistics.median(xs) if xs else None


def percentile(xs, p):
    """The same rank rule as the tools' own summaries."""
    xs = sorted(xs)
    if not xs:
        return None
    return xs[min(len(xs) - 1, int(p * (len(xs) - 1) + 0.5))]


def main(argv):
    out = argv[1]
    sizes = [int(s) for s in argv[2:]]
    raw = os.path.join(out, "raw")
    run = load(raw, "run")
    rounds = range(1, int(run.get("rounds", 1)) + 1)
    rows = []
    for s in sizes:
        g = lambda name: load(raw, f"{name}_{s}")  # noqa: E731

        def flow_round(name, k):
            """One round's receiver count, with loss against what the sender says it sent."""
            r = dict(load(raw, f"{name}_{s}.r{k}"))
            sender = load(raw, f"{name}_{s}.r{k}.sender")
            sent, secs = sender.get("sent"), sender.get("seconds")
            r["sent"] = sent
            r["sent_per_s"] = sent / secs if sent and secs else None
            r["lost"] = sent - r["unique"] if sent is not None and "unique" in r else None
            return r

        def flow(name):
            """Median rate over the rounds; loss and reordering summed over them."""
            per_round = [flow_round(name, k) for k in rounds]
            done = [r for r in per_round if rate(r) is not None]
            total = {"per_round": per_round}
            if done:
                total["msg_per_s"] = median(rate(r) for r in done)
                total["sent_per_s"] = median(r["sent_per_s"] for r in done)
            if done and all(r["lost"] is not None for r in done):
                total["lost"] = sum(r["lost"] for r in done)
                total["sent"] = sum(r["sent"] for r in done)
                total["reordered"] = sum(r.get("reordered", 0) for r in done)
            return total

        def pooled(name):
            """The samples of every round together: median and p99 of the pool."""
            runs = [load(raw, f"{name}_{s}.r{k}") for k in rounds]
            runs = [r for r in runs if "all_us" in r]
            if not runs:
                return {}
            pool = [v for r in runs for v in r["all_us"]]
            return {"median_us": percentile(pool, 0.5), "p99_us": percentile(pool, 0.99),
                    "samples": len(pool), "lost": sum(r.get("lost", 0) for r in runs),
                    "round_medians": [r.get("median_us") for r in runs]}

        ws_up, ws_down, ros = flow("ws_up"), flow("ws_down"), flow("ros_thr")
        ros_up = flow("ros_up")
        b_up, b_down = flow("bridge_up"), flow("bridge_down")
        ws_rtt, ros_rtt, b_rtt = pooled("ws_rtt"), pooled("ros_rtt"), pooled("bridge_rtt")
        mem_up, mem_down = g("mem_up"), g("mem_down")
        rss_rtt = max((load(raw, f"rss_rtt_{s}.r{k}") for k in rounds),
                      key=lambda r: r.get("hwm_kib", 0))

        def shares(bridge, a, b):
            """The bridge's rate over the slower hop, per round (the runs closest in time)."""
            out = []
            for br, ra, rb in zip(bridge["per_round"], a["per_round"], b["per_round"]):
                hops = [x for x in (rate(ra), rate(rb)) if x]
                if rate(br) is not None and len(hops) == 2:
                    out.append(rate(br) / min(hops))
            return out

        def added(key):
            vals = [r.get(key) for r in (b_rtt, ws_rtt, ros_rtt)]
            if any(v is None or v == 0 for v in vals):
                return None
            return vals[0] - vals[1] - vals[2]

        def added_per_round():
            meds = [r.get("round_medians", []) for r in (b_rtt, ws_rtt, ros_rtt)]
            return [b - w - r for b, w, r in zip(*meds) if None not in (b, w, r)]

        def cost(name, messages_of):
            """The bridge's CPU time and context switches per message, over all rounds."""
            cpu = switches = messages = 0
            for k in rounds:
                c = load(raw, f"{name}_{s}.r{k}.cost")
                n = messages_of(load(raw, f"{name}_{s}.r{k}"))
                if "cpu_ms" in c and n:
                    cpu, switches, messages = cpu + c["cpu_ms"], switches + c["switches"], messages + n
            if not messages:
                return None, None
            return cpu * 1000 / messages, switches / messages

        def path_cpu(name):
            """CPU µs per delivered message of every process on a path (sender, receiver and,
            for the bridge's paths, the bridge), over all rounds."""
            total = messages = 0.0
            for k in rounds:
                r = load(raw, f"{name}_{s}.r{k}")
                sender = load(raw, f"{name}_{s}.r{k}.sender")
                parts = [r.get("cpu_ms"), sender.get("cpu_ms")]
                if name.startswith("bridge"):
                    parts.append(load(raw, f"{name}_{s}.r{k}.cost").get("cpu_ms"))
                if None in parts or not r.get("unique"):
                    continue
                total += sum(parts)
                messages += r["unique"]
            return total * 1000 / messages if messages else None

        # Round trips: the measured ones and the tool's 100 of warm-up.
        up_cpu, up_sw = cost("bridge_up", lambda r: r.get("unique"))
        down_cpu, down_sw = cost("bridge_down", lambda r: r.get("unique"))
        rtt_cpu, rtt_sw = cost("bridge_rtt", lambda r: r.get("samples", 0) + 100 if r else 0)

        up_shares = shares(b_up, ws_up, ros_up)
        down_shares = shares(b_down, ws_down, ros)
        round_added = added_per_round()
        row = {
            "size_bytes": s,
            "ws_up_msg_s": rate(ws_up),
            "ws_down_msg_s": rate(ws_down),
            "ros_msg_s": rate(ros),
            "ros_flood_msg_s": rate(ros_up),
            "bridge_up_msg_s": rate(b_up),
            "bridge_down_msg_s": rate(b_down),
            "up_share": median(up_shares),
            "up_share_min": min(up_shares, default=None),
            "up_share_max": max(up_shares, default=None),
            "down_share": median(down_shares),
            "down_share_min": min(down_shares, default=None),
            "down_share_max": max(down_shares, default=None),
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
            "added_median_round_min_us": min(round_added, default=None),
            "added_median_round_max_us": max(round_added, default=None),
            "bridge_up_cpu_us_per_msg": up_cpu,
            "bridge_up_switches_per_msg": up_sw,
            "bridge_down_cpu_us_per_msg": down_cpu,
            "bridge_down_switches_per_msg": down_sw,
            "bridge_rtt_cpu_us_per_msg": rtt_cpu,
            "bridge_rtt_switches_per_msg": rtt_sw,
            "cpu_ws_up_us_per_msg": path_cpu("ws_up"),
            "cpu_ros_flood_us_per_msg": path_cpu("ros_up"),
            "cpu_bridge_up_path_us_per_msg": path_cpu("bridge_up"),
            "cpu_ws_down_us_per_msg": path_cpu("ws_down"),
            "cpu_ros_us_per_msg": path_cpu("ros_thr"),
            "cpu_bridge_down_path_us_per_msg": path_cpu("bridge_down"),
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
        spread = ""
        lo, hi = r[f"{key}_min"], r[f"{key}_max"]
        if lo is not None and hi is not None and hi > lo:
            spread = f" ({lo * 100:.0f}–{hi * 100:.0f})"
        return f"{v * 100:.0f}%{spread}{verdict}"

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
        f"{run.get('rtt_count', '?')} messages per path at {run.get('rtt_rate_hz', '?')} Hz, one in "
        f"flight. Every measurement ran in {run.get('rounds', '?')} rounds, the bridge next to "
        "its baselines in each.\n")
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
    lines.append("Rates are medians over the rounds of messages delivered per second at the "
                 "receiver, between its first and last arrival; in brackets, the rate the sender got rid of them (the server as fast "
                 "as the bridge reads; the ROS publisher as fast as acknowledgements free its "
                 "window). Loss is sent minus received, over all rounds. Share: the bridge's rate over "
                 "the slower of its two hops measured alone (WebSocket and roscpp) in the same "
                 "round; the median over rounds, the lowest and highest in brackets. Upstream, the roscpp hop is "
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
                 "added median | added median per round | added p99 | bridge lost |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        am = r["added_median_us"]
        verdict = "" if am is None else (" pass" if am < TARGET_ADDED_US else " FAIL")
        lines.append(
            f"| {human(r['size_bytes'])} | {num(r['ws_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['ws_rtt_p99_us'], '{:.0f}')} | {num(r['ros_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['ros_rtt_p99_us'], '{:.0f}')} | {num(r['bridge_rtt_median_us'], '{:.0f}')} / "
            f"{num(r['bridge_rtt_p99_us'], '{:.0f}')} | {num(am, '{:.0f}')}{verdict} | "
            f"{num(r['added_median_round_min_us'], '{:.0f}')} to "
            f"{num(r['added_median_round_max_us'], '{:.0f}')} | "
            f"{num(r['added_p99_us'], '{:.0f}')} | {num(r['bridge_rtt_lost'], '{}')} |")
    lines.append("")
    lines.append("Medians and p99 are of the samples of all rounds together. Added: bridge round "
                 "trip minus WebSocket echo round trip minus roscpp echo round trip, for the median "
                 "and for p99 (a difference of percentiles: on a busy machine the p99 figure is "
                 "mostly scheduling noise); per round: the same difference of each round's own "
                 "medians, lowest to highest. Target: added median below "
                 f"{TARGET_ADDED_US:.0f} µs.\n")
    lines.append("## What a message costs the bridge\n")
    lines.append("| size | up: CPU µs / switches | down: CPU µs / switches | round trip: CPU µs / "
                 "switches |")
    lines.append("|---|---:|---:|---:|")
    for r in rows:
        cells = [f"{num(r[f'bridge_{d}_cpu_us_per_msg'], '{:.1f}')} / "
                 f"{num(r[f'bridge_{d}_switches_per_msg'], '{:.2f}')}" for d in ("up", "down", "rtt")]
        lines.append(f"| {human(r['size_bytes'])} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("The bridge's CPU time (all threads, user and system) and context switches (all "
                 "threads, voluntary and not) over a whole run, divided by the messages delivered "
                 "(a round trip counts once). Process start and the connection are included, so "
                 "small counts overstate. Switches per message (thread hand-offs) move little with "
                 "the load of the machine; CPU time per message rises when it is busy.\n")
    lines.append("## CPU time per delivered message, whole paths (µs)\n")
    lines.append("| size | up: WS hop | up: roscpp flood hop | up: bridge path | down: WS hop | "
                 "down: roscpp hop | down: bridge path |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        keys = ("ws_up", "ros_flood", "bridge_up_path", "ws_down", "ros", "bridge_down_path")
        lines.append(f"| {human(r['size_bytes'])} | " + " | ".join(
            num(r[f"cpu_{k}_us_per_msg"], "{:.1f}") for k in keys) + " |")
    lines.append("")
    lines.append("Every process of a run (sender, receiver, and the bridge on its paths), user and "
                 "system time, over the messages delivered. The bridge's path does the work of "
                 "both hops (each hop's two ends, and the bridge is one end of each), so when the "
                 "cores are the limit, its rate is bounded by cores / (its path's CPU time per "
                 "message), not by the slower hop's rate.\n")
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

#!/usr/bin/python3
"""Turns the raw result lines of bench/run into report.md, results.csv and throughput.png.

  report.py REPORT_DIR SIZE...

Reads REPORT_DIR/raw/<scenario>_<size>.json (one JSON object each) and REPORT_DIR/raw/run.json.
"""
import csv
import json
import os
import re
import statistics
import sys

MIB = 1024 * 1024
TARGET_SHARE = 0.80        # bridge throughput / slower hop, at 4 KiB and above
TARGET_ADDED_US = 100.0    # added median round trip
TARGET_TLS_LOSS = 15.0     # throughput lost to TLS, %, at 64 KiB and above
TARGET_TLS_ADDED_US = 50.0  # round trip added by TLS, median
TARGET_QUEUE_RATIO = 0.80  # the bridge's lossless /ws_down rate at the deep queue over the hop's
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


DIRECTIONS = {"up": "up", "down": "down", "rtt": "round trip"}


def cost_cells(r, k):
    """Table cells: bridge (spread) | WS hop | roscpp hop | hops together | bridge ÷ hops."""
    b, ws, ros = (r.get(f"{k}_{w}_cpu_us") for w in ("bridge", "ws", "ros"))
    lo, hi = r.get(f"{k}_bridge_cpu_us_min"), r.get(f"{k}_bridge_cpu_us_max")
    spread = f" ({lo:.0f}–{hi:.0f})" if lo is not None and hi is not None and hi > lo else ""
    hops = ws + ros if ws is not None and ros is not None else None
    ratio = b / hops if b is not None and hops else None
    return (f"{num(b, '{:.1f}')}{spread} | {num(ws, '{:.1f}')} | {num(ros, '{:.1f}')} | "
            f"{num(hops, '{:.1f}')} | {num(ratio, '{:.2f}')}")


def window(raw, name):
    """What the subject of one run (the bridge, or the process in its place) spent per message
    between the sender's sample right before its first numbered message and the receiver's right
    after the last (bench::Subject): CPU µs and switches per message, peak memory."""
    start = end = None
    for part in (name, name + ".sender"):
        r = load(raw, part)
        start = start or r.get("subject_start")
        end = end or r.get("subject_end")
    if not start or not end or start["pid"] != end["pid"] or not end.get("messages"):
        return None
    n = end["messages"]
    return {"cpu_us": (end["cpu_ns"] - start["cpu_ns"]) / 1e3 / n,
            "switches": (end["switches"] - start["switches"]) / n,
            "hwm_kib": end["hwm_kib"], "messages": n}


def paced_rates(run):
    return [int(r) for r in run.get("rates", [])]


def queue_steps(raw, pattern, limit):
    """The runs of one series of the queue search, by rate: {rate: [try, ...]}, where a try has
    the sender's count and pace, the receiver's count and rate, and whether it was lossless
    (at most `limit` of what was sent lost). The pattern's groups: rate, try (none: the first)."""
    steps = {}
    for f in os.listdir(raw):
        m = re.fullmatch(pattern, f)
        if not m:
            continue
        name = f[:-len(".json")]
        got, sender = load(raw, name), load(raw, name + ".sender")
        sent, secs = sender.get("sent"), sender.get("seconds")
        lost = sent - got["unique"] if sent is not None and "unique" in got else None
        steps.setdefault(int(m.group(1)), []).append({
            "try": int(m.group(2) or 1), "sent": sent, "lost": lost,
            "ok": lost is not None and lost <= limit * sent,
            "offered": sent / secs if sent and secs else None, "delivered": rate(got)})
    for tries in steps.values():
        tries.sort(key=lambda t: t["try"])
    return steps


def queue_fields(raw, run, s, bp):
    """The queue search of one size: per series (the roscpp hop alone, the bridge at each depth),
    the highest rate tried that lost at most `queue_loss` of what was sent, the lowest lossy
    rate above it, what the publisher offered and the receiver took at the lossless rate, and
    every step's loss in `steps` (not a CSV column)."""
    limit = float(run.get("queue_loss", 0.001))
    series = {"ros": rf"queue_r(\d+)_ros_thr_{s}(?:\.t(\d+))?\.json"}
    for d in run.get("queue_depths", []):
        tag = "default" if d == "default" else f"d{d}"
        series[f"bridge_{d}"] = (rf"{re.escape(bp)}queue_r(\d+)_{tag}_bridge_down_{s}"
                                 rf"(?:\.t(\d+))?\.json")
    fields = {}
    for key, pattern in series.items():
        steps = queue_steps(raw, pattern, limit)
        # A rate is lossless when one of its tries was.
        passed = {r: next((t for t in tries if t["ok"]), None) for r, tries in steps.items()}
        good = max((r for r, t in passed.items() if t), default=None)
        bad = min((r for r, t in passed.items() if not t and (good is None or r > good)),
                  default=None)
        k = f"queue_{key}"
        fields[f"{k}_lossless_msg_s"] = good
        fields[f"{k}_lossy_msg_s"] = bad
        fields[f"{k}_offered_msg_s"] = passed[good]["offered"] if good else None
        fields[f"{k}_delivered_msg_s"] = passed[good]["delivered"] if good else None
        fields[f"{k}_steps"] = steps
    deep = [d for d in run.get("queue_depths", []) if d != "default"]
    deep = str(max(int(d) for d in deep)) if deep else None
    ros = fields.get("queue_ros_lossless_msg_s")
    b = fields.get(f"queue_bridge_{deep}_lossless_msg_s") if deep else None
    fields["queue_deep_depth"] = int(deep) if deep else None
    fields["queue_ratio"] = b / ros if b and ros else None
    return fields


def size_row(raw, run, s, bp=""):
    """Every figure of one message size; bridge files are named with the prefix `bp`
    ("LABEL." when several bridges were measured)."""
    rounds = range(1, int(run.get("rounds", 1)) + 1)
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
    b_up, b_down = flow(bp + "bridge_up"), flow(bp + "bridge_down")
    ws_rtt, ros_rtt, b_rtt = pooled("ws_rtt"), pooled("ros_rtt"), pooled(bp + "bridge_rtt")
    mem_up, mem_down = g(bp + "mem_up"), g(bp + "mem_down")
    rss_rtt = max((load(raw, f"{bp}rss_rtt_{s}.r{k}") for k in rounds),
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

    def rtt_ratio_per_round():
        meds = [r.get("round_medians", []) for r in (b_rtt, ws_rtt, ros_rtt)]
        return [b / (w + r) for b, w, r in zip(*meds) if None not in (b, w, r) and w + r > 0]

    def cost(name):
        """The subject's cost per message over the rounds (window() of each): median, lowest
        and highest CPU µs, median switches, highest peak memory."""
        runs = [w for w in (window(raw, f"{name}_{s}.r{k}") for k in rounds) if w]
        if not runs:
            return {}
        cpu = [w["cpu_us"] for w in runs]
        return {"cpu_us": median(cpu), "cpu_us_min": min(cpu), "cpu_us_max": max(cpu),
                "switches": median(w["switches"] for w in runs),
                "hwm_kib": max(w["hwm_kib"] for w in runs)}

    def path_cpu(name):
        """CPU µs per delivered message of every process on a path (sender, receiver and,
        for the bridge's paths, the bridge), over all rounds."""
        total = messages = 0.0
        for k in rounds:
            r = load(raw, f"{name}_{s}.r{k}")
            sender = load(raw, f"{name}_{s}.r{k}.sender")
            parts = [r.get("cpu_ms"), sender.get("cpu_ms")]
            if "bridge" in name:
                parts.append(load(raw, f"{name}_{s}.r{k}.cost").get("cpu_ms"))
            if None in parts or not r.get("unique"):
                continue
            total += sum(parts)
            messages += r["unique"]
        return total * 1000 / messages if messages else None

    # The subject of each path: the bridge, or the process standing in its place on a hop.
    paths = {"up": ("bridge_up", "ws_up", "ros_up"), "down": ("bridge_down", "ws_down", "ros_thr"),
             "rtt": ("bridge_rtt", "ws_rtt", "ros_rtt")}

    def costs(prefix, key):
        """Every path's cost figures as row fields `{key}_{direction}_{path}_...`."""
        fields = {}
        for d, (bridge, ws, rosp) in paths.items():
            for who, name in (("bridge", bp + prefix + bridge), ("ws", prefix + ws),
                              ("ros", prefix + rosp)):
                c = cost(name)
                fields[f"{key}_{d}_{who}_cpu_us"] = c.get("cpu_us")
                if who == "bridge":
                    fields[f"{key}_{d}_{who}_cpu_us_min"] = c.get("cpu_us_min")
                    fields[f"{key}_{d}_{who}_cpu_us_max"] = c.get("cpu_us_max")
                fields[f"{key}_{d}_{who}_switches"] = c.get("switches")
                fields[f"{key}_{d}_{who}_hwm_kib"] = c.get("hwm_kib")
        return fields

    def paced_fields(r):
        """The paced runs at `r` msg/s: costs, delivered rates, and the round trips' medians."""
        p = f"paced{r}_"
        fields = costs(p, f"paced{r}")
        for d, (bridge, ws, rosp) in paths.items():
            for who, name in (("bridge", bp + p + bridge), ("ws", p + ws), ("ros", p + rosp)):
                fields[f"paced{r}_{d}_{who}_msg_s"] = rate(flow(name))
        for who, name in (("bridge", bp + p + "bridge_rtt"), ("ws", p + "ws_rtt"),
                          ("ros", p + "ros_rtt")):
            fields[f"paced{r}_rtt_{who}_median_us"] = pooled(name).get("median_us")
        return fields

    up_shares = shares(b_up, ws_up, ros_up)
    down_shares = shares(b_down, ws_down, ros)
    round_added = added_per_round()
    rtt_ratios = rtt_ratio_per_round()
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
        "rtt_ratio": median(rtt_ratios),
        "rtt_ratio_min": min(rtt_ratios, default=None),
        "rtt_ratio_max": max(rtt_ratios, default=None),
        **costs("", "unpaced"),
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
    def tls_fields():
        """wss against ws, the bridge's and the WebSocket hop's: throughput and its loss (each
        round's wss rate against its ws rate; median, lowest, highest), round trips pooled."""
        fields = {}
        for d in ("up", "down"):
            for who, name in (("bridge", bp + "tls_{}_bridge_" + d), ("hop", "tls_{}_ws_" + d)):
                plain, tls = flow(name.format("ws")), flow(name.format("wss"))
                losses = [(1 - rate(b) / rate(a)) * 100
                          for a, b in zip(plain["per_round"], tls["per_round"])
                          if rate(a) and rate(b) is not None]
                k = f"tls_{d}_{who}"
                fields[f"{k}_ws_msg_s"] = rate(plain)
                fields[f"{k}_wss_msg_s"] = rate(tls)
                fields[f"{k}_loss_pct"] = median(losses)
                fields[f"{k}_loss_pct_min"] = min(losses, default=None)
                fields[f"{k}_loss_pct_max"] = max(losses, default=None)
                fields[f"{k}_ws_cpu_us"] = cost(name.format("ws")).get("cpu_us")
                fields[f"{k}_wss_cpu_us"] = cost(name.format("wss")).get("cpu_us")
                fields[f"{k}_ws_lost"] = plain.get("lost")
                fields[f"{k}_wss_lost"] = tls.get("lost")
                fields[f"{k}_wss_sent"] = tls.get("sent")
        for who, name in (("bridge", bp + "tls_{}_bridge_rtt"), ("hop", "tls_{}_ws_rtt")):
            plain, tls = pooled(name.format("ws")), pooled(name.format("wss"))
            k = f"tls_rtt_{who}"
            fields[f"{k}_ws_median_us"] = plain.get("median_us")
            fields[f"{k}_wss_median_us"] = tls.get("median_us")
            fields[f"{k}_ws_p99_us"] = plain.get("p99_us")
            fields[f"{k}_wss_p99_us"] = tls.get("p99_us")
            both = plain.get("median_us") is not None and tls.get("median_us") is not None
            fields[f"{k}_added_us"] = tls["median_us"] - plain["median_us"] if both else None
            per_round = [b - a for a, b in zip(plain.get("round_medians", []),
                                               tls.get("round_medians", []))
                         if a is not None and b is not None]
            fields[f"{k}_added_us_min"] = min(per_round, default=None)
            fields[f"{k}_added_us_max"] = max(per_round, default=None)
            fields[f"{k}_ws_cpu_us"] = cost(name.format("ws")).get("cpu_us")
            fields[f"{k}_wss_cpu_us"] = cost(name.format("wss")).get("cpu_us")
            fields[f"{k}_wss_lost"] = tls.get("lost")
        return fields

    for r in paced_rates(run):
        row.update(paced_fields(r))
    row.update(tls_fields())
    row.update(queue_fields(raw, run, s, bp))
    return row


def pct_cell(v, lo, hi, fmt="{:.1f}"):
    """A median with the lowest and highest round beside it."""
    if v is None:
        return "n/a"
    spread = f" ({fmt.format(lo)} to {fmt.format(hi)})" if lo is not None and hi is not None else ""
    return fmt.format(v) + spread


def tls_section(run, rows):
    """What TLS costs: throughput and round trips over wss against ws (empty when not run)."""
    thr = [r for r in rows if r.get("tls_up_bridge_ws_msg_s") is not None or
           r.get("tls_down_bridge_ws_msg_s") is not None or
           r.get("tls_up_hop_ws_msg_s") is not None]
    rtt = [r for r in rows if r.get("tls_rtt_bridge_ws_median_us") is not None or
           r.get("tls_rtt_hop_ws_median_us") is not None]
    if not thr and not rtt:
        return []
    lines = ["## What TLS costs (wss against ws)\n"]

    def ranged(r, k, fmt="{:.1f}"):
        return pct_cell(r[k], r[f"{k}_min"], r[f"{k}_max"], fmt)

    def cpu(r, k):
        """CPU µs per message over ws → wss, of the bridge (k) and of the WS hop."""
        h = k.replace("_bridge", "_hop")
        return " / ".join(f"{num(r[f'{x}_ws_cpu_us'])} → {num(r[f'{x}_wss_cpu_us'])}"
                          for x in (k, h))

    if thr:
        lines.append("| size | path | bridge ws | bridge wss | bridge loss % (rounds) | "
                     "WS hop ws | WS hop wss | WS hop loss % (rounds) | CPU µs/msg ws → wss: "
                     f"bridge / WS hop | bridge wss lost | under {TARGET_TLS_LOSS:.0f}% |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|")
        for r in thr:
            for d in ("up", "down"):
                b, h = f"tls_{d}_bridge", f"tls_{d}_hop"
                loss = r[f"{b}_loss_pct"]
                verdict = "n/a" if loss is None else "pass" if loss < TARGET_TLS_LOSS else "FAIL"
                lost, sent = r[f"{b}_wss_lost"], r[f"{b}_wss_sent"]
                lost_cell = "n/a" if lost is None else f"{lost:,} of {sent:,}"
                lines.append(
                    f"| {human(r['size_bytes'])} | {d} | {num(r[f'{b}_ws_msg_s'])} | "
                    f"{num(r[f'{b}_wss_msg_s'])} | {ranged(r, f'{b}_loss_pct')} | "
                    f"{num(r[f'{h}_ws_msg_s'])} | {num(r[f'{h}_wss_msg_s'])} | "
                    f"{ranged(r, f'{h}_loss_pct')} | {cpu(r, b)} | {lost_cell} | {verdict} |")
        lines.append("")
        lines.append("Delivered messages per second (medians over rounds) over ws:// and over "
                     "wss:// (TLS 1.2 or later, OpenSSL's choice of cipher on both ends; a private "
                     "CA made for the run, the bridge verifying with tls_ca_file), the same runs as "
                     "the throughput table's: upstream the server sends as fast as the bridge "
                     "reads, downstream the publisher keeps "
                     f"{run.get('window', '?')} messages in flight. Loss: 1 − wss ÷ ws of each "
                     "round (the two runs made right after each other, which goes first "
                     "alternating), median and lowest to highest over rounds. The WS hop is the "
                     "Beast client alone in the bridge's place, over the same two links. CPU: "
                     "the process in the bridge's place, µs per message (as in the fixed-rate "
                     "table; medians over rounds): what TLS adds to each. Target: the bridge "
                     f"loses under {TARGET_TLS_LOSS:.0f}%.\n")
    if rtt:
        lines.append("| size | bridge ws median / p99 | bridge wss median / p99 | added median "
                     "(per round) | WS echo ws | WS echo wss | WS added (per round) | CPU µs/msg "
                     f"ws → wss: bridge / WS echo | bridge wss lost | under "
                     f"{TARGET_TLS_ADDED_US:.0f} µs |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for r in rtt:
            b, h = "tls_rtt_bridge", "tls_rtt_hop"
            added = r[f"{b}_added_us"]
            verdict = ("n/a" if added is None else
                       "pass" if added < TARGET_TLS_ADDED_US else "FAIL")
            lines.append(
                f"| {human(r['size_bytes'])} | {num(r[f'{b}_ws_median_us'], '{:.0f}')} / "
                f"{num(r[f'{b}_ws_p99_us'], '{:.0f}')} | "
                f"{num(r[f'{b}_wss_median_us'], '{:.0f}')} / "
                f"{num(r[f'{b}_wss_p99_us'], '{:.0f}')} | "
                f"{ranged(r, f'{b}_added_us', '{:.0f}')} | "
                f"{num(r[f'{h}_ws_median_us'], '{:.0f}')} | "
                f"{num(r[f'{h}_wss_median_us'], '{:.0f}')} | "
                f"{ranged(r, f'{h}_added_us', '{:.0f}')} | {cpu(r, b)} | "
                f"{num(r[f'{b}_wss_lost'], '{}')} | {verdict} |")
        lines.append("")
        lines.append("Round trips in µs, one message in flight at "
                     f"{run.get('rtt_rate_hz', '?')} Hz (server → bridge → /ws_up → echo node → "
                     "/ws_down → bridge → server; the WS echo: server → Beast echo client → "
                     "server), samples of all rounds pooled. Added: the wss median minus the ws "
                     "median; per round, the same of each round's medians. Every message crosses "
                     "the TLS link twice. Target: the bridge's added median under "
                     f"{TARGET_TLS_ADDED_US:.0f} µs.\n")
    return lines


def queue_section(run, rows):
    """The highest lossless /ws_down rate at each queue depth (empty when not run)."""
    rows = [r for r in rows if any(r.get(k) for k in r if k.startswith("queue_") and
                                   k.endswith("_steps"))]
    if not rows:
        return []
    depths = run.get("queue_depths", [])
    limit = float(run.get("queue_loss", 0.001))
    rates = [int(x) for x in run.get("queue_rates", [])]

    def name(key):
        if key == "ros":
            return "roscpp hop (queues 100)"
        d = key[len("bridge_"):]
        return "bridge, depth " + ("default (5)" if d == "default" else d)

    keys = ["ros"] + [f"bridge_{d}" for d in depths]

    def cell(r, key):
        k = f"queue_{key}"
        good, bad = r[f"{k}_lossless_msg_s"], r[f"{k}_lossy_msg_s"]
        if not r.get(f"{k}_steps"):
            return "n/a"
        if good is None:
            return f"< {num(bad)}"
        c = num(good) if bad is not None else f"≥ {num(good)}"
        c += f" ({num(r[f'{k}_offered_msg_s'])} offered"
        return c + (f"; lossy at {num(bad)})" if bad is not None else ")")

    lines = ["## Downstream: highest lossless rate against queue depth (msg/s)\n"]
    deep = rows[0].get("queue_deep_depth")
    lines.append("| size | " + " | ".join(name(k) for k in keys) +
                 f" | bridge at {deep} ÷ roscpp hop | at least {TARGET_QUEUE_RATIO:.0%} |")
    lines.append("|---|" + "---:|" * (len(keys) + 1) + "---|")
    for r in rows:
        ratio = r["queue_ratio"]
        if ratio is not None and r["queue_ros_lossy_msg_s"] is None:
            ratio_cell = f"≤ {ratio:.0%}"  # the hop never lost: its limit lies higher
        else:
            ratio_cell = num(ratio, "{:.0%}")
        verdict = "n/a" if ratio is None else "pass" if ratio >= TARGET_QUEUE_RATIO else "FAIL"
        lines.append(f"| {human(r['size_bytes'])} | " + " | ".join(cell(r, k) for k in keys) +
                     f" | {ratio_cell} | {verdict} |")
    lines.append("")
    lines.append("The highest fixed /ws_down rate tried that arrived with at most "
                 f"{limit:.1%} of the messages lost, for {run.get('queue_seconds', '?')} s each: "
                 "the roscpp publisher (outgoing queue 100) sends at the rate once a probe went "
                 "through; through the bridge the WebSocket server counts what arrives, on the "
                 "hop alone a roscpp subscriber (queue 100) does; a rate counts as lossy after "
                 f"{run.get('queue_tries', 1)} lossy tries in a row. The rates of "
                 f"{', '.join(f'{x:,}' for x in rates)} msg/s are tried in turn, a series "
                 "stopping at its first lossy rate, then halved geometrically between its last "
                 "lossless and first lossy rate. The depth is /pelmar_bridge/queue_size (the "
                 "/ws_down subscriber queue and the bridge's outbox); \"default\" leaves it unset. In "
                 "brackets: the rate the publisher offered at that step (below the rate when "
                 "it could not keep up) and the lowest lossy rate. Target: the bridge at the "
                 f"deepest queue at least {TARGET_QUEUE_RATIO:.0%} of the hop's rate.\n")
    lines.append("| size | series | each rate tried: loss (of each try) |")
    lines.append("|---|---|---|")
    for r in rows:
        for key in keys:
            steps = r.get(f"queue_{key}_steps") or {}
            if not steps:
                continue
            parts = []
            for rt in sorted(steps):
                tries = [f"{t['lost'] / t['sent'] * 100:.2f}%" if t["lost"] is not None and
                         t["sent"] else "no result" for t in steps[rt]]
                parts.append(f"{rt:,}: {' then '.join(tries)}")
            lines.append(f"| {human(r['size_bytes'])} | {name(key)} | " + ", ".join(parts) + " |")
    lines.append("")
    return lines


def write_report(out, run, sizes, rows, suffix="", label=""):
    """report{suffix}.md, results{suffix}.csv and throughput{suffix}.png for one bridge."""
    with open(os.path.join(out, f"results{suffix}.csv"), "w", newline="") as f:
        # Every figure but the queue search's steps (report.md lists them).
        keys = [k for k, v in rows[0].items() if not k.endswith("_steps")]
        w = csv.DictWriter(f, fieldnames=keys)
        w.writeheader()
        for r in rows:
            w.writerow({k: ("" if r[k] is None else round(r[k], 3) if isinstance(r[k], float)
                            else r[k]) for k in keys})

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
    title = f" — bridge \"{label}\" ({bridge_bin(run, label)})" if label else ""
    lines.append(f"# pelmar_bridge benchmark{title}\n")
    lines.append(
        f"Wall time {run.get('wall_seconds', '?')} s (install and build "
        f"{run.get('build_seconds', '?')} s) on "
        f"{run.get('cores', '?')} cores, load at the end {run.get('load', '?')}. "
        "ROS publishers paced by acknowledgements keep "
        f"{run.get('window', '?')} messages in flight "
        f"(acknowledged every {run.get('ack_every', '?')}); round trips: "
        f"{run.get('rtt_count', '?')} messages per path at {run.get('rtt_rate_hz', '?')} Hz, one in "
        f"flight. Every measurement ran in {run.get('rounds', '?')} rounds, the bridge next to "
        "its baselines in each.\n")
    # The sections of the per-size scenarios, for the sizes they ran at (none: left out).
    all_rows = rows
    if "sizes" in run:
        rows = [r for r in rows if str(r["size_bytes"]) in run["sizes"]]
    per_size_start = len(lines)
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
                 "\"roscpp flood\": a publisher that publishes as fast as it can through an "
                 "outgoing queue of 5, so it loses what its I/O thread cannot write in time (the "
                 "bridge reads only as fast as the subscriber takes messages); downstream it is the paced \"roscpp pub→sub\". Target: at least "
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
    lines.append("## CPU time per relayed message at fixed rates (µs)\n")
    lines.append("| size | rate | path | bridge (lowest–highest) | WS hop | roscpp hop | "
                 "hops together | bridge ÷ hops | bridge switches | delivered msg/s | bridge peak MiB | "
                 "round trip median µs: bridge / WS / roscpp |")
    lines.append("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        for rt in paced_rates(run):
            for d in ("up", "down", "rtt"):
                k = f"paced{rt}_{d}"
                if all(r[f"{k}_{w}_msg_s"] is None for w in ("bridge", "ws", "ros")):
                    continue
                rtt = "" if d != "rtt" else " / ".join(
                    num(r[f"{k}_{w}_median_us"], "{:.0f}") for w in ("bridge", "ws", "ros"))
                lines.append(
                    f"| {human(r['size_bytes'])} | {rt:,} | {DIRECTIONS[d]} | "
                    f"{cost_cells(r, k)} | {num(r[f'{k}_bridge_switches'], '{:.2f}')} | "
                    f"{num(r[f'{k}_bridge_msg_s'])} | {mib(r[f'{k}_bridge_hwm_kib'])} | {rtt} |")
    lines.append("")
    lines.append("CPU time (user and system, all threads) of one process per message relayed, "
                 "from its CPU clock sampled right before the run's first numbered message "
                 "(after the path is up and 100 ms of quiet) and right after its last; the median "
                 "over the rounds (the bridge's lowest and highest beside it). Start-up, "
                 "connection and probes are outside that window. The process measured is the bridge, or on "
                 "each hop alone the process that stands where the bridge stands: upstream the "
                 "Beast client that reads and the roscpp publisher, downstream the roscpp "
                 "subscriber and the Beast client that writes, for round trips the Beast echo "
                 "client and the roscpp ping node. \"Hops together\" adds the two: what two ends "
                 "glued together without cost would spend. Where a hop's process is also the "
                 "sender (roscpp publisher up, Beast writer down, roscpp ping), its figure "
                 "includes the wake-ups of its own pacing timer. Senders keep a fixed rate for "
                 f"{run.get('paced_seconds', '?')} s; round trips stream at that rate without "
                 "waiting for each echo. Switches: the bridge's context switches per message (its "
                 "live threads). Peak: the bridge's VmHWM at the end of the run.\n")
    lines.append("## What a message costs under floods (µs)\n")
    lines.append("| size | path | bridge (lowest–highest) | WS hop | roscpp hop | hops together "
                 "| bridge ÷ hops | bridge switches |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        for d in ("up", "down", "rtt"):
            k = f"unpaced_{d}"
            lines.append(f"| {human(r['size_bytes'])} | {DIRECTIONS[d]} | {cost_cells(r, k)} | "
                         f"{num(r[f'{k}_bridge_switches'], '{:.2f}')} |")
    lines.append("")
    lines.append("The same figures for the throughput runs above (as fast as the path goes: "
                 "messages batch, so they cost less each) and the round trips at "
                 f"{run.get('rtt_rate_hz', '?')} Hz with one message in flight (their first 100, "
                 "the warm-up, outside the window). Switches per message (thread hand-offs) move "
                 "little with the load of the machine; CPU time per message rises when it is "
                 "busy.\n")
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
    if not rows:
        del lines[per_size_start:]
    lines += tls_section(run, all_rows) + queue_section(run, all_rows)
    lines.append(f"Files: results{suffix}.csv (every figure), throughput{suffix}.png, raw/ (one "
                 "JSON line per run), logs/ (every process's output).")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, f"report{suffix}.md"), "w") as f:
        f.write(text)

    if not rows:
        return text
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no plot", file=sys.stderr)
        return text
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
    series = [
        ("ws_up_msg_s", "WS server→client", "C0", "--"),
        ("ws_down_msg_s", "WS client→server", "C1", "--"),
        ("ros_msg_s", "roscpp pub→sub (paced)", "C2", "--"),
        ("ros_flood_msg_s", "roscpp flood (queue 5)", "C3", "--"),
        ("bridge_up_msg_s", "bridge up (server→/ws_up)", "C0", "-"),
        ("bridge_down_msg_s", "bridge down (/ws_down→server)", "C1", "-"),
    ]
    for key, name, colour, style in series:
        pts = [(r["size_bytes"], r[key]) for r in rows if r[key]]
        if not pts:
            continue
        xs = [p[0] for p in pts]
        axes[0].plot(xs, [p[1] for p in pts], style, marker="o", color=colour, label=name)
        axes[1].plot(xs, [p[0] * p[1] / MIB for p in pts], style, marker="o", color=colour,
                     label=name)
    for ax, ylabel in ((axes[0], "messages / s"), (axes[1], "MiB / s")):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels([human(s) for s in sizes])
        ax.set_xlabel("message size")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=8)
    fig.suptitle("pelmar_bridge throughput against message size (delivered)" +
                 (f", bridge \"{label}\"" if label else ""))
    fig.tight_layout()
    fig.savefig(os.path.join(out, f"throughput{suffix}.png"), dpi=110)
    plt.close(fig)
    return text


def bridge_bin(run, label):
    labels, bins = run.get("bridges", []), run.get("bridge_bins", [])
    return bins[labels.index(label)] if label in labels and len(bins) == len(labels) else "?"


# Before/after: the rewrite's goals, checked against noise margins.
TARGET_CPU_CUT = 0.30      # at least this much less CPU per relayed message, at fixed rates
MEM_SLACK = (0.10, 2048)   # peak memory "no worse": within 10% and 2 MiB (one flood each)


def compare(run, sizes, rows_of):
    """compare.md: every bridge after the first against the first, size by size."""
    labels = list(rows_of)
    old = labels[0]
    lines = ["# Bridge before/after\n"]
    lines.append(", ".join(f"**{lb}**: `{bridge_bin(run, lb)}`" for lb in labels) + ". "
                 f"Measured in one run, {run.get('rounds', '?')} rounds, each bridge "
                 "measurement made for every bridge in turn (the order reversed every other "
                 "round) next to the same runs of the hops alone; "
                 f"{run.get('cores', '?')} cores, load at the end {run.get('load', '?')}.\n")

    def pct(a, b):
        return None if a is None or b is None or a == 0 else (b - a) / a * 100

    def change(a, b, fmt="{:.1f}", relative=True):
        d = pct(a, b) if relative else None
        return f"{num(a, fmt)} → {num(b, fmt)}" + ("" if d is None else f" ({d:+.0f}%)")

    for new in labels[1:]:
        pairs = [(o, n) for o, n in zip(rows_of[old], rows_of[new])]
        def cpu_cell(o, n, k):
            """Lowest of the rounds, before → after (change; the medians' change)."""
            lo = (o.get(f"{k}_bridge_cpu_us_min"), n.get(f"{k}_bridge_cpu_us_min"))
            d = pct(o.get(f"{k}_bridge_cpu_us"), n.get(f"{k}_bridge_cpu_us"))
            cell = change(*lo)
            if d is not None:
                cell = cell[:-1] + f"; median {d:+.0f}%)" if cell.endswith(")") else cell
            return cell, lo

        lines.append(f"## CPU time per relayed message, {old} → {new} (µs, the bridge alone)\n")
        lines.append("| size | rate | up | down | round trip | ≥30% less on all three |")
        lines.append("|---|---:|---:|---:|---:|---|")
        for o, n in pairs:
            for rt in paced_rates(run):
                cells = [cpu_cell(o, n, f"paced{rt}_{d}") for d in ("up", "down", "rtt")]
                if all(a is None and b is None for _, (a, b) in cells):
                    continue
                ok = all(a and b is not None and b <= a * (1 - TARGET_CPU_CUT)
                         for _, (a, b) in cells)
                lines.append(f"| {human(o['size_bytes'])} | {rt:,} | " +
                             " | ".join(c for c, _ in cells) + f" | {'pass' if ok else 'FAIL'} |")
        lines.append("")
        lines.append("CPU µs of the bridge (all threads) per message relayed at a fixed rate, "
                     "start-up excluded: the lowest of the rounds, before → after, with its change "
                     "and the change of the medians over rounds. On a shared machine other work "
                     "only ever adds to a process's CPU time (caches, the other hyperthread), so "
                     "the lowest round is the steadiest estimate; the medians show whether the "
                     "rounds agree. Target: at least "
                     f"{TARGET_CPU_CUT * 100:.0f}% less in every cell (lowest rounds). Each "
                     "bridge's report has every round's spread and the hops alone.\n")

        lines.append(f"## Against the hops, {old} → {new}\n")
        lines.append("| size | up share of slower hop | down share of slower hop | "
                     "round trip ÷ (WS + roscpp) | added round trip µs | no worse |")
        lines.append("|---|---:|---:|---:|---:|---|")
        for o, n in pairs:
            # Worse: the new median beyond the range of the old rounds.
            keys = (("up_share", -1), ("down_share", -1), ("rtt_ratio", 1))
            worse = known = False
            cells = []
            for key, sign in keys:
                a, b = o.get(key), n.get(key)
                lo, hi = o.get(f"{key}_min"), o.get(f"{key}_max")
                fmt = "{:.2f}" if key == "rtt_ratio" else "{:.0%}"
                cells.append(change(a, b, fmt, relative=key == "rtt_ratio"))
                if b is None or lo is None or (key != "rtt_ratio" and
                                                o["size_bytes"] < SHARE_FROM_SIZE):
                    continue
                known = True
                worse = worse or (b < lo if sign < 0 else b > hi)
            cells.append(change(o.get("added_median_us"), n.get("added_median_us"), "{:.0f}",
                                relative=False))
            verdict = "WORSE" if worse else "yes" if known else "n/a"
            lines.append(f"| {human(o['size_bytes'])} | " + " | ".join(cells) + f" | {verdict} |")
        lines.append("")
        lines.append("Throughput as the bridge's delivered rate over the slower hop's in the same "
                     "round, the round trip at "
                     f"{run.get('rtt_rate_hz', '?')} Hz as the bridge's median over the sum of "
                     "the two hops' medians in the same round: ratios to hops measured in the "
                     "same run, so that the machine's drift cancels; medians over rounds. \"No "
                     "worse\": no median of the new bridge beyond the range of the old bridge's "
                     "rounds (a share below the lowest, the round-trip ratio above the "
                     f"highest); shares judged from {human(SHARE_FROM_SIZE)} on, as their target "
                     "(smaller floods upstream mostly measure how much the queue of 5 drops).\n")

        lines.append(f"## Peak memory of the bridge, {old} → {new} (VmHWM, MiB)\n")
        lines.append("| size | low-rate round trips | fixed rates (highest) | server floods, "
                     "/ws_up stalled | /ws_down flooded, server not reading | no worse |")
        lines.append("|---|---:|---:|---:|---:|---|")

        def paced_peak(r):
            v = [r.get(f"paced{rt}_{d}_bridge_hwm_kib") for rt in paced_rates(run)
                 for d in ("up", "down", "rtt")]
            v = [x for x in v if x]
            return max(v) if v else None

        for o, n in pairs:
            pairs_kib = [(o.get(k), n.get(k)) for k in ("rss_low_rate_kib",)]
            pairs_kib.append((paced_peak(o), paced_peak(n)))
            pairs_kib += [(o.get(k), n.get(k)) for k in ("rss_flood_up_kib", "rss_flood_down_kib")]
            cells = [change(None if a is None else a / 1024, None if b is None else b / 1024)
                     for a, b in pairs_kib]
            worse = [b > a * (1 + MEM_SLACK[0]) + MEM_SLACK[1] for a, b in pairs_kib if a and b]
            verdict = "WORSE" if any(worse) else "yes" if worse else "n/a"
            lines.append(f"| {human(o['size_bytes'])} | " + " | ".join(cells) + f" | {verdict} |")
        lines.append("")
        lines.append(f"\"No worse\": at most {MEM_SLACK[0] * 100:.0f}% and "
                     f"{MEM_SLACK[1] // 1024} MiB above (each flood runs once per bridge; the "
                     "same binary twice differed by up to 12% here). Each "
                     "bridge's full report: " +
                     ", ".join(f"report-{lb}.md" for lb in labels) + ".\n")
    return "\n".join(lines) + "\n"


def main(argv):
    out = argv[1]
    sizes = [int(s) for s in argv[2:]]
    raw = os.path.join(out, "raw")
    run = load(raw, "run")
    labels = [lb for lb in run.get("bridges", []) if lb] or [""]
    rows_of = {}
    for label in labels:
        rows_of[label] = [size_row(raw, run, s, f"{label}." if label else "") for s in sizes]
        text = write_report(out, run, sizes, rows_of[label], f"-{label}" if label else "", label)
    if labels == [""]:
        print(text)
        return 0
    text = compare(run, sizes, rows_of)
    with open(os.path.join(out, "compare.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

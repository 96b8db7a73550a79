"""Fatal errors end in a crash report, a message in the user's language and status 1."""
import os
import re
import subprocess
import tomllib
from pathlib import Path

import pytest

from conftest import CRASH_TRIGGER

KEYS = ["name", "operating_system", "crate_version", "explanation", "cause", "method", "backtrace"]
WRONG_TYPE = ('RosError("Parameter [/pelmar_bridge/read_only] has the wrong type: '
              'expected a boolean, found int")')
REPORT_PATH = re.compile(r'"([^"]*report-[0-9a-f-]{36}\.toml)"')


def english(failure, path):
    return ("pelmar_bridge had a problem and crashed with reason: \n\n"
            f"{failure}\n"
            "Please check the crash reason to make sure you are using this program correctly.\n\n"
            "You can check the FAQ section on the VANTORI official documentation site for "
            "potential causes.\n\n"
            f'Generated report file at "{path}". \n\n')


def chinese(failure, path):
    return ("pelmar_bridge 因为下列原因意外退出: \n\n"
            f"{failure}\n"
            "请检查崩溃原因，确保您正确使用本程序。\n\n"
            "您可以前往 VANTORI 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
            f'生成报告文件于 "{path}". \n\n')


def read_report(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def saved_report(env):
    reports = list(Path(env["TMPDIR"]).glob("report-*.toml"))
    assert len(reports) == 1, reports
    return reports[0]


def crash_bridge(params, bridge_env, bridges, **env):
    params.set_param("/pelmar_bridge/read_only", 1)
    bridge_env.update(env)
    return bridges(bridge_env).wait()


def test_fatal_error_gives_the_english_message_and_a_report(params, bridge_env, bridges):
    status, out, err = crash_bridge(params, bridge_env, bridges)
    assert status == 1
    path = saved_report(bridge_env)
    assert err == english(WRONG_TYPE, path)  # a pipe: no escape sequences
    assert "ROS initialization finished." not in out

    report = read_report(path)
    assert list(report) == KEYS
    assert report["name"] == "pelmar_bridge"
    assert report["crate_version"] == "3.2.0"
    assert report["cause"] == WRONG_TYPE
    assert report["method"] == "Panic"
    assert re.fullmatch(r"Panic occurred in file '.*src/main\.cpp' at line \d+\n",
                        report["explanation"])
    assert report["operating_system"].endswith("[64-bit]")
    first = report["backtrace"].splitlines()[0]
    assert re.fullmatch(r"   0: [ 0-9a-fx]{18} - platform_raise_fatal", first), first
    assert "top_level_flow" in report["backtrace"]


def test_chinese_message_when_lang_is_chinese(params, bridge_env, bridges):
    status, _, err = crash_bridge(params, bridge_env, bridges, LANG="zh_CN.UTF-8")
    assert status == 1
    assert err == chinese(WRONG_TYPE, saved_report(bridge_env))


def test_forced_colour_wraps_the_message_in_red(params, bridge_env, bridges):
    status, _, err = crash_bridge(params, bridge_env, bridges, CLICOLOR_FORCE="1")
    assert status == 1
    assert err == "\x1b[31m" + english(WRONG_TYPE, saved_report(bridge_env)) + "\x1b[0m"


def test_debug_mode_prints_the_report(params, bridge_env, bridges):
    status, _, err = crash_bridge(params, bridge_env, bridges, VANT_PANIC_DEBUG="")
    assert status == 1
    assert err == "Debug panic: " + saved_report(bridge_env).read_text() + "\n"


def test_unwritable_tmpdir_prints_the_report_first(params, bridge_env, bridges, tmp_path):
    status, _, err = crash_bridge(params, bridge_env, bridges,
                                  TMPDIR=str(tmp_path / "no" / "such" / "dir"))
    assert status == 1
    message = english(WRONG_TYPE, "<Failed to store file to disk>")
    assert err.endswith("\n" + message)
    toml_text = err[:-len(message) - 1]
    report = tomllib.loads(toml_text)
    assert list(report) == KEYS
    assert report["cause"] == WRONG_TYPE


@pytest.mark.parametrize("mode, failure, cause", [
    ("main", "boom on the main thread", None),
    ("worker", "boom on a worker thread", None),
    ("task", "exception escaped a task", None),
    ("blocking", "exception escaped a blocking job", None),
    ("thread", "exception escaped a thread", None),
    ("thread-unknown", "Unknown panic", "Unknown"),
    ("expect", "expectation failed: 1 + 1 == 3", None),
    ("multiline", "first line\nsecond line", None),
])
def test_fatal_errors_on_any_thread_end_the_same_way(bridge_env, mode, failure, cause):
    r = subprocess.run([CRASH_TRIGGER, mode], env=bridge_env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r.stderr
    path = saved_report(bridge_env)
    assert r.stderr == english(failure, path)
    report = read_report(path)
    assert report["cause"] == (cause or failure)
    assert report["backtrace"].startswith("   0: ")
    assert "platform_raise_fatal" in report["backtrace"].splitlines()[0]
    assert "terminate called" not in r.stderr


def test_closed_stderr_ends_the_process_without_hanging(bridge_env):
    # Standard error is a pipe whose reader is gone before the program starts.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.Popen([CRASH_TRIGGER, "main"], env=bridge_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end)
    finally:
        os.close(write_end)
    status = proc.wait(timeout=30)
    assert status not in (0, 1)  # it gave up rather than claiming a normal crash exit
    saved_report(bridge_env)  # the report was saved before the console was tried

"""Faults around the daemon: the daemon killed, fork failing, a data directory that is
full, read-only or missing during an install, missing or failing helper programs, a
program that crashes in a loop, and configurations and records that are no fit input."""
import io
import os
import re
import signal
import tarfile
import time

import pytest

import harness
from test_upgrade import PACKAGE, PLUGIN_ARGS, blob, plugin_package, with_loader

RECORD_BASE = '{"version":"4.8.01.1","plugindata":0}'
RECORD_PLUGIN = '{"version":"4.8.01.1","plugindata":1}'
FAILED_BOOT = "failed boot, then clean bootchk, and try again\n"
NORMAL_EXIT = "failed for normal boot, exit\n"


def with_fork_shim(sv, **settings):
    """Preloads the fork interposer; SETTINGS become its FORK_SHIM_* variables, as shell
    code for start(wrap=...)."""
    sv.preload.append(os.environ["FORK_SHIM"])
    return "".join(f"export FORK_SHIM_{k.upper()}={v}\n" for k, v in settings.items())


# --- the daemon killed ----------------------------------------------------------------

NEXT_DAEMON = harness.next_daemon("unset FORK_SHIM_KILL")


@pytest.mark.parametrize("kill_at_fork", [None, 4], ids=["while-waiting", "just-after-a-fork"])
def test_killed_daemon_takes_its_children_along(sv, kill_at_fork):
    sv.watch(["a", "b"])
    sv.program("a", "run")
    sv.program("b", "run")
    wrap = NEXT_DAEMON
    if kill_at_fork:
        # Forks 1 and 2 run killall, 3 starts a, 4 starts b: the daemon dies right after
        # fork 4, and b's child asks for the parent-death signal only afterwards.
        wrap = with_fork_shim(sv, kill=kill_at_fork) + wrap
    sv.start(wrap=wrap)
    if not kill_at_fork:
        sv.wait_starts(1, "a")
        sv.wait_starts(1, "b")
        os.kill(sv.wait_for(sv.daemon_pid, what="the daemon's pid"), signal.SIGKILL)
    first = sv.work / "first-status"
    status = sv.wait_for(lambda: first.exists() and first.read_text().strip(),
                         what="the end of the first daemon")
    assert status == str(128 + signal.SIGKILL)
    # A child that has not yet executed its program bears the daemon's name; until it
    # has closed its copy of the lock descriptor, it holds the lock too.
    sv.wait_for(lambda: not sv.programs_alive(["a", "b", sv.daemon.name]),
                what="the end of its children")
    if kill_at_fork:
        assert sv.starts("b") == [], "a child forked as the daemon died ran its program"
    before = {name: len(sv.starts(name)) for name in "ab"}

    (sv.work / "go").touch()
    for name in "ab":
        sv.wait_starts(before[name] + 1, name)
    assert sv.stop() is None

    assert sv.out() == "", "the next daemon did not get the lock"
    assert sv.lock_path().read_text() == f"{sv.bindir}\n"


# --- fork failing ---------------------------------------------------------------------

RESTART = "Will restart normal prog after 10 secs\n"
FORK_FAILED = "failed to fork\n"


# Forks in order: one killall per slot at the start of a cycle, then one start per slot,
# then one per single-slot restart, and one more for each start tried again. A failed fork
# of killall is skipped; a failed start is tried again after the restart delay, as often
# as needed: the cycle goes on, the record stays, and every program starts in the end.
@pytest.mark.parametrize("names,fail_at,fails,record,out", [
    (["a"], 1, 1, None, RESTART),
    (["a", "b"], 4, 3, RECORD_BASE, FORK_FAILED * 3 + RESTART * 2),
    (["a"], 3, 2, None, RESTART + FORK_FAILED * 2),
    (["a"], 3, 2, RECORD_BASE, RESTART + FORK_FAILED * 2),
    (["a"], 2, 2, RECORD_PLUGIN, FORK_FAILED * 2 + RESTART),
    (["a"], 3, 2, RECORD_PLUGIN, RESTART + FORK_FAILED * 2),
], ids=["killall", "start-of-cycle", "restart-without-record", "restart-with-record",
        "plugin-start-of-cycle", "plugin-restart"])
def test_fork_failure(sv, names, fail_at, fails, record, out):
    if record:
        sv.bootchk(record)
    plugin = record == RECORD_PLUGIN
    sv.watch(names)
    for name in names:
        sv.program(name, "exit 7", "run", where="data" if plugin else "base")
    sv.start(wrap=with_fork_shim(sv, fail=fail_at, fails=fails))
    for name in names:
        sv.wait_starts(2, name)
    sv.wait_for(lambda: sv.out() == out, what="the daemon's messages")
    assert sv.stop() is None

    for name in names:
        path, args = (f"/data//{name}", PLUGIN_ARGS) if plugin else (name, [])
        assert sv.argvs(name) == [[path, *args], [path, "-r", "7", *args]]
    assert sv.sleeps() == [10] * (out.count(FORK_FAILED) + out.count(RESTART))
    record_file = sv.snap("/data/.bootchk")
    assert (record_file.read_text() if record_file.exists() else None) == record


# --- the data directory during an install ---------------------------------------------

DATA_WITH_OLD_FILES = """
mount -t tmpfs -o size=64k data /data
printf '%s' '{"version":"4.8.01.1","plugindata":0}' >/data/.bootchk
printf old >/data/init.bin
printf old >/data/k93_sig.bin
"""
DATA = {
    "full": DATA_WITH_OLD_FILES + "dd if=/dev/zero of=/data/filler bs=4096 2>/dev/null || true\n",
    "read-only": DATA_WITH_OLD_FILES + "mount -o remount,ro /data\n",
    "missing": "rmdir /data\n",
}
NO_OPEN = r"Failed to read or write, in, \d+, out, -1\n"
NO_SPACE = "failed to write /data//{}: No space left on device\n"
STATUS_FILE = {131: "init.bin", 132: "k93_sig.bin"}


RECORD_REMOVED = "/data//.bootchk removed: the plugin is not recorded\n"
RECORD_STAYS = "failed to remove /data//.bootchk: {}, try again in base mode\n"


# 131 on a full and on a missing /data are in test_upgrade.py. A plugin unpacked whose
# record cannot be written leaves no record: it might name what was not recorded.
@pytest.mark.parametrize("status,data,out", [
    (130, "full", re.escape(NO_SPACE.format(".bootchk") + RECORD_REMOVED)),
    (130, "read-only", re.escape(RECORD_STAYS.format("Read-only file system"))),
    (130, "missing", ""),
    (131, "read-only", NO_OPEN),
    (132, "read-only", NO_OPEN),
    (132, "full", re.escape(NO_SPACE.format("k93_sig.bin") + NO_SPACE.format(".bootchk"))),
    (132, "missing", NO_OPEN),
], ids=["130-full", "130-read-only", "130-missing", "131-read-only", "132-read-only", "132-full",
        "132-missing"])
def test_install_into_a_data_dir_that_fails_keeps_the_old_files(sv, status, data, out):
    sv.watch(["a"])
    with_loader(sv)
    package = plugin_package(sv, ["a"]) if status == 130 else blob(sv, 20000)
    sv.program("a", f"put {package} {PACKAGE}; exit {status}", "run")
    sv.start(wrap=DATA[data])
    sv.wait_starts(2, "a")
    assert sv.stop() is None

    assert re.fullmatch(out, sv.out()), sv.out()
    if data == "missing":
        assert not sv.snap("/data").exists()
    else:
        record = sv.snap("/data/.bootchk")
        if re.escape(RECORD_REMOVED) in out:
            assert not record.exists()
        else:
            assert record.read_text() == RECORD_BASE
        for name in STATUS_FILE.values():
            assert sv.snap("/data/" + name).read_text() == "old"
        assert [f for f in os.listdir(sv.snap("/data")) if f.endswith(".new")] == []
    assert not sv.snap(PACKAGE).exists()
    assert sv.argvs("a") == [["a"], ["a", "-r", str(status)]]


# A plugin over the one the record names is unpacked only once the record holds the guard:
# when that cannot be written, the plugin in use and its record stay.
DATA_WITH_A_PLUGIN = f"""
mount -t tmpfs -o size=$(($(stat -c %s "$FAKE_PROG") / 1024 + 256))k data /data
printf '%s' '{RECORD_PLUGIN}' >/data/.bootchk
cp "$FAKE_PROG" /data/a
"""
NOT_INSTALLED = "plugin not installed: /data//.bootchk cannot be rewritten\n"


@pytest.mark.parametrize("data,out", [
    ("full", NO_SPACE.format(".bootchk") + NOT_INSTALLED),
    ("read-only", NOT_INSTALLED),
])
def test_plugin_over_a_plugin_without_a_guard_is_not_installed(sv, data, out):
    sv.watch(["a"])
    with_loader(sv)
    package = plugin_package(sv, ["a"])
    sv.control("a", f"put {package} {PACKAGE}; exit 130", "run")
    fill = {"full": "dd if=/dev/zero of=/data/filler bs=4096 2>/dev/null || true\n",
            "read-only": "mount -o remount,ro /data\n"}[data]
    sv.start(wrap=f"FAKE_PROG={sv.paths.fake}\n" + DATA_WITH_A_PLUGIN + fill)
    sv.wait_starts(2, "a")
    assert sv.stop() is None

    assert sv.out() == out
    assert sv.snap("/data/.bootchk").read_text() == RECORD_PLUGIN
    assert sv.snap("/data/a").read_bytes() == sv.paths.fake.read_bytes()
    assert not sv.snap("/data/readme.txt").exists()
    assert not sv.snap(PACKAGE).exists()
    assert sv.argvs("a") == [["/data//a", *PLUGIN_ARGS], ["/data//a", "-r", "130", *PLUGIN_ARGS]]


# A loader that unpacks whatever a package holds (the platform's may), and a package that
# brings a record naming itself, then more than the data directory holds: the record the
# daemon cannot write after the unpack is removed, and no cycle runs the cut program.
def test_record_that_a_package_brought_never_names_a_torn_plugin(sv):
    sv.watch(["a"])
    loader = sv.bindir / "k93_load"
    loader.write_text('#!/bin/sh\nexec tar -x -z -f "$3" -C "$5"\n')
    loader.chmod(0o755)
    package = sv.work / "torn.tgz"
    with tarfile.open(package, "w:gz") as tar:
        info = tarfile.TarInfo(".bootchk")
        info.size = len(RECORD_PLUGIN)
        tar.addfile(info, io.BytesIO(RECORD_PLUGIN.encode()))
        tar.add(blob(sv, 4 << 20), arcname="a")
    sv.program("a", f"put {package} {PACKAGE}; exit 130", "run")
    sv.start(wrap=f"FAKE_PROG={sv.paths.fake}\n" + DATA_WITH_A_PLUGIN)
    sv.wait_starts(2, "a")
    assert sv.stop() is None

    assert sv.out() == NO_SPACE.format(".bootchk") + RECORD_REMOVED
    assert sv.argvs("a") == [["/data//a", *PLUGIN_ARGS], ["a", "-r", "130"]]
    assert not sv.snap("/data/.bootchk").exists()


# --- helper programs missing or failing -----------------------------------------------

def test_killall_missing_still_ends_the_daemons_own_old_instances(sv):
    # The instances of the cycle before are the daemon's children: it ends them by pid.
    sv.watch(["a", "b"])
    sv.program("a", "await go; exit 160", "run")
    sv.program("b", "run")
    # A search path with env alone, which starts the daemon.
    sv.start(wrap="mkdir /tmp/bin; ln -s /usr/bin/env /tmp/bin/env; export PATH=/tmp/bin")
    sv.release("b")
    sv.wait_starts(2, "a")
    sv.wait_starts(2, "b")
    stale = sv.starts("b")[0]["pid"]
    sv.wait_for(lambda: "No such pid" in sv.out(), what="the old instance of b reaped")
    assert len(sv.programs_alive(["b"])) == 1
    assert sv.stop() is None

    assert sv.out() == f"No such pid({stale}) for reexec\n"
    assert sv.argvs("a") == [["a"], ["a", "-r", "160"]]
    assert sv.argvs("b") == [["b"], ["b", "-r", "160"]]


def loader_missing(sv):
    return plugin_package(sv, ["a", "b"])


def loader_failing(sv):
    loader = sv.bindir / "k93_load"
    loader.write_text("#!/bin/sh\necho 'k93_load: cannot unpack' >&2\nexit 3\n")
    loader.chmod(0o755)
    return plugin_package(sv, ["a", "b"])


def archive_damaged(sv):
    with_loader(sv)
    package = plugin_package(sv, ["a", "b"])
    data = package.read_bytes()
    package.write_bytes(data[:len(data) // 2])
    return package


@pytest.mark.parametrize("setup", [loader_missing, loader_failing, archive_damaged],
                         ids=["loader-missing", "loader-failing", "archive-damaged"])
def test_plugin_install_that_fails_falls_back_to_base_mode(sv, setup):
    sv.watch(["a", "b"])
    package = setup(sv)
    sv.program("a", f"await go; put {package} {PACKAGE}; exit 130", "run")
    sv.program("b", "run")
    sv.start()
    sv.release("a", "b")
    sv.wait_starts(2, "a")
    sv.wait_starts(2, "b")
    sv.wait_for(lambda: sv.out().count("No such pid") == 2, what="the stale instances reaped")
    assert sv.stop() is None

    # "plugindata" is recorded all the same; both plugin programs then fail to start, the
    # first one reaped fails the cycle and the other one is reaped as a stale instance,
    # as is b of the first cycle.
    out = sv.out()
    for name in "ab":
        assert f"failed to exec /data//{name}, error is No such file or directory\n" in out
    assert out.count(FAILED_BOOT) == 1
    assert sv.argvs("a") == [["a"], ["a", "-r", "129"]]
    assert sv.argvs("b") == [["b"], ["b", "-r", "129"]]
    assert not sv.snap("/data/.bootchk").exists()
    assert not sv.snap(PACKAGE).exists()
    assert not sv.snap("/data/a").exists()


# --- a program that crashes in a loop -------------------------------------------------

# Starts before the two measures. A leak of 24 bytes per exit, a block of 32 bytes in the
# C library's allocator, grows the heap by some 30 kB between them. The sanitizer build's
# leak check finds a single lost block, and each start costs far more there (its run time
# starts up, and checks for leaks when a program exits): the loop runs shorter.
EARLY = 20
LATE = {False: 1000, True: 300}  # by build: with the sanitizers or not


def settled_figures(sv, pid, samples=50):
    """The daemon's smallest RSS and descriptor count over a few samples: a cycle that
    runs without delay holds a descriptor (the record being read) or a page only for a
    moment, while a leak stays in every sample."""
    figures = []
    for _ in range(samples):
        figures.append(sv.figures(pid))
        time.sleep(0.002)
    return min(f[0] for f in figures), min(f[1] for f in figures)


@pytest.mark.parametrize("script,record", [
    ("signal SEGV", None),
    ("exit 160", RECORD_BASE),
], ids=["segv-every-start", "restart-all-every-start"])
def test_crash_loop_keeps_memory_and_descriptors_flat(sv, script, record):
    sv.sleep_ms = 0
    if record:
        sv.bootchk(record)
    sv.watch(["a"])
    sv.program("a", script)
    sv.start()
    sv.wait_starts(EARLY)
    pid = sv.daemon_pid()
    rss_early, fds_early = settled_figures(sv, pid)
    late = LATE[sv.paths.sanitized]
    sv.wait_starts(late, timeout=300)
    rss_late, fds_late = settled_figures(sv, pid)
    assert sv.daemon_pid() == pid
    assert sv.stop() is None

    assert fds_late == fds_early
    # The address sanitizer holds freed memory back (its quarantine), so memory grows there
    # by design; the other builds check it. There the leak check finds a leak when the
    # daemon ends (the harness ends it with exit(0) on such a build).
    if not sv.paths.sanitized:
        assert rss_late - rss_early <= 8, (rss_early, rss_late)  # kB: two pages at most
    sleeps = sv.sleeps()
    if script == "signal SEGV":
        assert len(sleeps) >= late - 1
        assert sleeps == [60, 660, 1260] + [7200] * (len(sleeps) - 3)
        assert sv.out() == "".join(f"Will restart segv prog after {s} secs\n" for s in sleeps)
    else:
        # No restart delay: only the pause before a cycle that follows one of under a second.
        assert sleeps == [] and sv.out() == ""
        assert len(sv.waits_until()) >= late - 1
        assert sv.snap("/data/.bootchk").read_text() == record


# --- configurations and records that are no fit input ---------------------------------

TEN_MB = 10 * 1024 * 1024
LATIN1 = os.fsdecode(b"\xe9t\xe9")  # a name that is not UTF-8
CONFIG = '{"__watch":{"processes":[{"base":"a"}]}}'


def padded(size):
    """A record of SIZE bytes that claims a plugin."""
    head = RECORD_PLUGIN[:-1] + ',"pad":"'
    return head + "x" * (size - len(head) - 2) + '"}'


def nested(depth):
    return "[" * depth + "]" * depth


def put(content):
    def setup(path):
        path.write_bytes(content.encode() if isinstance(content, str) else content)
    return setup


def fifo(path):
    os.mkfifo(path)


def directory(path):
    path.mkdir()


def char_device(path):
    path.symlink_to("/dev/zero")


@pytest.mark.parametrize("setup,started", [
    (put(CONFIG[:-1] + ',"pad":"' + "x" * TEN_MB + '"}'), "a"),
    (put('{"__watch":{"processes":[' + ",".join(['{"base":"a"}'] * 100000) + "]}}"), None),
    (put(CONFIG[:-1] + ',"deep":' + nested(900) + "}"), "a"),
    (put('{"deep":' + nested(TEN_MB // 2) + "," + CONFIG[1:]), None),
    (put(CONFIG[:30]), None),
    (put(CONFIG.replace('"a"', '"' + LATIN1 + '"').encode("utf-8", "surrogateescape")), LATIN1),
    (put(b"\xff" + CONFIG.encode()), None),
    (fifo, None),
    (directory, None),
    (char_device, None),
], ids=["10MB", "100000-programs", "nested-900", "nested-5M", "truncated", "name-not-utf8",
        "not-utf8", "fifo", "directory", "char-device"])
def test_unfit_config_is_refused_or_read(sv, setup, started):
    for name in ("a", LATIN1):
        sv.program(name, "run")
    setup(sv.bindir / "config")
    sv.start()
    if started is None:
        assert sv.wait_exit() == 0
        assert sv.out() == "failed to init daemon\n"
        assert sv.argvs() == []
    else:
        sv.wait_for(sv.argvs, what="the first start")
        assert sv.stop() is None
        assert sv.argvs() == [[started]]


def kind(path):
    """What lies at PATH: its bytes, or the kind of file."""
    if path.is_fifo():
        return "fifo"
    if path.is_dir():
        return "directory"
    return path.read_bytes() if path.exists() else None


# A record of more than 64 KiB is not read: base mode, however it begins.
@pytest.mark.parametrize("setup,plugin", [
    (put(padded(65536)), True),
    (put(padded(65537)), False),
    (put(padded(TEN_MB)), False),
    (put(RECORD_PLUGIN[:-1] + ',"deep":' + nested(900) + "}"), True),
    (put('{"deep":' + nested(TEN_MB // 2) + "," + RECORD_PLUGIN[1:]), False),
    (put(RECORD_PLUGIN[:-3]), False),
    (put(RECORD_PLUGIN[:-1].encode() + b',"note":"\xff\xfe"}'), True),
    (fifo, False),
    (directory, False),
], ids=["64KiB", "64KiB-and-1", "10MB", "nested-900", "nested-5M", "truncated", "not-utf8", "fifo", "directory"])
def test_unfit_record_gives_a_mode_and_stays(sv, setup, plugin):
    record = sv.seed / "data/.bootchk"
    record.parent.mkdir(parents=True)
    setup(record)
    before = kind(record)
    sv.watch(["a"])
    sv.program("a", "run")
    sv.program("a", where="data")
    sv.start()
    sv.wait_starts(1)
    assert sv.stop() is None

    assert sv.argvs() == [["/data//a", *PLUGIN_ARGS] if plugin else ["a"]]
    assert kind(sv.snap("/data/.bootchk")) == before
    assert sv.out() == ""


# A plugin that fails under a record that cannot be removed is followed by base mode; the
# removal is tried again at every cycle, quietly, until it succeeds.
READ_ONLY_PLUGIN_RECORD = f"""
mount -t tmpfs data /data
printf '%s' '{RECORD_PLUGIN}' >/data/.bootchk
mount -o remount,ro /data
"""
NO_PLUGIN = "failed to exec /data//a, error is No such file or directory\n"


def test_plugin_record_that_cannot_be_removed_gives_base_mode(sv):
    sv.watch(["a"])
    sv.program("a", "await go; exit 160", "await go2; exit 160", "run")
    sv.start(wrap=READ_ONLY_PLUGIN_RECORD)
    sv.wait_starts(1, "a")
    assert sv.out() == NO_PLUGIN + RECORD_STAYS.format("Read-only file system")
    (sv.bindir / "go").touch()
    sv.wait_starts(2, "a")
    assert sv.live("/data/.bootchk").exists()
    assert sv.inside("mount", "-o", "remount,rw", "/data").returncode == 0
    (sv.bindir / "go2").touch()
    sv.wait_starts(3, "a")
    assert sv.stop() is None

    assert sv.argvs("a") == [["a", "-r", "129"], ["a", "-r", "160"], ["a", "-r", "160"]]
    assert not sv.snap("/data/.bootchk").exists()
    assert sv.out() == NO_PLUGIN + RECORD_STAYS.format("Read-only file system")


# Base mode that fails with a record that stays has nothing left to try.
@pytest.mark.parametrize("wrap,out", [
    ("mkdir /data/.bootchk", NORMAL_EXIT),
    (READ_ONLY_PLUGIN_RECORD,
     NO_PLUGIN + RECORD_STAYS.format("Read-only file system") + NORMAL_EXIT),
], ids=["record-is-a-directory", "read-only-data"])
def test_failed_base_mode_with_a_record_that_stays_ends_the_daemon(sv, wrap, out):
    sv.watch(["a"])
    sv.program("a", "exit 129")
    sv.start(wrap=wrap)
    assert sv.wait_exit() == 0
    assert sv.out() == out

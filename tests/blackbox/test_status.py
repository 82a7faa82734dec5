"""supervisor-status beside the real daemon in the sandbox: its lines, its JSON object and
its exit status, for a daemon and its programs in each state, another daemon name, a user
who may not read the lock file, exit logs as the daemon trims and cuts them, and a status
that cannot be known. The program lies beside the daemon, as installed."""
import json
import re
import shutil
import time

import pytest

import harness
from test_boot import RECORD
from test_restart import ASCTIME

NOBODY = 65534
OLDER_RECORD = '{"version":"4.8.1","plugindata":1}'


def status(sv, *args, user=None, prefix=()):
    """Runs supervisor-status in the running sandbox, as USER, after the words PREFIX;
    returns its exit status, standard output and error."""
    command = [*sv.paths.emulator, str(sv.bindir / "supervisor-status"), *args]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    done = sv.inside(*prefix, *command, capture_output=True)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def start(sv, scripts, where="base", record=None, sleep_ms=20):
    """Starts the daemon watching the programs of SCRIPTS ({name: control lines, or None
    for a name of no program}), from beside it or from /data (WHERE), with the status
    program beside it."""
    shutil.copy2(sv.paths.status, sv.bindir / "supervisor-status")
    sv.watch(list(scripts))
    for name, lines in scripts.items():
        if lines is not None:
            sv.program(name, *lines, where=where)
    if record:
        sv.bootchk(record)
    sv.sleep_ms = sleep_ms
    sv.began = time.monotonic()
    sv.start()


def exit_lines(sv, name):
    """The stamps and endings of NAME's lines in the live exit log."""
    lock = sv.live(f"/tmp/.uci/{sv.daemon.name}.run").read_text()
    return re.findall("^(" + ASCTIME + "): " + re.escape(name) + " (.*)$", lock, re.M)


def expected(sv, states, mode=None, directory=True, exits=True):
    """The JSON object that the status program should print for the daemon of SV, running
    when MODE is given, and its programs, {name: "run" or "down"} in the order of the watch
    list; their exits are read from the live exit log unless EXITS is false."""
    daemon = {"state": "down"}
    if mode:
        daemon = {"state": "run", "pid": sv.starts()[0]["ppid"], "mode": mode}
    if directory:
        daemon["directory"] = str(sv.bindir)
    programs = []
    for name, state in states.items():
        program = {"name": name, "state": state}
        if state == "run":
            program["pid"] = sv.starts(name)[-1]["pid"]
        if exits:
            lines = exit_lines(sv, name)
            program["exits"] = len(lines)
            if lines:
                program.update(last=lines[-1][1], at=lines[-1][0])
        programs.append(program)
    return {"daemon": daemon, "programs": programs}


def text_of(name, model):
    """The lines of MODEL as text, the seconds as N."""
    def run(entry):
        return f"run (pid {entry['pid']}) N s" if entry["state"] == "run" else "down"
    daemon = model["daemon"]
    lines = [f"{name}: {run(daemon)}" + (f"; {daemon['mode']} mode" if "mode" in daemon else "")]
    for p in model.get("programs", []):
        line = f"{p['name']}: {run(p)}; "
        if "exits" not in p:
            line += "exits unknown"
        else:
            line += f"{p['exits']} exit{'' if p['exits'] == 1 else 's'} logged"
            if "last" in p or "at" in p:
                line += ", the last" + (f": {p['last']}" if "last" in p else "")
                line += f" at {p['at']}" if "at" in p else ""
        lines.append(line)
    return "".join(line + "\n" for line in lines)


def check(sv, model, code, *args, user=None):
    """The status program's text and JSON give MODEL, with exit status CODE and nothing on
    standard error; the seconds lie between 0 and the time since the start."""
    got, out, err = status(sv, *args, user=user)
    assert (got, err) == (code, "")
    assert re.sub(r"\) \d+ s", ") N s", out) == text_of(sv.daemon.name, model)
    got, out, err = status(sv, "--json", *args, user=user)
    assert (got, err) == (code, "")
    found = json.loads(out)
    limit = time.monotonic() - sv.began + 1
    for entry in [found["daemon"], *found.get("programs", [])]:
        if entry["state"] == "run":
            assert 0 <= entry.pop("seconds") <= limit, entry
    assert found == model


def in_delay(sv):
    return sv.sleeps() == [10]


@pytest.mark.parametrize("scripts,where,record,sleep_ms,ready,states,mode,code", [
    ({"a": ["exit 7", "run"], "b": ["signal KILL", "run"]}, "base", None, 20,
     lambda sv: len(sv.starts("a")) == 2 and len(sv.starts("b")) == 2,
     {"a": "run", "b": "run"}, "base", 0),
    ({"a": ["exit 3", "run"], "b": ["run"]}, "base", None, 60000,
     lambda sv: in_delay(sv) and sv.starts("b"), {"a": "down", "b": "run"}, "base", 1),
    ({"a": ["exit 0", "run"], "b": ["run"]}, "data", RECORD, 20,
     lambda sv: len(sv.starts("a")) == 2 and sv.starts("b"), {"a": "run", "b": "run"}, "plugin", 0),
    # Nothing runs: the record tells the mode.
    ({"a": ["exit 3", "run"]}, "data", RECORD, 60000, in_delay, {"a": "down"}, "plugin", 1),
], ids=["everything-runs", "restart-delay", "plugin", "plugin-restart-delay"])
def test_status_of_a_running_daemon(sv, scripts, where, record, sleep_ms, ready, states, mode,
                                    code):
    start(sv, scripts, where, record, sleep_ms)
    sv.wait_for(lambda: ready(sv), what="the programs' states")
    check(sv, expected(sv, states, mode), code)


@pytest.mark.parametrize("record,mode", [
    (RECORD, "plugin"),
    (OLDER_RECORD, "base"),
], ids=["current", "older"])
def test_mode_of_the_record_is_read_and_the_record_left_alone(sv, record, mode):
    # The daemon waits in base mode; a record appears meanwhile, which the daemon would
    # read at the next cycle (and remove, were it older).
    start(sv, {"a": ["exit 3", "run"]}, sleep_ms=60000)
    sv.wait_for(lambda: in_delay(sv), what="the restart delay")
    sv.live("/data/.bootchk").write_text(record)
    check(sv, expected(sv, {"a": "down"}, mode), 1)
    assert sv.live("/data/.bootchk").read_text() == record


def test_daemon_ended_then_its_lock_file_gone(sv):
    shutil.copy2(sv.paths.status, sv.bindir / "supervisor-status")
    sv.watch(["a", "b"])
    sv.program("a", "exit 5", "run")
    sv.program("b", "run")
    sv.began = time.monotonic()
    sv.start(wrap=harness.next_daemon())
    sv.wait_starts(2, "a")
    sv.wait_starts(1, "b")
    assert sv.inside("kill", "-KILL", str(sv.starts()[0]["ppid"])).returncode == 0
    sv.wait_for(lambda: (sv.work / "first-status").exists(), what="the end of the daemon")
    sv.wait_for(lambda: not sv.programs_alive(["a", "b"]), what="the end of its programs")

    # The lock file stays, with the exits logged until the end.
    check(sv, expected(sv, {"a": "down", "b": "down"}), 3)
    assert sv.inside("rm", f"/tmp/.uci/{sv.daemon.name}.run").returncode == 0
    check(sv, expected(sv, {"a": "down", "b": "down"}, directory=False, exits=False), 3)


@pytest.fixture
def gwsup(request, paths):
    """A daemon run under the name gwsup."""
    run = harness.Run(paths.build / "blackbox-work" / f"test_status.{request.node.name}", paths,
                      name="gwsup")
    yield run
    run.close()


def test_another_daemon_name(gwsup):
    # The daemon's own name in its list is left out, by the daemon and by the status.
    start(gwsup, {"a": ["exit 4", "run"], "gwsup": None})
    gwsup.wait_starts(2, "a")
    check(gwsup, expected(gwsup, {"a": "run"}, "base"), 0, "gwsup")
    # A path is taken by its last part, as the daemon takes its argument 0.
    check(gwsup, expected(gwsup, {"a": "run"}, "base"), 0, str(gwsup.daemon))
    # No daemon of the default name: the names of the configuration beside the program.
    assert status(gwsup) == (3, "supervisor: down\na: down; exits unknown\n"
                                "gwsup: down; exits unknown\n", "")


def test_user_who_cannot_read_the_lock_file(sv):
    # The lock file is root's, 0600: the daemon's directory and the exit log stay unknown;
    # the names come from the configuration beside the program.
    start(sv, {"a": ["exit 3", "run"], "b": ["run"]}, sleep_ms=60000)
    sv.wait_for(lambda: in_delay(sv) and sv.starts("b"), what="the programs' states")
    model = expected(sv, {"a": "down", "b": "run"}, "base", directory=False, exits=False)
    check(sv, model, 1, user=NOBODY)


@pytest.mark.parametrize("length,codes,cut", [
    # Lines of 246 bytes: the cap of 64 kB is passed after 266 exits, when the older
    # lines go; the log keeps the newest whole ones.
    (189, [10 + i % 90 for i in range(300)], False),
    # Lines of more than 255 bytes, cut short: they count, how each ended is lost.
    (240, [1, 2], True),
], ids=["trimmed-at-its-cap", "lines-cut-short"])
def test_exits_of_a_log_as_the_daemon_trimmed_or_cut_it(sv, length, codes, cut):
    name = "n" * length
    start(sv, {name: [f"exit {code}" for code in codes] + ["run"]}, sleep_ms=0)
    sv.wait_starts(len(codes) + 1, timeout=150)

    lock = sv.live("/tmp/.uci/supervisor.run").read_text().splitlines()
    kept = len(lock) - 1
    assert kept < len(codes) if not cut else kept == len(codes)
    last = {"at": lock[-1][:24]}
    if not cut:
        last["last"] = f"exited normally with code({codes[-1]})"
    model = expected(sv, {name: "run"}, "base", exits=False)
    model["programs"][0].update(exits=kept, **last)
    check(sv, model, 0)


USAGE = "usage: supervisor-status [--json] [NAME]\n"
# A mount namespace of its own in which /proc/locks is a file that root, without the
# capabilities that pass over file modes, may not read. (A program built with the
# sanitizers cannot run without its own /proc entries.)
NO_PROC = ["unshare", "--mount", "sh", "-c",
           "touch /tmp/locks && chmod 000 /tmp/locks && mount --bind /tmp/locks /proc/locks && "
           'exec setpriv --bounding-set=-dac_override,-dac_read_search "$@"', "sh"]


@pytest.mark.parametrize("args,prefix,setup,out,err", [
    (["--verbose"], (), None, "", USAGE),
    (["a", "b"], (), None, "", USAGE),
    ([], NO_PROC, None, "", "supervisor-status: cannot read /proc/locks: Permission denied\n"),
    ([], (), lambda sv: sv.watch(text="{"), "supervisor: run (pid {pid}) N s; base mode\n",
     "supervisor-status: cannot read the watch configuration: {bindir}/config\n"),
], ids=["unknown-option", "two-names", "proc-locks-unreadable", "configuration-unreadable"])
def test_status_that_cannot_be_known(sv, args, prefix, setup, out, err):
    start(sv, {"a": ["run"]})
    sv.wait_starts(1)
    if setup:
        setup(sv)
    got, stdout, stderr = status(sv, *args, prefix=prefix)
    facts = {"pid": sv.starts()[0]["ppid"], "bindir": sv.bindir}
    assert (got, re.sub(r"\) \d+ s", ") N s", stdout), stderr) == (
        4, out.format(**facts), err.format(**facts))

# What the guest's scripts share, sourced by BusyBox sh: the scenarios of the image tests,
# the power-cut session, the demo and the bench. The daemon, its watch configuration and the
# samples with their control scripts lie in /usr/sbin; the samples log their starts to
# /tmp/samples.log.
dir=/usr/sbin
log=/tmp/samples.log

# await SECONDS WHAT COMMAND...: polls COMMAND every 20 ms until it succeeds; after SECONDS
# it says that WHAT did not happen, shows the starts so far (and the daemon's output, where
# $daemon_out names a file that holds it), and fails.
await() {
	aw_deadline=$(($(cut -d. -f1 /proc/uptime) + $1))
	aw_what=$2
	shift 2
	until "$@"; do
		if [ "$(cut -d. -f1 /proc/uptime)" -ge "$aw_deadline" ]; then
			echo "timed out waiting for $aw_what; the starts and the daemon's output:"
			cat $log ${daemon_out:-} 2>/dev/null
			return 1
		fi
		usleep 20000
	done
}

# watch NAME...: the watch configuration of the daemon, naming those programs.
watch() {
	{
		printf '{"__watch": {"processes": ['
		sep=
		for name; do
			printf '%s{"base": "%s"}' "$sep" "$name"
			sep=', '
		done
		printf ']}}\n'
	} >$dir/config
}

# control NAME LINE...: the control script of the sample NAME, one line per start.
control() {
	name=$1
	shift
	printf '%s\n' "$@" >$dir/$name.ctl
}

# started NAME N: start N of NAME is logged.
started() { grep -q "^$1 $2 pid=" $log 2>/dev/null; }

# pid_of NAME N, ppid_of NAME N, ms_of NAME N: of start N of NAME.
pid_of() { sed -n "s/^$1 $2 pid=\([0-9]*\) .*/\1/p" $log; }
ppid_of() { sed -n "s/^$1 $2 pid=[0-9]* ppid=\([0-9]*\) .*/\1/p" $log; }
ms_of() { sed -n "s/^$1 $2 pid=.* ms=\([0-9]*\)\..*/\1/p" $log; }

# gone PID: the process has ended (a zombie counts as ended).
gone() { [ ! -e /proc/$1/stat ] || [ "$(cut -d' ' -f3 /proc/$1/stat)" = Z ]; }

# daemon_pids: the pids of the daemons that run: live processes named supervisor whose
# parent is none (a child that the daemon has forked bears its name until it executes its
# program, and may be gone by the time it is looked at).
daemon_pids() {
	for dp_pid in $(pidof supervisor); do
		dp_stat=$(cat /proc/$dp_pid/stat 2>/dev/null) || continue
		set -- $dp_stat
		[ "$3" != Z ] && [ "$(cat /proc/$4/comm 2>/dev/null)" != supervisor ] && echo $dp_pid
	done
}

# daemons: how many daemons run.
daemons() {
	set -- $(daemon_pids)
	echo $#
}

# Helpers of the scenarios, sourced by each (BusyBox sh), over those that every script of the
# guest shares. A scenario starts the daemon as the init script does, but with its output to
# /tmp/daemon.out.
. /usr/lib/gateway/lib.sh
daemon_out=/tmp/daemon.out

# start_daemon: the daemon from its directory, in the background.
start_daemon() { (cd $dir && exec ./supervisor) </dev/null >$daemon_out 2>&1 & }

# said TEXT: the daemon's output holds TEXT.
said() { grep -q -F "$1" $daemon_out; }

# starts: every logged start (name, number, argument vector), by name, each name in order.
starts() { sed -n 's/^\([^ ]* [0-9]*\) pid=[^:]*:/\1:/p' $log | sort -s -k1,1; }

# output: what the daemon and its children printed; the stale instances that a new cycle
# killed are reaped in no fixed order, so their lines are counted at the end.
output() {
	grep -v '^No such pid([0-9]*) for reexec$' $daemon_out
	stale=$(grep -c '^No such pid([0-9]*) for reexec$' $daemon_out)
	[ "$stale" = 0 ] || echo "stale instances reaped: $stale"
}

# exit_log: the exit log of the lock file, timestamps as TIME.
exit_log() {
	sed -e 1d -e 's/^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} [0-9]\{4\}: /TIME: /' \
		/tmp/.uci/supervisor.run
}

# masked: standard input with what differs from run to run in the lines of supervisor-status,
# text or JSON, as words: pids as PID, seconds as N, the times of the exit log as TIME.
masked() {
	sed -e 's/(pid [0-9]*) [0-9]* s/(pid PID) N s/g' \
		-e 's/ at [A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} [0-9]\{4\}$/ at TIME/' \
		-e 's/"pid":[0-9]*,"seconds":[0-9]*/"pid":PID,"seconds":N/g' -e 's/"at":"[^"]*"/"at":"TIME"/g'
}

# status_of COMMAND...: what a status command prints, masked, then "status: " and its exit
# status.
status_of() {
	"$@" >/tmp/status.out 2>&1
	so_status=$?
	masked </tmp/status.out
	echo "status: $so_status"
}

# package FILE NAME...: a gzip-compressed tar package, made with BusyBox tar, of the named
# files of /tmp/pkg.
package() {
	pk_file=$1
	shift
	tar -czf "$pk_file" -C /tmp/pkg "$@"
}

# installs_plugin PACKAGE: sample-exit leaves PACKAGE as the upgrade package and exits with
# 130 at its first start, and runs on at the later ones.
installs_plugin() { control sample-exit "nap 300; put $1 /tmp/.uci//ttupgrade.tgz; exit 130" run; }

# The sender's scenarios: the system bus and the message service's stand-in (msg-service),
# both started by init; each scenario starts the service anew as it needs it.
sender_name=com.velder.gateway.sender
service_log=/tmp/msg-service.log

# service [OPTION...]: the message service, restarted with OPTIONs (msg-service -r TYPE,
# -d MS, -n), its log in $service_log; waits until it owns its name on the bus.
service() {
	no_service
	msg-service "$@" >$service_log 2>&1 &
	await 10 "the message service" grep -q '^msg-service: owns ' $service_log
}

# no_service: no message service on the bus.
no_service() {
	killall msg-service 2>/dev/null
	await 10 "the message service to end" sh -c '! pidof msg-service >/dev/null'
}

# send TYPE TEXT: uniform-send with the sender's name; its standard output, each line of its
# standard error after "stderr: ", and its exit status.
send() {
	uniform-send $sender_name "$1" "$2" 2>/tmp/send.err
	echo "exit status $?"
	sed 's/^/stderr: /' /tmp/send.err
}

# received: what the message service logged.
received() {
	echo "the message service logged:"
	sed 's/^msg-service: /  /' $service_log
}

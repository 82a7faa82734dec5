# The init script under BusyBox: "stop" returns once no daemon holds the lock, so that each
# of 20 restarts leaves exactly one daemon, a new one; "status" answers as an LSB init script
# does, with supervisor-status's lines: 0 when the daemon and its program run, 3 when the
# daemon does not.
. ./lib.sh
init=/etc/init.d/S50supervisor
watch sample-exit
control sample-exit run

# held: a daemon holds the lock (its program may not run yet: status 1).
held() {
	$init status >/dev/null
	[ $? -lt 3 ]
}
# all_run: the daemon and its program run.
all_run() { $init status >/dev/null; }

status_of $init status
$init start >/dev/null
await 60 "the first daemon" held || exit 1
before=$(daemon_pids)
good=0
n=1
while [ $n -le 20 ]; do
	$init restart >/dev/null
	await 60 "the daemon of restart $n" held || exit 1
	now=$(daemon_pids)
	[ "$(daemons)" = 1 ] && [ "$now" != "$before" ] && good=$((good + 1))
	before=$now
	n=$((n + 1))
done
echo "restarts: 20, of which $good left exactly one daemon, a new one"
await 60 "the program of the last daemon" all_run || exit 1
sleep 1
echo "a second later, daemons running: $(daemons)"
status_of $init status
$init stop
echo "stop: $?"
# The lock file stays, with the daemon's directory and its exit log (empty: its program
# ended after it, by the parent-death signal).
status_of $init status
echo "daemons running: $(daemons)"

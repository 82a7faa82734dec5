# The init script under BusyBox: "stop" returns once no daemon holds the lock, so that each
# of 20 restarts leaves exactly one daemon, a new one; "status" answers as an LSB init script
# does, 0 when the daemon runs and 3 when it does not.
. ./lib.sh
init=/etc/init.d/S50supervisor
watch sample-exit
control sample-exit run

# held: a daemon holds the lock.
held() { $init status >/dev/null; }

$init status
echo "status: $?"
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
sleep 1
echo "a second later, daemons running: $(daemons)"
$init status
echo "status: $?"
$init stop
echo "stop: $?"
$init status
echo "status: $?"
echo "daemons running: $(daemons)"

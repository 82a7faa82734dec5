# The init script's status on the booted gateway, through supervisor-status: while one
# program runs and the other waits out its real 10-second restart delay, the lines of the
# daemon and of both programs with the exit logged, status 1 (a program is dead); the same
# as JSON; as a user who may not read the lock file, the daemon and the pids without the
# exits; and once the program runs again, status 0.
. ./lib.sh
init=/etc/init.d/S50supervisor
watch sample-exit sample-crash
control sample-exit "nap 200; exit 3" run
control sample-crash run
$init start >/dev/null
# logged NAME: the exit log holds an exit of NAME (the lock file may not be there yet).
logged() { grep -q "^.*: $1 exited" /tmp/.uci/supervisor.run 2>/dev/null; }
await 60 "the first exit" logged sample-exit || exit 1
await 60 "sample-crash" started sample-crash 1 || exit 1
status_of $init status
status_of $dir/supervisor-status --json
status_of chpst -u messagebus $dir/supervisor-status
await 60 "the restart" started sample-exit 2 || exit 1
status_of $init status
$init stop >/dev/null

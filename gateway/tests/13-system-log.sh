# When syslogd runs, the init script sends the daemon's output to the system log through
# logger, one entry a line, tagged with the daemon's name.
. ./lib.sh
watch sample-exit
control sample-exit "nap 200; exit 3" run
syslogd -O /tmp/messages
await 10 "syslogd" sh -c 'pidof syslogd >/dev/null'
/etc/init.d/S50supervisor start >/dev/null
await 60 "the restart" started sample-exit 2 || exit 1
await 10 "the daemon's line in the system log" grep -q 'supervisor: Will restart' /tmp/messages || exit 1
# "Dec 13 04:20:16 gateway user.notice supervisor: ...": the host name, the priority and
# the message.
sed -n 's/^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} //p' /tmp/messages | grep ' supervisor: '
/etc/init.d/S50supervisor stop >/dev/null
killall syslogd

# Sourced by the commands that say how long their steps take (scripts/test.sh,
# gateway/gateway.sh):
#   timed WHAT COMMAND...   runs COMMAND, then prints "== WHAT: N s, N s of processor time"
# Timed commands may be nested: each call keeps its start in its own arguments.

# The processor time, in seconds, of this shell and of the commands it has waited for.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15 + $16 + $17) / hz }' /proc/$$/stat; }

timed()
{
	set -- "$(date +%s)" "$(cpu_seconds)" "$@"
	timed_run "$@"
	echo "== $3: $(($(date +%s) - $1)) s, $(($(cpu_seconds) - $2)) s of processor time"
}
timed_run() { shift 3; "$@"; }

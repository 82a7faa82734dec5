# Sourced by gateway/gateway.sh: what a target's build does, in which order, and the project's
# builds with its SDK, each a preset of CMakePresets.json.

# build_target: the target's SDK, then its presets and its other stages, in the order its file
# names them. The stages that its file names "beside" need nothing of the SDK: each is built in
# the background from the start, on the processor that the SDK's serial steps (configure, the C
# library's makefiles) leave idle, with its output in build-TARGET/NAME.log, and waited for at
# its place in the order, where it then comes from the cache. In a plan (planning set), the
# stages only say whether they would be reused or built.
build_target()
{
	bt_beside=
	if [ -z "$planning" ]; then
		for s in $(target_words beside); do
			mkdir -p "$out"
			("build_$s") >"$out/$s.log" 2>&1 &
			bt_beside="$bt_beside $s:$!"
		done
		# A failure before a stage built beside is waited for still waits for it, so that no
		# build outlives the command.
		[ -z "$bt_beside" ] || trap 'wait' EXIT
	fi
	build_sdk
	if [ -z "$planning" ]; then
		for p in $(target_words presets); do
			build_preset "$p"
		done
	fi
	for s in $(target_words stages); do
		beside_done "$s"
		"build_$s"
	done
}

# beside_done NAME: when the stage NAME is built beside the rest, waits for it and shows its
# output; fails when its build failed.
beside_done()
{
	for bd in $bt_beside; do
		[ "${bd%%:*}" = "$1" ] || continue
		bd_status=0
		wait "${bd#*:}" || bd_status=$?
		sed "s/^/[$1] /" "$out/$1.log"
		[ "$bd_status" = 0 ] || { echo "$target/$1: its build failed ($out/$1.log)" >&2; return 1; }
	done
}

# test_target: the target's tests, in the order its file names.
test_target()
{
	for t in $(target_words tests); do
		"test_$(echo "$t" | tr - _)"
	done
}

# build_preset NAME: the preset NAME of CMakePresets.json, configured with the target's SDK
# (its toolchain file) and built into its tree (preset_tree). Ninja rebuilds what changed in
# the sources; a new SDK (its C library or any of its libraries) starts the tree afresh (a
# changed C library is no dependency that Ninja sees), which ccache makes cheap.
build_preset()
{
	bp_tree=$(preset_tree "$1")
	[ "$(cat "$bp_tree/.sdk-key" 2>/dev/null)" = "$(sdk_key)" ] || rm -rf "$bp_tree"
	(cd "$top" && cmake --preset "$1" $cmake_ccache >/dev/null)
	[ -f "$bp_tree/CMakeCache.txt" ] || { echo "preset $1 builds elsewhere than ${bp_tree#"$top"/}" >&2; return 1; }
	(cd "$top" && cmake --build --preset "$1") >"$bp_tree.log" 2>&1 || { tail -n 30 "$bp_tree.log" >&2; return 1; }
	sdk_key >"$bp_tree/.sdk-key"
	bp_sizes=
	for bp_program in supervisor/supervisor uniform-send/uniform-send; do
		[ ! -f "$bp_tree/$bp_program" ] || bp_sizes="$bp_sizes, ${bp_program#*/} $(wc -c <"$bp_tree/$bp_program") bytes"
	done
	echo "preset $1: ${bp_tree#"$top"/}$bp_sizes"
}

# for_targets ACTION [TARGET...]: ACTION (a function) for each TARGET, every target when none
# is named.
for_targets()
{
	ft_action=$1
	shift
	[ $# -gt 0 ] || set -- $(all_targets)
	for ft_target; do
		use_target "$ft_target"
		"$ft_action"
	done
}

build_and_time() { timed "$target: built" build_target; }
test_and_time()
{
	build_and_time
	timed "$target: tested" test_target
}

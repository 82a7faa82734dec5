# Sourced by gateway/gateway.sh: what a target's build does, in which order, and the project's
# builds with its SDK, each a preset of CMakePresets.json.

# build_target: the target's SDK, then its presets and its other stages, in the order its file
# names them. In a plan (planning set), the stages only say whether they would be reused or
# built.
build_target()
{
	build_sdk
	if [ -z "$planning" ]; then
		for p in $(target_words presets); do
			build_preset "$p"
		done
	fi
	for s in $(target_words stages); do
		"build_$s"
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

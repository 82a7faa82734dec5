# Sourced by gateway/gateway.sh: the targets' tests (their file's "tests": test_NAME), and the
# steps that the image's tests run (scenarios, the sender's suite, power cuts).

# run_suite TREE [CTEST ARGUMENT...]: the tests of the CMake build tree TREE. A tree made with
# a target's toolchain file runs the target's programs under the emulator that the file names
# (CMake's CMAKE_CROSSCOMPILING_EMULATOR), or natively where it names none.
run_suite()
{
	rs_tree=$1
	shift
	(cd "$rs_tree" && ctest --output-on-failure --no-tests=error "$@")
}

# The SDK itself: C and C++ programs, dynamic and static, with the patched-in functions, and
# a program on its GLib.
test_sdk_check()
{
	cmake_with_sdk "$here/uclibc/check" "$out/sdk-check"
	run_suite "$out/sdk-check"
}

# The project's black-box suite against the daemon of the preset TARGET-daemon-tests (dynamic,
# with the sleep interposer built by the SDK); the watched programs it starts are the host
# build's stand-in (build/, only that program).
test_blackbox()
{
	(cd "$top" && cmake --preset default >/dev/null)
	cmake --build "$top/build" --target watched-program >/dev/null
	(cd "$top" && ctest --preset "$target-daemon-tests" -j2)
}

# The image's tests (gateway/tests/CMakeLists.txt): the hardening of its files, the scenarios,
# the power cuts, the sender's D-Bus tests and the plan of the cache's stages, one at a time
# (the power cuts run boards side by side).
test_image()
{
	cmake -S "$here/tests" -B "$out/image-tests" -G Ninja >/dev/null
	run_suite "$out/image-tests" -V
}

# Boots the image with the scenarios, splits what came back into one transcript each, compares
# each with its expected one (NAME.out beside NAME.sh) and prints "N passed, N failed".
run_scenarios()
{
	results=$out/image-tests/results
	rm -rf "$results"
	mkdir -p "$results/overlay/tests" "$results/overlay/usr/lib/gateway" "$results/got"
	cp "$here/tests/lib.sh" "$here"/tests/*-*.sh "$results/overlay/tests/"
	cp "$here/tests/run" "$results/overlay/usr/lib/gateway/test"
	boot_limited test "$results/console.log" "$results/transcripts" "$results/overlay" </dev/null
	# Sections of "=== NAME" and its lines; the serial line ends lines with CR LF.
	tr -d '\r' <"$results/transcripts" | awk -v dir="$results/got" '
		/^=== / { file = dir "/" $2 ".out"; printf "" >file; next }
		file != "" { print >file }'
	passed=0 failed=0
	for script in "$here"/tests/*-*.sh; do
		name=$(basename "$script" .sh)
		if [ -f "$results/got/$name.out" ] && cmp -s "$here/tests/$name.out" "$results/got/$name.out"; then
			echo "ok $name"
			passed=$((passed + 1))
		else
			echo "FAIL $name"
			if [ -f "$results/got/$name.out" ]; then
				diff -u "$here/tests/$name.out" "$results/got/$name.out" || true
			else
				echo "   no transcript; the console's end:"
				tail -n 20 "$results/console.log"
			fi
			failed=$((failed + 1))
		fi
	done
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
}

# The sender's D-Bus tests (tests/dbus) against the big-endian sender of the preset
# TARGET-sender, run under the toolchain file's emulator with the sysroot's loader and
# libraries; the private bus and the mock message service are this machine's. The sender finds
# the libcapi3 stand-in through its build tree's run path. Tests that need a program of this
# machine inside the sender (the clock interposer), or 200 emulated senders at once, are
# skipped.
run_sender_suite()
{
	UNIFORM_SEND=$(preset_tree "$target-sender")/uniform-send/uniform-send
	# A library path or preload meant for this machine must reach neither qemu nor the sender.
	UNIFORM_SEND_PREFIX="env -u LD_PRELOAD -u LD_LIBRARY_PATH $(toolchain_print emulator)"
	export UNIFORM_SEND UNIFORM_SEND_PREFIX
	cd "$top/tests/dbus"
	/usr/bin/python3 -m pytest -q -p no:cacheprovider -rs . "$@"
}

# Power cuts during installs (gateway/power-cut/cuts.py): CUTS cuts, the table of where
# they landed and what they left, and "cuts: N, torn: T" last.
run_power_cut()
{
	/usr/bin/python3 "$here/power-cut/cuts.py" --out "$out" "$@"
}

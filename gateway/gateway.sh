#!/bin/sh
# The one entry point that builds, boots and tests every target (gateway/targets/NAME: see
# gateway/README.md). Targets now:
#   gateway   32-bit big-endian MIPS, uClibc-ng: the SDK with GLib and D-Bus, BusyBox, a Malta
#             kernel and an initramfs image that boots under qemu-system-mips with the daemon,
#             the system bus and the message service started by init, the sender beside them
#   musl      x86-64 against musl, natively: the daemon and its black-box suite
# Each target builds into build-NAME/: its SDK (sdk/: a sysroot and the toolchain file), the
# trees of its CMake presets, its kernel and image. The stages they are made of (the C
# library, the libraries, BusyBox, the kernel, the image) are kept in a cache outside the
# checkout, keyed by their inputs, with Debian's source packages and ccache's objects
# (gateway/lib/cache.sh): another clone rebuilds none whose inputs are the same.
#
#   scripts/gateway.sh build [TARGET...]  the SDK of each target (all by default) and what it
#                                         builds with it
#   scripts/gateway.sh sdk [TARGET...]    the SDKs alone (build-TARGET/sdk)
#   scripts/gateway.sh test [TARGET...]   builds each target and runs its tests: for the
#                                         gateway the SDK's check, the black-box suite on
#                                         uClibc-ng, the image's tests (the scenarios in the
#                                         image, the sender's D-Bus tests against the
#                                         big-endian sender, power cuts, the plan below); for
#                                         musl the black-box suite
#   scripts/gateway.sh plan [TARGET...]   each stage of the cache with its key, and whether a
#                                         build would reuse it or build it; builds nothing
#   scripts/gateway.sh cache [clear]      where the cache is and what it holds; clears it
#   scripts/gateway.sh demo               boots the gateway's image and shows the daemon at
#                                         work on its console, then a message sent and
#                                         acknowledged
#   scripts/gateway.sh power-cut [HARNESS OPTIONS] CUTS
#                                         power cuts during installs (gateway/power-cut/cuts.py)
#
# Each of these installs what it needs (scripts/deps.sh) before it starts, but plan and cache;
# the steps that CTest, the bench and the power-cut harness call (scenarios, sender-suite, cuts,
# boot, initramfs, ubi-disk: the gateway's) install nothing. Needs root (apt-get for what is
# missing, the cache in /var/cache, the sandbox of the black-box suite).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$top/scripts/timed.sh"
for f in "$here"/lib/*.sh; do
	. "$f"
done

case "${1:-}" in
build | sdk | test | plan)
	command=$1
	shift
	for t; do use_target "$t"; done
	case $command in
	build)
		"$top/scripts/deps.sh" gateway
		cache_env
		for_targets build_and_time "$@"
		;;
	sdk)
		"$top/scripts/deps.sh" gateway
		cache_env
		for_targets build_sdk "$@"
		;;
	test)
		"$top/scripts/deps.sh" build test gateway
		cache_env
		for_targets test_and_time "$@"
		;;
	plan)
		cache_env
		planning=1
		for_targets build_target "$@"
		;;
	esac
	;;
cache)
	shift
	cache_command "$@"
	;;
demo)
	"$top/scripts/deps.sh" gateway
	cache_env
	use_target gateway
	build_target >&2
	run_demo
	;;
power-cut)
	shift
	"$top/scripts/deps.sh" gateway
	cache_env
	use_target gateway
	build_target >&2
	run_power_cut "$@"
	;;
# Steps, for CTest, the bench and the power-cut harness, on what is built: the in-image
# scenarios, the sender's suite, the power cuts, one boot of a session, an image with an
# overlay, a disk with UBIFS.
scenarios | sender-suite | cuts | boot | initramfs | ubi-disk)
	step=$1
	shift
	use_target gateway
	case $step in
	scenarios) run_scenarios ;;
	sender-suite) run_sender_suite "$@" ;;
	cuts) run_power_cut "$@" ;;
	boot) boot_image "$@" ;;
	initramfs) make_initramfs "$@" ;;
	ubi-disk) make_ubi_disk "$@" ;;
	esac
	;;
*)
	echo "usage: $0 build|sdk|test|plan [TARGET...] | cache [clear] | demo | power-cut [OPTIONS] CUTS" >&2
	echo "targets: $(all_targets | tr '\n' ' ')" >&2
	exit 2
	;;
esac

# Sourced by gateway/gateway.sh: the kernel of the target's board, the stage "kernel": vmlinux
# from the source package that the board names (its line "kernel PACKAGE DEFCONFIG": Debian's
# /usr/src/PACKAGE.tar.xz) with the patches of gateway/kernel, and the target's kernel.fragment
# over the board's base configuration (a defconfig, or allnoconfig, which takes the fragment as
# its fixed choices and answers no to the rest). It makes $stage_out/vmlinux and its
# configuration ($stage_out/config); the source tree and objects are dropped once it is built.
# The kernel goes into $out/kernel/, where qemu boots it from.

build_kernel()
{
	set -- $(board_words kernel)
	kernel_package=$1 kernel_defconfig=$2
	stage kernel "$(input_key "$here/lib/kernel.sh" "$here/lib/kconfig.sh" "$here/lib/target.sh" \
		"$(target_words arch)" "$kernel_package $(pkg_version "$kernel_package")" "$kernel_defconfig" \
		"$("$triple-gcc" --version | head -n 1)" "$here/kernel" "$tdir/kernel.fragment")" kernel_stage
	[ -z "$planning" ] || return 0
	rm -rf "$out/kernel"
	mkdir -p "$out/kernel"
	cp "$stage_dir/vmlinux" "$stage_dir/config" "$out/kernel/"
}

kernel_stage()
{
	ccache_path
	tar -xJf "/usr/src/$kernel_package.tar.xz" -C "$stage_work"
	ks_src=$stage_work/$kernel_package
	ks_obj=$stage_work/obj
	for p in "$here"/kernel/*.patch; do
		patch -d "$ks_src" -p1 --quiet <"$p"
	done
	ARCH=$(target_words arch) CROSS_COMPILE=$triple-
	export ARCH CROSS_COMPILE
	make -C "$ks_src" O="$ks_obj" KCONFIG_ALLCONFIG="$tdir/kernel.fragment" "$kernel_defconfig" >/dev/null
	# Over a defconfig this merges the fragment; over allnoconfig, which took it already, it
	# checks that each of its options held.
	kconfig_merge "$ks_obj/.config" "$tdir/kernel.fragment" -- make -C "$ks_src" O="$ks_obj"
	nice make -C "$ks_src" O="$ks_obj" -j2 vmlinux >"$stage_out/build.log" 2>&1 ||
		{ tail -n 30 "$stage_out/build.log" >&2; return 1; }
	cp "$ks_obj/vmlinux" "$stage_out/vmlinux"
	cp "$ks_obj/.config" "$stage_out/config"
}

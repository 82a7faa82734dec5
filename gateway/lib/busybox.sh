# Sourced by gateway/gateway.sh: BusyBox for the target's image, the stage "busybox": from
# Debian's source package (gateway/busybox/source) with the applets and build options of the
# target's busybox.config over allnoconfig, against the C library alone, with the SDK's
# compiler flags (the hardening's included). It makes $stage_out/busybox.

build_busybox()
{
	fetch_source "$(words "$here/busybox/source")"
	bb_src=$src_dir
	stage busybox "$(input_key "$here/lib/busybox.sh" "$here/lib/kconfig.sh" "$here/lib/target.sh" \
		"$src_version" "$here/busybox" "$tdir/busybox.config" "$(key_of libc)" $(sdk_toolchain_files))" \
		busybox_stage
}

busybox_stage()
{
	ccache_path
	bb_sdk=$stage_work/sdk
	bb_obj=$stage_work/obj
	sdk_assemble "$bb_sdk" "$(stage_path libc)"
	mkdir -p "$bb_obj"
	make -C "$bb_src" O="$bb_obj" allnoconfig >/dev/null
	# Where it builds with: the options themselves are the target's.
	printf '%s\n' "CONFIG_CROSS_COMPILER_PREFIX=\"$triple-\"" "CONFIG_SYSROOT=\"$bb_sdk/sysroot\"" \
		"CONFIG_EXTRA_CFLAGS=\"$(toolchain_print flags "$bb_sdk/toolchainfile.cmake")\"" >"$stage_work/paths.config"
	kconfig_merge "$bb_obj/.config" "$stage_work/paths.config" "$tdir/busybox.config" -- make -C "$bb_obj"
	make -C "$bb_obj" -j2 busybox >"$stage_out/build.log" 2>&1 || { tail -n 30 "$stage_out/build.log" >&2; return 1; }
	cp "$bb_obj/busybox" "$stage_out/busybox"
	echo "busybox: $(wc -c <"$stage_out/busybox") bytes"
}

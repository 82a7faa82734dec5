# Sourced by gateway/gateway.sh: the C library of a target's SDK (its file's "libc"), the stage
# "libc" that every other stage of the SDK builds on: its files go into $stage_out/sysroot.
# libc_NAME_inputs prints what the C library NAME is built from, for the stage's key;
# libc_NAME builds it.

build_libc()
{
	bl_libc=$(target_words libc)
	bl_cc=$(toolchain_print compiler "$tdir/toolchainfile.cmake")
	stage libc "$(input_key "$here/lib/libc.sh" "$here/lib/target.sh" "$triple" "$bl_libc" \
		"$($bl_cc --version | head -n 1)" $("libc_${bl_libc}_inputs"))" "libc_$bl_libc"
}

# musl: Debian's musl-tools, whose musl-gcc.specs the toolchain file names; nothing is built.
libc_musl_inputs() { echo "musl-dev $(pkg_version musl-dev)"; }
libc_musl() { mkdir -p "$stage_out/sysroot"; }

# uClibc-ng: from uclibc-source with the patches of gateway/uclibc and the target's options
# (uclibc.config over the defconfig of its processor), against Linux's headers of
# linux-libc-dev-ARCH-cross.
uclibc_tarball() { dpkg -L uclibc-source | grep '/uClibc-ng-[^/]*\.tar\.xz$' | head -n 1; }
libc_uclibc_inputs()
{
	echo "uclibc-source $(pkg_version uclibc-source) $(uclibc_tarball)"
	echo "linux-libc-dev-$(target_words arch)-cross $(pkg_version "linux-libc-dev-$(target_words arch)-cross")"
	find "$here/uclibc" -maxdepth 1 -type f | sort
	echo "$tdir/uclibc.config" "$here/lib/kconfig.sh"
}

libc_uclibc()
{
	ccache_path
	arch=$(target_words arch)
	lu_sysroot=$stage_out/sysroot
	mkdir -p "$lu_sysroot/usr/include"
	for d in $(dpkg -L "linux-libc-dev-$arch-cross" | sed -n "s|^/usr/$triple/include/\([^/]*\)/.*|\1|p" | sort -u); do
		cp -a "/usr/$triple/include/$d" "$lu_sysroot/usr/include/"
	done

	tar -xJf "$(uclibc_tarball)" -C "$stage_work"
	uclibc=$(find "$stage_work" -mindepth 1 -maxdepth 1 -type d -name 'uClibc-ng-*')
	for p in "$here"/uclibc/*.patch; do
		patch -d "$uclibc" -p1 --quiet <"$p"
	done
	make -C "$uclibc" ARCH="$arch" defconfig >/dev/null
	# Where it builds from and installs to; the options themselves are the target's.
	printf '%s\n' "KERNEL_HEADERS=\"$lu_sysroot/usr/include\"" "CROSS_COMPILER_PREFIX=\"$triple-\"" \
		'RUNTIME_PREFIX="/"' 'DEVEL_PREFIX="/usr/"' >"$stage_work/paths.config"
	kconfig_merge "$uclibc/.config" "$stage_work/paths.config" "$tdir/uclibc.config" -- make -C "$uclibc" ARCH="$arch"
	log=$stage_out/build.log
	make -C "$uclibc" -j2 >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
	make -C "$uclibc" PREFIX="$lu_sysroot" install >>"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}

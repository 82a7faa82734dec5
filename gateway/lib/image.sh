# Sourced by gateway/gateway.sh: the target's image, the stage "image", and the initramfs
# archives made from it. The image goes into $image (build-TARGET/image/): its root, the
# initramfs packed from it (initramfs.gz), and the samples built for it (sample/).

# What the image is made of besides its stages (BusyBox, the SDK): its data, and the project's
# sources that the presets it takes ($target-daemon, $target-sender) build, with their tests
# left out.
image_inputs()
{
	echo "$tdir/device-table" "$here/image/from-sdk" "$here/rootfs" "$here/programs" \
		"$top/CMakeLists.txt" "$top/CMakePresets.json" "$top/supervisor" "$top/supervisor-status" \
		"$top/uniform-send" "$top/stand-ins"
}

build_image()
{
	stage image "$(input_key "$here/lib/image.sh" "$here/lib/target.sh" "$(key_of busybox)" \
		"$(key_of sdk)" $(image_inputs))" image_stage
	[ -z "$planning" ] || return 0
	rm -rf "$image"
	mkdir -p "$image"
	cp -a "$stage_dir/." "$image/"
}

# The initramfs: the folders and device nodes of the target's device-table, BusyBox (its
# applets as links), the daemon installed with "cmake --install" (the daemon,
# supervisor-status, its config and the init script), the loader stand-in beside it, the
# skeleton of gateway/rootfs (inittab, rcS and the init scripts of the system bus and the
# message service, the watch configuration of the samples and their control scripts, the
# sessions), the programs of gateway/programs built with the SDK, and the samples:
# stand-ins/watched-program built with the SDK (dynamic, as a gateway's programs), under two
# names, and two plugin packages of them; then from the SDK what gateway/image/from-sdk lists
# (the shared C library, GLib, D-Bus and their tools), the sender with the libcapi3 stand-in,
# and the message service's stand-in.
image_stage()
{
	root=$stage_out/root
	sample=$stage_out/sample
	mkdir -p "$root"
	words "$tdir/device-table" | while read -r is_path is_type is_mode is_major is_minor; do
		case $is_type in
		d)
			mkdir -p "$root$is_path"
			chmod "$is_mode" "$root$is_path"
			;;
		b | c) mknod -m "$is_mode" "$root$is_path" "$is_type" "$is_major" "$is_minor" ;;
		*) echo "$tdir/device-table: $is_path: no type $is_type" >&2; exit 1 ;;
		esac
	done

	cp "$(stage_path busybox)/busybox" "$root/bin/busybox"
	# Its own list of applets and where each belongs.
	$(toolchain_print emulator) "$root/bin/busybox" --list-full | while read -r applet; do
		case $applet in
		bin/busybox) ;;
		*/*) ln -s /bin/busybox "$root/$applet" ;;
		*) ln -s busybox "$root/bin/$applet" ;;
		esac
	done

	DESTDIR=$root cmake --install "$(preset_tree "$target-daemon")" --strip >/dev/null
	install -m 755 "$top/stand-ins/k93_load" "$root/usr/sbin/k93_load"
	cp -R "$here/rootfs/." "$root/"

	cmake_with_sdk "$here/programs" "$stage_work/programs" -DCMAKE_BUILD_TYPE=MinSizeRel
	DESTDIR=$sample cmake --install "$stage_work/programs" --prefix / --strip >/dev/null
	cmake_with_sdk "$top/stand-ins/watched-program" "$stage_work/watched-program" -DCMAKE_BUILD_TYPE=MinSizeRel
	DESTDIR=$sample cmake --install "$stage_work/watched-program" --prefix / --strip >/dev/null
	for name in sample-exit sample-crash; do
		cp "$sample/bin/watched-program" "$root/usr/sbin/$name"
	done

	# The plugin puts both samples into /data/; the damaged one replaces sample-crash with
	# a file that cannot be executed.
	mkdir -p "$stage_work/plugin" "$stage_work/damaged"
	cp "$root/usr/sbin/sample-exit" "$root/usr/sbin/sample-crash" "$stage_work/plugin/"
	echo damaged >"$stage_work/damaged/sample-crash"
	chmod 755 "$stage_work/damaged/sample-crash"
	pack="tar --owner=0 --group=0 --numeric-owner -czf"
	$pack "$root/usr/share/samples/plugin.tgz" -C "$stage_work/plugin" sample-exit sample-crash
	$pack "$root/usr/share/samples/plugin-damaged.tgz" -C "$stage_work/damaged" sample-crash

	for pattern in $(words "$here/image/from-sdk"); do
		(cd "$sysroot" && for f in $pattern; do
			[ -e "$f" ] || { echo "gateway/image/from-sdk: nothing in the sysroot matches $pattern" >&2; exit 1; }
			cp -a --parents "$f" "$root/"
		done)
	done
	DESTDIR=$stage_work/sender-install cmake --install "$(preset_tree "$target-sender")" --prefix /usr --strip >/dev/null
	cp -a "$stage_work/sender-install/usr/bin/uniform-send" "$root/usr/bin/"
	cp -a "$stage_work/sender-install/usr/lib"/libcapi3.so.* "$root/usr/lib/"
	cmake_with_sdk "$top/stand-ins/msg-service" "$stage_work/msg-service" -DCMAKE_BUILD_TYPE=MinSizeRel
	DESTDIR=$root cmake --install "$stage_work/msg-service" --prefix /usr --strip >/dev/null
	find "$root/lib" "$root/usr/lib" "$root/usr/bin" -type f -exec sh -c \
		'file "$1" | grep -q ELF && exec '"$triple"'-strip "$1"' sh {} \;

	pack_cpio "$root" >"$stage_out/initramfs.gz"
	echo "image: $(wc -c <"$stage_out/initramfs.gz") bytes compressed"
}

# pack_cpio DIR: DIR as a gzip-compressed cpio archive (newc, owned by root) on standard output.
pack_cpio()
{
	(cd "$1" && find . | sort | cpio -o -H newc -R 0:0 --quiet | gzip -9)
}

# make_initramfs OVERLAY FILE: the image's initramfs with the files of the directory OVERLAY
# added (owned by root), into FILE: the kernel unpacks the second archive over the first.
make_initramfs()
{
	{ cat "$image/initramfs.gz"; pack_cpio "$1"; } >"$2.new"
	mv "$2.new" "$2"
}

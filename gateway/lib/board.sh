# Sourced by gateway/gateway.sh: the target's board (its file "board"), emulated by qemu: boots
# of the image, the flash that holds /data, and the demo.

# flash_geometry: the board's flash: sets flash_peb (its erase block, in bytes), flash_leb (what
# UBI's headers leave of an erase block), flash_unit (the unit UBIFS writes in) and flash_mib
# (the disk's size, in MiB).
flash_geometry()
{
	flash_peb=$(board_words flash-erase-block)
	flash_leb=$((flash_peb - $(board_words flash-ubi-headers)))
	flash_unit=$(board_words flash-write-unit)
	flash_mib=$(board_words flash-size)
}

# make_ubi_disk DIR IMAGE [MIB]: a raw disk image of MIB MiB (the board's size by default) for
# boot_image, holding UBI with one volume "data" that UBIFS fills with the files of DIR, owned
# by root. The volume grows to the whole flash when the kernel first attaches it; the erase
# blocks left over are erased ones (all 0xFF bytes).
make_ubi_disk()
{
	flash_geometry
	mu_size=$((${3:-$flash_mib} * 1024 * 1024))
	mu_work=$2.work
	rm -rf "$mu_work"
	mkdir -p "$mu_work"
	mkfs.ubifs --squash-uids -r "$1" -m "$flash_unit" -e "$flash_leb" -c $((mu_size / flash_peb)) \
		-o "$mu_work/data.ubifs"
	printf '%s\n' '[data]' mode=ubi "image=$mu_work/data.ubifs" vol_id=0 vol_type=dynamic \
		"vol_size=$(wc -c <"$mu_work/data.ubifs")" vol_name=data vol_flags=autoresize \
		>"$mu_work/ubinize.cfg"
	ubinize -o "$mu_work/ubi.img" -p "$flash_peb" -m 1 "$mu_work/ubinize.cfg"
	tr '\0' '\377' </dev/zero | head -c $mu_size >"$2"
	dd if="$mu_work/ubi.img" of="$2" conv=notrunc status=none
	rm -rf "$mu_work"
}

# boot_image SESSION CONSOLE RESULTS [OVERLAY [DISK [ARGUMENT...]]]: boots the image on the
# board and runs /usr/lib/gateway/SESSION (rc.session), which powers off at its end. OVERLAY is
# a directory whose files are added to the image ("" for none), or a file made by
# make_initramfs, booted in its place. DISK ("" for none) is a raw disk image, the first virtio
# disk: rcS mounts it on /data, as ext4, or as UBIFS when it holds UBI (from make_ubi_disk; it
# begins with UBI's magic "UBI#"), which the kernel then attaches through block2mtd. The
# ARGUMENTs go on the kernel's command line, for the session. The console goes to the file
# CONSOLE ("-": standard output), the guest's second serial port (/dev/ttyS1) to the file
# RESULTS. qemu takes the place of this shell, so that a SIGKILL of the command is one of qemu:
# a power cut. It has no time limit of its own.
boot_image()
{
	bi_session=$1 bi_console=$2 bi_results=$3 bi_overlay=${4:-} bi_disk=${5:-}
	shift 3
	[ $# -eq 0 ] || shift
	[ $# -eq 0 ] || shift
	initrd=$image/initramfs.gz
	if [ -d "$bi_overlay" ]; then
		initrd=$image/initramfs-$bi_session.gz
		make_initramfs "$bi_overlay" "$initrd"
	elif [ -n "$bi_overlay" ]; then
		initrd=$bi_overlay
	fi
	if [ "$bi_console" = - ]; then bi_console=stdio; else bi_console=file:$bi_console; fi
	flash=
	if [ -n "$bi_disk" ] && [ "$(head -c 4 "$bi_disk")" = "UBI#" ]; then
		flash_geometry
		flash=" block2mtd.block2mtd=/dev/vda,$flash_peb ubi.mtd=0"
	fi
	exec "qemu-system-$(target_words arch)" -M "$(board_words machine)" -m "$(board_words memory)" \
		-kernel "$out/kernel/vmlinux" -initrd "$initrd" -nic none -vga none -display none -monitor none -no-reboot \
		-append "console=ttyS0 rdinit=/sbin/init quiet session=$bi_session$flash${*:+ $*}" \
		-serial "$bi_console" -serial "file:$bi_results" ${bi_disk:+-drive "file=$bi_disk,if=virtio,format=raw"}
}

# boot_limited ARGUMENT...: boot_image with those arguments, stopped when it has not ended
# within 10 minutes.
boot_limited() { timeout 600 sh "$here/gateway.sh" boot "$@"; }

# Boots the image and shows the daemon at work on its console (the demo session of
# gateway/rootfs/usr/lib/gateway/demo), about 40 seconds with the real restart delays.
run_demo()
{
	echo "== booting the gateway image: qemu-system-$(target_words arch) -M $(board_words machine)," \
		"${out#"$top"/}/kernel/vmlinux, ${image#"$top"/}/initramfs.gz"
	began=$(date +%s)
	boot_limited demo - /dev/null </dev/null
	echo "== the board powered off, $(($(date +%s) - began)) s after qemu started"
}

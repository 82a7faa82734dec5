#!/bin/sh
# Footprint and speed on the target: boots the gateway image under qemu-system-mips (building
# what is missing with scripts/gateway.sh build) and measures, inside it and in the same boot
# (bench/gateway-footprint-guest.sh):
# - our daemon as the image ships it (linked dynamically against the image's uClibc-ng, a
#   PIE with full RELRO), the same daemon built static (stack canaries only: no PIE, and
#   nothing makes its RELRO read-only), and BusyBox runsv (dynamic, a PIE, as the image's
#   BusyBox is), each supervising one sleeping child: the stripped size of the file each
#   runs from (for runsv the whole BusyBox), RSS, PSS and Private_Dirty from the guest's
#   /proc/PID/smaps_rollup, and the wake-ups (context switches) over 20 idle seconds. The
#   daemons and their children run from a disk of their own (ext4, on /data), as from a
#   gateway's flash, runsv from the system's BusyBox. A page of a file of the initramfs is
#   dirty for good (nothing backs it), and counts as Private_Dirty where one process alone
#   maps it, as the pages of BusyBox's text that only runsv runs: the column "text" says how
#   much of Private_Dirty those are, which on a gateway's flash would be clean. Then where
#   each one's resident, shared and dirty pages are, by mapping, the files each maps with
#   their sizes, the dirty pages counted, and the lines "NAME / runsv: pss X; private_dirty
#   Y, without the initramfs's text Z", ratios of NAME's figures over runsv's. PSS divides
#   each shared page among the processes that map it: BusyBox's text and the C library are
#   shared with init, the shell and the other programs that run, the daemon's text with
#   nobody.
# - one run of supervisor-status against that daemon beside one of BusyBox pidof: the wall
#   time from fork to reaping and the peak resident set over 50 runs each, and the ratio;
# - one send of the same message to the same fast service (the message service's stand-in,
#   logging nothing) on the image's system bus, by uniform-send, dbus-send and gdbus call,
#   all built with the SDK: the wall time from fork to reaping and the peak resident set
#   (ru_maxrss) over 50 runs each, in alternating rounds of 5, and the ratios of
#   uniform-send's to the others'; then
#   each file uniform-send maps (the program, libcapi3, GLib, the C library: the image's
#   files are stripped) with its size, and its memory while it waits for an answer.
# Needs root (apt-get for what is missing: scripts/gateway.sh build installs what the gateway
# needs, the tools used here among them).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build-gateway
work=$out/footprint

"$top/scripts/gateway.sh" build >&2
rm -rf "$work"
mkdir -p "$work/overlay/usr/lib/gateway" "$work/disk/footprint"
mkdir -p "$work/overlay/usr/bin"
cp "$top/bench/gateway-footprint-guest.sh" "$work/overlay/usr/lib/gateway/footprint"
cp "$out/image/sample/bin/time-runs" "$work/overlay/usr/bin/"
root=$out/image/root
mkdir -p "$work/disk/footprint/static"
cp "$root/usr/sbin/supervisor" "$work/disk/footprint/"
cp "$out/daemon-static/supervisor/supervisor" "$work/disk/footprint/static/supervisor-static"
for dir in "$work/disk/footprint" "$work/disk/footprint/static"; do
	cp "$root/usr/sbin/sample-exit" "$dir/sleeper"
	printf '{"__watch": {"processes": [{"base": "sleeper"}]}}\n' >"$dir/config"
done
mke2fs -q -t ext4 -d "$work/disk" "$work/disk.img" 16M >/dev/null
echo "booting the gateway image; 20 s idle spell, 2 x 55 status queries, then 3 x 55 sends (console in ${work#"$top"/}/console.log)" >&2
timeout 600 "$top/scripts/gateway.sh" boot footprint "$work/console.log" "$work/results" "$work/overlay" "$work/disk.img"

tr -d '\r' <"$work/results" | awk '
	NF == 6 && ($1 == "supervisor" || $1 == "supervisor-static" || $1 == "runsv") {
		n++; name[n] = $1; size[n] = $2; rss[n] = $3; pss[n] = $4; pd[n] = $5; wake[n] = $6
		row[$1] = n
	}
	$1 == "map" {
		maps[$2] = maps[$2] sprintf("  %6d %6d %6d  %s %s\n", $3, $4, $5, $6, $7)
		if ($5 > 0) dirty[$2] = dirty[$2] sprintf(", %s %s %d", $7, $6, $5)
		if ($6 ~ /x/ && $7 ~ /^\//) text[$2] += $5
	}
	$1 == "file" { files[$2] = files[$2] sprintf("  %9d  %s\n", $4, $3); filesum[$2] += $4 }
	$1 == "pagesize" { pagesize = $2 }
	$1 == "send" {
		if (!($2 in runs)) { s++; cmd[s] = $2; low[$2] = $6 }
		runs[$2] += $3; sum[$2] += $3 * $4; medians[$2] = medians[$2] " " $5
		if ($6 < low[$2]) low[$2] = $6
		if ($7 > peak[$2]) peak[$2] = $7
		bad[$2] += $8
	}
	$1 == "status" { q++; query[q] = $2; qmean[q] = $4; qmed[q] = $5; qmin[q] = $6; qrss[q] = $7; qbad[q] = $8 }
	$1 == "loads" { loads = loads sprintf("  %9d  %s\n", $3, $2); total += $3 }
	$1 == "waiting" { waiting = sprintf("RSS %d kB, PSS %d kB, Private_Dirty %d kB", $2, $3, $4) }
	# median LIST: the median of the numbers of a blank-separated list.
	function median(list,    v, k, i, j, t) {
		k = split(list, v, " ")
		for (i = 2; i <= k; i++)
			for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
		return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
	}
	END {
		if (n != 3) { print "gateway-footprint: no figures from the guest" > "/dev/stderr"; exit 1 }
		printf "%-18s %14s %7s %7s %17s %8s %17s\n", "program", "stripped size", "RSS kB", "PSS kB",
			"Private_Dirty kB", "text kB", "wake-ups in 20 s"
		for (i = 1; i <= n; i++)
			printf "%-18s %14d %7d %7d %17d %8d %17d\n", name[i], size[i], rss[i], pss[i], pd[i],
				text[name[i]], wake[i]
		printf "\nwhere the resident pages are (kB; the kernel'"'"'s page size is %d kB):\n", pagesize
		for (i = 1; i <= n; i++)
			printf "%s:\n     RSS    PSS  dirty  mapping\n%s", name[i], maps[name[i]]
		printf "\nthe files each maps, stripped sizes in bytes:\n"
		for (i = 1; i <= n; i++)
			printf "%s:\n%s  %9d  in all\n", name[i], files[name[i]], filesum[name[i]]
		printf "\nprivate dirty pages, by mapping (kB):\n"
		for (i = 1; i <= n; i++)
			printf "%-18s %3d pages: %s\n", name[i], pd[i] / pagesize, substr(dirty[name[i]], 3)
		printf "\n"
		r = row["runsv"]
		for (i = 1; i <= n; i++)
			if (i != r)
				printf "%s / runsv: pss %.2f; private_dirty %.2f, without the initramfs'"'"'s text %.2f\n",
					name[i], pss[i] / pss[r], pd[i] / pd[r],
					(pd[i] - text[name[i]]) / (pd[r] - text[name[r]])
		if (q != 2) { print "gateway-footprint: no status figures from the guest" > "/dev/stderr"; exit 1 }
		printf "\none status query, 50 runs each, in the guest:\n"
		printf "%-18s %9s %10s %8s %13s %7s\n", "command", "mean ms", "median ms", "min ms", "peak RSS kB", "failed"
		for (i = 1; i <= q; i++)
			printf "%-18s %9.1f %10.1f %8.1f %13d %7d\n", query[i], qmean[i] / 1000, qmed[i] / 1000,
				qmin[i] / 1000, qrss[i], qbad[i]
		printf "supervisor-status / pidof: time %.2f (mean), %.2f (median)\n", qmean[1] / qmean[2],
			qmed[1] / qmed[2]
		if (s != 3) { print "gateway-footprint: no send figures from the guest" > "/dev/stderr"; exit 1 }
		printf "\none send, %d runs each in rounds of %d, alternating, in the guest:\n", runs[cmd[1]], 5
		printf "%-14s %9s %16s %8s %13s %7s\n", "command", "mean ms", "median of rounds", "min ms",
			"peak RSS kB", "failed"
		for (i = 1; i <= s; i++) {
			c = cmd[i]; mean[c] = sum[c] / runs[c]; med[c] = median(medians[c])
			printf "%-14s %9.1f %16.1f %8.1f %13d %7d\n", c, mean[c] / 1000, med[c] / 1000, low[c] / 1000,
				peak[c], bad[c]
		}
		for (i = 2; i <= s; i++)
			printf "uniform-send / %s: time %.2f (mean), %.2f (median), %.2f (min); peak memory %.2f\n",
				cmd[i], mean[cmd[1]] / mean[cmd[i]], med[cmd[1]] / med[cmd[i]], low[cmd[1]] / low[cmd[i]],
				peak[cmd[1]] / peak[cmd[i]]
		printf "\nwhat uniform-send maps, stripped sizes in bytes:\n%s  %9d  in all\n", loads, total
		printf "uniform-send while it waits for its answer: %s\n", waiting
		for (c in bad) if (bad[c]) exit 1
		for (i = 1; i <= q; i++) if (qbad[i]) exit 1
	}'

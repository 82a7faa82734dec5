#!/bin/sh
# Checks the hardening that ELF programs and libraries were built with, from the files alone,
# for any target (readelf reads every ELF, big-endian MIPS too). The checks:
#   ssp      stack canaries: the guard (__stack_chk_guard) or the failure handler
#            (__stack_chk_fail) referenced, or the handler linked into a static program
#   relro    a GNU_RELRO segment in a dynamic file (only the dynamic loader makes it
#            read-only: a static program's stays writable)
#   now      every symbol bound at load (BIND_NOW): nothing left for the loader to write later
#   pie      a program is position-independent (ELF type DYN); a shared library passes
#   fortify  calls of the C library that check buffer sizes (__*_chk, from _FORTIFY_SOURCE)
#
# usage: elf_hardening.sh [-c CHECK,...] [-x EXCEPTIONS] FILE|DIRECTORY...
#   -c  the checks, ssp,relro,now,pie by default
#   -x  the exceptions, one a line: PATH CHECK[,CHECK...] REASON (# starts a comment). PATH
#       is the file as the report names it: relative to the DIRECTORY it was found in.
#   A DIRECTORY stands for every ELF file under it (symbolic links left out).
# Prints a line per file. Fails when a file lacks a check that no exception names for it, and
# when an exception is stale: its file is missing, or has a check that it names.
set -eu
checks=ssp,relro,now,pie
exceptions=/dev/null
while getopts c:x: option; do
	case $option in
	c) checks=$OPTARG ;;
	x) exceptions=$OPTARG ;;
	*) exit 2 ;;
	esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-c CHECK,...] [-x EXCEPTIONS] FILE|DIRECTORY..." >&2; exit 2; }
[ -f "$exceptions" ] || [ "$exceptions" = /dev/null ] || { echo "$exceptions: missing" >&2; exit 2; }

# lacks FILE: the checks that FILE fails, a word each, in the order of $checks.
lacks()
{
	readelf -hlsdW "$1" 2>/dev/null | awk -v checks="$checks" '
		/^ *Type: *EXEC/ { exec_type = 1 }
		/^ *Type: *DYN/ { dyn_type = 1 }
		/^ *INTERP / { interp = 1 }
		/^ *DYNAMIC / { dynamic = 1 }
		/^ *GNU_RELRO / { relro = 1 }
		/\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)/ { now = 1 }
		/\(FLAGS_1\).*PIE/ { pie_flag = 1 }
		# Symbol tables: Num Value Size Type Bind Vis Ndx Name.
		NF >= 8 && $1 ~ /^[0-9]+:$/ {
			name = $8
			sub(/@.*/, "", name)
			if (name == "__stack_chk_guard" || name == "__stack_chk_fail") {
				if ($7 == "UND") ssp_ref = 1
				else if (name == "__stack_chk_fail") ssp_def = 1
			} else if (name ~ /^__[a-z0-9_]+_chk$/ && $7 == "UND")
				fortify = 1
		}
		END {
			program = exec_type || interp || pie_flag
			has["ssp"] = ssp_ref || (ssp_def && program && !dynamic)
			has["relro"] = relro && dynamic
			has["now"] = now
			has["pie"] = dyn_type
			if (!program) has["pie"] = 1
			has["fortify"] = fortify
			n = split(checks, list, ",")
			for (i = 1; i <= n; i++) {
				if (!(list[i] in has)) { print "unknown-check-" list[i]; continue }
				if (!has[list[i]]) out = out " " list[i]
			}
			print substr(out, 2)
		}'
}

# is_elf FILE: FILE begins with ELF's magic number.
is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

# The files to check, a line each: NAME (as reported and excepted) and its path.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
for arg; do
	if [ -d "$arg" ]; then
		(cd "$arg" && find . -type f | sed 's|^\./||' | sort) | while IFS= read -r name; do
			! is_elf "$arg/$name" || printf '%s\t%s\n' "$name" "$arg/$name"
		done
	elif [ -f "$arg" ]; then
		printf '%s\t%s\n' "$arg" "$arg"
	else
		echo "$arg: missing" >&2
		exit 2
	fi
done >"$list"

status=0
checked=0
while IFS="$(printf '\t')" read -r name path; do
	checked=$((checked + 1))
	missing=$(lacks "$path")
	# The exception for this file: its checks and reason.
	excepted=$(sed -e 's/#.*//' "$exceptions" | awk -v name="$name" '$1 == name { $1 = ""; print substr($0, 2); exit }')
	allowed=$(echo "${excepted%% *}" | tr , ' ')
	reason=${excepted#* }
	unexcused=
	for check in $missing; do
		case " $allowed " in
		*" $check "*) ;;
		*) unexcused="$unexcused $check" ;;
		esac
	done
	stale=
	for check in $allowed; do
		case " $missing " in
		*" $check "*) ;;
		*) stale="$stale $check" ;;
		esac
	done
	if [ -n "$unexcused" ]; then
		echo "FAIL   $name: no${unexcused}"
		status=1
	elif [ -n "$stale" ]; then
		echo "STALE  $name: excepted from${stale}, which it has"
		status=1
	elif [ -n "$missing" ]; then
		echo "except $name: no $missing ($reason)"
	else
		echo "ok     $name"
	fi
done <"$list"

# Exceptions without a reason, and for files that were not checked.
for name in $(sed -e 's/#.*//' "$exceptions" | awk 'NF == 1 || NF == 2 { print $1 }'); do
	echo "BAD    $name: an exception names its checks and gives its reason"
	status=1
done
for name in $(sed -e 's/#.*//' "$exceptions" | awk 'NF { print $1 }'); do
	if ! cut -f 1 "$list" | grep -qxF "$name"; then
		echo "STALE  $name: excepted, but not among the files checked"
		status=1
	fi
done
echo "$checked files checked for $checks"
exit $status

# Sourced by gateway/gateway.sh: a target's data, as every stage's build reads it (this file is
# part of every stage's key). A target is a folder gateway/targets/NAME: its file "target", a
# name and its words a line, its CMake toolchain file, and the files of what it builds.

# words FILE: the words of FILE, comments and blank lines left out.
words() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$1"; }

# field FILE NAME: the rest of each line of FILE whose first word is NAME, one a line.
field() { words "$1" | awk -v name="$2" '$1 == name { $1 = ""; print substr($0, 2) }'; }

# use_target NAME: the target that the functions build and test: sets target, tdir (its
# folder), out (its build directory in the checkout), sdk, sysroot, image and triple (its
# compilers' prefix).
use_target()
{
	[ -f "$here/targets/$1/target" ] || { echo "no target $1 (gateway/targets/$1/target)" >&2; return 1; }
	target=$1
	tdir=$here/targets/$1
	out=$top/build-$1
	sdk=$out/sdk
	sysroot=$sdk/sysroot
	image=$out/image
	triple=$(target_words triple)
	keys=
}

# target_words NAME, board_words NAME: the line NAME of the target's file, of its board's.
target_words() { field "$tdir/target" "$1"; }
board_words() { field "$tdir/board" "$1"; }

all_targets() { for t in "$here"/targets/*/target; do basename "$(dirname "$t")"; done; }

# toolchain_print WHAT [FILE]: what the toolchain file FILE (the SDK's by default) declares:
# flags, compiler or emulator (gateway/targets/toolchain-print.cmake).
toolchain_print()
{
	cmake -DTOOLCHAIN="${2:-$sdk/toolchainfile.cmake}" -DPRINT="$1" -P "$here/targets/toolchain-print.cmake"
}

# cmake_with_sdk SOURCE TREE [CMAKE ARGUMENTS]: configures and builds the CMake project SOURCE
# (one that is not the project's: those are presets) into TREE with the SDK's toolchain file.
# Ninja rebuilds what changed in SOURCE; a new SDK (its C library or any of its libraries)
# starts TREE afresh (a changed C library is no dependency that Ninja sees).
cmake_with_sdk()
{
	cw_src=$1 cw_tree=$2
	shift 2
	[ "$(cat "$cw_tree/.sdk-key" 2>/dev/null)" = "$(sdk_key)" ] || rm -rf "$cw_tree"
	cmake -S "$cw_src" -B "$cw_tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$sdk/toolchainfile.cmake" $cmake_ccache \
		"$@" >/dev/null
	cmake --build "$cw_tree" -j 2 >"$cw_tree.log" 2>&1 || { tail -n 30 "$cw_tree.log" >&2; return 1; }
	sdk_key >"$cw_tree/.sdk-key"
}

# sdk_key: the key of the SDK assembled in $sdk (of its C library and every library): what a
# build made with it depends on.
sdk_key() { cat "$sdk/.key"; }

# preset_tree NAME: where the preset NAME of CMakePresets.json (TARGET-WHAT) builds:
# build-TARGET/WHAT.
preset_tree() { echo "$top/build-${1%%-*}/${1#*-}"; }

# Sourced by gateway/gateway.sh, scripts/build.sh and scripts/fuzz.sh: the cache of what the
# targets are built from and of what they build, outside the checkout, so that any clone on
# this machine reuses what another built.
# One directory, GATEWAY_CACHE (by default /var/cache/gateway-build):
#   stages/TARGET/NAME-KEY/   a stage: the C library, a library, BusyBox, the kernel or the
#                             image, as it was built from inputs whose key is KEY, with its
#                             build log (build.log)
#   src/                      Debian's source packages, fetched and unpacked once
#   apt/                      the private apt configuration that fetches them
#   ccache/                   ccache's objects: every compilation of the builds goes through it,
#                             the native presets' and the fuzz targets' too
#   work/TARGET/NAME/         where a stage is built (its lock beside it); what it made moves
#                             into stages/ once it is complete
cache=${GATEWAY_CACHE:-/var/cache/gateway-build}
# Set by the plan: the stages are named with their keys and whether they would be reused or
# built, and nothing is built.
planning=

# cache_env: the cache's directory, and ccache for every compilation, its objects kept there.
# Paths below the checkout are hashed relative to it, so that another clone's compilations find
# them too. CMake's builds name ccache as their compilers' launcher on their command line
# ($cmake_ccache), which leaves CMake's own look at the compiler (its include directories) to the
# compiler alone; the other builds call ccache_path.
cache_env()
{
	mkdir -p "$cache"
	# A compilation with debugging information is found again from another clone only when
	# ccache leaves the build directory out of its hash: the object then names the directory
	# of the clone that compiled it first (DW_AT_comp_dir).
	CCACHE_DIR=$cache/ccache CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
	# A compilation that writes its dependencies (-MD, -MMD) is hashed with the headers that
	# they list, without a run of the preprocessor first: that run made each compilation not
	# yet in the cache half as costly again. -MMD lists no system header; only the kernel
	# uses it, whose headers are all its own (-nostdinc), and the compiler is hashed anyway.
	CCACHE_DEPEND=1
	export CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_DEPEND
}
cmake_ccache="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

# ccache_path: the compilers found in PATH are Debian's links to ccache (/usr/lib/ccache), for
# the rest of this (sub)shell: for the builds that are not CMake's.
ccache_path() { PATH=/usr/lib/ccache:$PATH; }

# input_key INPUT...: the key of a stage's inputs, each a word (a package's version, another
# stage's key) or a file or folder of the checkout, by its path relative to the checkout, its
# mode and its contents (every file of a folder): the same inputs have the same key in any
# clone.
input_key()
{
	for ik; do
		case $ik in
		"$top"/*)
			ik=${ik#"$top"/}
			if [ -e "$top/$ik" ]; then
				(cd "$top" && find "$ik" -printf '%p %m\n' | LC_ALL=C sort &&
					find "$ik" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
			else
				echo "$ik: none"
			fi
			;;
		*) echo "$ik" ;;
		esac
	done | sha256sum | cut -c1-16
}

pkg_version() { dpkg-query -W -f='${Version}' "$1"; }

# key_of NAME: the key of the target's stage NAME (or of its SDK, "sdk"), once worked out.
key_of() { printf '%s' "$keys" | awk -v name="$1" '$1 == name { print $2 }'; }

# stage_path NAME: the directory of the target's stage NAME in the cache.
stage_path() { echo "$cache/stages/$target/$1-$(key_of "$1")"; }

# stage NAME KEY BUILDER: the target's stage NAME, whose inputs have the key KEY, at $stage_dir
# in the cache. When the cache lacks it, BUILDER (a function, run in a subshell) builds it: in
# the directory $stage_work, empty at first, it puts what it makes into $stage_out, which the
# cache then keeps under the key. A build that fails leaves its directory for a look, and
# nothing in the cache. In a plan, only a line "TARGET/NAME KEY reuse|build" says which it
# would be.
stage()
{
	keys="$keys$1 $2
"
	stage_dir=$cache/stages/$target/$1-$2
	stage_built=
	if [ -n "$planning" ]; then
		if [ -d "$stage_dir" ]; then st_do=reuse; else st_do=build; fi
		printf '%-16s %s %s\n' "$target/$1" "$2" "$st_do"
		return 0
	fi
	if [ ! -d "$stage_dir" ]; then
		mkdir -p "$cache/work/$target" "$cache/stages/$target"
		# One build of a stage at a time, whichever clone asks; another may have stored it
		# meanwhile.
		exec 7>"$cache/work/$target/$1.lock"
		flock 7
		[ -d "$stage_dir" ] || stage_build "$@"
		exec 7>&-
	fi
	[ -n "$stage_built" ] || echo "$target/$1: $2, from the cache"
}

stage_build()
{
	echo "--- $target/$1: building ($2)"
	stage_work=$cache/work/$target/$1
	stage_out=$stage_work/out
	rm -rf "$stage_work"
	mkdir -p "$stage_out"
	timed "$target/$1: built" isolated "$3"
	mv "$stage_out" "$cache/stages/$target/$1-$2"
	rm -rf "$stage_work"
	stage_built=$1
}

# isolated COMMAND...: COMMAND in a subshell: what it changes (the directory, the environment)
# stays there.
isolated() { ("$@"); }

# fetch_source PKG: Debian's source package PKG, fetched into the cache the first time with the
# project's private apt configuration and unpacked there: sets src_dir (its folder) and
# src_version (its name and version: PKG_VERSION, which a stage's key takes).
fetch_source()
{
	source_found "$1" || (
		mkdir -p "$cache/src"
		exec 6>"$cache/src/.lock"
		flock 6
		source_found "$1" && exit 0
		. "$top/scripts/private-apt.sh"
		private_apt "$cache/apt" deb-src >&2
		# apt downloads as its unprivileged user, which needs to write there.
		chown _apt "$cache/src" 2>/dev/null || true
		cd "$cache/src" && apt-get source -qq "$1" >&2
	)
	source_found "$1" || { echo "apt-get source $1 unpacked nothing" >&2; return 1; }
}

# source_found PKG: whether the cache holds PKG unpacked; sets src_dir and src_version.
source_found()
{
	sf_dsc=$(ls "$cache/src/$1"_*.dsc 2>/dev/null | head -n 1)
	[ -n "$sf_dsc" ] || return 1
	src_version=${sf_dsc##*/}
	src_version=${src_version%.dsc}
	sf_upstream=${src_version#"$1"_}
	src_dir=$cache/src/$1-${sf_upstream%-*}
	[ -d "$src_dir" ]
}

# cache_command [clear]: where the cache is and what it holds; with "clear", empties it.
cache_command()
{
	case ${1:-} in
	"")
		echo "cache: $cache (GATEWAY_CACHE)"
		[ -d "$cache" ] || { echo "  empty"; return 0; }
		for cc_part in stages src apt ccache work; do
			if [ -d "$cache/$cc_part" ]; then
				printf '  %-7s %s\n' "$cc_part/" "$(du -sh "$cache/$cc_part" | cut -f1)"
			fi
		done
		find "$cache/stages" -mindepth 2 -maxdepth 2 -type d 2>/dev/null | sort | while read -r cc_stage; do
			printf '  %-36s %6s  built %s\n' "stages/${cc_stage#"$cache"/stages/}" \
				"$(du -sh "$cc_stage" | cut -f1)" "$(date -r "$cc_stage" '+%Y-%m-%d %H:%M')"
		done
		find "$cache/src" -maxdepth 1 -name '*.dsc' 2>/dev/null | sort | while read -r cc_src; do
			echo "  src/: $(basename "$cc_src" .dsc)"
		done
		;;
	clear)
		rm -rf "$cache"
		echo "cache: $cache cleared"
		;;
	*)
		echo "usage: $0 cache [clear]" >&2
		return 2
		;;
	esac
}

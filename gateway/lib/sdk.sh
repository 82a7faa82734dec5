# Sourced by gateway/gateway.sh: a target's SDK, a sysroot and the toolchain file beside it,
# assembled from stages: the C library (gateway/lib/libc.sh), then each library of the
# target's packages, built from its recipe after the libraries it needs.
#
# A library is a folder gateway/NAME, the same for every target: "source" names its Debian
# source package, "options" holds the options of its build, one a line, each with its reason,
# *.patch are its patches, and "recipe" says how it is built (gateway/README.md):
#   build  configure|cmake|meson   its build system
#   needs  LIBRARY...              the libraries it builds on
#   dir    FOLDER                  its project's folder inside the source, where not at the top
#   env    NAME=VALUE              a variable of configure's environment, one a line
#   args   ARGUMENT...             arguments before the options
# where {triple} stands for the target's compilers' prefix and {cflags} for the libraries'
# compiler flags. Each library is optimised for size and built with stack canaries, and with
# whatever else the target's toolchain file adds (for the gateway full RELRO, and -fPIE -pie
# for the executables that come with a library).
sdk_lib_cflags="-Os -fstack-protector-strong"

# build_sdk: the stages of the target's SDK, and the SDK in $sdk assembled from them where
# they have changed.
build_sdk()
{
	build_libc
	bs_order=$(sdk_order)
	for lib in $bs_order; do
		build_recipe "$lib"
	done
	bs_stages=$(stage_path libc) bs_keys="libc $(key_of libc)"
	for lib in $bs_order; do
		bs_stages="$bs_stages $(stage_path "$lib")" bs_keys="$bs_keys $lib $(key_of "$lib")"
	done
	bs_key=$(input_key "$here/lib/sdk.sh" "$bs_keys" $(sdk_toolchain_files))
	keys="${keys}sdk $bs_key
"
	[ -z "$planning" ] || return 0
	[ "$(cat "$sdk/.key" 2>/dev/null)" != "$bs_key" ] || return 0
	sdk_assemble "$sdk" $bs_stages
	echo "$bs_key" >"$sdk/.key"
	echo "$target: SDK in ${sdk#"$top"/}"
}

# The target's files that its SDK's toolchain file and Meson cross file are made from.
sdk_toolchain_files()
{
	echo "$tdir/toolchainfile.cmake" "$tdir/meson-cross.ini.in" "$here/targets/meson-cross.cmake" \
		"$here/targets/toolchain-print.cmake"
}

# sdk_order: the target's libraries (its packages), each after those it needs.
sdk_order()
{
	so_all=" $(target_words packages) "
	so_pairs=$(for so_lib in $so_all; do
		[ -f "$here/$so_lib/recipe" ] || { echo "$target's packages name $so_lib: no gateway/$so_lib/recipe" >&2; exit 1; }
		echo "$so_lib $so_lib"
		for so_need in $(field "$here/$so_lib/recipe" needs); do
			case $so_all in
			*" $so_need "*) echo "$so_need $so_lib" ;;
			*) echo "$so_lib needs $so_need, which $target's packages do not name" >&2; exit 1 ;;
			esac
		done
	done)
	echo "$so_pairs" | tsort
}

# lib_needs_all NAME: the libraries that NAME needs, and those that they need, each once.
lib_needs_all()
{
	for ln_need in $(field "$here/$1/recipe" needs); do
		echo "$ln_need"
		lib_needs_all "$ln_need"
	done | sort -u
}

# sdk_assemble DIR STAGE...: an SDK in DIR: the target's toolchain file, the Meson cross file
# made from it where the target has a template, and a sysroot with the files of each STAGE (a
# stage's directory in the cache).
sdk_assemble()
{
	sa_dir=$1
	shift
	rm -rf "$sa_dir"
	mkdir -p "$sa_dir/sysroot"
	cp "$tdir/toolchainfile.cmake" "$sa_dir/toolchainfile.cmake"
	if [ -f "$tdir/meson-cross.ini.in" ]; then
		cmake -DTOOLCHAIN="$sa_dir/toolchainfile.cmake" -DTEMPLATE="$tdir/meson-cross.ini.in" \
			-DOUT="$sa_dir/meson-cross.ini" -P "$here/targets/meson-cross.cmake"
	fi
	for sa_stage; do
		cp -a "$sa_stage/sysroot/." "$sa_dir/sysroot/"
	done
}

# recipe_words FIELD: the words of the recipe's lines FIELD, its placeholders replaced.
recipe_words()
{
	field "$here/$lib/recipe" "$1" | sed -e "s|{triple}|$triple|g" -e "s|{cflags}|$sdk_lib_cflags|g"
}

# build_recipe NAME: the library NAME, a stage keyed by its source package's version, its
# folder, the target's toolchain files, and the keys of the C library and of the libraries it
# needs.
build_recipe()
{
	lib=$1
	fetch_source "$(words "$here/$lib/source")"
	lib_src=$src_dir
	br_needs=
	for br_need in $(field "$here/$lib/recipe" needs); do
		br_needs="$br_needs $(key_of "$br_need")"
	done
	stage "$lib" "$(input_key "$here/lib/sdk.sh" "$here/lib/target.sh" "$src_version" "$here/$lib" \
		$(sdk_toolchain_files) "$(key_of libc)" $br_needs)" recipe_stage
}

# recipe_stage: builds the library $lib against an SDK of the C library and the libraries it
# needs alone, and installs it into the stage's sysroot (libtool's archives left out: they
# name the stage's paths).
recipe_stage()
{
	rs_stages=$(stage_path libc)
	for rs_need in $(lib_needs_all "$lib"); do
		rs_stages="$rs_stages $(stage_path "$rs_need")"
	done
	lib_sdk=$stage_work/sdk
	sdk_assemble "$lib_sdk" $rs_stages
	if [ -n "$(find "$here/$lib" -name '*.patch')" ]; then
		cp -a "$lib_src" "$stage_work/src"
		lib_src=$stage_work/src
		for p in "$here/$lib"/*.patch; do
			patch -d "$lib_src" -p1 --quiet <"$p"
		done
	fi
	lib_src=$lib_src/$(recipe_words dir)
	lib_build=$stage_work/build
	lib_log=$stage_out/build.log
	mkdir -p "$lib_build"
	"recipe_$(recipe_words build)"
	find "$stage_out/sysroot" -name '*.la' -delete
}

# lib_run COMMAND...: runs COMMAND with its output in the library's log; on failure shows
# the log's end and fails.
lib_run()
{
	"$@" >>"$lib_log" 2>&1 || { tail -n 30 "$lib_log" >&2; echo "$lib: failed: $*" >&2; return 1; }
}

# The build systems: each configures lib_src in lib_build with the SDK lib_sdk, the recipe's
# arguments and the library's options, builds, and installs into the stage's sysroot.

# configure (autoconf's, or a library's own) with the SDK's compiler and flags in CC, the
# libraries' in CFLAGS, and the recipe's variables.
recipe_configure()
{
	(
		ccache_path
		cd "$lib_build"
		CC="$(toolchain_print compiler "$lib_sdk/toolchainfile.cmake") --sysroot=$lib_sdk/sysroot"
		CC="$CC $(toolchain_print flags "$lib_sdk/toolchainfile.cmake")"
		export CC CFLAGS="$sdk_lib_cflags" PKG_CONFIG_LIBDIR="$lib_sdk/sysroot/usr/lib/pkgconfig" \
			PKG_CONFIG_SYSROOT_DIR="$lib_sdk/sysroot"
		unset PKG_CONFIG_PATH
		# One variable a line, its value possibly with blanks.
		IFS='
'
		set -- $(recipe_words env)
		unset IFS
		lib_run env "$@" "$lib_src/configure" $(recipe_words args) $(words "$here/$lib/options")
		lib_run make -j2
		lib_run make DESTDIR="$stage_out/sysroot" install
	)
}

recipe_cmake()
{
	lib_run cmake -S "$lib_src" -B "$lib_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$lib_sdk/toolchainfile.cmake" $cmake_ccache \
		-DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_FLAGS="$sdk_lib_cflags" -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_INSTALL_LIBDIR=lib $(recipe_words args) $(words "$here/$lib/options")
	lib_run cmake --build "$lib_build" -j 2
	lib_run env DESTDIR="$stage_out/sysroot" cmake --install "$lib_build"
}

# Meson, with the SDK's cross file.
recipe_meson()
(
	ccache_path
	lib_run meson setup "$lib_build" "$lib_src" --cross-file "$lib_sdk/meson-cross.ini" --prefix=/usr \
		--libdir=lib -Dc_args="$sdk_lib_cflags" $(recipe_words args) $(words "$here/$lib/options")
	lib_run ninja -C "$lib_build" -j 2
	lib_run env DESTDIR="$stage_out/sysroot" meson install -C "$lib_build" --no-rebuild
)

# Sourced by gateway/gateway.sh: one merge of configuration fragments into a kconfig tree's
# configuration, the same for the C library, BusyBox and the kernel (the kernel's own
# scripts/kconfig/merge_config.sh works so).

# kconfig_merge CONFIG FRAGMENT... -- MAKE...: CONFIG, the .config that the tree's base (its
# defconfig, allnoconfig) wrote, with each option of the FRAGMENTs in place of the base's setting
# of it; then the tree's oldconfig (MAKE... oldconfig), every question answered with its
# default, settles what depends on them. Fails when an option of a fragment did not hold: one
# whose dependencies are missing is dropped silently otherwise.
kconfig_merge()
{
	km_config=$1
	shift
	: >"$km_config.fragment"
	while [ "$1" != -- ]; do
		cat "$1" >>"$km_config.fragment"
		shift
	done
	shift
	# A setting is "NAME=VALUE" or "# NAME is not set".
	awk 'function option(line) {
			if (line ~ /^[A-Za-z0-9_]+=/) { sub(/=.*/, "", line); return line }
			if (line ~ /^# [A-Za-z0-9_]+ is not set$/) { split(line, w, " "); return w[2] }
			return ""
		}
		NR == FNR { if (option($0) != "") set[option($0)] = 1; next }
		!(option($0) in set)' "$km_config.fragment" "$km_config" >"$km_config.base"
	cat "$km_config.base" "$km_config.fragment" >"$km_config"
	yes '' | "$@" oldconfig >/dev/null 2>&1
	grep -E '^[A-Za-z0-9_]+=|^# [A-Za-z0-9_]+ is not set$' "$km_config.fragment" | while IFS= read -r km_line; do
		grep -qxF "$km_line" "$km_config" || { echo "kconfig: not taken: $km_line" >&2; return 1; }
	done
}

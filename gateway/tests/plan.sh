#!/bin/sh
# The keys of the cache's stages, through their plan (gateway.sh plan, which decides as the
# build does): a copy of the tree elsewhere plans the same keys as the checkout, and each change
# of plan.cases, made in the copy, changes the keys of exactly the stages that the case names,
# which the plan then builds, and leaves every other stage as it was. Nothing is built.
#   sh gateway/tests/plan.sh WORK
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work/tree"
for f in "$top"/* "$top"/.[!.]*; do
	case ${f##*/} in
	build* | .git) ;;
	*) cp -a "$f" "$work/tree/" ;;
	esac
done
copy=$work/tree

sh "$top/gateway/gateway.sh" plan >"$work/checkout.plan" </dev/null
sh "$copy/gateway/gateway.sh" plan >"$work/base.plan" </dev/null
diff -u "$work/checkout.plan" "$work/base.plan" || { echo "FAIL: the copy plans other keys than the checkout"; exit 1; }
echo "the copy plans the checkout's keys: $(wc -l <"$work/base.plan") stages"

failed=0
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/plan.cases" >"$work/cases"
while IFS='|' read -r file edit expected; do
	file=$(echo $file) edit=$(echo "$edit" | sed 's/^ *//; s/ *$//') expected=$(echo $expected)
	cp "$copy/$file" "$work/original"
	sed -i "$edit" "$copy/$file"
	if cmp -s "$work/original" "$copy/$file"; then
		echo "FAIL: $file: '$edit' changes nothing"
		failed=$((failed + 1))
		continue
	fi
	sh "$copy/gateway/gateway.sh" plan >"$work/case.plan" </dev/null
	cp "$work/original" "$copy/$file"
	# The stages whose line is not the same in both plans, and those of them that the plan
	# would not build.
	changed=$(sort "$work/base.plan" "$work/case.plan" | uniq -u | awk '{ print $1 }' | sort -u)
	reused=$(grep -vxF -f "$work/base.plan" "$work/case.plan" | awk '$3 != "build" { print $1 }' || true)
	if [ "$changed" = "$(printf '%s\n' $expected | sort)" ] && [ -z "$reused" ]; then
		echo "ok: $file '$edit': builds $(echo $changed); the other" \
			"$(($(wc -l <"$work/base.plan") - $(echo "$changed" | wc -l))) stages as before"
	else
		echo "FAIL: $file '$edit': changed $(echo $changed) (expected: $expected)${reused:+; reused: $(echo $reused)}"
		diff "$work/base.plan" "$work/case.plan" || true
		failed=$((failed + 1))
	fi
done <"$work/cases"
[ "$failed" = 0 ]

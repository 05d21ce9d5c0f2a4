#!/usr/bin/env bash
# The include rule holds on the tree, and the check fails on a planted
# upward include and on a README "uses" list that says less than the build.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$source_dir/scripts/check-includes" "$source_dir"

cp -r "$source_dir/src" "$source_dir/tests" "$source_dir/README.md" "$work/"
echo '#include "agent/server.h"' >> "$work/src/core/source.h"
if out=$("$source_dir/scripts/check-includes" "$work" 2>&1); then
  echo "FAIL: an upward include from core to agent passed: $out"; exit 1
fi
grep -q 'src/core/source.h: includes "agent/server.h"' <<<"$out" || { echo "FAIL: $out"; exit 1; }

cp "$source_dir/src/core/source.h" "$work/src/core/source.h"
sed -i 's/; uses config http metrics spool logging sys core text$/; uses config http metrics logging sys core text/' "$work/README.md"
if out=$("$source_dir/scripts/check-includes" "$work" 2>&1); then
  echo "FAIL: a README uses list without spool passed: $out"; exit 1
fi
grep -q 'README.md Layout: delivery/' <<<"$out" || { echo "FAIL: $out"; exit 1; }
echo "check_includes_test: ok"

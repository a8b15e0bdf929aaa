#!/usr/bin/env bash
# Fails, listing the files, when a C++ source differs from what clang-format makes of it under .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
differ=()
while IFS= read -r -d '' file; do
  if ! "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then differ+=("$file"); fi
done < <(git ls-files -z -- '*.cpp' '*.hpp')
if [ ${#differ[@]} -gt 0 ]; then
  printf 'not formatted: %s\n' "${differ[@]}" >&2
  exit 1
fi

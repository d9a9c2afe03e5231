#!/usr/bin/env bash
# Checks that the project's C and C++ sources are formatted by .clang-format.
# Prints the files that are not and exits 1; exits 0 when all are.
#   scripts/check-format.sh            check the tree
#   scripts/check-format.sh FILE...    check just these files
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "check-format: $clang_format not found" >&2; exit 2; }

files=()
if (($#)); then
    files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # Tracked and new files alike, without what .gitignore excludes (build trees).
    while IFS= read -r -d '' f; do
        [ -f "$f" ] && files+=("$f")
    done < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
else
    while IFS= read -r -d '' f; do
        files+=("${f#./}")
    done < <(find . -path './build*' -prune -o -path './install*' -prune -o -type f \
                  \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cc' \) -print0)
fi

unformatted=()
for f in "${files[@]}"; do
    "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
    echo "not formatted (clang-format -i FILE...):"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"

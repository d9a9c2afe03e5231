#!/bin/sh
# Test peer standing in for the upload script: appends every call to the file
# named by QX_UPLOAD_RECORD and leaves the files alone.  One call is the line
# "call <number of arguments>" followed by each argument on a line of its own.
set -u
: "${QX_UPLOAD_RECORD:?QX_UPLOAD_RECORD must name the record file}"

record="call $#"
for argument in "$@"; do
    record="$record
$argument"
done

# One locked append per call, so calls of overlapping passes never mix.
exec 9>>"$QX_UPLOAD_RECORD"
flock 9 2>/dev/null || true
printf '%s\n' "$record" >&9

#!/bin/sh
# Upload script of qx_lnk_BROL_ENERGIE (its FTPSCRIPT), called once for every
# CSV file of the export directory:
#
#   qx_ftp_upload.sh PASSWORD USER REMOTEDIR FILE EXPORTDIR URL
#
# Uploads FILE with curl to URL/REMOTEDIR/<name of FILE>; the URL's scheme
# chooses the protocol (ftp://, ftps://, sftp://, file://, ...).  FILE is
# removed only when the upload succeeded; otherwise it stays and is offered
# again in the next pass.  The credentials reach curl on its standard input,
# never on a command line.  QX_UPLOAD_CURL_CONFIG may name a curl config file
# with further options (certificates, host keys, proxies).
# Exit status: 0 uploaded and removed, 2 wrong call, else curl's status.
set -u

if [ "$#" -ne 6 ]; then
    echo "usage: $0 PASSWORD USER REMOTEDIR FILE EXPORTDIR URL" >&2
    exit 2
fi
password=$1
user=$2
remote_dir=$3
file=$4
url=$6

if [ ! -f "$file" ]; then
    echo "$0: $file: no such file" >&2
    exit 2
fi

# URL/REMOTEDIR/ without doubled slashes; curl appends the file's name.
while [ "${url%/}" != "$url" ]; do url=${url%/}; done
while [ "${remote_dir#/}" != "$remote_dir" ]; do remote_dir=${remote_dir#/}; done
while [ "${remote_dir%/}" != "$remote_dir" ]; do remote_dir=${remote_dir%/}; done
target="$url/"
if [ -n "$remote_dir" ]; then target="$target$remote_dir/"; fi

# A value in double quotes of a curl config file: backslash and quote escaped.
config_quote() {
    printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

set -- --silent --show-error --fail --ftp-create-dirs --connect-timeout 30 --max-time 600
if [ -n "${QX_UPLOAD_CURL_CONFIG:-}" ]; then set -- "$@" --config "$QX_UPLOAD_CURL_CONFIG"; fi

if [ -n "$user" ]; then
    printf 'user = "%s:%s"\n' "$(config_quote "$user")" "$(config_quote "$password")" |
        curl "$@" --config - --upload-file "$file" "$target"
else
    curl "$@" --upload-file "$file" "$target" </dev/null
fi
status=$?

if [ "$status" -ne 0 ]; then
    echo "$0: upload of $file to $target failed (curl $status), file kept" >&2
    exit "$status"
fi
rm -f -- "$file"

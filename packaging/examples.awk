# Turns a file of the demo plant (tools/plant) into an example for a gateway:
# the placeholders the demo's start script fills in get the gateway's paths,
# and comment paragraphs that explain those placeholders are dropped.
#   awk -v bin=/usr/bin -v etc=/home/kwz ... -f examples.awk FILE
function flush() {
    if (paragraph != "" && paragraph !~ /@[A-Z_]+@/) printf "%s", paragraph
    paragraph = ""
}
BEGIN {
    print "# Example configuration of the qx-gateway package.  The installation copies"
    print "# it to /home/kwz when no file of this name is there; edit that copy for the"
    print "# plant (tags, meters, inputs, servers, paths) before the first start."
    print "#"
}
/^[ \t]*#/ { paragraph = paragraph $0 "\n"; next }
{
    flush()
    gsub(/@BIN@/, bin); gsub(/@ETC@/, etc); gsub(/@MBUS_TTY@/, tty)
    gsub(/@EXPORT_DIR@/, export_dir); gsub(/@UPLOAD_SCRIPT@/, upload)
    gsub(/@ARCSRV_PORT@/, port); gsub(/@DIR_ARCHIV@/, archiv)
    print
}
END { flush() }

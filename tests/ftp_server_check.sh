#!/bin/sh
# A real FTP server in ASCII mode: vsftpd on 127.0.0.1 with its ASCII
# conversion on, read by Python's ftplib. The raw bytes of a TYPE A download
# are cooked carefully: MPEG audio gets status 4 and nothing from the plain
# repair, and -g gives back the original byte for byte; a gzip file of 2 MB
# (too large for -g's search) gets status 5 from --check and -g, 4 from the
# plain repair (which does not try -g), and nothing at all. ftplib's line
# mode (retrlines) turns every CR into LF: status 5 and nothing written.
# Usage: ftp_server_check.sh KELBRIN SAMPLE_MP3
set -u
kelbrin=$1
sample=$2
vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$vsftpd" ] || { echo "vsftpd not found (Debian: apt-get install vsftpd); not checked"; exit 77; }
for tool in python3 gzip; do
    command -v $tool >/dev/null || { echo "$tool not found; not checked"; exit 77; }
done
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/pub"
for i in $(seq 40); do cat "$sample"; done > "$work/pub/song.mp3"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(7).randbytes(2000000))' | gzip -c -n > "$work/pub/data.gz"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/pub
local_enable=NO
write_enable=NO
ascii_download_enable=YES
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
xferlog_enable=NO
CONF
"$vsftpd" "$work/vsftpd.conf" > "$work/server.log" 2>&1 &
server=$!
python3 - "$port" "$work" <<'PY' || { echo "could not fetch from vsftpd on 127.0.0.1 ($(cat "$work/server.log")); not checked"; exit 77; }
import ftplib, sys, time
port, work = int(sys.argv[1]), sys.argv[2]
for attempt in range(50):
    try:
        ftp = ftplib.FTP(encoding="latin-1")
        ftp.connect("127.0.0.1", port, timeout=10)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit(1)
ftp.login()
ftp.voidcmd("TYPE A")
for name in ("song.mp3", "data.gz"):
    connection = ftp.transfercmd("RETR " + name)
    chunks = []
    while chunk := connection.recv(65536):
        chunks.append(chunk)
    connection.close()
    ftp.voidresp()
    open(f"{work}/ascii-{name}", "wb").write(b"".join(chunks))
lines = []
ftp.retrlines("RETR song.mp3", lines.append)
open(f"{work}/lines-song.mp3", "wb").write(b"".join(line.encode("latin-1") + b"\n" for line in lines))
ftp.quit()
PY
status=0
fail() { echo "$*"; status=1; }
check() {  # FILE VERDICT STATUS [STATUS OF THE PLAIN REPAIR]
    got=$("$kelbrin" --check "$work/$1" | sed -n '1s/^.*: //p')
    "$kelbrin" -q --check "$work/$1"
    got_status=$?
    [ "$got" = "$2" ] && [ $got_status = $3 ] || fail "$1: '$got' (status $got_status), expected '$2' (status $3)"
    "$kelbrin" -q "$work/$1" "$work/plain-$1" 2>/dev/null
    got_status=$?
    [ $got_status = "${4:-$3}" ] && [ ! -e "$work/plain-$1" ] ||
        fail "$1: the plain repair gave status $got_status, or wrote a file, where its verdict says it is wrong"
}
check ascii-song.mp3 "cooked carefully" 4
"$kelbrin" -q -g "$work/ascii-song.mp3" "$work/guided.mp3"
got_status=$?
[ $got_status = 0 ] && cmp -s "$work/guided.mp3" "$work/pub/song.mp3" ||
    fail "ascii-song.mp3: -g gave status $got_status, or not the original"
check ascii-data.gz "cooked carefully" 5 4
"$kelbrin" -q -g "$work/ascii-data.gz" "$work/guided.gz" 2>/dev/null
got_status=$?
[ $got_status = 5 ] && [ ! -e "$work/guided.gz" ] || fail "ascii-data.gz: -g gave status $got_status, or wrote a file"
check lines-song.mp3 "every CR turned into LF" 5
[ $status = 0 ] && echo "vsftpd's ASCII downloads: named, and restored where the format can tell"
exit $status

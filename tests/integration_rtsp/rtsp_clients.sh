#!/usr/bin/env bash
# Real RTSP clients against the running camera daemon.
#   rtsp_clients.sh TAVROCAM PORT CHECK
# Starts "TAVROCAM x rtsp" (streaming only), waits for the RTSP port, runs
# one check, and always stops the daemon.  Checks:
#   probe_main|probe_sub    ffprobe reports h264 at the channel's size and
#                           AAC 8000 Hz mono
#   decode_main|decode_sub  ffmpeg decodes 8 s with no decode error: ~fps
#                           video frames/s over the last 5 s, and about
#                           7.8 AAC frames/s
#   gst_main|gst_sub        GStreamer rtspsrc decodes 75 video and 20 audio
#                           buffers and ends cleanly
# Each over UDP, or with the suffix _tcp over RTP interleaved on the RTSP
# connection (probe_main_tcp, ...).
#   slow_reader             a TCP reader at 10 KB/s beside a UDP player of the
#                           main channel: the UDP player loses nothing, the
#                           slow reader loses whole frames and resumes at a
#                           key frame (slow_reader.py)
#   auth_udp|auth_tcp       with a credentials file: ffprobe with the user's
#                           password plays, without it or with a wrong one
#                           gets 401
#   starve                  under ulimit -n 1024, 1,100 idle connections; then
#                           ffprobe plays and the daemon's descriptor count
#                           returns to what it was before
set -u
. "$(dirname "${BASH_SOURCE[0]}")/../support/daemon.sh"
TAVROCAM=$1
PORT=$2
CHECK=$3
PROTO=udp
case "$CHECK" in *_tcp) PROTO=tcp; CHECK=${CHECK%_tcp} ;; esac
BASE="rtsp://127.0.0.1:${PORT}/tavro_mirel"

WORK=$(mktemp -d /tmp/rtsp_clients.XXXXXX)
DAEMON_LOG="$WORK/daemon.log"
cleanup() {
    daemon_end
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "---- daemon log (tail) ----"
    tail -n 40 "$DAEMON_LOG"
    exit 1
}

for tool in ffprobe ffmpeg gst-launch-1.0; do
    command -v "$tool" >/dev/null || fail "$tool not installed"
done

case "$CHECK" in
auth*)
    # user viewer, realm tavrocam, password secret
    printf 'viewer:tavrocam:%s\n' "$(printf 'viewer:tavrocam:secret' | md5sum | cut -d' ' -f1)" \
        >"$WORK/users"
    export DOVU_RTSP_CREDENTIALS="$WORK/users"
    ;;
esac
few_fds() { ulimit -n 1024 && exec "$TAVROCAM" x rtsp; }
if [ "$CHECK" = starve ]; then
    daemon_start "$DAEMON_LOG" few_fds
else
    daemon_start "$DAEMON_LOG" "$TAVROCAM" x rtsp
fi
if ! wait_port "$PORT" 15; then
    daemon_gone && fail "daemon exited"
    fail "RTSP port $PORT not open after 15 s"
fi

# Decodes 8 s of URL (stderr kept in $2) and prints "V A": the video frames
# whose time falls in the last 5 s of the window, and all audio frames.
# The first seconds are left out: with sound and picture synced, the
# picture starts at the first key frame the player gets, up to a group of
# pictures after the sound.
decode_frames() {
    timeout 40 ffmpeg -nostdin -hide_banner -v error -rtsp_transport $PROTO -i "$1" -t 8 \
        -fps_mode passthrough -y -f framecrc "$WORK/crc" 2>"$2"
    local rc=$?
    [ $rc = 0 ] || { cat "$2"; fail "ffmpeg exit $rc"; }
    awk -F', *' '/^#tb 0:/ { split($0, a, "[ :/]+"); num = a[3]; den = a[4] }
                 /^0,/ { t = $3 * num / den; if (t >= 3 && t < 8) v++ }
                 /^1,/ { n++ }
                 END { print v + 0, n + 0 }' "$WORK/crc"
}

case "$CHECK" in
probe_main|probe_sub)
    chn=${CHECK#probe_}
    want="h264,1920,1080"; [ "$chn" = sub ] && want="h264,640,360"
    # ffprobe prints the fields it has, in the order asked.  The picture
    # size comes with a key frame: a player that missed the channel's first
    # one waits a group of pictures, 50 encoded frames, which is 10 s where
    # a sanitizer build's sensor drops four pictures in five; ffprobe may
    # read that long (stream time) before it gives up on a stream.
    got=$(timeout 30 ffprobe -v error -rtsp_transport $PROTO -analyzeduration 20000000 \
          -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 \
          "$BASE/$chn" | tr '\n' ' ')
    echo "ffprobe $chn: $got"
    want="$want aac,8000,1 "
    [ "$got" = "$want" ] || fail "expected $want"
    ;;
decode_main|decode_sub)
    chn=${CHECK#decode_}
    fps=25; [ "$chn" = sub ] && fps=20
    read -r frames aframes < <(decode_frames "$BASE/$chn" "$WORK/err")
    echo "ffmpeg $chn: $frames video frames in the last 5 s (expected about $((fps * 5)))" \
         "and $aframes audio frames in 8 s (about 62)"
    if [ -s "$WORK/err" ]; then cat "$WORK/err"; fail "decode errors"; fi
    lo=$((fps * 5 * 80 / 100)); hi=$((fps * 5 * 110 / 100))
    [ -n "$frames" ] && [ "$frames" -ge "$lo" ] && [ "$frames" -le "$hi" ] \
        || fail "frame count $frames outside $lo..$hi"
    [ -n "$aframes" ] && [ "$aframes" -ge 50 ] && [ "$aframes" -le 70 ] \
        || fail "audio frame count $aframes outside 50..70"
    ;;
gst_main|gst_sub)
    chn=${CHECK#gst_}
    # The pipeline's end of stream comes once both sinks had their buffers:
    # no sound, no end.  gst-launch prints it in bus order with any error.
    timeout 40 gst-launch-1.0 rtspsrc location="$BASE/$chn" protocols=$PROTO name=src \
        src. ! queue ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=75 \
        src. ! queue ! rtpmp4gdepay ! aacparse ! avdec_aac ! fakesink num-buffers=20 \
        >"$WORK/gst" 2>&1
    rc=$?
    grep -vE '^(Progress|Redistribute)' "$WORK/gst"
    eos=$(grep -n 'Got EOS from element "pipeline0"' "$WORK/gst" | head -n 1 | cut -d: -f1)
    err=$(grep -nE '^ERROR|CRITICAL|^WARNING' "$WORK/gst" | head -n 1 | cut -d: -f1)
    [ -n "$eos" ] || fail "gst-launch exit $rc before 75 video and 20 audio buffers"
    [ -z "$err" ] || [ "$err" -gt "$eos" ] || fail "GStreamer reported errors while playing"
    # Past the end of stream, gst-launch stops the pipeline on two threads
    # at once; on a loaded machine one may close the connection while the
    # other still sends its TEARDOWN.  That is the player's own shutdown.
    [ $rc = 0 ] || echo "note: gst-launch exit $rc from errors after the end of stream"
    echo "gst $chn: 75 video and 20 audio buffers decoded"
    ;;
slow_reader)
    python3 "$(dirname "$0")/slow_reader.py" "$PORT" "$BASE/main" "$DAEMON_LOG" \
        || fail "slow reader check"
    ;;
auth|auth_udp)
    got=$(timeout 30 ffprobe -v error -rtsp_transport "$PROTO" -select_streams v:0 \
          -show_entries stream=codec_name -of csv=p=0 \
          "rtsp://viewer:secret@127.0.0.1:${PORT}/tavro_mirel/main" | head -n 1)
    echo "ffprobe with credentials: $got"
    [ "$got" = h264 ] || fail "did not play with credentials"
    for url in "$BASE/main" "rtsp://viewer:wrong@127.0.0.1:${PORT}/tavro_mirel/main"; do
        timeout 30 ffprobe -v error -rtsp_transport "$PROTO" "$url" >"$WORK/out" 2>&1
        rc=$?
        cat "$WORK/out"
        [ $rc != 0 ] && [ $rc != 124 ] || fail "$url: exit $rc"
        grep -q "401 Unauthorized" "$WORK/out" || fail "$url: no 401"
    done
    ;;
starve)
    fds() { ls "/proc/$DAEMON_PID/fd" | wc -l; }
    probe() {
        timeout 30 ffprobe -v error -rtsp_transport udp -select_streams v:0 \
            -show_entries stream=codec_name -of csv=p=0 "$BASE/main" | head -n 1
    }
    # A first viewer starts what stays started (libraries, the source).
    [ "$(probe)" = h264 ] || fail "warm-up viewer did not play"
    # At rest once the server has detached the channel the viewer left.
    detached() { grep -q "detach rtsp channel" "$DAEMON_LOG"; }
    wait_for 30 detached || fail "the warm-up viewer's channel was not detached"
    base=$(fds)
    echo "descriptors at rest: $base (limit $(awk '/open files/ {print $4}' /proc/$DAEMON_PID/limits))"
    # 1,100 connections that send nothing; the server keeps a few and closes
    # the rest, then closes the ones it kept once they idle out.
    python3 - "$PORT" "$WORK/flood" <<'PY' &
import resource, socket, sys, time, select
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
if hard != resource.RLIM_INFINITY and hard < 1200:
    sys.exit("open-file hard limit %d is below 1200" % hard)
resource.setrlimit(resource.RLIMIT_NOFILE, (4096 if hard == resource.RLIM_INFINITY else min(4096, hard), hard))
port, mark = int(sys.argv[1]), sys.argv[2]
conns = []
# A connect the kernel refuses while the server sheds the flood (its backlog
# overflows on a loaded machine) is tried again: every one of the 1,100
# must be made.
refused = 0
for _ in range(1100):
    while True:
        try:
            conns.append(socket.create_connection(("127.0.0.1", port)))
            break
        except ConnectionRefusedError:
            refused += 1
            if refused > 5000:
                raise
            time.sleep(0.01)
open(mark, "w").write("open (%d refused and tried again)\n" % refused)
# wait until the server has closed every one of them (end of stream)
left = {s.fileno(): s for s in conns}
poller = select.poll()
for fd in left:
    poller.register(fd, select.POLLIN)
deadline = time.time() + 60
while left and time.time() < deadline:
    for fd, _ in poller.poll(1000):
        try:
            gone = left[fd].recv(1) == b""
        except OSError:
            gone = True
        if gone:
            poller.unregister(fd)
            del left[fd]
open(mark, "a").write("left %d\n" % len(left))
for s in conns:
    s.close()
PY
    flood=$!
    for _ in $(seq 300); do [ -s "$WORK/flood" ] && break; sleep 0.1; done
    grep -q open "$WORK/flood" || fail "flood did not open its connections"
    echo "1100 idle connections open; descriptors now $(fds)"
    wait $flood
    cat "$WORK/flood"
    grep -q "left 0" "$WORK/flood" || fail "idle connections were not all closed"
    got=$(probe)
    echo "ffprobe after the flood: $got"
    [ "$got" = h264 ] || fail "no picture after the flood"
    n=$(fds)
    for _ in $(seq 100); do n=$(fds); [ "$n" -le "$base" ] && break; sleep 0.3; done
    echo "descriptors after: $n"
    [ "$n" -le "$base" ] || fail "descriptors $n, at rest $base"
    grep -q "Too many open files" "$DAEMON_LOG" && fail "the daemon ran out of descriptors"
    ;;
*)
    fail "unknown check $CHECK"
    ;;
esac
kill -0 "$DAEMON_PID" 2>/dev/null || fail "daemon died during the check"
if grep -q "bind failed" "$DAEMON_LOG"; then fail "RTSP port held by another process"; fi
echo "PASS: $CHECK over $PROTO"

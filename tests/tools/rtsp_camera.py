#!/usr/bin/python3
# A camera on loopback for the tools' tests: GStreamer's RTSP server serving
# video and G.711 A-law audio at rtsp://127.0.0.1:PORT/cam, as an IP camera
# does. It prints "PORT n" once it listens and serves until it is stopped.
#
#   --h265        H.265 (x265enc) instead of H.264 (x264enc)
#   --interlaced  H.264 coded as fields
#   --port N      listens on port N (default: any free one), so that a camera
#                 that was stopped can come back where it was
#   --clock       each picture carries the wall-clock time it was made at:
#                 the milliseconds since 1970 as 44 bits, most significant
#                 first, in two bands of 22 blocks of 16x16 luma samples
#                 (235 for a one, 16 for a zero) at the top of a grey
#                 picture, so that a test can tell how old a picture is
#                 when it comes out
#
# GObject introspection is in Debian's /usr/bin/python3 (python3-gi), with
# gir1.2-gst-rtsp-server-1.0, gstreamer1.0-plugins-good (RTP), -ugly
# (x264enc) and -bad (x265enc).
import argparse
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

WIDTH, HEIGHT, BITS, BLOCK = 352, 288, 44, 16


def clock_picture(ms):
    # The Y plane's two bands of blocks, the rest grey, and grey chroma.
    bits = [(ms >> (BITS - 1 - i)) & 1 for i in range(BITS)]
    per_band = WIDTH // BLOCK
    bands = b""
    for band in range(2):
        row = b"".join((b"\xeb" if bit else b"\x10") * BLOCK for bit in bits[band * per_band:(band + 1) * per_band])
        bands += row * BLOCK
    luma = bands + b"\x80" * (WIDTH * (HEIGHT - 2 * BLOCK))
    return luma + b"\x80" * (WIDTH * HEIGHT // 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--h265", action="store_true")
    parser.add_argument("--interlaced", action="store_true")
    parser.add_argument("--clock", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if args.interlaced and args.h265:
        print("--interlaced is for H.264", file=sys.stderr)
        return 1
    Gst.init(None)
    raw = "video/x-raw,width=%d,height=%d,framerate=25/1" % (WIDTH, HEIGHT)
    if args.clock:
        source = ('appsrc name=clock is-live=true format=time do-timestamp=true stream-type=seekable caps="%s,format=I420,'
                  'interlace-mode=progressive"' % raw)
    else:
        # Interlaced: frames of two fields, which x264enc codes as fields.
        caps = ("interlace-mode=interleaved,field-order=top-field-first"
                if args.interlaced else "interlace-mode=progressive")
        source = "videotestsrc is-live=true pattern=ball ! %s,%s" % (raw, caps)
    if args.h265:
        encoder = ("x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                   "rtph265pay name=pay0 pt=96 config-interval=1")
    else:
        encoder = ("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 %s ! "
                   "rtph264pay name=pay0 pt=96 config-interval=1" % ("interlaced=true" if args.interlaced else ""))
    video = "%s ! %s" % (source, encoder)
    audio = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
             "rtppcmapay name=pay1 pt=8")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( %s %s )" % (video, audio))
    factory.set_shared(True)
    if args.clock:
        def configure(_factory, media):
            src = media.get_element().get_by_name("clock")
            # The server seeks to the start on PLAY; a live camera is where it is.
            src.connect("seek-data", lambda _src, _offset: True)

            def push():
                buffer = Gst.Buffer.new_wrapped(clock_picture(time.time_ns() // 1000000))
                src.emit("push-buffer", buffer)
                return True

            GLib.timeout_add(40, push)

        factory.connect("media-configure", configure)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        return 1
    print("PORT %d" % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)  # SIGTERM
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 2, loop.quit)  # SIGINT
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

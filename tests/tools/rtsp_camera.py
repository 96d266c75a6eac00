#!/usr/bin/python3
# A camera on loopback for the tools' tests: GStreamer's RTSP server serving
# x264 video (interlaced with --interlaced) and G.711 A-law audio at
# rtsp://127.0.0.1:PORT/cam, as an IP camera does. It prints "PORT n" once
# it listens and serves until it is stopped.
#
# GObject introspection is in Debian's /usr/bin/python3 (python3-gi), with
# gir1.2-gst-rtsp-server-1.0, gstreamer1.0-plugins-good (RTP) and -ugly
# (x264enc).
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    interlaced = "--interlaced" in sys.argv[1:]
    Gst.init(None)
    # Interlaced: frames of two fields, which x264enc codes as fields.
    caps = "interlace-mode=interleaved,field-order=top-field-first" if interlaced else "interlace-mode=progressive"
    source = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=352,height=288,framerate=25/1,%s" % caps)
    video = ("%s ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 %s ! "
             "rtph264pay name=pay0 pt=96 config-interval=1" % (source, "interlaced=true" if interlaced else ""))
    audio = ("audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
             "rtppcmapay name=pay1 pt=8")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( %s %s )" % (video, audio))
    factory.set_shared(True)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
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

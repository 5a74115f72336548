// GStreamer's RTSP server as its own examples run it, serving a recorded
// MPEG-4 file at rtsp://ADDRESS:PORT/0/0: rtsp_bench's reference for what a
// session costs the library itself. Each session gets a pipeline of its own
// (file, demuxer, payloader, RTP session, sink), the library's default, paced
// by the clock as a live stream is.
//
//   rtsp-library-file-server ADDRESS PORT FILE.mkv
//
// Prints "RTSP on rtsp://ADDRESS:PORT/0/0" once it serves (PORT 0: the
// system's choice), then runs until it is stopped.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT FILE.mkv\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const std::string file = argv[3];
  if (file.find('"') != std::string::npos) {
    std::fprintf(stderr, "a file name with a quote cannot be served\n");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, address.c_str());
  gst_rtsp_server_set_service(server, argv[2]);

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string launch = "( filesrc location=\"" + file +
                             "\" ! matroskademux ! queue ! rtpmp4vpay name=pay0 pt=96 "
                             "config-interval=-1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, "/0/0", factory);
  g_object_unref(mounts);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "cannot serve RTSP on %s:%s\n", address.c_str(), argv[2]);
    return 4;
  }
  std::printf("RTSP on rtsp://%s:%d/0/0\n", address.c_str(),
              gst_rtsp_server_get_bound_port(server));
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}

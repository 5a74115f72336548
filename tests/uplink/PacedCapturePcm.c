/*
 * A capture PCM for tests that delivers sound in real time without sound
 * hardware: from its start it makes frames available at its rate (silence),
 * overruns when the application falls behind by a whole buffer, and wakes
 * its poller once a period, as a sound card does. Under ALSA's file plugin
 * with an infile, the infile's samples replace the silence, so a test
 * captures a known sound at the pace of a microphone. ALSA loads it from the
 * test configuration:
 *
 *   pcm_type.stationhub_paced_capture { lib
 * "/path/libasound_module_pcm_stationhub_paced_capture.so" } pcm.CLOCK { type
 * stationhub_paced_capture } pcm.NAME { type file slave.pcm CLOCK file "/dev/null" infile
 * "/path/in.raw" format raw }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int running;
  struct timespec started;
  snd_pcm_uframes_t capturedAtStart; /* frames made before the current start */
  snd_pcm_uframes_t captured;        /* since prepare */
} PacedCapture;

static snd_pcm_uframes_t framesSince(const PacedCapture* c, const struct timespec* from) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds =
      (double)(now.tv_sec - from->tv_sec) + (double)(now.tv_nsec - from->tv_nsec) / 1e9;
  return (snd_pcm_uframes_t)(seconds * c->io.rate);
}

/* The poller wakes once a period, as a sound card's interrupt wakes it, a
 * little after the period's last frame is due. */
static void armTimer(const PacedCapture* c) {
  long long ns = (long long)c->io.period_size * 1000000000LL / (long long)c->io.rate;
  if (ns < 1000000) ns = 1000000;
  const long long first = ns + 500000;
  const struct itimerspec every = {{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)},
                                   {(time_t)(first / 1000000000LL), (long)(first % 1000000000LL)}};
  timerfd_settime(c->io.poll_fd, 0, &every, NULL);
}

static int pacedStart(snd_pcm_ioplug_t* io) {
  PacedCapture* c = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &c->started);
  c->capturedAtStart = c->captured;
  c->running = 1;
  armTimer(c);
  return 0;
}

static int pacedStop(snd_pcm_ioplug_t* io) {
  PacedCapture* c = io->private_data;
  c->running = 0;
  return 0;
}

static int pacedPrepare(snd_pcm_ioplug_t* io) {
  PacedCapture* c = io->private_data;
  c->running = 0;
  c->captured = 0;
  return 0;
}

static snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t* io) {
  PacedCapture* c = io->private_data;
  if (c->running) {
    const snd_pcm_uframes_t captured = c->capturedAtStart + framesSince(c, &c->started);
    /* More than a buffer ahead of the application: an overrun. */
    if (captured - io->appl_ptr > io->buffer_size) return -EPIPE;
    c->captured = captured;
  }
  return (snd_pcm_sframes_t)(c->captured % io->buffer_size);
}

static snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  char* to = (char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  memset(to, 0, (size_t)snd_pcm_frames_to_bytes(io->pcm, (snd_pcm_sframes_t)size));
  return (snd_pcm_sframes_t)size;
}

static int pacedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                            unsigned short* revents) {
  (void)nfds;
  uint64_t expirations = 0;
  if (pfd[0].revents & POLLIN) {
    ssize_t ignored = read(io->poll_fd, &expirations, sizeof expirations);
    (void)ignored;
  }
  /* Ready at a period's tick, or whenever a period is already waiting (a
   * poll after the application fell behind). */
  PacedCapture* c = io->private_data;
  const snd_pcm_uframes_t due =
      c->running ? c->capturedAtStart + framesSince(c, &c->started) : c->captured;
  *revents = (expirations > 0 || due - io->appl_ptr >= io->period_size) ? POLLIN : 0;
  return 0;
}

static int pacedClose(snd_pcm_ioplug_t* io) {
  PacedCapture* c = io->private_data;
  close(io->poll_fd);
  free(c);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = pacedStart,
    .stop = pacedStop,
    .pointer = pacedPointer,
    .transfer = pacedTransfer,
    .close = pacedClose,
    .prepare = pacedPrepare,
    .poll_revents = pacedPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(stationhub_paced_capture) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  PacedCapture* c = calloc(1, sizeof *c);
  if (c == NULL) return -ENOMEM;
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) {
    free(c);
    return -EIO;
  }

  c->io.version = SND_PCM_IOPLUG_VERSION;
  c->io.name = "Stationhub paced test capture";
  c->io.callback = &kCallbacks;
  c->io.private_data = c;
  c->io.poll_fd = timer;
  c->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
  if (err < 0) {
    close(timer);
    free(c);
    return err;
  }
  static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             64 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&c->io);
    return err;
  }
  *pcmp = c->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(stationhub_paced_capture);

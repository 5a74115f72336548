/*
 * A playback PCM for tests that plays in real time without sound hardware:
 * it consumes frames at its rate from the moment it starts, runs dry (an
 * underrun) when the application falls behind, and appends every frame it is
 * given to a raw file. ALSA loads it from the test configuration:
 *
 *   pcm_type.stationhub_clock { lib "/path/libasound_module_pcm_stationhub_clock.so" }
 *   pcm.NAME { type stationhub_clock file "/path/out.raw" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Per-PCM state reached through io.private_data and freed by clockClose. played and written count
   frames since prepare. playedAtStart keeps played across a stop and a later start, so the clock
   resumes from there rather than from zero. */
typedef struct {
  snd_pcm_ioplug_t io;
  FILE* out;
  int running;
  struct timespec started;
  snd_pcm_uframes_t playedAtStart; /* frames played before the current start */
  snd_pcm_uframes_t played;        /* since prepare */
  snd_pcm_uframes_t written;       /* since prepare */
} ClockPcm;

/* Elapsed monotonic time is turned into whole frames at the negotiated rate, with truncation. For
   example, 0.126 s at 8000 Hz gives 1008 frames. */
static snd_pcm_uframes_t framesSince(const ClockPcm* c, const struct timespec* from) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds =
      (double)(now.tv_sec - from->tv_sec) + (double)(now.tv_nsec - from->tv_nsec) / 1e9;
  return (snd_pcm_uframes_t)(seconds * c->io.rate);
}

static int clockStart(snd_pcm_ioplug_t* io) {
  ClockPcm* c = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &c->started);
  /* The start time and the frames already played are both saved here, because clockPointer adds
     the time elapsed since this start to the saved count. */
  c->playedAtStart = c->played;
  c->running = 1;
  return 0;
}

static int clockStop(snd_pcm_ioplug_t* io) {
  ClockPcm* c = io->private_data;
  c->running = 0;
  return 0;
}

static int clockPrepare(snd_pcm_ioplug_t* io) {
  ClockPcm* c = io->private_data;
  c->running = 0;
  c->played = 0;
  c->written = 0;
  return 0;
}

/* Once the clock has passed what was written, the result is -EPIPE, an underrun, unless the stream
   is draining. While draining, played is held at written so the drain can finish. */
static snd_pcm_sframes_t clockPointer(snd_pcm_ioplug_t* io) {
  ClockPcm* c = io->private_data;
  if (c->running) {
    const snd_pcm_uframes_t played = c->playedAtStart + framesSince(c, &c->started);
    /* Played past what was written: the device ran dry, unless it was asked
       to play out what it has. */
    if (played > c->written) {
      if (io->state != SND_PCM_STATE_DRAINING) return -EPIPE;
      c->played = c->written;
    } else {
      c->played = played;
    }
  }
  /* The ioplug pointer is a position within the ring buffer, so played is reduced by buffer_size.
     With a buffer of 2048 frames, 5000 played gives 904. */
  return (snd_pcm_sframes_t)(c->played % io->buffer_size);
}

static snd_pcm_sframes_t clockTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  ClockPcm* c = io->private_data;
  /* first and step are in bits, hence the division by 8. With interleaved access, areas[0] spans
     every channel, so one fwrite of size frames covers them all. For mono S16 (step 16), offset 10
     starts at byte 20. */
  const char* from = (const char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  fwrite(from, snd_pcm_frames_to_bytes(io->pcm, (snd_pcm_sframes_t)size), 1, c->out);
  /* Flushing after each transfer puts the frames in the file at once, without waiting for fclose. */
  fflush(c->out);
  /* clockPointer compares the clock against this count to detect running dry. */
  c->written += size;
  return (snd_pcm_sframes_t)size;
}

/* Polling wakes every millisecond; the PCM's avail decides readiness. */
static int clockPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                            unsigned short* revents) {
  (void)nfds;
  uint64_t expirations;
  /* Reading the timerfd clears its expiration count, so it is not readable again until the next
     millisecond tick. Readiness is always reported as POLLOUT. */
  if (pfd[0].revents & POLLIN) {
    ssize_t ignored = read(io->poll_fd, &expirations, sizeof expirations);
    (void)ignored;
  }
  *revents = POLLOUT;
  return 0;
}

static int clockClose(snd_pcm_ioplug_t* io) {
  ClockPcm* c = io->private_data;
  if (c->out) fclose(c->out);
  close(io->poll_fd);
  free(c);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = clockStart,
    .stop = clockStop,
    .pointer = clockPointer,
    .transfer = clockTransfer,
    .close = clockClose,
    .prepare = clockPrepare,
    .poll_revents = clockPollRevents,
};

/* ALSA calls this to open the PCM. Only the comment, type, hint and file fields are allowed. A
   file is required, and only playback is accepted. */
SND_PCM_PLUGIN_DEFINE_FUNC(stationhub_clock) {
  (void)root;
  const char* file = NULL;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0 && snd_config_get_string(n, &file) == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (file == NULL || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;

  ClockPcm* c = calloc(1, sizeof *c);
  if (c == NULL) return -ENOMEM;
  /* Append mode means each open adds its frames after what earlier opens wrote. */
  c->out = fopen(file, "ab");
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (c->out == NULL || timer < 0) {
    if (c->out) fclose(c->out);
    if (timer >= 0) close(timer);
    free(c);
    return -EIO;
  }
  /* A 1 ms first expiry and a 1 ms interval give the poll loop a steady wake-up. */
  const struct itimerspec every = {{0, 1000000}, {0, 1000000}};
  timerfd_settime(timer, 0, &every, NULL);

  c->io.version = SND_PCM_IOPLUG_VERSION;
  c->io.name = "Stationhub test clock PCM";
  c->io.callback = &kCallbacks;
  c->io.private_data = c;
  c->io.poll_fd = timer;
  c->io.poll_events = POLLIN;
  /* On success io.pcm holds the new PCM. On failure, everything allocated so far is released by
     hand. */
  int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
  if (err < 0) {
    fclose(c->out);
    close(timer);
    free(c);
    return err;
  }
  /* These hardware limits allow interleaved S16_LE, 1–2 channels, 8–48 kHz, 64 B–64 KiB periods
     and 2–64 periods. */
  static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             64 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    /* Deleting the ioplug closes the PCM, and its close callback releases the file, the timer and
       the state. */
    snd_pcm_ioplug_delete(&c->io);
    return err;
  }
  *pcmp = c->io.pcm;
  return 0;
}

/* Exports the open function under the name ALSA looks up for the stationhub_clock PCM type. */
SND_PCM_PLUGIN_SYMBOL(stationhub_clock);

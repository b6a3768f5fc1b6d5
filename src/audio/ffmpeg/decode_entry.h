/* The one entry point of the audio decoder module (the only code that links FFmpeg, loaded
 * with dlopen the first time a file is decoded, so the program does not map FFmpeg's libraries
 * while it waits). Plain C types only: the program looks the function up by name. */
#ifndef SCRIVLET_AUDIO_FFMPEG_DECODE_ENTRY_H
#define SCRIVLET_AUDIO_FFMPEG_DECODE_ENTRY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the decoded samples go. */
typedef struct ScrivletSampleSink {
  void* context;
  /* Room for `count` more samples, at `sample_rate`, after those already given; NULL when the
   * memory cannot be had. They are written before the next call. */
  float* (*extend)(void* context, size_t count, int sample_rate);
} ScrivletSampleSink;

typedef struct ScrivletDecodeRequest {
  const char* path;
  /* The file's extension with its dot (helps probing), or "". */
  const char* extension;
  /* Lower rates, stated by the file or found while decoding, fail it too. */
  int min_sample_rate;
  /* A longer duration, stated by the file or reached while decoding, fails it (0: no bound). */
  unsigned max_seconds;
} ScrivletDecodeRequest;

/* Decodes the first audio track of the file and hands its channel 0, as floats, to `sink`.
 * Returns 1 and sets *sample_rate (the decoder's rate, 0 when it has none) on success; returns
 * 0 with a NUL-terminated message in `error` (of `error_size` bytes) on failure. */
typedef int (*ScrivletDecodeAudioFile)(const ScrivletDecodeRequest* request, ScrivletSampleSink* sink,
                                       int* sample_rate, char* error, size_t error_size);

/* The exported name; its number changes whenever the types above do. */
#define SCRIVLET_DECODE_AUDIO_FILE_SYMBOL "scrivlet_decode_audio_file_v3"

#ifdef __cplusplus
}
#endif

#endif

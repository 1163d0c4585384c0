/* The launcher's half of a Korvanix Launcher update, for C and C++: stage a downloaded build,
 * hand over to the updater, read on the next start what the last run did, and decide whether to
 * try a staged build again. C99, Linux and Windows (MinGW-w64, MSVC). Paths are UTF-8.
 * See docs/sdk-c.md. */
#ifndef KORVANIX_UPDATE_H
#define KORVANIX_UPDATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The updater's version this library goes with (CMakeLists.txt's project(); checked by
 * sdk_versions). */
#define KUPD_VERSION "2.0.1.0"
#define KUPD_LAUNCHER_NAME "Korvanix Launcher 2.0.exe"
#ifdef _WIN32
#define KUPD_UPDATER_NAME "update.exe"
#else
#define KUPD_UPDATER_NAME "update"
#endif
/* The updater waits this long for the update lock; pass it where a wait is asked for. */
#define KUPD_LOCK_WAIT_MS 5000u
/* A staged build is handed over at most this many times before it is downloaded again. */
#define KUPD_MAX_HANDOVERS 3

typedef enum kupd_error {
  KUPD_OK = 0,
  KUPD_ERR_BAD_ARGUMENT,      /* no such directory or download, a malformed checksum or version */
  KUPD_ERR_CHECKSUM_MISMATCH, /* the download is not the build its checksum names */
  KUPD_ERR_LOCK_TIMEOUT,      /* another update held the install's lock past the wait */
  KUPD_ERR_NO_SPACE,          /* the volume, or a quota, is full */
  KUPD_ERR_UPDATER_MISSING,   /* no updater in the install */
  KUPD_ERR_NOT_STARTED,       /* the updater is there but could not be started */
  KUPD_ERR_IO                 /* any other failure of the system */
} kupd_error;

typedef enum kupd_outcome {
  KUPD_APPLIED,       /* this process runs the version last staged */
  KUPD_REFUSED,       /* the updater refused the staged build, which stays staged */
  KUPD_PUT_BACK,      /* the previous build was moved back; the build stays staged */
  KUPD_NOT_RUN,       /* a build is staged, and no run of the updater moved anything */
  KUPD_NOTHING_STAGED /* nothing was staged, or the staged build was taken away */
} kupd_outcome;

typedef enum kupd_decision {
  KUPD_HAND_OVER, /* hand the staged build over again (kupd_hand_over) */
  KUPD_DOWNLOAD   /* the staged build was taken away: download the build again */
} kupd_decision;

typedef struct kupd_last {
  kupd_outcome outcome;
  char staged_version[128]; /* the version last staged, "" where none was noted */
  char updater_output[256]; /* the updater's result lines, each ended by '\n' alone */
} kupd_last;

/* Stages `downloaded` as the install's next build, as version `version`. Its SHA-256
 * (`sha256_hex`, 64 hexadecimal digits) is checked before anything is written to the install, and
 * again on the copy, which is made under a name of its own, flushed, and renamed onto
 * Launcher.bin under the update lock, waited for at most `lock_wait_ms`. On an error no build of
 * this call is staged, and a build staged before stays as it was. */
kupd_error kupd_stage(const char* install_dir, const char* downloaded, const char* sha256_hex,
                      const char* version, unsigned lock_wait_ms);

/* Starts the updater in the install directory, in a session of its own with no terminal (Linux)
 * or detached (Windows), with no handle of this process but its result file as its output and
 * this process's environment, and returns at once; the launcher then exits, or the updater ends
 * it. On an error (KUPD_ERR_UPDATER_MISSING, KUPD_ERR_NOT_STARTED) the build staged for it is
 * taken away. */
kupd_error kupd_hand_over(const char* install_dir, unsigned lock_wait_ms);

/* What the last run did, for a launcher at its start that runs version `own_version`, into
 * `*last`. Removes `done`, and the notes of a build applied or taken away. */
kupd_error kupd_last_outcome(const char* install_dir, const char* own_version, kupd_last* last);

/* Whether the staged build is to be handed over again: KUPD_HAND_OVER while it still matches the
 * checksum it was staged with and has been handed over fewer than KUPD_MAX_HANDOVERS times.
 * Otherwise it is taken away (under the lock) and the answer is KUPD_DOWNLOAD. */
kupd_error kupd_retry_decision(const char* install_dir, unsigned lock_wait_ms,
                               kupd_decision* decision);

/* The names of the codes, as the Node.js and Python libraries spell them ("CHECKSUM_MISMATCH",
 * "put-back", "hand-over"). */
const char* kupd_error_name(kupd_error error);
const char* kupd_outcome_name(kupd_outcome outcome);
const char* kupd_decision_name(kupd_decision decision);

#ifdef __cplusplus
}
#endif
#endif

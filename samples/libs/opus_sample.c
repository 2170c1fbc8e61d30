/* A stand-in for the native Opus library: just enough for the sample
 * application to prove that the launcher points it at the right file. */
const char *opus_get_version_string(void) { return "velk sample opus 1.0"; }

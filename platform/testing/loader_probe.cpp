// Probe library of the loader test; built more than once, each copy with its
// own value, so a test can tell which copy the loader found.
extern "C" __attribute__((visibility("default"))) int loaderProbeValue() { return LOADER_PROBE_VALUE; }

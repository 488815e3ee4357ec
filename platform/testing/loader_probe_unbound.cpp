// Probe library of the loader test that names a function no library defines,
// so it is found but cannot be loaded with every symbol bound.
extern "C" int loaderProbeNowhere();

extern "C" __attribute__((visibility("default"))) int loaderProbeValue() { return loaderProbeNowhere(); }

// Blocks that system libraries under Qt keep for the life of the process and
// never free: fontconfig's configuration caches (Qt never calls FcFini) and
// the D-Bus connection of the X11 platform.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}

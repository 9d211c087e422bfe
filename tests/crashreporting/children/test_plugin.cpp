// A shared object the binary-image tests load and unload.
extern "C" int bbxTestPluginValue() { return 42; }

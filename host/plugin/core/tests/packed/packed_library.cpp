// A tiny shared library that the build packs like the plug-in, to show that
// a library with a data pack appended still loads and runs.
extern "C" int streamcask_packed_library_answer() { return 42; }

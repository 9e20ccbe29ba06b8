// The in-memory disk of the file-system tests, for the dispatch target. It
// also stands in for the error queue (QueError), which the dispatch target
// has for real: that one definition is renamed here and never used.
#define QueError fs_fake_QueError_unused
#include "../device/storage/tests/fs_fake_disk.cpp"

#include "devices/mic_setup/mic_setup.h"

// Run by the product's installer, without arguments; it answers only with its exit code.
int wmain() { return pelmar::mic_setup_main(); }

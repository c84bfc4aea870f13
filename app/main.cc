// The installer program: everything happens in the entry function.
#include "app/entry.h"

int main(int argc, char** argv) { return qarMain(argc, const_cast<const char**>(argv)); }

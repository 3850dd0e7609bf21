// Linkrit: the broken-shortcut cleaner. Scans by itself and shows its wizard until it is closed.
#include "Linkrit/ui/LinkritStartup.h"

int main(int argc, char** argv) { return Linkrit::LinkritMain(argc, argv); }

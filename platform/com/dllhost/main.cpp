// The platform's surrogate: serves one elevated object of an in-process class.
#include <plat/com_inproc.h>

int main(int argc, char** argv) { return plat::com::ServeSurrogate(argc, argv); }

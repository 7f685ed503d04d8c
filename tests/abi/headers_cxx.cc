// The same program, as C++.
#include "headers.c"

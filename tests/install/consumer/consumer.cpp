// The same host compiled as C++: the header's extern "C" block at work.
#include "consumer.c"

// The three standard descriptors, made sure of before anything opens one of
// its own.
#pragma once

#include "status.h"

// Main thread, first thing in main, before any other descriptor is opened.
// Opens /dev/null onto each of descriptors 0 to 2 that is closed, as a
// service manager or a careless caller may leave them. Otherwise the next
// descriptor the program opens (an eventfd, a socket, a PCM, the display)
// would take the lowest free number: a read of standard input would then
// wait on the program's own eventfd, and a line written to standard error
// would go into its connection to the sound server. A negative status when
// one could not be opened; the others are opened all the same.
Status OpenClosedStandardDescriptors();

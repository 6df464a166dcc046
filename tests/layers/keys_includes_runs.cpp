// Must not compile: the keys layer sees no header of the runs layer above it.
#include "keys/fernet.h"
#include "runs/file_error.h"

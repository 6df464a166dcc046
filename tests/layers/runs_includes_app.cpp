// Must not compile: the runs layer sees no header of the window above it.
#include "app/lang.h"
#include "keys/fernet.h"
#include "runs/file_error.h"

// Targets that write files for each input keep their temporary folders in
// memory where the system has a memory file system: a save's flush to disk
// then costs nothing, and a long run wears no disk.
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace pt_fuzz {

// Points TMPDIR at /dev/shm unless it is set already or /dev/shm is not
// writable. Call before the first temporary folder is made.
inline void temp_in_memory() {
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 0);
}

}  // namespace pt_fuzz

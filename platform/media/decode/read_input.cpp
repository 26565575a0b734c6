// The read of a known number of bytes of an input that every decoder and
// its helpers share.
#include "decoder.h"

// The thread that reads the file.
bool read_exactly(Input& input, int64_t offset, void* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        if (input.ReadAt(offset + int64_t(done), static_cast<uint8_t*>(buffer) + done, size - done, got) < 0
            || got == 0)
            return false;
        done += got;
    }
    return true;
}

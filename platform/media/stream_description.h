// What a sound player tells its output of the stream besides its audio: the
// volume asked for and the properties that mixers and scripts look at.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct StreamDescription {
    // The stream's volume as mixers show it, 1 for 100%: the amplitude is
    // its cube (the sound server's own scale). Below 0 when none was asked
    // for, and the output plays at the volume it gives every stream.
    double volume = -1;
    // Property names and values (UTF-8, as the file or the caller has them),
    // in the order they are set.
    std::vector<std::pair<std::string, std::string>> properties;
};
